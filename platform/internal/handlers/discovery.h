// Discovery routes under the access rule (no guard middleware):
//
//   GET  /registry/discover/:id   DiscoveryHandler::Discover
//   GET  /registry/:id/peers      DiscoveryHandler::Peers
//   POST /registry/check-access   DiscoveryHandler::CheckAccess
#pragma once

#include "db/postgres.h"
#include "db/redis.h"
#include "httpx/http.h"
#include "registry/access.h"
#include "wsauth/tokens.h"

namespace tolvanix::handlers {

class DiscoveryHandler {
 public:
  // Everything handed in outlives the handler; the access rule and the token
  // checks are over pool.
  DiscoveryHandler(registry::AccessRule& access, wsauth::Tokens& tokens, db::Redis& redis)
      : access_(access), tokens_(tokens), redis_(redis) {}

  // The caller is X-Workspace-ID (400 without it) and must hold its own
  // token when it has one; 403 when the rule refuses; then 200 {"id",
  // "url", "name"} of the target, 404 "workspace not found" or 503
  // {"error": "workspace not available", "status"}.
  void Discover(httpx::Request& req, httpx::Response& res) const;
  // Authenticates as workspace :id; 200 array of peer records; 404 for an
  // unknown workspace, 500 "lookup failed".
  void Peers(httpx::Request& req, httpx::Response& res) const;
  // {"caller_id", "target_id"} -> 200 {"allowed": bool}. Open to anyone.
  void CheckAccess(httpx::Request& req, httpx::Response& res) const;

 private:
  db::Pool& pool() const { return access_.pool(); }
  db::Redis& redis() const { return redis_; }

  registry::AccessRule& access_;
  wsauth::Tokens& tokens_;
  db::Redis& redis_;
};

}  // namespace tolvanix::handlers
