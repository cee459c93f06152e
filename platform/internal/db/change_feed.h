// The database's announcements of changes to rows that the server keeps
// answers about in memory (the triggers of migration 011 on workspaces and
// workspace_auth_tokens), and the gate that lets those answers be used only
// while they are exact.
//
// A ChangeFeed holds one connection of its own that LISTENs on the channel
// the triggers notify, reconnecting with back-off. Every change it receives
// goes to each of its subscribers (SubscribeChanges), in the order the
// changes were committed. After each (re)connect and whenever the connection
// is lost the subscribers are told to forget everything. While it lives, the
// pool it was built over names it (Pool::change_feed), which is how answers
// kept about that database find it.
//
// The guarantee: ChangeFeed::CaughtUp(pool, t) returns true only once every
// change committed before t, by anyone, has been handed to the subscribers.
// The feed proves it by sending a notification of its own to a channel only
// it listens on, after t, and waiting for it to come back: the database
// delivers notifications in commit order, so everything committed before
// that one has been received first. Callers use any such round trip sent
// after their t, so concurrent callers share them; the caller itself sends
// and reads it (no other thread is woken for it), and Kick sends it early so
// that the trip overlaps other waits. WhenCaughtUp waits the same way
// without a thread: while no caller reads, the feed's own thread reads for
// such waiters and answers them. While the connection is down, the
// triggers are missing, or the round trip takes longer than a short bound,
// CaughtUp is false and callers read the database instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "db/postgres.h"

namespace tolvanix::db {

// The channel the triggers notify.
inline constexpr const char* kChangeChannel = "tolvanix_cache";

struct Change {
  enum class Kind {
    kRow,     // a column answers are read from changed (url, name, runtime, budget, spend)
    kStatus,  // the status changed (and perhaps those columns)
    kTree,    // the row was inserted or deleted, or its parent changed
    kTokens,  // a token of the workspace was revoked, moved or deleted
    kAll,     // anything may have changed: forget everything
  };
  Kind kind = Kind::kAll;
  std::string id;  // the workspace id, lower-case; empty for kAll

  // The payload of a notification ("s <id>", "*", ...); kAll for anything
  // that cannot be read, so that an unknown announcement forgets too much
  // rather than too little.
  static Change Parse(std::string_view payload);
};

struct ChangeSubscribers;

// A subscriber is called on a feed's thread, one change at a time; it must
// be quick and must not call back into the feed. Destroying the subscription
// waits for a call under way.
class ChangeSubscription {
 public:
  ChangeSubscription() = default;
  ChangeSubscription(std::shared_ptr<ChangeSubscribers> list, uint64_t id)
      : list_(std::move(list)), id_(id) {}
  ChangeSubscription(ChangeSubscription&& o) noexcept
      : list_(std::move(o.list_)), id_(std::exchange(o.id_, 0)) {}
  ChangeSubscription& operator=(ChangeSubscription&& o) noexcept;
  ~ChangeSubscription();

 private:
  // Ends the subscription held, if any; waits for a call under way.
  void Unsubscribe();

  std::shared_ptr<ChangeSubscribers> list_;
  uint64_t id_ = 0;
};

// What a pool holds of its feed (Pool::change_feed); the feed's state.
struct ChangeFeedCore;
// Subscribes to the changes the feed receives.
[[nodiscard]] ChangeSubscription SubscribeChanges(ChangeFeedCore& feed,
                                                  std::function<void(const Change&)> fn);
// A number no other feed of the process has, so a cache can tell whether it
// listens to this one.
uint64_t ChangeFeedId(const ChangeFeedCore& feed);

struct ChangeFeedOptions {
  // The longest a caller of CaughtUp waits before it reads the database instead.
  std::chrono::milliseconds catch_up_wait{250};
  // A round trip still unanswered after this long means a dead connection.
  std::chrono::milliseconds round_trip_limit{3000};
  // With nothing to do, a round trip this often checks the connection.
  std::chrono::milliseconds idle_check{30000};
  std::chrono::milliseconds min_backoff{100};
  std::chrono::milliseconds max_backoff{5000};
};

class ChangeFeed {
 public:
  using Clock = std::chrono::steady_clock;

  // Listens for changes in the database at `url` (the database of `pool`)
  // from a thread of its own, and becomes pool's change_feed(), the one
  // CaughtUp consults for it. One feed per pool; the pool must outlive the
  // feed.
  ChangeFeed(Pool& pool, std::string url, ChangeFeedOptions opts = {});
  ~ChangeFeed();
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // Whether answers about rows of pool's database may be used for a lookup
  // that must see every change committed before `since`: blocks until the
  // pool's feed has handed all of them to the subscribers (true), or returns
  // false when the pool has no feed, the feed is down, or that takes longer
  // than the feed's catch_up_wait or ctx's deadline.
  static bool CaughtUp(const Pool& pool, Clock::time_point since, const Context& ctx);
  // The same over a feed already looked up.
  static bool CaughtUp(ChangeFeedCore& feed, Clock::time_point since, const Context& ctx);
  // Sends the round trip that CaughtUp(pool, since) will wait for, without
  // waiting: a caller with other waits ahead (a Redis read, say) starts it
  // first, so that the two overlap.
  static void Kick(const Pool& pool, Clock::time_point since);
  // Without waiting: whether every change committed before `since` has
  // already been handed to the subscribers (false without a feed, or while
  // it is down).
  static bool IsCaughtUp(const Pool& pool, Clock::time_point since);
  // The same over a feed already looked up.
  static bool IsCaughtUp(const ChangeFeedCore& feed, Clock::time_point since);
  // CaughtUp without a thread waiting for it: done(true) once every change
  // committed before `since` has been handed to the subscribers, done(false)
  // when the pool has no feed, the feed is or goes down, or that takes past
  // `until` or the feed's catch_up_wait. done runs exactly once, with none
  // of the feed's locks held: before this returns when the answer is known
  // at once, otherwise on whichever thread reads the answer (the feed's own
  // or a caller of CaughtUp; a time-out or a lost connection on the feed's).
  // It must be quick and must not block; it may call IsCaughtUp, and
  // CaughtUp for a moment at or before `since`.
  static void WhenCaughtUp(const Pool& pool, Clock::time_point since, Clock::time_point until,
                           std::function<void(bool)> done);

  // Subscribes to the changes this feed receives.
  [[nodiscard]] ChangeSubscription Subscribe(std::function<void(const Change&)> fn) const;

  // Whether the connection is up and listening.
  bool Up() const;
  // Tests: waits until the feed is up (true) or the time passes.
  bool WaitUpForTest(Clock::duration limit) const;
  // Tests: the server process id of the listening connection, 0 while down.
  int BackendPidForTest() const;
  // Tests: the round trips sent so far.
  uint64_t RoundTripsForTest() const;

  using Core = ChangeFeedCore;

 private:
  Pool& pool_;
  std::shared_ptr<Core> core_;
  std::jthread thread_;  // last: starts once core_ exists
};

}  // namespace tolvanix::db
