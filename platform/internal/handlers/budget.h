// The budget, configuration document and token-usage routes of a workspace:
//
//   GET   /workspaces/:id/budget   BudgetHandler::GetBudget   (WorkspaceAuth)
//   PATCH /workspaces/:id/budget   BudgetHandler::PatchBudget (AdminAuth)
//   GET   /workspaces/:id/config   ConfigHandler::Get         (WorkspaceAuth)
//   PATCH /workspaces/:id/config   ConfigHandler::Patch       (WorkspaceAuth)
//   GET   /workspaces/:id/metrics  MetricsHandler::GetMetrics (WorkspaceAuth)
#pragma once

#include "db/postgres.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

class BudgetHandler {
 public:
  explicit BudgetHandler(db::Pool& pool) : pool_(pool) {}

  // 200 {"budget_limit", "monthly_spend", "budget_remaining"}; 404 for a
  // removed or unknown workspace; 500 "query failed".
  void GetBudget(httpx::Request& req, httpx::Response& res) const;
  // Body {"budget_limit": cents or null}: 200 budget answer, or {"status":
  // "updated"} when the re-read failed; 400; 404; 500 "update failed".
  void PatchBudget(httpx::Request& req, httpx::Response& res) const;

 private:
  db::Pool& pool_;
};

class ConfigHandler {
 public:
  explicit ConfigHandler(db::Pool& pool) : pool_(pool) {}

  // 200 {"data": the document} ({} before any patch); 500 "query failed".
  void Get(httpx::Request& req, httpx::Response& res) const;
  // Body any JSON value, merged onto the document: 200 {"status": "updated"};
  // 400 "invalid JSON"; 500 "failed to update config".
  void Patch(httpx::Request& req, httpx::Response& res) const;

 private:
  db::Pool& pool_;
};

class MetricsHandler {
 public:
  explicit MetricsHandler(db::Pool& pool) : pool_(pool) {}

  // 200 today's token usage; 404 "workspace not found"; 500.
  void GetMetrics(httpx::Request& req, httpx::Response& res) const;

 private:
  db::Pool& pool_;
};

}  // namespace tolvanix::handlers
