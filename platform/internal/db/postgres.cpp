#include "db/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/log.h"
#include "db/util.h"

namespace tolvanix::db {
namespace {

using Clock = std::chrono::steady_clock;

// The first line of a libpq/pqxx message without its "ERROR:  " style
// severity prefix: the server's primary message.
std::string PrimaryMessage(std::string_view what) {
  std::string_view line = what.substr(0, what.find('\n'));
  for (std::string_view sev : {"ERROR:  ", "FATAL:  ", "PANIC:  "}) {
    if (line.substr(0, sev.size()) == sev) {
      line.remove_prefix(sev.size());
      break;
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

Error FromSqlState(const Context& ctx, const std::string& state, std::string msg) {
  if (state == "23505") return Error(Code::kAlreadyExists, std::move(msg));
  if (state == "23503" || state == "23502" || state.rfind("22", 0) == 0) {
    return Error(Code::kInvalidArgument, std::move(msg));
  }
  if (state == "57014") {  // query_canceled: by our cancel or by statement_timeout
    if (auto st = ctx.Err(); !st.has_value()) return Error(st.error().code(), std::move(msg));
    return Error(ctx.Deadline() ? Code::kDeadlineExceeded : Code::kCanceled, std::move(msg));
  }
  // Class 08 (connection exception) and the shutdown states of class 57.
  if (state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03") {
    return Error(Code::kUnavailable, std::move(msg));
  }
  return Error(Code::kInternal, std::move(msg));
}

// Turns the exception being handled into an Error; rethrows anything that is
// not a pqxx exception. Call only from inside a catch block.
Error CurrentError(const Context& ctx) {
  try {
    throw;
  } catch (const pqxx::broken_connection& e) {
    return Error(Code::kUnavailable, PrimaryMessage(e.what()));
  } catch (const pqxx::in_doubt_error& e) {
    return Error(Code::kUnavailable, PrimaryMessage(e.what()));
  } catch (const pqxx::sql_error& e) {
    return FromSqlState(ctx, e.sqlstate(), PrimaryMessage(e.what()));
  } catch (const pqxx::pqxx_exception& e) {
    return Error(Code::kInternal, PrimaryMessage(e.base().what()));
  }
}

// An idle connection whose socket is readable was closed or terminated by the
// server (we never LISTEN, so nothing else arrives unasked).
bool LooksAlive(pqxx::connection& c) {
  if (!c.is_open()) return false;
  pollfd p{c.sock(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void SetStatementTimeout(pqxx::transaction_base& t, Clock::duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (ms < 1) ms = 1;  // 0 would switch the timeout off
  t.exec_params("SELECT set_config('statement_timeout', $1, true)", std::to_string(ms));
}

std::atomic<Pool*> g_db{nullptr};

}  // namespace

// Holds one connection and gives it back to the pool at scope end.
class Pool::Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<pqxx::connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  ~Lease() { pool_->Release(std::move(conn_), reusable_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  pqxx::connection& conn() { return *conn_; }
  // The connection is closed instead of going back to the idle list.
  void Discard() { reusable_ = false; }

 private:
  Pool* pool_;
  std::unique_ptr<pqxx::connection> conn_;
  bool reusable_ = true;
};

// Sends cancel requests on a thread of its own, not on the thread that ends
// contexts: a request opens a new connection to the server and can block
// while the server is unreachable, which would hold up every other deadline.
class Pool::Canceller {
 public:
  Canceller() : thread_([this](std::stop_token stop) { Loop(stop); }) {}
  ~Canceller() {
    thread_.request_stop();
    thread_.join();
  }

  // Queues a cancel for conn; the future is ready once it was sent (or failed).
  std::shared_future<void> Cancel(pqxx::connection* conn) {
    std::packaged_task<void()> task([conn] {
      try {
        conn->cancel_query();
      } catch (...) {
        // The statement then ends by its own timeout or with the connection.
      }
    });
    std::shared_future<void> done = task.get_future().share();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return done;
  }

 private:
  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, stop, [&] { return !queue_.empty(); })) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::packaged_task<void()>> queue_;  // guarded by mu_
  std::jthread thread_;                           // last: starts after the rest exists
};

namespace {

// While alive, the end of ctx cancels the statement running on the lease. A
// connection that received a cancel request is discarded afterwards: the
// request may land on its next statement.
template <typename CancellerT>
class CancelOnEnd {
 public:
  CancelOnEnd(const Context& ctx, CancellerT& canceller, pqxx::connection& conn, bool& discard)
      : discard_(discard) {
    reg_ = ctx.AfterFunc([this, &canceller, &conn] {
      sent_ = canceller.Cancel(&conn);
      fired_ = true;
    });
  }
  ~CancelOnEnd() {
    reg_ = Context::Registration();  // waits for a running callback
    if (fired_) {
      sent_.wait();  // the request must not outlive the connection
      discard_ = true;
    }
  }
  bool fired() const { return fired_; }

 private:
  bool& discard_;
  std::shared_future<void> sent_;  // written by the callback before fired_
  std::atomic<bool> fired_{false};
  Context::Registration reg_;
};

}  // namespace

Result<std::unique_ptr<Pool>> Pool::Open(const std::string& url, PoolOptions opts) {
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &err);
  if (parsed == nullptr) {
    std::string msg = err ? PrimaryMessage(err) : "invalid connection string";
    if (err) PQfreemem(err);
    return InvalidArgument(internal::Redact(std::move(msg), internal::UrlPassword(url)));
  }
  // Both the written and the decoded password are kept out of error texts.
  std::vector<std::string> secrets{std::string(internal::UrlPassword(url))};
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val != nullptr)
      secrets.emplace_back(o->val);
  }
  PQconninfoFree(parsed);
  if (opts.max_open < 1) opts.max_open = 1;
  if (opts.max_idle < 0) opts.max_idle = 0;
  if (opts.max_idle > opts.max_open) opts.max_idle = opts.max_open;
  return std::unique_ptr<Pool>(new Pool(url, opts, std::move(secrets)));
}

Pool::Pool(std::string url, PoolOptions opts, std::vector<std::string> secrets)
    : url_(std::move(url)),
      opts_(opts),
      secrets_(std::move(secrets)),
      canceller_(std::make_unique<Canceller>()) {}

Error Pool::Scrub(const Error& e) const {
  std::string msg = e.message();
  for (const auto& s : secrets_) msg = internal::Redact(std::move(msg), s);
  return Error(e.code(), std::move(msg));
}

Pool::~Pool() = default;

int Pool::OpenCount() const {
  std::lock_guard lock(mu_);
  return open_;
}

int Pool::IdleCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

Result<std::unique_ptr<pqxx::connection>> Pool::Acquire(const Context& ctx) {
  // Wakes the wait below when ctx ends; registered before taking mu_ because
  // it runs at once on an ended context.
  auto wake = ctx.AfterFunc([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  const auto give_up = Clock::now() + opts_.lease_wait;
  std::unique_lock lock(mu_);
  for (;;) {
    if (auto st = ctx.Err(); !st.has_value()) return tl::unexpected<Error>(st.error());
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());  // most recently used first
      idle_.pop_back();
      lock.unlock();
      if (LooksAlive(*conn)) return conn;
      conn.reset();
      lock.lock();
      --open_;
      continue;  // this slot is free again for the next round
    }
    if (open_ < opts_.max_open) {
      ++open_;
      lock.unlock();
      try {
        auto conn = std::make_unique<pqxx::connection>(url_);
        // The server's NOTICEs ("already exists, skipping") would otherwise go
        // to standard error on every migration run.
        pqxx::nontransaction(*conn).exec("SET client_min_messages TO warning");
        return conn;
      } catch (...) {
        Error e = CurrentError(ctx);
        lock.lock();
        --open_;
        cv_.notify_one();
        return Fail(Scrub(e));
      }
    }
    if (cv_.wait_until(lock, give_up) == std::cv_status::timeout && Clock::now() >= give_up) {
      return Unavailable("timed out waiting for a database connection");
    }
  }
}

void Pool::Release(std::unique_ptr<pqxx::connection> conn, bool reusable) {
  if (!conn) return;
  reusable = reusable && conn->is_open();
  std::unique_lock lock(mu_);
  if (reusable && static_cast<int>(idle_.size()) < opts_.max_idle) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  cv_.notify_one();
  lock.unlock();
  conn.reset();  // closes outside the lock
}

Status Pool::Ping(const Context& ctx) {
  RETURN_IF_ERROR(Exec(ctx, "SELECT 1"));
  return Ok();
}

Result<pqxx::result> Pool::RunStatement(
    const Context& ctx, const std::function<pqxx::result(pqxx::transaction_base&)>& body) {
  RETURN_IF_ERROR(ctx.Err());
  ASSIGN_OR_RETURN(auto conn, Acquire(ctx));
  Lease lease(this, std::move(conn));
  bool discard = false;
  Result<pqxx::result> out = [&]() -> Result<pqxx::result> {
    CancelOnEnd cancel(ctx, *canceller_, lease.conn(), discard);
    if (cancel.fired()) return tl::unexpected<Error>(ctx.Err().error());
    try {
      if (auto left = ctx.Remaining()) {
        pqxx::work w(lease.conn());
        SetStatementTimeout(w, *left);
        pqxx::result r = body(w);
        w.commit();
        return r;
      }
      pqxx::nontransaction n(lease.conn());
      return body(n);
    } catch (...) {
      return Fail(CurrentError(ctx));
    }
  }();
  if (discard) lease.Discard();
  return out;
}

Status Pool::RunTx(const Context& ctx, const std::function<bool(pqxx::work&)>& body) {
  RETURN_IF_ERROR(ctx.Err());
  ASSIGN_OR_RETURN(auto conn, Acquire(ctx));
  Lease lease(this, std::move(conn));
  bool discard = false;
  Status out = [&]() -> Status {
    CancelOnEnd cancel(ctx, *canceller_, lease.conn(), discard);
    if (cancel.fired()) return ctx.Err();
    try {
      pqxx::work w(lease.conn());
      if (auto left = ctx.Remaining()) SetStatementTimeout(w, *left);
      if (!body(w)) {
        w.abort();
        return Ok();
      }
      // A transaction whose context ended is not committed.
      if (auto st = ctx.Err(); !st.has_value()) {
        w.abort();
        return st;
      }
      w.commit();
      return Ok();
    } catch (...) {
      return Fail(CurrentError(ctx));
    }
  }();
  if (discard) lease.Discard();
  return out;
}

Status Pool::ExecBatch(std::string_view sql) {
  Context ctx;
  ASSIGN_OR_RETURN(auto conn, Acquire(ctx));
  Lease lease(this, std::move(conn));
  // A batch may leave session state behind (SET, an open or failed
  // transaction), so its connection is never reused.
  lease.Discard();
  try {
    pqxx::nontransaction n(lease.conn());
    n.exec(std::string(sql));
    return Ok();
  } catch (...) {
    return Fail(CurrentError(ctx));
  }
}

Pool& DB() {
  Pool* p = g_db.load(std::memory_order_acquire);
  if (p == nullptr) throw std::logic_error("db: DB() used before InitPostgres");
  return *p;
}

bool HasDB() { return g_db.load(std::memory_order_acquire) != nullptr; }

Status InitPostgres(const std::string& url) {
  auto pool = Pool::Open(url);
  if (!pool.has_value()) return WrapErr("open postgres", pool.error());
  if (auto st = (*pool)->Ping(Context()); !st.has_value()) {
    return WrapErr("ping postgres", st.error());
  }
  internal::PublishForever(g_db, std::move(*pool));
  logx::Line("Connected to Postgres");
  return Ok();
}

}  // namespace tolvanix::db
