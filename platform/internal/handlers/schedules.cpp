/*
 * Hands schedule requests to the schedules package over a shared pool and writes each result
 * through Answer. Six handlers do nothing more and count on the caller having been accepted before
 * they run. Health takes its caller from a header instead and tests presence, system prefix, token
 * and access, in that order, before it reads any schedule.
 */
#include "handlers/schedules.h"

#include <string>

#include "a2a/proxy.h"
#include "base/log.h"
#include "schedules/schedules.h"
#include "wsauth/check.h"

namespace tolvanix::handlers {
namespace {

// The status given applies to success only; an error brings its own through HTTPStatus, so
// handlers need no error branch.
void Answer(httpx::Response& res, int status, const Result<jsonx::Json>& r) {
  if (!r.has_value()) return res.Error(httpx::HTTPStatus(r.error()), r.error().message());
  res.Json(status, *r);
}

}  // namespace

void ScheduleHandler::List(httpx::Request& req, httpx::Response& res) const {
  Answer(res, 200, schedules::List(req.ctx, pool_, req.Param("id")));
}

// The present time is passed in, as the first fire time is counted from it.
void ScheduleHandler::Create(httpx::Request& req, httpx::Response& res) const {
  Answer(res, 201,
         schedules::Create(req.ctx, pool_, req.Param("id"), req.body, schedules::Clock::now()));
}

// Both ids are passed on, so a schedule of another workspace is answered as missing.
void ScheduleHandler::Update(httpx::Request& req, httpx::Response& res) const {
  Answer(res, 200,
         schedules::Update(req.ctx, pool_, req.Param("id"), req.Param("scheduleId"), req.body,
                           schedules::Clock::now()));
}

void ScheduleHandler::Delete(httpx::Request& req, httpx::Response& res) const {
  Answer(res, 200, schedules::Delete(req.ctx, pool_, req.Param("id"), req.Param("scheduleId")));
}

void ScheduleHandler::RunNow(httpx::Request& req, httpx::Response& res) const {
  Answer(res, 200, schedules::RunNow(req.ctx, pool_, req.Param("id"), req.Param("scheduleId")));
}

void ScheduleHandler::History(httpx::Request& req, httpx::Response& res) const {
  Answer(res, 200, schedules::History(req.ctx, pool_, req.Param("id"), req.Param("scheduleId")));
}

void ScheduleHandler::Health(httpx::Request& req, httpx::Response& res) const {
  const std::string workspace = req.Param("id");
  const std::string caller = req.headers.Get("X-Workspace-ID");
  if (caller.empty()) return res.Error(401, "X-Workspace-ID header required");
  // Comes before the token check, so an id such as system:cron gets 403 with or without a token.
  if (a2a::isSystemCaller(caller)) {
    // The caller id is raw header text, so it is quoted before it goes into the log.
    logx::Printf("security: system-caller prefix forge attempt — remote={} header={}",
                 logx::Quote(req.ClientIP()), logx::Quote(caller));
    return res.Error(403, "invalid caller ID");
  }
  // Also for the workspace itself: the header alone proves nothing.
  if (!wsauth::RequireWorkspaceToken(req, res, tokens_, caller,
                                     wsauth::CallerTokenRefusals("ScheduleHealth"))) {
    return;  // answered
  }
  // The ids are compared first, so a workspace that reads its own health needs no access lookup.
  if (caller != workspace && !access_.CanCommunicate(req.ctx, caller, workspace)) {
    logx::Printf("ScheduleHealth: access denied {} → {}", caller, workspace);
    return res.Error(403, "access denied");
  }
  Answer(res, 200, schedules::Health(req.ctx, pool_, workspace));
}

}  // namespace tolvanix::handlers
