// The PostgreSQL connection pool and the process-wide handle DB().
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
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvanix::db {

struct PoolOptions {
  int max_open = 25;
  int max_idle = 5;
  std::chrono::milliseconds lease_wait{30000};
};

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
  // mode. With a deadline on ctx, the statement runs in a short transaction
  // with a local statement_timeout of the time left; ending ctx cancels it.
  // Errors: 23505 -> kAlreadyExists; 23503, 23502, class 22 -> kInvalidArgument;
  // a cancelled statement -> kDeadlineExceeded / kCanceled after ctx; a lost
  // connection -> kUnavailable; anything else -> kInternal. The message is the
  // server's primary message.
  template <typename... Args>
  Result<pqxx::result> Exec(const Context& ctx, std::string_view sql, Args&&... args) {
    return RunStatement(ctx, [&](pqxx::transaction_base& t) {
      return t.exec_params(std::string(sql), internal::Param(std::forward<Args>(args))...);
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

  // Connections open now (leased plus idle) and idle now; for tests and metrics.
  int OpenCount() const;
  int IdleCount() const;

 private:
  class Lease;
  friend class Lease;
  class Canceller;

  Pool(std::string url, PoolOptions opts, std::vector<std::string> secrets);
  // e with the URL's password blanked out of its message.
  Error Scrub(const Error& e) const;

  Result<pqxx::result> RunStatement(
      const Context& ctx, const std::function<pqxx::result(pqxx::transaction_base&)>& body);
  // body returns true to commit. The result is an error for a failure of the
  // transaction itself; a body that asked for rollback yields Ok.
  Status RunTx(const Context& ctx, const std::function<bool(pqxx::work&)>& body);

  Result<std::unique_ptr<pqxx::connection>> Acquire(const Context& ctx);
  void Release(std::unique_ptr<pqxx::connection> conn, bool reusable);

  const std::string url_;
  const PoolOptions opts_;
  const std::vector<std::string> secrets_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<pqxx::connection>> idle_;  // guarded by mu_
  int open_ = 0;  // leased + idle + being opened; guarded by mu_
  std::unique_ptr<Canceller> canceller_;
};

// The process-wide pool; only valid after a successful InitPostgres.
Pool& DB();
bool HasDB();

// Opens the pool with the default limits (25 open, 5 idle), pings the server
// and publishes the pool as DB(). Errors "open postgres: ...", "ping postgres: ...".
Status InitPostgres(const std::string& url);

}  // namespace tolvanix::db
