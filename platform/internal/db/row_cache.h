// RowCache keeps answers read from the database and uses them only while
// they are exact: a lookup may use a kept answer only when the pool's change
// feed has caught up with the moment of the lookup (FreshnessScope::Point),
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
#pragma once

#include <chrono>
#include <functional>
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
      : entries_(ttl, max_entries),
        subscription_(SubscribeChanges([this, fn = std::move(on_change)](const Change& c) {
          if (c.kind == Change::Kind::kAll) {
            entries_.Clear();
          } else {
            fn(*this, c);
          }
        })) {}
  RowCache(const RowCache&) = delete;
  RowCache& operator=(const RowCache&) = delete;

  struct Lookup {
    std::optional<V> hit;
    bool usable = false;                    // the feed had caught up: an answer may be kept
    typename TTLCache<V>::Ticket ticket{};  // taken before the database was asked
  };

  Lookup Find(const Context& ctx, const Pool& pool, std::string_view key) const {
    Lookup l;
    if (!ChangeFeed::CaughtUp(pool, FreshnessScope::Point(), ctx)) return l;
    l.usable = true;
    l.ticket = entries_.TicketFor(key);
    l.hit = entries_.Get(key);
    return l;
  }

  // Keeps an answer read after Find missed, unless the cache could not be
  // used for that lookup or a change came in since.
  void Keep(const Lookup& l, std::string_view key, V value) {
    if (l.usable) entries_.Put(key, std::move(value), l.ticket);
  }

  void Forget(std::string_view key) { entries_.Forget(key); }
  void Clear() { entries_.Clear(); }

 private:
  TTLCache<V> entries_;
  ChangeSubscription subscription_;  // last: no change arrives before entries_ exists
};

}  // namespace tolvanix::db
