// The workflow checkpoint routes of the "/workspaces/:id" group (WorkspaceAuth
// has accepted the caller for the path's workspace, whose checkpoints they
// address):
//
//   POST   /workspaces/:id/checkpoints         CheckpointsHandler::Upsert
//   GET    /workspaces/:id/checkpoints/:wfid   CheckpointsHandler::List
//   DELETE /workspaces/:id/checkpoints/:wfid   CheckpointsHandler::Delete
#pragma once

#include "db/postgres.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

class CheckpointsHandler {
 public:
  explicit CheckpointsHandler(db::Pool& pool) : pool_(pool) {}

  // Body {"workflow_id", "step_name", "step_index"?, "payload"?}: 201 {"id",
  // "workspace_id", "workflow_id", "step_name"}, also when the step replaced
  // an earlier checkpoint; 400; 500 "failed to upsert checkpoint".
  void Upsert(httpx::Request& req, httpx::Response& res) const;
  // 200 [checkpoints] by step index, highest first; 404 "no checkpoints found
  // for workflow"; 500 "failed to list checkpoints".
  void List(httpx::Request& req, httpx::Response& res) const;
  // 200 {"deleted": count, "workflow_id"}; 404 "no checkpoints found for
  // workflow"; 500 "failed to delete checkpoints".
  void Delete(httpx::Request& req, httpx::Response& res) const;

 private:
  db::Pool& pool_;
};

}  // namespace tolvanix::handlers
