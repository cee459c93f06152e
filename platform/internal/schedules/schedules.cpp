/*
 * Serves schedule requests by running SQL against workspace_schedules and shaping the rows into
 * JSON. The functions keep no state between calls: the pool and, where time matters, the current
 * time are passed in. Create and Update validate the zone and the cron expression and work out the
 * next fire time before they write, so a rejected request changes no row. Times come out of the
 * database as microsecond counts and go in as RFC 3339 text. The listing functions build each row
 * separately and drop one that throws, so a result can be shorter than the query's.
 */
#include "schedules/schedules.h"

#include <exception>
#include <utility>

#include "base/bind.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "base/uuid.h"
#include "cron/cron.h"

namespace tolvanix::schedules {
namespace {

// Times leave the database as whole microseconds since the epoch.
constexpr char kListSQL[] =
    "SELECT id::text, workspace_id::text, name, cron_expr, timezone, prompt, enabled, "
    "(extract(epoch FROM last_run_at) * 1000000)::bigint, (extract(epoch FROM next_run_at) * "
    "1000000)::bigint, "
    "run_count, last_status, last_error, source, "
    "(extract(epoch FROM created_at) * 1000000)::bigint, (extract(epoch FROM updated_at) * "
    "1000000)::bigint "
    "FROM workspace_schedules WHERE workspace_id = $1 ORDER BY created_at ASC";

// The next fire time is bound as text and cast by the server. Columns not named here, such as
// last_run_at and run_count, start at the table's defaults.
constexpr char kInsertSQL[] =
    "INSERT INTO workspace_schedules (workspace_id, name, cron_expr, timezone, prompt, enabled, "
    "next_run_at, source) VALUES ($1, $2, $3, $4, $5, $6, $7::timestamptz, 'runtime') "
    "RETURNING id::text";

// Supplies whichever half of the expression and zone pair an update leaves out.
constexpr char kStoredExprSQL[] =
    "SELECT cron_expr, timezone FROM workspace_schedules WHERE id = $1 AND workspace_id = $2";

// Each column keeps its value where the parameter is null.
constexpr char kUpdateSQL[] =
    "UPDATE workspace_schedules SET name = COALESCE($3, name), "
    "cron_expr = COALESCE($4, cron_expr), timezone = COALESCE($5, timezone), "
    "prompt = COALESCE($6, prompt), enabled = COALESCE($7, enabled), "
    "next_run_at = COALESCE($8::timestamptz, next_run_at), updated_at = now() "
    "WHERE id = $1 AND workspace_id = $2";

constexpr char kDeleteSQL[] = "DELETE FROM workspace_schedules WHERE id = $1 AND workspace_id = $2";

constexpr char kPromptSQL[] =
    "SELECT prompt FROM workspace_schedules WHERE id = $1 AND workspace_id = $2";

// The schedule id is matched as text inside the JSON body, with no uuid comparison, so any string
// may be bound to $2.
constexpr char kHistorySQL[] =
    "SELECT (extract(epoch FROM created_at) * 1000000)::bigint, duration_ms, status, "
    "COALESCE(error_detail, ''), COALESCE(request_body::text, '{}') FROM activity_logs "
    "WHERE workspace_id = $1 AND activity_type = 'cron_run' "
    "AND request_body->>'schedule_id' = $2 ORDER BY created_at DESC LIMIT 20";

constexpr char kHealthSQL[] =
    "SELECT id::text, name, enabled, (extract(epoch FROM last_run_at) * 1000000)::bigint, "
    "(extract(epoch FROM next_run_at) * 1000000)::bigint, run_count, last_status, last_error "
    "FROM workspace_schedules WHERE workspace_id = $1 ORDER BY created_at ASC";

// Disabled schedules are listed; those of removed workspaces are not.
constexpr char kAdminSQL[] =
    "SELECT w.id::text, w.name, s.id::text, s.name, s.cron_expr, s.timezone, "
    "(extract(epoch FROM s.last_run_at) * 1000000)::bigint, (extract(epoch FROM s.next_run_at) * "
    "1000000)::bigint "
    "FROM workspace_schedules s JOIN workspaces w ON w.id = s.workspace_id "
    "WHERE w.status <> 'removed' ORDER BY w.name ASC, s.name ASC";

// Shared by a malformed id and a row that does not match, so a client cannot tell the two apart.
constexpr char kNotFound[] = "schedule not found";

// Expects a column already converted to microseconds by the SELECT, not a raw timestamp: 1500000
// becomes 1.5 seconds after the epoch. Null stays distinct from the epoch itself.
std::optional<Clock::time_point> TimeOf(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return Clock::time_point(std::chrono::microseconds(f.as<int64_t>()));
}

// Writes times both for JSON and for the next_run_at parameters, so its output must stay readable
// by PostgreSQL's timestamptz cast.
std::string TimeText(Clock::time_point t) { return timefmt::RFC3339Nano(timefmt::SysTime(t)); }

// A null column becomes a JSON null, so the key is still present in the object.
jsonx::Json TimeJson(const pqxx::field& f) {
  auto t = TimeOf(f);
  return t ? jsonx::Json(TimeText(*t)) : jsonx::Json(nullptr);
}

// The schedule id as the database writes it, or nullopt: a text that is not a
// UUID names no row, and must not reach a uuid comparison as a failure.
std::optional<std::string> ScheduleID(std::string_view id) { return CanonicalUUID(id); }

// The zone check of the two writers: "invalid timezone: <name>".
Status CheckZone(std::string_view zone) {
  // Runs ahead of the cron computation, so that a bad zone is reported with this text and not with
  // the cron error's message.
  if (!cron::LoadZone(zone).has_value()) {
    return InvalidArgument("invalid timezone: " + std::string(zone));
  }
  return Ok();
}

// Runs one listing statement; rows that cannot be read are logged as
// scan_log followed by the reason and left out.
template <typename RowFn>
Result<jsonx::Json> ListRows(const Context& ctx, db::Pool& pool, const char* sql,
                             std::string_view param, const char* scan_log, const char* failure,
                             RowFn row_fn) {
  auto rows = pool.Exec(ctx, sql, param);
  if (!rows.has_value()) return Internal(failure);
  jsonx::Json out = jsonx::Json::array();
  for (const auto& row : *rows) {
    // The try sits inside the loop so that one unreadable row costs only itself: if the second of
    // three rows throws, the result holds the first and the third. Reading a null as a plain
    // string or number is one way to throw.
    try {
      out.push_back(row_fn(row));
    } catch (const std::exception& e) {
      logx::Printf("{}{}", scan_log, e.what());
    }
  }
  return out;
}

}  // namespace

Result<jsonx::Json> List(const Context& ctx, db::Pool& pool, std::string_view workspace_id) {
  return ListRows(ctx, pool, kListSQL, workspace_id,
                  "Schedules.List: scan error: ", "failed to query schedules",
                  [](const pqxx::row& r) {
                    // The indexes follow the column order of kListSQL, so a column added or moved
                    // there must be changed here too. Index 12, source, is handled after the
                    // others.
                    jsonx::Json s = {{"id", r[0].as<std::string>()},
                                     {"workspace_id", r[1].as<std::string>()},
                                     {"name", r[2].as<std::string>()},
                                     {"cron_expr", r[3].as<std::string>()},
                                     {"timezone", r[4].as<std::string>()},
                                     {"prompt", r[5].as<std::string>()},
                                     {"enabled", r[6].as<bool>()},
                                     {"last_run_at", TimeJson(r[7])},
                                     {"next_run_at", TimeJson(r[8])},
                                     {"run_count", r[9].as<int64_t>()},
                                     {"last_status", r[10].as<std::string>()},
                                     {"last_error", r[11].as<std::string>()},
                                     {"created_at", TimeJson(r[13])},
                                     {"updated_at", TimeJson(r[14])}};
                    if (std::string source = r[12].as<std::string>(); !source.empty()) {
                      s["source"] = std::move(source);
                    }
                    return s;
                  });
}

// The steps run from the cheapest check to the write: bind the body, default and check the zone,
// compute the fire time, insert. The time given back to the client is the same text that was bound
// to the insert.
Result<jsonx::Json> Create(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                           std::string_view body, Clock::time_point now) {
  std::string name, expr, zone, prompt;
  std::optional<bool> enabled;
  // Any failure to bind gives this one message, whichever field caused it.
  if (!jsonx::Bind(body, jsonx::Optional("name", &name), jsonx::Required("cron_expr", &expr),
                   jsonx::Optional("timezone", &zone), jsonx::Required("prompt", &prompt),
                   jsonx::Optional("enabled", &enabled))
           .has_value()) {
    return InvalidArgument("cron_expr and prompt are required");
  }
  // Comes before the zone check so that the name stored in the row is "UTC" and not an empty
  // string.
  if (zone.empty()) zone = "UTC";
  RETURN_IF_ERROR(CheckZone(zone));
  // This is also the validation of the expression: one that yields no next run is refused here
  // with the cron error's own message.
  auto next = cron::ComputeNextRun(expr, zone, now);
  if (!next.has_value()) return InvalidArgument(next.error().message());
  const std::string next_text = TimeText(*next);
  auto rows = pool.Exec(ctx, kInsertSQL, workspace_id, name, expr, zone, prompt,
                        enabled.value_or(true), next_text);
  // The database's message goes to the log only; the client gets a fixed text.
  if (!rows.has_value()) {
    logx::Printf("Schedules.Create: insert error: {}", rows.error().message());
    return Internal("failed to create schedule");
  }
  // An insert of a single VALUES row returns exactly one row on success, so the first cell can be
  // read without a size check.
  return jsonx::Json{
      {"id", (*rows)[0][0].as<std::string>()}, {"status", "created"}, {"next_run_at", next_text}};
}

// An absent field stays nullopt, is bound as null and so leaves its column alone, while an empty
// string is a value and is written. The body is bound before the id is looked at, so invalid JSON
// is reported even when the id is malformed too.
Result<jsonx::Json> Update(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                           std::string_view schedule_id, std::string_view body,
                           Clock::time_point now) {
  std::optional<std::string> name, expr, zone, prompt;
  std::optional<bool> enabled;
  if (!jsonx::Bind(body, jsonx::Optional("name", &name), jsonx::Optional("cron_expr", &expr),
                   jsonx::Optional("timezone", &zone), jsonx::Optional("prompt", &prompt),
                   jsonx::Optional("enabled", &enabled))
           .has_value()) {
    return InvalidArgument("invalid JSON");
  }
  auto id = ScheduleID(schedule_id);
  if (!id) return NotFound(kNotFound);
  std::optional<std::string> next_text;
  // The fire time depends on the expression and the zone together, so a change to either needs
  // both. A change to name, prompt or enabled alone skips this block, and the null next_text keeps
  // the stored next_run_at.
  if (expr || zone) {
    auto stored = pool.Exec(ctx, kStoredExprSQL, *id, workspace_id);
    if (!stored.has_value() || stored->size() != 1) return NotFound(kNotFound);
    // With "0 9 * * *" stored and only "America/New_York" sent, the next run is computed for 09:00
    // New York time. The stored values serve the computation only; the update still binds just
    // what the request sent.
    const std::string use_expr = expr ? *expr : (*stored)[0][0].as<std::string>();
    const std::string use_zone = zone ? *zone : (*stored)[0][1].as<std::string>();
    RETURN_IF_ERROR(CheckZone(use_zone));
    auto next = cron::ComputeNextRun(use_expr, use_zone, now);
    if (!next.has_value()) return InvalidArgument(next.error().message());
    next_text = TimeText(*next);
  }
  auto r =
      pool.Exec(ctx, kUpdateSQL, *id, workspace_id, name, expr, zone, prompt, enabled, next_text);
  if (!r.has_value()) {
    logx::Printf("Schedules.Update: error: {}", r.error().message());
    return Internal("failed to update schedule");
  }
  // Also covers a schedule deleted between the read above and this update.
  if (r->affected_rows() == 0) return NotFound(kNotFound);
  return jsonx::Json{{"status", "updated"}};
}

// The affected row count tells whether the schedule existed, with no read beforehand. Repeating a
// successful delete therefore gives not found.
Result<jsonx::Json> Delete(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                           std::string_view schedule_id) {
  auto id = ScheduleID(schedule_id);
  if (!id) return NotFound(kNotFound);
  auto r = pool.Exec(ctx, kDeleteSQL, *id, workspace_id);
  if (!r.has_value()) return Internal("failed to delete schedule");
  if (r->affected_rows() == 0) return NotFound(kNotFound);
  return jsonx::Json{{"status", "deleted"}};
}

// The enabled flag is not consulted, so a disabled schedule's prompt is returned as well. The
// workspace_id in the answer is the caller's own text, not a value read from the row.
Result<jsonx::Json> RunNow(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                           std::string_view schedule_id) {
  auto id = ScheduleID(schedule_id);
  if (!id) return NotFound(kNotFound);
  auto r = pool.Exec(ctx, kPromptSQL, *id, workspace_id);
  if (!r.has_value()) return Internal("failed to read schedule");
  if (r->empty()) return NotFound(kNotFound);
  return jsonx::Json{{"status", "fired"},
                     {"workspace_id", std::string(workspace_id)},
                     {"prompt", (*r)[0][0].as<std::string>()}};
}

// The id skips ScheduleID because the query compares text. An unknown or malformed id thus gives
// an empty array, not a not-found error.
Result<jsonx::Json> History(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                            std::string_view schedule_id) {
  auto rows = pool.Exec(ctx, kHistorySQL, workspace_id, schedule_id);
  if (!rows.has_value()) return Internal("failed to query history");
  jsonx::Json out = jsonx::Json::array();
  for (const auto& r : *rows) {
    // Covers the parsing of the stored request as well as the column reads, so a body that does
    // not parse drops its whole entry.
    try {
      out.push_back(
          {{"timestamp", TimeJson(r[0])},
           {"duration_ms", r[1].is_null() ? jsonx::Json() : jsonx::Json(r[1].as<int64_t>())},
           {"status", r[2].is_null() ? jsonx::Json() : jsonx::Json(r[2].as<std::string>())},
           {"error_detail", r[3].as<std::string>()},
           {"request", jsonx::ParseOrThrow(r[4].as<std::string>())}});
    } catch (const std::exception&) {
      // Unreadable rows are left out of the history without a word.
    }
  }
  return out;
}

// Shares ListRows with List but selects fewer columns; the prompt, expression and zone are not
// part of this view. The indexes follow kHealthSQL.
Result<jsonx::Json> Health(const Context& ctx, db::Pool& pool, std::string_view workspace_id) {
  return ListRows(ctx, pool, kHealthSQL, workspace_id,
                  "ScheduleHealth: scan error: ", "failed to query schedules",
                  [](const pqxx::row& r) {
                    return jsonx::Json{{"id", r[0].as<std::string>()},
                                       {"name", r[1].as<std::string>()},
                                       {"enabled", r[2].as<bool>()},
                                       {"last_run_at", TimeJson(r[3])},
                                       {"next_run_at", TimeJson(r[4])},
                                       {"run_count", r[5].as<int64_t>()},
                                       {"last_status", r[6].as<std::string>()},
                                       {"last_error", r[7].as<std::string>()}};
                  });
}

Result<Clock::duration> computeStaleThreshold(std::string_view cron_expr, std::string_view timezone,
                                              Clock::time_point now) {
  ASSIGN_OR_RETURN(Clock::time_point first, cron::ComputeNextRun(cron_expr, timezone, now));
  // Starting from first relies on ComputeNextRun returning a time strictly after its argument;
  // otherwise the gap would be zero.
  ASSIGN_OR_RETURN(Clock::time_point second, cron::ComputeNextRun(cron_expr, timezone, first));
  return 2 * (second - first);
}

std::string classifyScheduleStatus(std::optional<Clock::time_point> last_run,
                                   Clock::duration threshold, Clock::time_point now) {
  // Tested before the threshold, so a schedule without a run is "never_run" even when no threshold
  // could be computed.
  if (!last_run) return "never_run";
  // The comparison is strict: with a 60 minute threshold, a run 60 minutes ago is "ok" and one 61
  // minutes ago is "stale". A zero threshold turns the check off.
  if (threshold > Clock::duration::zero() && now - *last_run > threshold) return "stale";
  return "ok";
}

// Does not go through ListRows, because its query takes no parameter and its log lines differ.
Result<jsonx::Json> AdminHealth(const Context& ctx, db::Pool& pool, Clock::time_point now) {
  auto rows = pool.Exec(ctx, kAdminSQL);
  if (!rows.has_value()) {
    logx::Printf("AdminSchedulesHealth: query error: {}", rows.error().message());
    return Internal("failed to query schedules");
  }
  jsonx::Json out = jsonx::Json::array();
  for (const auto& r : *rows) {
    try {
      const std::string schedule_id = r[2].as<std::string>();
      const std::string expr = r[4].as<std::string>();
      auto threshold = computeStaleThreshold(expr, r[5].as<std::string>(), now);
      // An expression that cannot be computed is logged but keeps its row, so the schedule still
      // shows up in the report.
      if (!threshold.has_value()) {
        logx::Printf("AdminSchedulesHealth: cron parse error for schedule {} ({}): {}", schedule_id,
                     logx::Quote(expr), threshold.error().message());
      }
      // Zero stands for "no threshold": such a row reports 0 seconds and is "ok" or "never_run",
      // however old its last run is.
      const Clock::duration limit = threshold.value_or(Clock::duration::zero());
      out.push_back({{"workspace_id", r[0].as<std::string>()},
                     {"workspace_name", r[1].as<std::string>()},
                     {"schedule_id", schedule_id},
                     {"schedule_name", r[3].as<std::string>()},
                     {"cron_expr", expr},
                     {"last_run_at", TimeJson(r[6])},
                     {"expected_next_run", TimeJson(r[7])},
                     {"status", classifyScheduleStatus(TimeOf(r[6]), limit, now)},
                     {"stale_threshold_seconds",
                      std::chrono::duration_cast<std::chrono::seconds>(limit).count()}});
    } catch (const std::exception& e) {
      logx::Printf("AdminSchedulesHealth: scan error: {}", e.what());
    }
  }
  return out;
}

}  // namespace tolvanix::schedules
