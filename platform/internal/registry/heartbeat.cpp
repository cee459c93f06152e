#include "registry/heartbeat.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "db/keys.h"
#include "models/models.h"

namespace tolvanix::registry {
namespace {

// One statement stores the heartbeat and reports the task stored before it
// and the row's status; the row lock makes concurrent heartbeats of one
// workspace see each other's task.
constexpr const char* kHeartbeatSQL =
    "WITH prev AS (SELECT id, current_task FROM workspaces WHERE id = $1 FOR UPDATE) "
    "UPDATE workspaces w SET last_heartbeat_at = now(), last_error_rate = $2, "
    "last_sample_error = $3, active_tasks = $4, uptime_seconds = $5, current_task = $6, "
    "monthly_spend = CASE WHEN $7::bigint > 0 THEN $7::bigint ELSE w.monthly_spend END, "
    "updated_at = now() "
    "FROM prev WHERE w.id = prev.id AND w.status <> 'removed' "
    "RETURNING COALESCE(prev.current_task, ''), w.status";

// A status move applies only to the status it was chosen from, so a change
// made meanwhile (a monitor, a pause) is not overwritten.
constexpr const char* kMoveStatusSQL =
    "UPDATE workspaces SET status = $3, updated_at = now() WHERE id = $1 AND status = $2";

constexpr double kDegradedAt = 0.5;
constexpr double kRecoveredBelow = 0.1;

struct Move {
  const char* to;
  const char* event;
  const char* failure_format;  // {} workspace id, {} error
};

std::optional<Move> ChooseMove(std::string_view status, double error_rate) {
  if (status == "online" && error_rate >= kDegradedAt) {
    return Move{"degraded", models::kEventWorkspaceDegraded,
                "Heartbeat: failed to mark {} degraded: {}"};
  }
  if (status == "degraded" && error_rate < kRecoveredBelow) {
    return Move{"online", models::kEventWorkspaceOnline,
                "Heartbeat: failed to recover {} to online: {}"};
  }
  if (status == "offline") {
    return Move{"online", models::kEventWorkspaceOnline,
                "Heartbeat: failed to recover {} from offline: {}"};
  }
  return std::nullopt;
}

}  // namespace

void EvaluateStatus(const Context& ctx, const AgentRegistry& reg, std::string_view workspace_id,
                    std::string_view status_read, double error_rate,
                    std::string_view sample_error) {
  std::optional<Move> move = ChooseMove(status_read, error_rate);
  if (!move.has_value()) return;
  auto r = reg.pool().Exec(ctx, kMoveStatusSQL, workspace_id, status_read, move->to);
  if (!r.has_value()) {
    logx::Printf(fmt::runtime(move->failure_format), workspace_id, r.error().message());
    return;
  }
  if (r->affected_rows() == 0) return;
  jsonx::Json payload = jsonx::Json::object();
  if (std::string_view(move->to) == "degraded") {
    payload = {{"error_rate", error_rate}, {"sample_error", sample_error}};
  }
  (void)reg.broadcaster().RecordAndBroadcast(ctx, move->event, workspace_id, payload);
}

Status RecordHeartbeat(const Context& ctx, const AgentRegistry& reg, const HeartbeatPayload& p) {
  int64_t spend = std::clamp<int64_t>(p.monthly_spend, 0, kMaxMonthlySpend);
  auto rows = reg.pool().Exec(ctx, kHeartbeatSQL, p.workspace_id, p.error_rate, p.sample_error,
                              p.active_tasks, p.uptime_seconds, p.current_task, spend);
  if (!rows.has_value()) {
    logx::Printf("Heartbeat update error: {}", rows.error().message());
    return Internal("failed to update");
  }
  if (rows->empty()) return NotFound("workspace not found");
  std::string previous_task = (*rows)[0][0].as<std::string>();
  std::string status = (*rows)[0][1].as<std::string>();

  // SET rather than EXPIRE: a key that expired meanwhile is made again, so
  // the workspace is watched from this heartbeat on.
  if (auto st = db::SetOnline(reg.redis(), ctx, p.workspace_id); !st.has_value()) {
    logx::Printf("Heartbeat redis error: {}", st.error().message());
  }
  EvaluateStatus(ctx, reg, p.workspace_id, status, p.error_rate, p.sample_error);
  if (p.current_task != previous_task) {
    reg.broadcaster().BroadcastOnly(
        p.workspace_id, models::kEventTaskUpdated,
        {{"current_task", p.current_task}, {"active_tasks", p.active_tasks}});
  }
  return Ok();
}

}  // namespace tolvanix::registry
