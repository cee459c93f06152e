/*
 * Connects the approval routes to the approvals functions: each method hands on the request's
 * context with the path parameters and body it needs, then answers with JSON, or with the status
 * and message derived from the error.
 */
#include "handlers/approvals.h"

#include <string>

#include "approvals/approvals.h"

namespace tolvanix::handlers {

void ApprovalsHandler::Create(httpx::Request& req, httpx::Response& res) const {
  auto id = approvals::Create(req.ctx, pool_, broadcaster_, req.Param("id"), req.body);
  if (!id.has_value()) return res.Error(httpx::HTTPStatus(id.error()), id.error().message());
  res.Json(201, {{"approval_id", *id}, {"status", "pending"}});
}

void ApprovalsHandler::List(httpx::Request& req, httpx::Response& res) const {
  auto rows = approvals::List(req.ctx, pool_, req.Param("id"));
  if (!rows.has_value()) return res.Error(httpx::HTTPStatus(rows.error()), rows.error().message());
  res.Json(200, *rows);
}

void ApprovalsHandler::Decide(httpx::Request& req, httpx::Response& res) const {
  // Kept because the answer repeats the id, while the decision returned below supplies only the
  // status.
  std::string approval_id = req.Param("approvalId");
  auto decision =
      approvals::Decide(req.ctx, pool_, broadcaster_, req.Param("id"), approval_id, req.body);
  if (!decision.has_value()) {
    return res.Error(httpx::HTTPStatus(decision.error()), decision.error().message());
  }
  res.Json(200, {{"status", *decision}, {"approval_id", approval_id}});
}

// Passes no workspace, since the listing spans all of them, and no broadcaster, so the expiry it
// triggers gets none from here.
void ApprovalsHandler::ListAll(httpx::Request& req, httpx::Response& res) const {
  auto rows = approvals::ListAll(req.ctx, pool_);
  if (!rows.has_value()) return res.Error(httpx::HTTPStatus(rows.error()), rows.error().message());
  res.Json(200, *rows);
}

}  // namespace tolvanix::handlers
