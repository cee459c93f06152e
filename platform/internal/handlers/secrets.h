// The secrets routes of a workspace and the global secrets routes.
//
//   GET    /workspaces/:id/secrets         SecretsHandler::List          (WorkspaceAuth)
//   GET    /workspaces/:id/secrets/values  SecretsHandler::Values        (WorkspaceAuth)
//   POST   /workspaces/:id/secrets         SecretsHandler::Set           (WorkspaceAuth)
//   PUT    /workspaces/:id/secrets         SecretsHandler::Set           (WorkspaceAuth)
//   DELETE /workspaces/:id/secrets/:key    SecretsHandler::Delete        (WorkspaceAuth)
//   GET    /workspaces/:id/model           SecretsHandler::GetModel      (WorkspaceAuth)
//   GET    /settings/secrets               SecretsHandler::ListGlobal    (AdminAuth)
//   PUT    /settings/secrets               SecretsHandler::SetGlobal     (AdminAuth)
//   POST   /settings/secrets               SecretsHandler::SetGlobal     (AdminAuth)
//   DELETE /settings/secrets/:key          SecretsHandler::DeleteGlobal  (AdminAuth)
//   GET    /admin/secrets                  SecretsHandler::ListGlobal    (AdminAuth)
//   POST   /admin/secrets                  SecretsHandler::SetGlobal     (AdminAuth)
//   DELETE /admin/secrets/:key             SecretsHandler::DeleteGlobal  (AdminAuth)
//
// Every successful change restarts the workspaces it reaches, so their
// containers pick up the new environment: the workspace itself after a
// workspace change, every affected workspace after a global change. The
// restarts run as background tasks owned by the handler.
#pragma once

#include <functional>
#include <string>

#include "db/postgres.h"
#include "httpx/http.h"
#include "registry/secrets_tasks.h"

namespace tolvanix::handlers {

class SecretsHandler {
 public:
  // Restarts one workspace; unset: no restart follows a change.
  using RestartFunc = std::function<void(const std::string& workspace_id)>;

  // Over db::DB().
  explicit SecretsHandler(RestartFunc restart_func);
  SecretsHandler(db::Pool& pool, RestartFunc restart_func);
  // Waits for the restarts it started.
  ~SecretsHandler() = default;
  SecretsHandler(const SecretsHandler&) = delete;
  SecretsHandler& operator=(const SecretsHandler&) = delete;

  // 200 [{"key", "has_value", "scope", "created_at", "updated_at"}]: the
  // workspace's keys, then the global keys it does not hide; never a value.
  void List(httpx::Request& req, httpx::Response& res) const;
  // 200 {key: plaintext} by the merge rule, all or nothing. When the
  // workspace holds a live token the request must carry it, whatever the
  // route group admitted.
  void Values(httpx::Request& req, httpx::Response& res) const;
  // Body {"key", "value"}; 200 {"status": "saved", "key"}.
  void Set(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "deleted", "key"}; 404 "secret not found".
  void Delete(httpx::Request& req, httpx::Response& res) const;
  // 200 {"model", "source"} from the workspace's MODEL_PROVIDER secret.
  void GetModel(httpx::Request& req, httpx::Response& res) const;
  void ListGlobal(httpx::Request& req, httpx::Response& res) const;
  // Body {"key", "value"}; 200 {"status": "saved", "key", "scope": "global"}.
  void SetGlobal(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "deleted", "key", "scope": "global"}; 404 "secret not found".
  void DeleteGlobal(httpx::Request& req, httpx::Response& res) const;

  // Restarts every workspace a change of the global key reaches; runs after
  // a successful global change as a background task.
  void restartAllAffectedByGlobalKey(const std::string& key) const;

  // Blocks until every restart started so far (and the restarts those
  // started) has returned.
  void WaitForRestartsForTest() const { tasks_.WaitIdle(); }

 private:
  void StartRestart(const std::string& workspace_id) const;

  db::Pool& pool_;
  RestartFunc restart_func_;
  // Last: destroyed first, so running tasks still see the fields above.
  mutable registry::BackgroundTasks tasks_;
};

}  // namespace tolvanix::handlers
