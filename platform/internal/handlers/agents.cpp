/*
 * Puts the agent operations behind HTTP: each handler passes the path's workspace id, and the raw
 * body where there is one, to the shared agents_ object, then picks the success status and fields
 * or turns the error into an answer.
 */
#include "handlers/agents.h"

#include <string>

namespace tolvanix::handlers {

void AgentHandler::Assign(httpx::Request& req, httpx::Response& res) const {
  auto a = agents_.Assign(req.ctx, req.Param("id"), req.body);
  if (!a.has_value()) return res.Error(httpx::HTTPStatus(a.error()), a.error().message());
  res.Json(201, {{"agent_id", a->id}, {"model", a->model}});
}

void AgentHandler::Replace(httpx::Request& req, httpx::Response& res) const {
  auto r = agents_.Replace(req.ctx, req.Param("id"), req.body);
  if (!r.has_value()) return res.Error(httpx::HTTPStatus(r.error()), r.error().message());
  // The answer names the replaced model as well, which the operation hands back along with the new
  // agent.
  res.Json(200,
           {{"agent_id", r->agent.id}, {"model", r->agent.model}, {"old_model", r->old_model}});
}

void AgentHandler::Remove(httpx::Request& req, httpx::Response& res) const {
  auto a = agents_.Remove(req.ctx, req.Param("id"));
  if (!a.has_value()) return res.Error(httpx::HTTPStatus(a.error()), a.error().message());
  res.Json(200, {{"status", "removed"}, {"agent_id", a->id}});
}

void AgentHandler::Move(httpx::Request& req, httpx::Response& res) const {
  std::string source = req.Param("id");
  // The last argument tells Move whether the request carries an auth token. The path's workspace
  // is the source; the destination comes back as the second half of the pair.
  auto m = agents_.Move(req.ctx, source, req.body, !req.data.auth_token.empty());
  if (!m.has_value()) return res.Error(httpx::HTTPStatus(m.error()), m.error().message());
  res.Json(200, {{"agent_id", m->first.id},
                 {"model", m->first.model},
                 {"from_workspace", source},
                 {"to_workspace", m->second}});
}

}  // namespace tolvanix::handlers
