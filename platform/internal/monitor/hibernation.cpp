// The hibernation monitor: workspaces idle past their own limit are handed
// to the hibernation, which makes its own guarded claim.
#include "base/log.h"
#include "monitor/internal.h"
#include "monitor/monitor.h"
#include "supervised/supervised.h"

namespace tolvanix::monitor {
namespace {

// Idle: opted in (minutes > 0), up, no task running, not external, and no
// heartbeat for that many minutes; a workspace that never sent one is left
// alone.
constexpr char kSelectIdle[] =
    "SELECT id::text FROM workspaces "
    "WHERE hibernation_idle_minutes IS NOT NULL AND hibernation_idle_minutes > 0 "
    "AND status IN ('online', 'degraded') AND active_tasks = 0 "
    "AND COALESCE(runtime, 'langgraph') <> 'external' "
    "AND last_heartbeat_at IS NOT NULL "
    "AND last_heartbeat_at < now() - make_interval(mins => hibernation_idle_minutes)";

}  // namespace

void HibernateIdleWorkspaces(const Context& ctx, const HibernateHandler& on_idle, Stores stores) {
  auto ids = internal::SelectIDs(ctx, stores.pool, kSelectIdle);
  if (!ids.has_value()) {
    logx::Printf("Hibernation monitor: query error: {}", ids.error().message());
    return;
  }
  for (const auto& id : *ids) {
    if (ctx.Done()) return;
    logx::Printf("Hibernation monitor: hibernating idle workspace {}", id);
    if (on_idle) on_idle(ctx, id);
  }
}

void StartHibernationMonitorWithInterval(const Context& ctx, std::chrono::milliseconds interval,
                                         HibernateHandler on_idle, Stores stores) {
  logx::Printf("Hibernation monitor: started (interval={})", DurationText(interval));
  supervised::Periodic(kHibernationTaskName, interval, [&](const Context& c) {
    HibernateIdleWorkspaces(c, on_idle, stores);
    // Also after a failed pass: the report shows the loop is alive.
    supervised::Heartbeat(kHibernationTaskName);
  }).Run(ctx);
  logx::Line("Hibernation monitor: context done; stopping");
}

void StartHibernationMonitor(const Context& ctx, HibernateHandler on_idle, Stores stores) {
  StartHibernationMonitorWithInterval(ctx, kDefaultHibernationInterval, std::move(on_idle), stores);
}

}  // namespace tolvanix::monitor
