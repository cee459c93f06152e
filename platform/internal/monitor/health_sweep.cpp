// The health sweep: dead containers and silent external agents go offline.
#include "base/log.h"
#include "db/keys.h"
#include "envx/envx.h"
#include "monitor/internal.h"
#include "monitor/monitor.h"
#include "provisioner/provisioner.h"
#include "supervised/supervised.h"

namespace tolvanix::monitor {
namespace {

constexpr char kSelectRunningContainers[] =
    "SELECT id::text FROM workspaces "
    "WHERE status IN ('online', 'degraded') AND COALESCE(runtime, 'langgraph') <> 'external'";

constexpr char kSelectStaleRemote[] =
    "SELECT id::text FROM workspaces "
    "WHERE status IN ('online', 'degraded') AND runtime = 'external' "
    "AND COALESCE(last_heartbeat_at, updated_at) < now() - $1::interval";

// Only the state the sweep selected is overwritten: a workspace that was
// paused, hibernated, restarted or removed since the select keeps its status
// (and is not reported), and one already offline is not reported again.
constexpr char kMarkSweptOffline[] =
    "UPDATE workspaces SET status = 'offline', updated_at = now() "
    "WHERE id = $1 AND status IN ('online', 'degraded')";

// Marks the workspace offline and, when that changed its row, clears its keys
// and reports it. `what` prefixes the failure line.
void TakeOffline(const Context& ctx, const Stores& stores, const std::string& id,
                 std::string_view what, const OfflineHandler& on_offline) {
  auto changed = internal::MarkOffline(ctx, stores.pool, kMarkSweptOffline, id);
  if (!changed.has_value()) {
    logx::Printf("{}: failed to mark {} offline: {}", what, id, changed.error().message());
    return;
  }
  if (!*changed) return;
  db::ClearWorkspaceKeys(stores.redis, internal::CallContext(ctx), id);
  if (on_offline) on_offline(ctx, id);
}

}  // namespace

std::chrono::seconds RemoteStaleAfter() {
  return std::chrono::seconds(
      envx::Int64("REMOTE_LIVENESS_STALE_AFTER", kDefaultRemoteStaleAfter.count()));
}

void SweepOnlineWorkspaces(const Context& ctx, provisioner::ContainerChecker& checker,
                           const OfflineHandler& on_offline, Stores stores) {
  auto ids = internal::SelectIDs(ctx, stores.pool, kSelectRunningContainers);
  if (!ids.has_value()) {
    logx::Printf("Health sweep: query error: {}", ids.error().message());
    return;
  }
  for (const auto& id : *ids) {
    if (ctx.Done()) return;
    // A check that fails tells nothing: the container counts as running.
    provisioner::RunningState state = checker.IsRunning(internal::CallContext(ctx), id);
    if (state.running || state.error) continue;
    logx::Printf("Health sweep: container for {} is gone — marking offline", id);
    TakeOffline(ctx, stores, id, "Health sweep", on_offline);
  }
}

void SweepStaleRemoteWorkspaces(const Context& ctx, std::chrono::seconds stale_after,
                                const OfflineHandler& on_offline, Stores stores) {
  auto ids = internal::SelectIDs(ctx, stores.pool, kSelectStaleRemote,
                                 std::to_string(stale_after.count()) + " seconds");
  if (!ids.has_value()) {
    logx::Printf("Health sweep (remote): query error: {}", ids.error().message());
    return;
  }
  for (const auto& id : *ids) {
    if (ctx.Done()) return;
    logx::Printf("Health sweep (remote): {} heartbeat stale (>{}) — marking offline", id,
                 DurationText(stale_after));
    TakeOffline(ctx, stores, id, "Health sweep (remote)", on_offline);
  }
}

void StartHealthSweep(const Context& ctx, provisioner::ContainerChecker* checker,
                      std::chrono::milliseconds interval, std::chrono::seconds stale_after,
                      OfflineHandler on_offline, Stores stores) {
  if (checker == nullptr) {
    logx::Line("Health sweep: no Docker container checker — running remote-liveness sweep only");
  }
  logx::Printf("Health sweep: started (interval={}, remote stale-after={})", DurationText(interval),
               DurationText(stale_after));
  supervised::Periodic("health-sweep", interval, [&](const Context& c) {
    if (checker != nullptr) SweepOnlineWorkspaces(c, *checker, on_offline, stores);
    SweepStaleRemoteWorkspaces(c, stale_after, on_offline, stores);
  }).Run(ctx);
}

void StartHealthSweep(const Context& ctx, provisioner::ContainerChecker& checker,
                      std::chrono::milliseconds interval, std::chrono::seconds stale_after,
                      OfflineHandler on_offline, Stores stores) {
  StartHealthSweep(ctx, &checker, interval, stale_after, std::move(on_offline), stores);
}

}  // namespace tolvanix::monitor
