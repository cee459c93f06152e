/*
 * Turns the checkpoint routes into calls on the checkpoints functions over the handler's pool and
 * their results into HTTP answers. On failure the status comes from the error through
 * httpx::HTTPStatus and the text from its message, so the handlers themselves pick just the
 * success statuses.
 */
#include "handlers/checkpoints.h"

#include <string>

#include "checkpoints/checkpoints.h"

namespace tolvanix::handlers {

void CheckpointsHandler::Upsert(httpx::Request& req, httpx::Response& res) const {
  std::string id = req.Param("id");
  // The raw body goes down unparsed, so a body that does not bind comes back through rec.error()
  // like a storage failure.
  auto rec = checkpoints::Upsert(req.ctx, pool_, id, req.body);
  if (!rec.has_value()) return res.Error(httpx::HTTPStatus(rec.error()), rec.error().message());
  res.Json(201, {{"id", rec->id},
                 {"workspace_id", id},
                 {"workflow_id", rec->workflow_id},
                 {"step_name", rec->step_name}});
}

void CheckpointsHandler::List(httpx::Request& req, httpx::Response& res) const {
  auto rows = checkpoints::List(req.ctx, pool_, req.Param("id"), req.Param("wfid"));
  if (!rows.has_value()) return res.Error(httpx::HTTPStatus(rows.error()), rows.error().message());
  res.Json(200, *rows);
}

void CheckpointsHandler::Delete(httpx::Request& req, httpx::Response& res) const {
  std::string workflow_id = req.Param("wfid");
  auto deleted = checkpoints::Delete(req.ctx, pool_, req.Param("id"), workflow_id);
  if (!deleted.has_value()) {
    return res.Error(httpx::HTTPStatus(deleted.error()), deleted.error().message());
  }
  res.Json(200, {{"deleted", *deleted}, {"workflow_id", workflow_id}});
}

}  // namespace tolvanix::handlers
