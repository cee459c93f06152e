/*
 * Answers with the schedules' health report as JSON; the clock is read once, so one moment serves
 * the whole report.
 */
#include "handlers/admin_schedules_health.h"

#include "schedules/schedules.h"

namespace tolvanix::handlers {

void AdminSchedulesHealthHandler::Health(httpx::Request& req, httpx::Response& res) const {
  auto report = schedules::AdminHealth(req.ctx, pool_, schedules::Clock::now());
  if (!report.has_value()) {
    return res.Error(httpx::HTTPStatus(report.error()), report.error().message());
  }
  res.Json(200, *report);
}

}  // namespace tolvanix::handlers
