// The PostgreSQL connection pool.
//
// A lease holds one connection for exactly one statement (Exec) or one
// transaction (Tx). Never hold a lease across an outbound call (HTTP, Docker,
// a broadcast): inside a Tx body do database work only, and make outbound
// calls before or after it. Otherwise a slow peer can drain the pool.
#pragma once

// <optional> must precede the pqxx headers: they bind std::optional
// parameters (NULL when empty) only when it is already declared.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvanix::db {

struct ChangeFeedCore;  // change_feed.h

struct PoolOptions {
  int max_open = 25;
  int max_idle = 5;
  std::chrono::milliseconds lease_wait{30000};
  // Connections given back beyond max_idle wait this long for their next
  // use before they close, so that a load that goes up and down around the
  // idle limit does not close and reopen connections all the time; 0 closes
  // them at once.
  std::chrono::milliseconds surplus_idle{0};
};

// The server pool's settings: TOLVANIX_DB_MAX_OPEN_CONNS (25) and
// TOLVANIX_DB_MAX_IDLE_CONNS (5), each a positive integer, else its default;
// TOLVANIX_DB_SURPLUS_IDLE_TIMEOUT, a duration such as "5s" or "0" (5s when
// unset or not a duration of at least 0).
PoolOptions PoolOptionsFromEnv();

namespace internal {

// pqxx 6 has no std::string_view parameter; hand those over as std::string.
template <typename T>
decltype(auto) Param(T&& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, std::string_view>) {
    return std::string(v);
  } else {
    return std::forward<T>(v);
  }
}

}  // namespace internal

