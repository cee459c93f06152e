/*
 * Turns workspace requests into calls on the registry functions and their results into JSON
 * answers. Each method works in the same order: read the parameters or body, run one operation
 * with the dependencies held by workspaces_, and leave through Fail at the first error. The
 * methods keep no state between requests, so the rules about status changes and database writes
 * live in the registry functions.
 */
#include "handlers/workspace.h"

#include "httpx/bind.h"
#include "wsauth/tokens.h"

namespace tolvanix::handlers {
namespace {

// The error's kind picks the status and its message becomes the answer's text. It returns void so
// that callers can write "return Fail(...)" and stop there.
void Fail(httpx::Response& res, const Error& e) { res.Error(httpx::HTTPStatus(e), e.message()); }

// Update only asks whether this is empty, which tells an agent from the canvas; the token is not
// validated here.
std::string Bearer(const httpx::Request& req) {
  return wsauth::BearerTokenFromHeader(req.headers.Get("Authorization"));
}

}  // namespace

void WorkspaceHandler::Create(httpx::Request& req, httpx::Response& res) const {
  auto body = httpx::BodyObject(req);
  if (!body.has_value()) return Fail(res, body.error());
  auto payload = registry::CreateWorkspacePayloadFromJson(*body);
  if (!payload.has_value()) return Fail(res, payload.error());
  // The payload is moved into the call and must not be read afterwards; the answer is built from
  // the created row alone.
  auto created = registry::CreateWorkspace(req.ctx, workspaces_.Deps(), std::move(*payload));
  if (!created.has_value()) return Fail(res, created.error());
  if (created->external) {
    return res.Json(201, {{"id", created->id}, {"status", created->status}, {"external", true}});
  }
  res.Json(201, {{"id", created->id},
                 {"status", created->status},
                 {"awareness_namespace", created->awareness_namespace},
                 {"workspace_access", created->workspace_access}});
}

void WorkspaceHandler::List(httpx::Request& req, httpx::Response& res) const {
  auto list = registry::ListWorkspaces(req.ctx, workspaces_.pool());
  if (!list.has_value()) return Fail(res, list.error());
  res.Json(200, *list);
}

void WorkspaceHandler::Get(httpx::Request& req, httpx::Response& res) const {
  auto ws = registry::GetWorkspace(req.ctx, workspaces_.pool(), req.Param("id"));
  if (!ws.has_value()) return Fail(res, ws.error());
  res.Json(200, *ws);
}

void WorkspaceHandler::Update(httpx::Request& req, httpx::Response& res) const {
  // The id is checked before the body is read, so a request with both wrong is told about the id.
  if (auto id = registry::validateWorkspaceID(req.Param("id")); !id.has_value()) {
    return Fail(res, id.error());
  }
  auto body = httpx::BodyObject(req);
  if (!body.has_value()) return Fail(res, body.error());
  // The last argument is true when the caller sent a bearer token, which narrows the fields it may
  // change.
  auto out = registry::UpdateWorkspace(req.ctx, workspaces_.Deps(), req.Param("id"), *body,
                                       !Bearer(req).empty());
  if (!out.has_value()) return Fail(res, out.error());
  jsonx::Json answer = {{"status", "updated"}};
  // The key is left out when no restart is needed, rather than sent as false.
  if (out->needs_restart) answer["needs_restart"] = true;
  res.Json(200, answer);
}

void WorkspaceHandler::Delete(httpx::Request& req, httpx::Response& res) const {
  // Only the exact text "true" confirms; "TRUE" and "1" do not.
  bool confirm = req.Query("confirm") == "true";
  auto out = registry::RemoveWorkspace(req.ctx, workspaces_.Deps(), req.Param("id"), confirm);
  if (!out.has_value()) return Fail(res, out.error());
  // Waiting for confirmation is a successful result and not an error, since the 409 has to carry
  // the list of children and their count.
  if (out->needs_confirmation) {
    jsonx::Json children = jsonx::Json::array();
    for (const auto& c : out->children) children.push_back({{"id", c.id}, {"name", c.name}});
    return res.Json(
        409, {{"status", "confirmation_required"},
              {"message",
               "This workspace has sub-workspaces. Delete with ?confirm=true to cascade delete."},
              {"children", children},
              {"children_count", out->children.size()}});
  }
  res.Json(200, {{"status", "removed"}, {"cascade_deleted", out->cascade_deleted}});
}

void WorkspaceHandler::State(httpx::Request& req, httpx::Response& res) const {
  std::string id = req.Param("id");
  // The raw header is handed over because the token check belongs to this operation, beyond the
  // guard on the route.
  auto st = registry::GetWorkspaceState(req.ctx, workspaces_.tokens(), id,
                                        req.headers.Get("Authorization"));
  if (!st.has_value()) return Fail(res, st.error());
  // Existence is tested before the status is looked at. Both 404 answers say deleted, but just a
  // removed workspace has a status to report.
  if (!st->exists) return res.Json(404, {{"workspace_id", id}, {"deleted", true}});
  if (st->status == "removed") {
    return res.Json(404, {{"workspace_id", id}, {"status", "removed"}, {"deleted", true}});
  }
  res.Json(200, {{"workspace_id", id},
                 {"status", st->status},
                 {"paused", st->status == "paused"},
                 {"deleted", false}});
}

void WorkspaceHandler::Restart(httpx::Request& req, httpx::Response& res) const {
  registry::RestartRequest body = registry::RestartRequestFromBody(req.body);
  // The query can only switch the reset on: ?reset=false leaves a reset asked for in the body in
  // force.
  if (req.Query("reset") == "true") body.reset = true;
  auto out = registry::Restart(req.ctx, workspaces_.LifecycleDeps(), req.Param("id"), body);
  if (!out.has_value()) return Fail(res, out.error());
  res.Json(200, {{"status", "provisioning"},
                 {"config_dir", out->config_dir},
                 {"reset_session", out->reset_session}});
}

void WorkspaceHandler::Pause(httpx::Request& req, httpx::Response& res) const {
  auto paused = registry::Pause(req.ctx, workspaces_.Deps(), req.Param("id"));
  if (!paused.has_value()) return Fail(res, paused.error());
  res.Json(200, {{"status", "paused"}, {"paused_count", *paused}});
}

void WorkspaceHandler::Resume(httpx::Request& req, httpx::Response& res) const {
  auto resumed = registry::Resume(req.ctx, workspaces_.Deps(), req.Param("id"));
  if (!resumed.has_value()) return Fail(res, resumed.error());
  res.Json(200, {{"status", "provisioning"}, {"resumed_count", *resumed}});
}

void WorkspaceHandler::Hibernate(httpx::Request& req, httpx::Response& res) const {
  // The returned value is not used; having one at all is what allows the answer to say hibernated.
  auto st = registry::Hibernate(req.ctx, workspaces_.Deps(), req.Param("id"));
  if (!st.has_value()) return Fail(res, st.error());
  res.Json(200, {{"status", "hibernated"}});
}

}  // namespace tolvanix::handlers
