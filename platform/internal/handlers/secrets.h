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
// automatic restart runs in the background, so the answer does not wait
// for it.
#pragma once

#include <string>

#include "db/postgres.h"
#include "httpx/http.h"
#include "registry/workspaces.h"
#include "wsauth/tokens.h"

namespace tolvanix::handlers {

class SecretsHandler {
 public:
  // A null restarter: no restart follows a change. The token checks are over pool.
  SecretsHandler(db::Pool& pool, wsauth::Tokens& tokens, registry::Restarter* restarter);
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
  // a successful global change.
  void restartAllAffectedByGlobalKey(const std::string& key) const;

 private:
  void StartRestart(const std::string& workspace_id) const;

  db::Pool& pool_;
  wsauth::Tokens& tokens_;
  registry::Restarter* restarter_;
};

}  // namespace tolvanix::handlers
