// The delegation routes of the "/workspaces/:id" group (WorkspaceAuth has
// accepted the caller for the path's workspace, which is the delegating one):
//
//   POST /workspaces/:id/delegate                               Delegate
//   GET  /workspaces/:id/delegations                            ListDelegations
//   POST /workspaces/:id/delegations/record                     Record
//   POST /workspaces/:id/delegations/:delegation_id/update      UpdateStatus
#pragma once

#include "delegation/delegation.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

class DelegationHandler {
 public:
  // Over the delegation service main builds, which outlives the handler.
  explicit DelegationHandler(delegation::Delegations& delegations) : delegations_(&delegations) {}

  // Body {"target_id", "task", "idempotency_key"?}: 202 {"delegation_id",
  // "status": "delegated", "target_id"} (+ "warning"), 200 with
  // "idempotent_hit" for a key in use, 400.
  void Delegate(httpx::Request& req, httpx::Response& res) const;
  // Body {"target_id", "task", "delegation_id"}: 202 {"delegation_id",
  // "status": "recorded"}, 400, 500 "failed to record delegation".
  void Record(httpx::Request& req, httpx::Response& res) const;
  // Body {"status": "completed"|"failed", "error"?, "response_preview"?}:
  // 200 {"status", "delegation_id"}, 400.
  void UpdateStatus(httpx::Request& req, httpx::Response& res) const;
  // 200 [entries], newest first, at most 50; 500 "query failed".
  void ListDelegations(httpx::Request& req, httpx::Response& res) const;

 private:
  delegation::Delegations* delegations_;
};

}  // namespace tolvanix::handlers
