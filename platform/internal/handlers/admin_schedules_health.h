// GET /admin/schedules/health (AdminAuth): every schedule of every workspace
// that is not removed, with "never_run", "stale" or "ok" against a threshold
// of twice the time between its next two fire times.
#pragma once

#include "db/postgres.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

class AdminSchedulesHealthHandler {
 public:
  explicit AdminSchedulesHealthHandler(db::Pool& pool) : pool_(pool) {}

  // 200 [report rows]; 500 "failed to query schedules".
  void Health(httpx::Request& req, httpx::Response& res) const;

 private:
  db::Pool& pool_;
};

}  // namespace tolvanix::handlers
