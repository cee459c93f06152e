// The liveness monitor: expired presence keys mark workspaces offline.
#include <algorithm>
#include <memory>

#include "base/log.h"
#include "db/keys.h"
#include "monitor/internal.h"
#include "monitor/monitor.h"

namespace tolvanix::monitor {
namespace {

using internal::CallContext;
using Subscription = db::Redis::Subscription;

// Paused and hibernated workspaces stopped on purpose; provisioning ones have
// no agent yet (a restart's old key may still expire); an offline one was
// already reported.
constexpr char kMarkExpiredOffline[] =
    "UPDATE workspaces SET status = 'offline', updated_at = now() "
    "WHERE id = $1 AND status NOT IN "
    "('removed', 'paused', 'hibernating', 'hibernated', 'provisioning', 'offline')";

// A workspace that registered (so had a presence key) and still counts as up.
constexpr char kSelectWatched[] =
    "SELECT id::text FROM workspaces "
    "WHERE status IN ('online', 'degraded') AND last_heartbeat_at IS NOT NULL";

// Bounds connecting and subscribing, so a peer that does not answer does not
// hold the loop.
constexpr std::chrono::seconds kSubscribeTimeout{10};
// How long a replaced subscription is read for what it already holds.
constexpr std::chrono::milliseconds kDrainWindow{20};

Result<std::unique_ptr<Subscription>> Subscribe(const Context& ctx, db::Redis& redis) {
  return redis.Subscribe(ctx.WithTimeout(kSubscribeTimeout), {}, {kExpiredKeyChannel});
}

}  // namespace

std::optional<std::string> PresenceKeyID(std::string_view key) {
  constexpr std::string_view kPrefix = "ws:";
  if (!key.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = key.substr(kPrefix.size());
  if (rest.find(':') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

void HandleExpiredKey(const Context& ctx, std::string_view key, const OfflineHandler& on_offline,
                      Stores stores) {
  auto id = PresenceKeyID(key);
  if (!id) return;
  logx::Printf("Liveness: workspace {} TTL expired", *id);
  auto changed = internal::MarkOffline(ctx, stores.pool, kMarkExpiredOffline, *id);
  if (!changed.has_value()) {
    logx::Printf("Liveness: failed to mark {} offline: {}", *id, changed.error().message());
    return;
  }
  if (*changed && on_offline) on_offline(ctx, *id);
}

int RearmPresenceKeys(const Context& ctx, Stores stores) {
  auto ids = internal::SelectIDs(ctx, stores.pool, kSelectWatched);
  if (!ids.has_value()) {
    logx::Printf("Liveness monitor: re-arm query error: {}", ids.error().message());
    return 0;
  }
  db::Redis& redis = stores.redis;
  const std::string ttl = std::to_string(db::kLivenessTTL.count());
  int armed = 0;
  for (const auto& id : *ids) {
    // NX: a key that exists keeps its own expiry.
    auto r = redis.Do(CallContext(ctx), {"SET", db::PresenceKey(id), "online", "EX", ttl, "NX"});
    if (!r.has_value()) {
      logx::Printf("Liveness monitor: re-arm failed: {}", r.error().message());
      return armed;
    }
    if (r->type != db::RedisReply::Type::kNil) ++armed;
  }
  if (armed > 0) logx::Printf("Liveness monitor: re-armed {} missing liveness key(s)", armed);
  return armed;
}

void StartLivenessMonitor(const Context& ctx, OfflineHandler on_offline, Stores stores,
                          LivenessOptions options) {
  db::Redis& redis = stores.redis;
  std::unique_ptr<Subscription> sub;
  auto pause = options.resubscribe.initial;
  bool started = false;
  bool failing = false;  // the current outage was logged

  // A new subscription is in place: cover what it may have missed.
  auto subscribed = [&](std::unique_ptr<Subscription> fresh) {
    if (sub) {
      // Expiries the old connection already received would go with it; the
      // new one is confirmed, so what the old holds arrived before that. A
      // key seen on both is handled twice, which changes nothing the second time.
      Context drain = ctx.WithTimeout(kDrainWindow);
      for (auto m = sub->Next(drain); m.has_value(); m = sub->Next(drain)) {
        HandleExpiredKey(ctx, m->payload, on_offline, stores);
      }
      sub->Close();
    }
    sub = std::move(fresh);
    RearmPresenceKeys(ctx, stores);
    if (options.on_subscribed) options.on_subscribed();
  };

  while (!ctx.Done()) {
    if (!sub) {
      auto fresh = Subscribe(ctx, redis);
      if (!fresh.has_value()) {
        if (ctx.Done()) break;
        if (!failing) {
          logx::Printf("Liveness monitor: subscribe failed: {} — retrying",
                       fresh.error().message());
          failing = true;
        }
        ctx.WaitFor(pause);
        pause = std::min(pause * 2, options.resubscribe.max);
        continue;
      }
      logx::Line(started ? "Liveness monitor: resubscribed to Redis key expirations"
                         : "Liveness monitor started — listening for Redis key expirations");
      started = true;
      failing = false;
      pause = options.resubscribe.initial;
      subscribed(std::move(*fresh));
    }

    Context wait = ctx.WithTimeout(options.quiet_renewal);
    auto msg = sub->Next(wait);
    if (msg.has_value()) {
      HandleExpiredKey(ctx, msg->payload, on_offline, stores);
      continue;
    }
    if (ctx.Done()) break;
    if (wait.Done()) {
      // Quiet for a while: the connection may have died without a word.
      // Subscribe anew before dropping the old one, so nothing falls between.
      auto fresh = Subscribe(ctx, redis);
      if (fresh.has_value()) {
        subscribed(std::move(*fresh));
        continue;
      }
      if (ctx.Done()) break;
      msg = tl::unexpected<Error>(fresh.error());
    }
    logx::Printf("Liveness monitor: subscription lost: {} — reconnecting", msg.error().message());
    sub->Close();
    sub.reset();
  }
  if (sub) sub->Close();
}

}  // namespace tolvanix::monitor
