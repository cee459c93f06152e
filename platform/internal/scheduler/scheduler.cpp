/*
 * Runs stored cron schedules by sending each due prompt to its workspace as an A2A message and
 * writing down the outcome. Start first repairs enabled schedules without a next run time, then
 * ticks until its context ends; a tick selects the due rows, fires them in parallel up to a limit
 * and waits for them. A fire either records a skip, when the workspace is busy, or sends the
 * prompt, judges the reply and stores the next run time. The database carries the state from tick
 * to tick, so a row stays due until that update succeeds. Replies are posted to channels in tasks
 * that can outlive the tick.
 */
#include "scheduler/scheduler.h"

#include <fmt/format.h>

#include <exception>
#include <semaphore>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "channels/manager.h"
#include "cron/cron.h"
#include "crypto/uuid.h"

namespace tolvanix::scheduler {
namespace {

constexpr char kTaskName[] = "scheduler";

// These rows are invisible to the due query, which demands a next_run_at, so without the repair an
// enabled schedule with NULL would not run.
constexpr char kRepairSelectSQL[] =
    "SELECT id::text, cron_expr, timezone FROM workspace_schedules "
    "WHERE enabled = true AND next_run_at IS NULL";
constexpr char kRepairUpdateSQL[] =
    "UPDATE workspace_schedules SET next_run_at = $2::timestamptz, updated_at = now() "
    "WHERE id = $1";

// Oldest first, so when more rows are due than the limit allows, the longest overdue go now and
// the rest are still due at the next tick.
constexpr char kDueSQL[] =
    "SELECT id::text, workspace_id::text, name, cron_expr, timezone, prompt "
    "FROM workspace_schedules "
    "WHERE enabled = true AND next_run_at IS NOT NULL AND next_run_at <= $1::timestamptz "
    "ORDER BY next_run_at ASC LIMIT $2";

constexpr char kActiveTasksSQL[] = "SELECT COALESCE(active_tasks, 0) FROM workspaces WHERE id = $1";

// Increment and read happen in one statement, so the count returned is the one this run produced.
constexpr char kCountEmptySQL[] =
    "UPDATE workspace_schedules SET consecutive_empty_runs = consecutive_empty_runs + 1, "
    "updated_at = now() WHERE id = $1 RETURNING consecutive_empty_runs";
constexpr char kResetEmptySQL[] =
    "UPDATE workspace_schedules SET consecutive_empty_runs = 0, updated_at = now() WHERE id = $1";

// A fire or a skip: the run columns, and next_run_at unless none was computed.
constexpr char kRecordRunSQL[] =
    "UPDATE workspace_schedules SET last_run_at = $2::timestamptz, "
    "next_run_at = COALESCE($3::timestamptz, next_run_at), run_count = run_count + 1, "
    "last_status = $4, last_error = $5, updated_at = now() WHERE id = $1";

constexpr char kCronRunSQL[] =
    "INSERT INTO activity_logs (workspace_id, activity_type, source_id, method, summary, "
    "request_body, status, error_detail, created_at) "
    "VALUES ($1, 'cron_run', NULL, 'cron', $2, $3::jsonb, $4, $5, $6::timestamptz)";

// Searched for in the raw text without parsing, hence the variants with and without a space after
// the colon.
constexpr std::string_view kEmptyMarkers[] = {
    "(no response generated)",
    "\"text\": \"(no response generated)\"",
    "\"text\":\"\"",
    "\"text\": \"\"",
};

std::string Short(std::string_view id) { return std::string(id.substr(0, 12)); }

// A duration as the log shows it: "30s", "1m30s", "250ms".
std::string DurationText(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string out;
  const int64_t h = ms / 3600000, m = ms / 60000 % 60;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  const int64_t s = ms / 1000 % 60, frac = ms % 1000;
  if (frac == 0) return out + fmt::format("{}s", s);
  // Padding to three digits keeps the place value: 1050 ms leaves 50, written "050", trimmed to
  // "05", so "1.05s". The remainder is not zero here, so the trimming stops before the string is
  // empty.
  std::string f = fmt::format("{:03}", frac);
  while (f.back() == '0') f.pop_back();
  return out + fmt::format("{}.{}s", s, f);
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  return timefmt::RFC3339Nano(timefmt::SysTime(t));
}

}  // namespace

void ManagerChannels::BroadcastToWorkspaceChannels(const Context& ctx,
                                                   const std::string& workspace_id,
                                                   std::string text) {
  manager_.BroadcastToWorkspaceChannels(ctx, workspace_id, std::move(text));
}

std::string ManagerChannels::FetchWorkspaceChannelContext(const Context& ctx,
                                                          const std::string& workspace_id) {
  return manager_.FetchWorkspaceChannelContext(ctx, workspace_id);
}

// An empty body counts as empty, and so does one with a marker anywhere in it, even beside other
// text parts.
bool isEmptyResponse(std::string_view body) {
  if (body.empty()) return true;
  for (std::string_view marker : kEmptyMarkers) {
    if (body.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

// Returns the first non-empty text among result.parts: parts holding "" and then "Done" give
// "Done". Parsing is told not to throw, so malformed JSON becomes a non-object and ends as "", the
// same answer as for a missing field.
std::string extractResponseSummary(std::string_view body) {
  jsonx::Json doc = jsonx::Json::parse(body, nullptr, false);
  if (!doc.is_object()) return "";
  auto result = doc.find("result");
  if (result == doc.end() || !result->is_object()) return "";
  auto parts = result->find("parts");
  if (parts == result->end() || !parts->is_array()) return "";
  for (const auto& part : *parts) {
    if (!part.is_object()) continue;
    auto text = part.find("text");
    if (text != part.end() && text->is_string() && !text->get_ref<const std::string&>().empty()) {
      return text->get<std::string>();
    }
  }
  return "";
}

std::string truncate(std::string_view s) {
  // Room for the three dots is taken out of promptCut, so the shortened text stays within the
  // limit too.
  if (s.size() <= promptCut) return std::string(s);
  // Stepping back to a character boundary keeps the row's JSON valid UTF-8.
  return std::string(s.substr(0, utf8::CutPoint(s, promptCut - 3))) + "...";
}

// periodic_ reads deps_.tick_interval, so deps_ has to be declared before it in the class.
Scheduler::Scheduler(SchedulerDeps deps)
    : deps_(std::move(deps)),
      periodic_(kTaskName, deps_.tick_interval, [this](const Context& ctx) { GuardedTick(ctx); }) {}

// Channel posts may still be running after Start has returned; waiting here keeps their task set
// alive until they finish.
Scheduler::~Scheduler() { posts_.WaitIdle(); }

// Blocks until the context ends. The pulse thread is joined at the end of the inner block, and it
// leaves its loop only when that same context is done.
void Scheduler::Start(const Context& ctx) {
  logx::Printf("Scheduler: started (poll interval={})", DurationText(deps_.tick_interval));
  repairNullNextRunAt(ctx);
  // The pulse waits a full interval before its first beat, so this one covers the gap.
  supervised::Heartbeat(kTaskName);
  {
    // The pulse keeps the liveness report fresh while a tick waits on long fires.
    std::jthread pulse([&ctx] {
      while (!ctx.WaitFor(pulseInterval)) supervised::Heartbeat(kTaskName);
    });
    periodic_.Run(ctx);
  }
  logx::Line("Scheduler: stopped");
}

// A row that cannot be read, computed or updated is left as it is and the loop goes on, so one bad
// cron expression does not hold up the others.
void Scheduler::repairNullNextRunAt(const Context& ctx) {
  auto rows = deps_.pool.Exec(ctx, kRepairSelectSQL);
  if (!rows.has_value()) {
    logx::Printf("Scheduler: startup repair query error: {}", rows.error().message());
    return;
  }
  int repaired = 0, skipped = 0;
  for (const auto& row : *rows) {
    std::string id, expr, zone;
    try {
      id = row[0].as<std::string>();
      expr = row[1].as<std::string>();
      zone = row[2].as<std::string>();
    } catch (const std::exception& e) {
      logx::Printf("Scheduler: startup repair scan error: {}", e.what());
      continue;
    }
    auto next = cron::ComputeNextRun(expr, zone, deps_.clock());
    if (!next.has_value()) {
      logx::Printf(
          "Scheduler: startup repair: cannot compute next_run_at for schedule {} ({}): {} — "
          "leaving NULL",
          id, expr, next.error().message());
      ++skipped;
      continue;
    }
    if (auto r = deps_.pool.Exec(ctx, kRepairUpdateSQL, id, TimeText(*next)); !r.has_value()) {
      logx::Printf("Scheduler: startup repair: update failed for schedule {}: {}", id,
                   r.error().message());
      ++skipped;
      continue;
    }
    ++repaired;
  }
  if (repaired > 0 || skipped > 0) {
    logx::Printf("Scheduler: startup repair: {} schedule(s) repaired, {} skipped (bad cron/tz)",
                 repaired, skipped);
  }
}

// The last barrier for exceptions from a tick, so that one failure does not end the polling. The
// heartbeat follows in either case: a failed tick still shows a living scheduler.
void Scheduler::GuardedTick(const Context& ctx) {
  try {
    tick(ctx);
  } catch (const std::exception& e) {
    // The text names the production interval whatever the configured one is.
    logx::Printf("Scheduler: PANIC in tick — recovered: {} (next tick in 30s)", e.what());
  } catch (...) {
    logx::Line("Scheduler: PANIC in tick — recovered: unknown exception (next tick in 30s)");
  }
  supervised::Heartbeat(kTaskName);
}

void Scheduler::tick(const Context& ctx) {
  supervised::Heartbeat(kTaskName);
  auto rows = deps_.pool.Exec(ctx, kDueSQL, TimeText(deps_.clock()), batchLimit);
  if (!rows.has_value()) {
    logx::Printf("Scheduler: tick query error: {}", rows.error().message());
    return;
  }
  std::counting_semaphore<maxConcurrent> slots(maxConcurrent);
  // Declared after slots: its destructor waits for every fire of this tick.
  supervised::TaskSet fires;
  for (const auto& row : *rows) {
    scheduleRow s;
    try {
      s = scheduleRow{row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::string>(),
                      row[3].as<std::string>(), row[4].as<std::string>(), row[5].as<std::string>()};
    } catch (const std::exception& e) {
      logx::Printf("Scheduler: scan error: {}", e.what());
      continue;
    }
    // Taken before the task starts, so the loop itself blocks while maxConcurrent fires are
    // running. The task gives the slot back after its catch, so a throwing fire does not use one
    // up.
    slots.acquire();
    fires.Start("cron fire", [this, &ctx, &slots, s = std::move(s)] {
      supervised::Heartbeat(kTaskName);
      try {
        fireSchedule(ctx, s);
      } catch (...) {
        logx::Printf("Scheduler: PANIC firing '{}' on workspace {} — recovered: unknown exception",
                     s.Name, s.WorkspaceID);
      }
      supervised::Heartbeat(kTaskName);
      slots.release();
    });
  }
  // The fires hold references to ctx and slots, and the next query must see the next_run_at they
  // store; otherwise a schedule still running would be picked again.
  fires.WaitIdle();
}

void Scheduler::fireSchedule(const Context& ctx, const scheduleRow& s) {
  try {
    fire(ctx, s);
  } catch (const std::exception& e) {
    logx::Printf("Scheduler: panic recovered in fireSchedule for '{}' ({}): {}", s.Name, s.ID,
                 e.what());
  }
}

// Returns nothing for an expression or zone that cannot be computed, and the update then keeps the
// stored time.
std::optional<std::string> Scheduler::NextRunText(const scheduleRow& s, std::string_view where) {
  auto next = cron::ComputeNextRun(s.CronExpr, s.Timezone, deps_.clock());
  if (!next.has_value()) {
    logx::Printf(
        "Scheduler: ComputeNextRun error{} for '{}' ({}) — preserving existing next_run_at: {}",
        where, s.Name, s.ID, next.error().message());
    return std::nullopt;
  }
  return TimeText(*next);
}

void Scheduler::fire(const Context& ctx, const scheduleRow& s) {
  // A workspace at work is not interrupted; an unreadable row does not stop the fire.
  if (auto busy = deps_.pool.Exec(ctx, kActiveTasksSQL, s.WorkspaceID);
      busy.has_value() && busy->size() == 1) {
    // At one active task or more the run is recorded as skipped and nothing is sent.
    const int active = (*busy)[0][0].as<int>();
    if (active >= 1) {
      logx::Printf("Scheduler: skipping '{}' on busy workspace {} (active_tasks={})", s.Name,
                   Short(s.WorkspaceID), active);
      recordSkipped(ctx, s, active);
      return;
    }
  }

  // One timeout covers both the channel lookup and the agent's answer. The records below use ctx
  // instead, so a fire that ran out of time can still be written down.
  const Context fire_ctx = ctx.WithTimeout(fireTimeout);
  std::string prompt = s.Prompt;
  if (channels_ != nullptr) {
    if (std::string preamble = channels_->FetchWorkspaceChannelContext(fire_ctx, s.WorkspaceID);
        !preamble.empty()) {
      prompt = preamble + "\n" + s.Prompt;
    }
  }
  const std::string message_id =
      fmt::format("cron-{}-{}", s.ID.substr(0, 8), crypto::NewUUIDv4().substr(0, 8));
  const jsonx::Json body = {
      {"method", "message/send"},
      {"params",
       {{"message",
         {{"messageId", message_id},
          {"parts", jsonx::Json::array({{{"kind", "text"}, {"text", prompt}}})},
          {"role", "user"}}}}}};
  logx::Printf("Scheduler: firing '{}' → workspace {}", s.Name, Short(s.WorkspaceID));
  auto result = deps_.proxy.ProxyA2ARequest(fire_ctx, s.WorkspaceID, jsonx::Dump(body), "", true);

  std::string status, error_text, reply;
  if (!result.has_value()) {
    status = "error";
    error_text = result.error().Text();
    logx::Printf("Scheduler: '{}' error: {}", s.Name, error_text);
  } else if (result->status >= 200 && result->status <= 299) {
    status = "ok";
    reply = std::move(result->body);
    logx::Printf("Scheduler: '{}' completed (HTTP {})", s.Name, result->status);
  } else {
    status = "error";
    error_text = fmt::format("HTTP {}", result->status);
    logx::Printf("Scheduler: '{}' non-2xx: {}", s.Name, result->status);
  }

  // Also true after an error, where reply was never filled, so it means something only together
  // with status "ok".
  const bool empty = isEmptyResponse(reply);
  if (status == "ok") {
    if (empty) {
      // A failed count reads as 0. Error runs touch neither counter statement, so empty replies
      // before and after an error still add up.
      auto counted = deps_.pool.Exec(ctx, kCountEmptySQL, s.ID);
      int count = 0;
      if (counted.has_value() && counted->size() == 1) count = (*counted)[0][0].as<int>();
      if (count >= emptyReplyLimit) {
        status = "stale";
        error_text = fmt::format(
            "empty response {} consecutive times — agent may be phantom-producing (#795)", count);
        logx::Printf("Scheduler: '{}' STALE — {} consecutive empty responses (workspace {})",
                     s.Name, count, Short(s.WorkspaceID));
      }
    } else {
      (void)deps_.pool.Exec(ctx, kResetEmptySQL, s.ID);  // a lost reset only delays "stale"
    }
  }

  // Computed after the reply has come, from the current clock, so run times that passed during a
  // long fire are not made up one by one.
  auto next = NextRunText(s, "");
  const std::string now = TimeText(deps_.clock());
  if (auto r = deps_.pool.Exec(ctx, kRecordRunSQL, s.ID, now, next, status, error_text);
      !r.has_value()) {
    logx::Printf("Scheduler: update error for {}: {}", s.ID, r.error().message());
  }
  // Stores the schedule's own prompt, shortened, without the channel preamble that was sent along.
  const jsonx::Json request = {{"cron_expr", s.CronExpr},
                               {"prompt", truncate(s.Prompt)},
                               {"schedule_id", s.ID},
                               {"schedule_name", s.Name}};
  // The row is not announced: the event below says the same.
  (void)deps_.pool.Exec(ctx, kCronRunSQL, s.WorkspaceID, "Cron: " + s.Name, jsonx::Dump(request),
                        status, error_text, now);
  if (deps_.broadcaster != nullptr) {
    (void)deps_.broadcaster->RecordAndBroadcast(
        ctx, "CRON_EXECUTED", s.WorkspaceID,
        {{"schedule_id", s.ID}, {"schedule_name", s.Name}, {"status", status}});
  }

  // A stale run has lost its "ok" by now, and an empty one below the limit is stopped by the
  // second test, so neither reaches the channels.
  if (channels_ != nullptr && status == "ok" && !empty) {
    if (std::string summary = extractResponseSummary(reply); !summary.empty()) {
      // The post outlives the fire and the scheduler's context: its own 30 seconds.
      posts_.Start("cron reply post", [channels = channels_, ws = s.WorkspaceID,
                                       summary = std::move(summary)]() mutable {
        const Context post_ctx = Context::Detached(replyPostTimeout);
        channels->BroadcastToWorkspaceChannels(post_ctx, ws, std::move(summary));
      });
    }
  }
}

// Uses the same update as a fire, so a skip also raises run_count, sets last_run_at and moves the
// schedule on to its next time; the missed run is not queued. The empty-reply counter is left
// alone.
void Scheduler::recordSkipped(const Context& ctx, const scheduleRow& s, int active_tasks) {
  const std::string reason = fmt::format("skipped: workspace busy (active_tasks={})", active_tasks);
  auto next = NextRunText(s, " in recordSkipped");
  const std::string now = TimeText(deps_.clock());
  // Failures here go unreported: the row stays due and the next tick tries again.
  (void)deps_.pool.Exec(ctx, kRecordRunSQL, s.ID, now, next, "skipped", reason);
  const jsonx::Json request = {{"active_tasks", active_tasks},
                               {"cron_expr", s.CronExpr},
                               {"schedule_id", s.ID},
                               {"schedule_name", s.Name},
                               {"skipped", true}};
  (void)deps_.pool.Exec(ctx, kCronRunSQL, s.WorkspaceID, "Cron skipped: " + s.Name,
                        jsonx::Dump(request), "skipped", reason, now);
  if (deps_.broadcaster != nullptr) {
    (void)deps_.broadcaster->RecordAndBroadcast(
        ctx, "CRON_SKIPPED", s.WorkspaceID,
        {{"schedule_id", s.ID}, {"schedule_name", s.Name}, {"reason", reason}});
  }
}

}  // namespace tolvanix::scheduler
