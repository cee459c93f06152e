// RowCache keeps answers read from the database and uses them only while
// they are exact: a lookup may use a kept answer only when the pool's change
// feed (Pool::change_feed) has caught up with the moment of the lookup
// (FreshnessScope::Point),
// so that every change committed before it, by this server or any other
// writer, has already made the answers it touched be forgotten. Without a
// feed for the pool, while the feed is down or when it lags, every lookup
// goes to the database and nothing is kept.
//
//   auto lookup = cache.Find(ctx, pool, key);
//   if (lookup.hit.has_value()) return *lookup.hit;
//   ... read the database ...
//   cache.Keep(lookup, key, answer);  // refused when a change came in between
//
// Code that changes a row itself may still call Forget or Clear after its
// change is committed, for lookups that share a scope with the change.
//
// The cache listens to the feed of the pool it is used with, from its first
// lookup on; a lookup over a pool with another feed moves it there and
// forgets everything it kept.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/freshness.h"
#include "base/ttl_cache.h"
#include "db/change_feed.h"
#include "db/postgres.h"

namespace tolvanix::db {

template <typename V>
class RowCache {
 public:
  using Clock = std::chrono::steady_clock;

  // on_change tells what a change announced by the database makes stale
  // (Forget or Clear); it runs on the feed's thread. A Change of kind kAll
  // clears the cache without asking it.
  RowCache(Clock::duration ttl, size_t max_entries,
           std::function<void(RowCache&, const Change&)> on_change)
      : entries_(ttl, max_entries), on_change_(std::move(on_change)) {}
  RowCache(const RowCache&) = delete;
  RowCache& operator=(const RowCache&) = delete;

  struct Lookup {
    std::optional<V> hit;
    bool usable = false;                    // the feed had caught up: an answer may be kept
    typename TTLCache<V>::Ticket ticket{};  // taken before the database was asked
  };

  Lookup Find(const Context& ctx, const Pool& pool, std::string_view key) {
    Lookup l;
    auto feed = pool.change_feed();
    if (feed == nullptr) return l;
    ListenTo(*feed);
    if (!ChangeFeed::CaughtUp(*feed, FreshnessScope::Point(), ctx)) return l;
    l.usable = true;
    l.ticket = entries_.TicketFor(key);
    l.hit = entries_.Get(key);
    return l;
  }

  // Find without waiting: the kept answer when the feed has already caught
  // up with the moment of the lookup, else nothing (the caller then makes
  // the lookup that may wait).
  std::optional<V> Peek(const Pool& pool, std::string_view key) {
    auto feed = pool.change_feed();
    if (feed == nullptr) return std::nullopt;
    ListenTo(*feed);
    if (!ChangeFeed::IsCaughtUp(*feed, FreshnessScope::Point())) return std::nullopt;
    return entries_.Get(key);
  }

  // Keeps an answer read after Find missed, unless the cache could not be
  // used for that lookup or a change came in since.
  void Keep(const Lookup& l, std::string_view key, V value) {
    if (l.usable) entries_.Put(key, std::move(value), l.ticket);
  }

  void Forget(std::string_view key) { entries_.Forget(key); }
  void Clear() { entries_.Clear(); }

 private:
  // Subscribes to feed unless already listening to it; the answers kept
  // until then may predate changes it announced, so they go.
  void ListenTo(ChangeFeedCore& feed) {
    uint64_t id = ChangeFeedId(feed);
    if (listening_.load(std::memory_order_acquire) == id) return;
    std::lock_guard lock(listen_mu_);
    if (listening_.load(std::memory_order_relaxed) == id) return;
    subscription_ = SubscribeChanges(feed, [this](const Change& c) {
      if (c.kind == Change::Kind::kAll) {
        entries_.Clear();
      } else {
        on_change_(*this, c);
      }
    });
    entries_.Clear();  // after subscribing: no change can fall in between
    listening_.store(id, std::memory_order_release);
  }

  TTLCache<V> entries_;
  const std::function<void(RowCache&, const Change&)> on_change_;
  std::mutex listen_mu_;
  std::atomic<uint64_t> listening_{0};  // ChangeFeedId of the feed; 0: none yet
  // Last: destroyed first, so no change arrives once the rest goes. Guarded by listen_mu_.
  ChangeSubscription subscription_;
};

}  // namespace tolvanix::db
