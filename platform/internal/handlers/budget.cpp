#include "handlers/budget.h"

#include "a2a/token_usage.h"
#include "registry/budget.h"
#include "wsconfig/wsconfig.h"

namespace tolvanix::handlers {

void BudgetHandler::GetBudget(httpx::Request& req, httpx::Response& res) const {
  auto b = registry::GetBudget(req.ctx, pool_, req.Param("id"));
  if (!b.has_value()) return res.Error(httpx::HTTPStatus(b.error()), b.error().message());
  res.Json(200, registry::BudgetJson(*b));
}

void BudgetHandler::PatchBudget(httpx::Request& req, httpx::Response& res) const {
  auto b = registry::PatchBudget(req.ctx, pool_, req.Param("id"), req.body);
  if (!b.has_value()) return res.Error(httpx::HTTPStatus(b.error()), b.error().message());
  if (!b->has_value()) return res.Json(200, {{"status", "updated"}});
  res.Json(200, registry::BudgetJson(**b));
}

void ConfigHandler::Get(httpx::Request& req, httpx::Response& res) const {
  auto doc = wsconfig::Get(req.ctx, pool_, req.Param("id"));
  if (!doc.has_value()) return res.Error(httpx::HTTPStatus(doc.error()), doc.error().message());
  res.Json(200, {{"data", std::move(*doc)}});
}

void ConfigHandler::Patch(httpx::Request& req, httpx::Response& res) const {
  auto st = wsconfig::Patch(req.ctx, pool_, req.Param("id"), req.body);
  if (!st.has_value()) return res.Error(httpx::HTTPStatus(st.error()), st.error().message());
  res.Json(200, {{"status", "updated"}});
}

void MetricsHandler::GetMetrics(httpx::Request& req, httpx::Response& res) const {
  auto m = a2a::TodayTokenUsage(req.ctx, pool_, req.Param("id"));
  if (!m.has_value()) return res.Error(httpx::HTTPStatus(m.error()), m.error().message());
  res.Json(200, *m);
}

}  // namespace tolvanix::handlers
