/*
 * Answers the delegation routes by binding the request body and passing it, with the path's
 * workspace id, to the delegation service. The three POST handlers share one path: ReadBody either
 * yields a bound request or has already answered 400, and Reply copies out the status and body the
 * service chose. The listing has no body to bind and maps its own failure to a 500.
 */
#include "handlers/delegation.h"

#include <string>

#include "base/log.h"
#include "base/utf8.h"
#include "httpx/bind.h"

namespace tolvanix::handlers {
namespace {

// The body as a JSON object bound by `bind`; agents' texts may carry invalid
// UTF-8, which is read as U+FFFD rather than refused. nullopt once the 400
// has been answered.
template <typename Bind>
auto ReadBody(httpx::Request& req, httpx::Response& res, Bind bind)
    -> std::optional<typename decltype(bind(jsonx::Json()))::value_type> {
  // The repaired text is written back into the request because BodyObject reads it from there;
  // doing this after parsing would be too late.
  req.body = utf8::Valid(req.body);
  auto obj = httpx::BodyObject(req);
  if (!obj.has_value()) {
    res.Error(400, obj.error().message());
    return std::nullopt;
  }
  auto bound = bind(*obj);
  if (!bound.has_value()) {
    res.Error(400, bound.error().message());
    return std::nullopt;
  }
  return std::move(*bound);
}

// The service decides the status, so a Delegate may answer 202 or, for a key in use, 200 without a
// branch here.
void Reply(httpx::Response& res, const delegation::Answer& a) { res.Json(a.status, a.body); }

}  // namespace

void DelegationHandler::Delegate(httpx::Request& req, httpx::Response& res) const {
  auto body = ReadBody(req, res, delegation::bindDelegateRequest);
  // ReadBody has already written the 400, so nothing more may be answered.
  if (!body.has_value()) return;
  Reply(res, delegations_->Delegate(req.ctx, req.Param("id"), *body));
}

void DelegationHandler::Record(httpx::Request& req, httpx::Response& res) const {
  auto body = ReadBody(req, res, delegation::BindRecordRequest);
  if (!body.has_value()) return;
  Reply(res, delegations_->Record(req.ctx, req.Param("id"), *body));
}

void DelegationHandler::UpdateStatus(httpx::Request& req, httpx::Response& res) const {
  auto body = ReadBody(req, res, delegation::BindUpdateRequest);
  if (!body.has_value()) return;
  Reply(res,
        delegations_->UpdateStatus(req.ctx, req.Param("id"), req.Param("delegation_id"), *body));
}

void DelegationHandler::ListDelegations(httpx::Request& req, httpx::Response& res) const {
  std::string id = req.Param("id");
  auto list = delegations_->ListDelegations(req.ctx, id);
  if (!list.has_value()) {
    // The cause goes to the log, while the client gets a fixed text without database details.
    logx::Printf("Delegation list error for {}: {}", id, list.error().message());
    return res.Error(500, "query failed");
  }
  res.Json(200, *list);
}

}  // namespace tolvanix::handlers
