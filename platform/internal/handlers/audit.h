// The audit ledger route of the "/workspaces/:id" group (WorkspaceAuth has
// accepted the caller for the path's workspace, whose events it reads):
//
//   GET /workspaces/:id/audit   AuditHandler::Query
#pragma once

#include <string>
#include <utility>

#include "audit/audit.h"
#include "db/postgres.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

class AuditHandler {
 public:
  // secret: AUDIT_LEDGER_SALT as start-up read it ("" when unset).
  AuditHandler(db::Pool& pool, std::string secret) : ledger_(pool, std::move(secret)) {}

  // Query "agent_id", "session_id", "from", "to", "limit", "offset": 200
  // {"events", "total", "chain_valid"}; 400 for an unparsable "from" or "to";
  // 500 "query failed" or "scan failed".
  void Query(httpx::Request& req, httpx::Response& res) const;

 private:
  // Non-const: the key is derived at the first check.
  mutable audit::Ledger ledger_;
};

}  // namespace tolvanix::handlers
