// The approval routes. Those of the "/workspaces/:id" group sit behind
// WorkspaceAuth, and the path's workspace owns the requests they address;
// the pending listing is an admin route:
//
//   POST /workspaces/:id/approvals                        ApprovalsHandler::Create
//   GET  /workspaces/:id/approvals                        ApprovalsHandler::List
//   POST /workspaces/:id/approvals/:approvalId/decide     ApprovalsHandler::Decide
//   GET  /approvals/pending                               ApprovalsHandler::ListAll
#pragma once

#include "db/postgres.h"
#include "events/broadcaster.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

class ApprovalsHandler {
 public:
  ApprovalsHandler(events::Broadcaster& broadcaster, db::Pool& pool)
      : broadcaster_(broadcaster), pool_(pool) {}

  // Body {"action", "task_id"?, "reason"?, "context"?}: 201 {"approval_id",
  // "status": "pending"}; 400 for a body that does not bind; 500 "failed to
  // create approval".
  void Create(httpx::Request& req, httpx::Response& res) const;
  // 200 [requests] of the workspace, the 50 newest first; 500 "query failed".
  void List(httpx::Request& req, httpx::Response& res) const;
  // Body {"decision": "approved"|"denied", "decided_by"?}: 200 {"status": the
  // decision, "approval_id"}; 400; 404 "approval not found or already
  // decided"; 500 "failed to update".
  void Decide(httpx::Request& req, httpx::Response& res) const;
  // Expires the requests pending for more than ten minutes, then 200 [the 50
  // newest pending requests of all workspaces]; 500 "query failed".
  void ListAll(httpx::Request& req, httpx::Response& res) const;

 private:
  events::Broadcaster& broadcaster_;
  db::Pool& pool_;
};

}  // namespace tolvanix::handlers
