// The organisation plugin allowlist routes: an adapter over the plugins package.
//
//   GET /orgs/:id/plugins/allowlist   OrgPluginAllowlistHandler::GetAllowlist (AdminAuth)
//   PUT /orgs/:id/plugins/allowlist   OrgPluginAllowlistHandler::PutAllowlist (AdminAuth)
#pragma once

#include "db/postgres.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

class OrgPluginAllowlistHandler {
 public:
  explicit OrgPluginAllowlistHandler(db::Pool& pool) : pool_(pool) {}
  // 200 {"org_id", "plugins", "allow_all"}; 404 "org not found"; 500.
  void GetAllowlist(httpx::Request& req, httpx::Response& res) const;
  // Body {"plugins", "enabled_by"}: 200 {"org_id", "plugins", "allow_all"}; 400; 404; 500.
  void PutAllowlist(httpx::Request& req, httpx::Response& res) const;

 private:
  db::Pool& pool_;
};

}  // namespace tolvanix::handlers
