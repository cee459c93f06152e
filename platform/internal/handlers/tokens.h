// The token routes of a workspace and the test-token route.
//
//   GET    /workspaces/:id/tokens           TokenHandler::List    (WorkspaceAuth)
//   POST   /workspaces/:id/tokens           TokenHandler::Create  (WorkspaceAuth)
//   DELETE /workspaces/:id/tokens/:tokenId  TokenHandler::Revoke  (WorkspaceAuth)
//   GET    /admin/workspaces/:id/test-token AdminTestTokenHandler::GetTestToken
//
// The test-token route mints a live token for any workspace, so the router
// puts it behind AdminAuth as well as the TestTokensEnabled switch; on a
// fresh installation AdminAuth is open, so test tooling still works there.
// The handlers keep no state beyond the token checks or pool they work over.
#pragma once

#include "db/postgres.h"
#include "httpx/http.h"
#include "wsauth/tokens.h"

namespace tolvanix::handlers {

class TokenHandler {
 public:
  explicit TokenHandler(wsauth::Tokens& tokens) : tokens_(tokens) {}

  // 200 {"tokens": [{"id", "prefix", "created_at", "last_used_at"}], "count"}:
  // live tokens, newest first; ?limit= 1..200 (else 50), ?offset= >= 0 (else 0).
  void List(httpx::Request& req, httpx::Response& res) const;
  // 201 {"auth_token", "workspace_id", "message"}; 429 at the limit of live
  // tokens. The request body is not read.
  void Create(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "revoked"}; 404 when no such live token of this workspace.
  void Revoke(httpx::Request& req, httpx::Response& res) const;

 private:
  wsauth::Tokens& tokens_;
};

class AdminTestTokenHandler {
 public:
  // enabled: wsauth::TestTokensEnabled(), read at start-up.
  AdminTestTokenHandler(db::Pool& pool, bool enabled) : pool_(pool), enabled_(enabled) {}

  // 200 {"auth_token", "workspace_id"} for a workspace in any status; 404
  // "not found" while test tokens are not enabled.
  void GetTestToken(httpx::Request& req, httpx::Response& res) const;

 private:
  db::Pool& pool_;
  const bool enabled_;
};

}  // namespace tolvanix::handlers
