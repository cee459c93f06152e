// The background monitors that find dead and idle workspaces:
//  - the liveness monitor marks a workspace "offline" when its presence key
//    "ws:<id>" expires in Redis (heartbeats stopped);
//  - the health sweep marks "offline" the running Docker workspaces whose
//    container is gone and the external workspaces whose heartbeat is stale;
//  - the hibernation monitor hands idle workspaces to the hibernation.
// Each Start* blocks until its context ends; start-up runs them under
// supervised::RunWithRecover. They reach the rest of the server only through
// the stores, the callbacks and the container checker.
//
// A workspace is handed to the offline callback only when the monitor's own
// guarded update changed its row, so a workspace already offline (or in a
// state the monitor must not override) is never reported twice.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "supervised/supervised.h"

namespace tolvanix::db {
class Pool;
class Redis;
}  // namespace tolvanix::db

namespace tolvanix::provisioner {
class ContainerChecker;
}  // namespace tolvanix::provisioner

namespace tolvanix::monitor {

// Called on the monitor's task after a workspace was marked offline.
using OfflineHandler = std::function<void(const Context&, const std::string& workspace_id)>;
// Called on the monitor's task for each idle workspace; runs to its end before
// the next one.
using HibernateHandler = std::function<void(const Context&, const std::string& workspace_id)>;

inline constexpr std::chrono::seconds kDefaultRemoteStaleAfter{90};
inline constexpr std::chrono::seconds kDefaultHibernationInterval{120};
// The expiry notifications of database 0; their payload is the key's name.
inline constexpr char kExpiredKeyChannel[] = "__keyevent@0__:expired";
// The heartbeat name of the hibernation monitor in the liveness report.
inline constexpr char kHibernationTaskName[] = "hibernation-monitor";

// The storage handles a monitor uses; they outlive it.
struct Stores {
  db::Pool& pool;
  db::Redis& redis;
};

struct LivenessOptions {
  // After this long without a notification the subscription is renewed (the
  // new one first), so a connection that died without a word is replaced.
  std::chrono::milliseconds quiet_renewal{60000};
  // Pause between attempts while Redis cannot be subscribed to.
  supervised::Backoff resubscribe{std::chrono::milliseconds(500), std::chrono::milliseconds(30000)};
  // Called after each successful (re)subscription and its key re-arm (tests).
  std::function<void()> on_subscribed;
};

// Listens for expired presence keys until ctx ends. After every (re)connect it
// re-arms the presence key of each online or degraded workspace that has
// registered but lost its key (SET NX, the usual TTL), since expiries that
// fell while no subscription was active are never delivered: a live agent's
// heartbeats keep the new key, a dead one's key expires and is seen.
void StartLivenessMonitor(const Context& ctx, OfflineHandler on_offline, Stores stores,
                          LivenessOptions options = {});

// Every interval (first pass one interval after the start): with a checker,
// the container sweep; then always the remote sweep with stale_after. A null
// checker runs the remote sweep only.
void StartHealthSweep(const Context& ctx, provisioner::ContainerChecker* checker,
                      std::chrono::milliseconds interval, std::chrono::seconds stale_after,
                      OfflineHandler on_offline, Stores stores);
void StartHealthSweep(const Context& ctx, provisioner::ContainerChecker& checker,
                      std::chrono::milliseconds interval, std::chrono::seconds stale_after,
                      OfflineHandler on_offline, Stores stores);

// Every interval, the idle pass, then supervised::Heartbeat("hibernation-monitor").
void StartHibernationMonitorWithInterval(const Context& ctx, std::chrono::milliseconds interval,
                                         HibernateHandler on_idle, Stores stores);
// The same with kDefaultHibernationInterval.
void StartHibernationMonitor(const Context& ctx, HibernateHandler on_idle, Stores stores);

// REMOTE_LIVENESS_STALE_AFTER in whole seconds when it is a decimal integer
// above 0, else kDefaultRemoteStaleAfter; start-up reads it once.
std::chrono::seconds RemoteStaleAfter();

// One pass each; the loops above call them. Exposed for tests.

// The id in a presence key name "ws:<id>"; nullopt for any other key (the
// URL keys "ws:<id>:url" included).
std::optional<std::string> PresenceKeyID(std::string_view key);
// What the liveness monitor does with one expired key.
void HandleExpiredKey(const Context& ctx, std::string_view key, const OfflineHandler& on_offline,
                      Stores stores);
// Sets the missing presence keys described at StartLivenessMonitor; the
// number set.
int RearmPresenceKeys(const Context& ctx, Stores stores);
// Online/degraded non-external workspaces whose container does not run.
void SweepOnlineWorkspaces(const Context& ctx, provisioner::ContainerChecker& checker,
                           const OfflineHandler& on_offline, Stores stores);
// Online/degraded external workspaces silent for longer than stale_after.
void SweepStaleRemoteWorkspaces(const Context& ctx, std::chrono::seconds stale_after,
                                const OfflineHandler& on_offline, Stores stores);
// Workspaces idle past their hibernation_idle_minutes.
void HibernateIdleWorkspaces(const Context& ctx, const HibernateHandler& on_idle, Stores stores);

// A duration as the log lines print it: "15s", "1m30s", "2m0s", "250ms".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace tolvanix::monitor
