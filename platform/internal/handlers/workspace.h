// The workspace routes.
//
//   POST   /workspaces             WorkspaceHandler::Create  (AdminAuth)
//   GET    /workspaces             WorkspaceHandler::List    (AdminAuth)
//   GET    /workspaces/:id         WorkspaceHandler::Get     (no guard)
//   PATCH  /workspaces/:id         WorkspaceHandler::Update  (WorkspaceAuth)
//   DELETE /workspaces/:id         WorkspaceHandler::Delete  (AdminAuth)
//   GET    /workspaces/:id/state   WorkspaceHandler::State   (WorkspaceAuth)
//   POST   /workspaces/:id/restart    WorkspaceHandler::Restart    (WorkspaceAuth)
//   POST   /workspaces/:id/pause      WorkspaceHandler::Pause      (WorkspaceAuth)
//   POST   /workspaces/:id/resume     WorkspaceHandler::Resume     (WorkspaceAuth)
//   POST   /workspaces/:id/hibernate  WorkspaceHandler::Hibernate  (WorkspaceAuth)
//
// An adapter over registry::Workspaces: it parses, calls the operation and
// answers. The service outlives the handler.
#pragma once

#include "httpx/http.h"
#include "registry/workspaces.h"

namespace tolvanix::handlers {

class WorkspaceHandler {
 public:
  explicit WorkspaceHandler(registry::Workspaces& workspaces) : workspaces_(workspaces) {}
  WorkspaceHandler(const WorkspaceHandler&) = delete;
  WorkspaceHandler& operator=(const WorkspaceHandler&) = delete;

  // 201 {"id", "status", "awareness_namespace", "workspace_access"}, or
  // {"id", "status", "external": true} for an external workspace; "status"
  // is the row's status when the answer goes out.
  void Create(httpx::Request& req, httpx::Response& res) const;
  // 200 [workspace objects], oldest first, removed ones left out.
  void List(httpx::Request& req, httpx::Response& res) const;
  // 200 one workspace object (any status) without the budget keys.
  void Get(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "updated"} (+ "needs_restart": true when "workspace_dir"
  // was sent). A caller with a bearer token may change only name, role and
  // position.
  void Update(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "removed", "cascade_deleted"}; 409 while live children
  // exist and ?confirm=true is missing; 404 for an unknown id.
  void Delete(httpx::Request& req, httpx::Response& res) const;
  // 200 {"workspace_id", "status", "paused", "deleted": false}; 404 with
  // "deleted": true for a removed or unknown workspace.
  void State(httpx::Request& req, httpx::Response& res) const;

  // The lifecycle routes.
  // 200 {"status": "provisioning", "config_dir", "reset_session"}; the body
  // ({"template", "apply_template", "reset", "rebuild_config"}) and ?reset=true
  // are optional. 404, 409 under a paused ancestor, 503 without Docker.
  void Restart(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "paused", "paused_count"}.
  void Pause(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "provisioning", "resumed_count"}; 404, 409, 503.
  void Resume(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "hibernated"} only when it was hibernated; 409 when it
  // has active tasks or changed status; 404 unless online or degraded.
  void Hibernate(httpx::Request& req, httpx::Response& res) const;

 private:
  registry::Workspaces& workspaces_;
};

}  // namespace tolvanix::handlers