class Pool {
 public:
  // Checks the URL (URI or key=value form) without connecting.
  static Result<std::unique_ptr<Pool>> Open(const std::string& url, PoolOptions opts = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Leases a connection (opening one when needed) and runs a trivial query.
  Status Ping(const Context& ctx);

  // One parameterised statement ($1, $2, ... bound to args) in autocommit
  // mode. Ending ctx cancels it; with a deadline on ctx it also runs under a
  // statement_timeout of at least the time left (the time left rounded up
  // to a step: 1s, 2s, 5s, 10s, 30s, 1m, 5m, 30m), set on the connection's
  // session for as long as statements with that step use it.
  // A SELECT, INSERT, UPDATE, DELETE or WITH statement is prepared on each
  // connection the first time it runs there, so the server parses and plans
  // it once per connection rather than per call.
  // Errors: 23505 -> kAlreadyExists; 23503, 23502, class 22 -> kInvalidArgument;
  // a cancelled statement -> kDeadlineExceeded / kCanceled after ctx; a lost
  // connection -> kUnavailable; anything else -> kInternal. The message is the
  // server's primary message.
  template <typename... Args>
  Result<pqxx::result> Exec(const Context& ctx, std::string_view sql, Args&&... args) {
    // The body may run twice (a prepared form the server no longer accepts is
    // retried unprepared), so the arguments are not moved from.
    return RunStatement(ctx, sql, [&](pqxx::transaction_base& t, const std::string* prepared) {
      if (prepared != nullptr) return t.exec_prepared(*prepared, internal::Param(args)...);
      return t.exec_params(std::string(sql), internal::Param(args)...);
    });
  }

  // Runs fn(pqxx::work&) -> Result<T> or Status in one transaction on one
  // connection. Commits when fn returns a value and ctx is still alive; rolls
  // back on an error value or an exception. pqxx exceptions become errors as
  // in Exec; other exceptions propagate after the rollback.
  template <typename F>
  auto Tx(const Context& ctx, F&& fn) {
    using R = std::invoke_result_t<F&, pqxx::work&>;
    static_assert(std::is_same_v<typename R::error_type, Error>,
                  "Tx body must return Result<T> or Status");
    std::optional<R> out;
    Status st = RunTx(ctx, [&](pqxx::work& w) {
      out.emplace(fn(w));
      return out->has_value();
    });
    if (!st.has_value()) return R(tl::unexpected<Error>(st.error()));
    return std::move(*out);
  }

  // The whole text as one multi-statement batch: no parameters, no deadline.
  Status ExecBatch(std::string_view sql);

  // Runs fn when the pool is destroyed, before it closes anything: the place
  // for writes held back in memory to reach the database. fn may run
  // statements on the pool.
  void AtClose(std::function<void()> fn);

  // Connections open now (leased plus idle), idle now, and callers waiting
  // for one; for tests and metrics.
  int OpenCount() const;
  int IdleCount() const;
  int WaitingCount() const;

  // The change feed listening to this pool's database while one lives (a
  // ChangeFeed sets and clears it), else null: what kept answers about its
  // rows consult.
  std::shared_ptr<ChangeFeedCore> change_feed() const;
  void SetChangeFeed(std::shared_ptr<ChangeFeedCore> feed);
  // Clears it when it is still `feed`.
  void ClearChangeFeed(const ChangeFeedCore* feed);

 private:
  class Lease;
  friend class Lease;
  class Canceller;

  Pool(std::string url, PoolOptions opts, std::vector<std::string> secrets);
  // e with the URL's password blanked out of its message.
  Error Scrub(const Error& e) const;

  // body(t, name) runs the statement: prepared under *name, or unprepared
  // when name is null.
  using StatementBody =
      std::function<pqxx::result(pqxx::transaction_base&, const std::string* prepared)>;
  Result<pqxx::result> RunStatement(const Context& ctx, std::string_view sql,
                                    const StatementBody& body);
  // body returns true to commit. The result is an error for a failure of the
  // transaction itself; a body that asked for rollback yields Ok.
  Status RunTx(const Context& ctx, const std::function<bool(pqxx::work&)>& body);

  // A pooled connection and the statements prepared on it.
  struct Conn;
  using ConnPtr = std::unique_ptr<Conn>;
  // A caller waiting for a lease; Release serves the oldest one directly, so
  // a returned connection is never closed while someone waits for one.
  struct Waiter;

  // Prefers an idle connection whose session statement_timeout (ms) is
  // already the one the statement needs.
  Result<ConnPtr> Acquire(const Context& ctx, int64_t statement_timeout);
  // Opens a connection for a slot already counted in open_.
  Result<ConnPtr> Connect(const Context& ctx);
  void Release(ConnPtr conn, bool reusable);
  // Gives up a counted slot: the oldest waiter may open a connection in its place.
  void ReleaseSlot();
  // ReleaseSlot with mu_ held.
  void ReleaseSlotLocked();
  // Serves the oldest waiter with conn, or with a slot when conn is null;
  // false when nobody waits. Call with mu_ held.
  bool ServeWaiterLocked(ConnPtr& conn);

  // Closes the surplus idle connections whose wait has run out.
  void ReapLoop(std::stop_token stop);

  const std::string url_;
  const PoolOptions opts_;
  const std::vector<std::string> secrets_;
  mutable std::mutex mu_;
  std::deque<ConnPtr> idle_;     // least recently used first; guarded by mu_
  std::deque<Waiter*> waiters_;  // oldest first; guarded by mu_
  std::vector<std::function<void()>> at_close_;  // guarded by mu_
  int open_ = 0;  // leased + idle + being opened; guarded by mu_
  std::unique_ptr<Canceller> canceller_;
  std::condition_variable_any reap_wake_;
  std::jthread reaper_;  // last: starts once the members above exist
  mutable std::mutex feed_mu_;
  std::shared_ptr<ChangeFeedCore> feed_;  // guarded by feed_mu_
};

// The server's pool: opened with PoolOptionsFromEnv() (25 open, 5 idle by
// default) and pinged. Errors "open postgres: ...", "ping postgres: ...".
Result<std::unique_ptr<Pool>> OpenPostgres(const std::string& url);

}  // namespace tolvanix::db
