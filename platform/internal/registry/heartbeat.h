// Agent heartbeats: the reported counters, the liveness key and the status
// moves between "online", "degraded" and "offline" that a heartbeat makes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "registry/registration.h"

namespace tolvanix::registry {

// The stored spend is clamped into [0, kMaxMonthlySpend] US cents.
inline constexpr int64_t kMaxMonthlySpend = 1'000'000'000'000;

// The counters are bound to the widths of their columns, so an out-of-range
// value is refused when the body is read instead of failing the update.
struct HeartbeatPayload {
  std::string workspace_id{};
  double error_rate = 0;
  std::string sample_error{};
  int32_t active_tasks = 0;
  int32_t uptime_seconds = 0;
  std::string current_task{};
  int64_t monthly_spend = 0;  // a clamped spend of 0 leaves the stored one
};

// Stores the heartbeat of a workspace that is not removed, sets its liveness
// key for kLivenessTTL (whether or not it still exists), applies EvaluateStatus with the status
// the row had, and announces "TASK_UPDATED" (unstored) when the current task
// changed. The previous task and the status are read by the update itself,
// so concurrent heartbeats announce a task change once. Errors: kNotFound
// for an unknown or removed workspace (nothing else happens); kInternal when
// the update fails (logged "Heartbeat update error: %v").
Status RecordHeartbeat(const Context& ctx, const AgentRegistry& reg, const HeartbeatPayload& p);

// From `status_read`, "online" with error_rate >= 0.5 moves
// to "degraded" ("WORKSPACE_DEGRADED" {"error_rate", "sample_error"}),
// "degraded" with error_rate < 0.1 and "offline" with any rate move to
// "online" ("WORKSPACE_ONLINE" {}). Each move is made only while the row
// still has the status read, and its event is recorded only when the row
// changed. An update failure is logged; other statuses are left alone.
void EvaluateStatus(const Context& ctx, const AgentRegistry& reg, std::string_view workspace_id,
                    std::string_view status_read, double error_rate, std::string_view sample_error);

}  // namespace tolvanix::registry
