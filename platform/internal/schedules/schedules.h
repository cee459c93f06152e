// The schedules API over workspace_schedules: list, create, change, delete, a
// schedule's prompt on request and its recent runs (the scheduler's
// "cron_run" activity rows), and the two health views: a workspace's
// schedules' run state, and a report over every schedule of every live
// workspace telling which never ran and which are overdue. Nothing here
// fires a schedule.
//
// Every statement that names a schedule also names the workspace, so another
// workspace's schedule behaves as a missing one.
//
// Errors carry the client's text and the code of its HTTP status
// (kInvalidArgument 400, kNotFound 404, kInternal 500); the detail of a
// database failure goes to the log.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"

namespace tolvanix::schedules {

using Clock = std::chrono::system_clock;

// The workspace's schedules, oldest first: each {"id", "workspace_id",
// "name", "cron_expr", "timezone", "prompt", "enabled", "last_run_at",
// "next_run_at", "run_count", "last_status", "last_error", "source" (left
// out when empty), "created_at", "updated_at"}.
Result<jsonx::Json> List(const Context& ctx, db::Pool& pool, std::string_view workspace_id);

// Body {"name"?, "cron_expr", "timezone"? ("" is "UTC"), "prompt", "enabled"?
// (true)}: a "runtime" schedule with its first fire time after now;
// {"id", "status": "created", "next_run_at"}.
Result<jsonx::Json> Create(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                           std::string_view body, Clock::time_point now);

// Body with any of "name", "cron_expr", "timezone", "prompt", "enabled"; a
// new expression or zone recomputes the next fire time from now.
// {"status": "updated"}.
Result<jsonx::Json> Update(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                           std::string_view schedule_id, std::string_view body,
                           Clock::time_point now);

Result<jsonx::Json> Delete(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                           std::string_view schedule_id);

// {"status": "fired", "workspace_id", "prompt"}: hands the prompt to the
// caller and sends, records and changes nothing.
Result<jsonx::Json> RunNow(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                           std::string_view schedule_id);

// The schedule's 20 newest runs, newest first: each {"timestamp",
// "duration_ms", "status", "error_detail", "request"}.
Result<jsonx::Json> History(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                            std::string_view schedule_id);

// The run state of the workspace's schedules, oldest first: each {"id",
// "name", "enabled", "last_run_at", "next_run_at", "run_count",
// "last_status", "last_error"}. The caller checks come first (handlers).
Result<jsonx::Json> Health(const Context& ctx, db::Pool& pool, std::string_view workspace_id);

// Twice the time between the next two fire times after now.
Result<Clock::duration> computeStaleThreshold(std::string_view cron_expr, std::string_view timezone,
                                              Clock::time_point now);
// "never_run" without a last run; "stale" when the threshold is above zero and
// the last run lies more than the threshold before now; else "ok".
std::string classifyScheduleStatus(std::optional<Clock::time_point> last_run,
                                   Clock::duration threshold, Clock::time_point now);

// Every schedule of a workspace that is not removed, disabled ones included,
// by workspace name then schedule name: each {"workspace_id",
// "workspace_name", "schedule_id", "schedule_name", "cron_expr",
// "last_run_at", "expected_next_run", "status", "stale_threshold_seconds"}.
Result<jsonx::Json> AdminHealth(const Context& ctx, db::Pool& pool, Clock::time_point now);

}  // namespace tolvanix::schedules
