#include "db/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <future>
#include <limits>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "db/util.h"
#include "envx/envx.h"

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

// statement_timeout takes at most this many milliseconds (about 24 days).
constexpr int64_t kMaxTimeoutMillis = std::numeric_limits<int32_t>::max();

int64_t TimeoutMillis(Clock::duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return std::clamp<int64_t>(ms, 1, kMaxTimeoutMillis);  // 0 would switch the timeout off
}

// The session statement_timeout a single statement runs under: 0 without a
// deadline, else the time left rounded up to a step of this ladder, so that
// statements with similar deadlines find the setting already in place. The
// step is a bound of last resort: ending ctx cancels the statement on time.
int64_t TimeoutStep(std::optional<Clock::duration> left) {
  if (!left.has_value()) return 0;
  int64_t ms = TimeoutMillis(*left);
  if (ms < 1000) return ms;
  for (int64_t step : {1000, 2000, 5000, 10000, 30000, 60000, 300000, 1800000}) {
    if (ms <= step) return step;
  }
  return ms;
}

void SetStatementTimeout(pqxx::transaction_base& t, Clock::duration left) {
  t.exec_params("SELECT set_config('statement_timeout', $1, true)",
                std::to_string(TimeoutMillis(left)));
}

// A statement's first keyword allows a named prepared statement.
bool Preparable(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  for (; i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])); ++i) {
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(sql[i])));
  }
  return word == "select" || word == "insert" || word == "update" || word == "delete" ||
         word == "with";
}

// A prepared statement that the server refuses since a table under it
// changed shape; the unprepared form still runs.
bool IsStalePlan(const pqxx::sql_error& e) {
  return e.sqlstate() == "0A000" &&
         std::string_view(e.what()).find("cached plan must not change result type") !=
             std::string_view::npos;
}

// The server's pool keeps connections beyond its idle limit this long.
constexpr std::chrono::milliseconds kDefaultSurplusIdle{5000};

}  // namespace

struct Pool::Conn {
  explicit Conn(const std::string& url) : pq(url) {}
  pqxx::connection pq;
  Clock::time_point idle_since;  // when it last went back to the idle list
  int64_t statement_timeout = 0;  // the session's statement_timeout in ms, as last set
  // The statement texts prepared on pq, by their names there.
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> prepared;
};

namespace {

// Enough for every fixed statement of the server; texts beyond run unprepared.
constexpr size_t kMaxPreparedPerConnection = 256;

}  // namespace

// Holds one connection and gives it back to the pool at scope end.
class Pool::Lease {
 public:
  Lease(Pool* pool, ConnPtr conn) : pool_(pool), conn_(std::move(conn)) {}
  ~Lease() { pool_->Release(std::move(conn_), reusable_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  pqxx::connection& conn() { return conn_->pq; }
  // Sets the session's statement_timeout (ms, 0 for none) unless it is in place.
  void UseStatementTimeout(pqxx::transaction_base& t, int64_t ms) {
    if (conn_->statement_timeout == ms) return;
    // The text holds only a number computed here.
    t.exec("SET statement_timeout = " + std::to_string(ms));
    conn_->statement_timeout = ms;
  }
  // The name sql is prepared under on this connection (preparing it on its
  // first run, which pqxx does lazily); null for a text that stays unprepared.
  const std::string* Prepared(std::string_view sql) {
    if (!Preparable(sql)) return nullptr;
    auto& known = conn_->prepared;
    if (auto it = known.find(sql); it != known.end()) return &it->second;
    if (known.size() >= kMaxPreparedPerConnection) return nullptr;
    std::string name = "tolvanix_" + std::to_string(known.size() + 1);
    conn_->pq.prepare(name, std::string(sql));
    return &known.emplace(std::string(sql), std::move(name)).first->second;
  }
  // The connection is closed instead of going back to the idle list.
  void Discard() { reusable_ = false; }

 private:
  Pool* pool_;
  ConnPtr conn_;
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
  if (opts.surplus_idle.count() < 0) opts.surplus_idle = std::chrono::milliseconds(0);
  return std::unique_ptr<Pool>(new Pool(url, opts, std::move(secrets)));
}

Pool::Pool(std::string url, PoolOptions opts, std::vector<std::string> secrets)
    : url_(std::move(url)),
      opts_(opts),
      secrets_(std::move(secrets)),
      canceller_(std::make_unique<Canceller>()) {
  if (opts_.surplus_idle.count() > 0) {
    reaper_ = std::jthread([this](std::stop_token stop) { ReapLoop(stop); });
  }
}

Error Pool::Scrub(const Error& e) const {
  std::string msg = e.message();
  for (const auto& s : secrets_) msg = internal::Redact(std::move(msg), s);
  return Error(e.code(), std::move(msg));
}

Pool::~Pool() {
  std::vector<std::function<void()>> at_close;
  {
    std::lock_guard lock(mu_);
    at_close.swap(at_close_);
  }
  for (auto& fn : at_close) fn();
  if (reaper_.joinable()) {
    reaper_.request_stop();
    reaper_.join();
  }
}

void Pool::AtClose(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  at_close_.push_back(std::move(fn));
}

int Pool::OpenCount() const {
  std::lock_guard lock(mu_);
  return open_;
}

int Pool::IdleCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

int Pool::WaitingCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiters_.size());
}

std::shared_ptr<ChangeFeedCore> Pool::change_feed() const {
  std::lock_guard lock(feed_mu_);
  return feed_;
}

void Pool::SetChangeFeed(std::shared_ptr<ChangeFeedCore> feed) {
  std::lock_guard lock(feed_mu_);
  feed_ = std::move(feed);
}

void Pool::ClearChangeFeed(const ChangeFeedCore* feed) {
  std::lock_guard lock(feed_mu_);
  if (feed_.get() == feed) feed_.reset();
}

struct Pool::Waiter {
  std::condition_variable cv;
  ConnPtr conn;                            // a connection handed over
  bool slot = false;                       // leave to open one, already counted in open_
  bool Served() const { return conn != nullptr || slot; }
};

Result<Pool::ConnPtr> Pool::Acquire(const Context& ctx, int64_t statement_timeout) {
  const auto give_up = Clock::now() + opts_.lease_wait;
  std::unique_lock lock(mu_);
  for (;;) {
    if (auto st = ctx.Err(); !st.has_value()) return tl::unexpected<Error>(st.error());
    if (!idle_.empty()) {
      // The most recently used one whose statement_timeout is already the
      // one wanted, else the most recently used.
      auto pick = std::prev(idle_.end());
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->statement_timeout == statement_timeout) {
          pick = std::prev(it.base());
          break;
        }
      }
      auto conn = std::move(*pick);
      idle_.erase(pick);
      lock.unlock();
      if (LooksAlive(conn->pq)) return conn;
      conn.reset();
      lock.lock();
      // The slot is free again. A caller that began to wait while this one
      // checked the connection takes it; else this one goes round again. Had
      // it only been counted free, that waiter would sleep beside a free slot
      // whenever this caller's context ended before its next round.
      ReleaseSlotLocked();
      continue;
    }
    if (open_ < opts_.max_open) {
      ++open_;
      lock.unlock();
      return Connect(ctx);
    }
    break;
  }

  Waiter w;
  waiters_.push_back(&w);
  lock.unlock();
  // Wakes the wait below when ctx ends; registered without mu_ held because
  // it runs at once on an ended context.
  auto wake = ctx.AfterFunc([this, &w] {
    std::lock_guard l(mu_);
    w.cv.notify_one();
  });
  lock.lock();
  while (!w.Served() && !ctx.Done()) {
    if (w.cv.wait_until(lock, give_up) == std::cv_status::timeout && Clock::now() >= give_up) {
      break;
    }
  }
  if (!w.Served()) std::erase(waiters_, &w);
  lock.unlock();
  wake = Context::Registration();  // waits for a running callback, which takes mu_

  if (ctx.Done()) {
    // Served too late: what came is handed on to the next waiter.
    if (w.conn) {
      Release(std::move(w.conn), true);
    } else if (w.slot) {
      ReleaseSlot();
    }
    return tl::unexpected<Error>(ctx.Err().error());
  }
  if (w.conn) return std::move(w.conn);
  if (w.slot) return Connect(ctx);
  return Unavailable("timed out waiting for a database connection");
}

Result<Pool::ConnPtr> Pool::Connect(const Context& ctx) {
  try {
    auto conn = std::make_unique<Conn>(url_);
    // The server's NOTICEs ("already exists, skipping") would otherwise go
    // to standard error on every migration run.
    pqxx::nontransaction(conn->pq).exec("SET client_min_messages TO warning");
    return conn;
  } catch (...) {
    Error e = CurrentError(ctx);
    ReleaseSlot();
    return Fail(Scrub(e));
  }
}

bool Pool::ServeWaiterLocked(ConnPtr& conn) {
  if (waiters_.empty()) return false;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  if (conn) {
    w->conn = std::move(conn);
  } else {
    w->slot = true;  // the slot passes on; open_ stays as it is
  }
  // Under mu_: the waiter cannot leave (and destroy its condition) before.
  w->cv.notify_one();
  return true;
}

void Pool::ReleaseSlot() {
  std::lock_guard lock(mu_);
  ReleaseSlotLocked();
}

void Pool::ReleaseSlotLocked() {
  ConnPtr none;
  if (!ServeWaiterLocked(none)) --open_;
}

void Pool::Release(ConnPtr conn, bool reusable) {
  if (!conn) return;
  reusable = reusable && conn->pq.is_open();
  std::unique_lock lock(mu_);
  if (!reusable) {
    ReleaseSlotLocked();
  } else if (!ServeWaiterLocked(conn)) {
    if (static_cast<int>(idle_.size()) < opts_.max_idle || opts_.surplus_idle.count() > 0) {
      conn->idle_since = Clock::now();
      idle_.push_back(std::move(conn));  // a surplus one waits for ReapLoop
    } else {
      --open_;
    }
  }
  lock.unlock();
  conn.reset();  // a connection not kept closes outside the lock
}

void Pool::ReapLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    reap_wake_.wait_for(lock, stop, opts_.surplus_idle, [] { return false; });
    std::vector<ConnPtr> closing;
    const auto now = Clock::now();
    while (static_cast<int>(idle_.size()) > opts_.max_idle &&
           now - idle_.front()->idle_since >= opts_.surplus_idle) {
      closing.push_back(std::move(idle_.front()));
      idle_.pop_front();
      --open_;
    }
    lock.unlock();
    closing.clear();  // closes outside the lock
    lock.lock();
  }
}

Status Pool::Ping(const Context& ctx) {
  RETURN_IF_ERROR(Exec(ctx, "SELECT 1"));
  return Ok();
}

Result<pqxx::result> Pool::RunStatement(const Context& ctx, std::string_view sql,
                                        const StatementBody& body) {
  RETURN_IF_ERROR(ctx.Err());
  // A deadline bounds the statement through the session's statement_timeout
  // (in steps, see TimeoutStep), which usually is in place already: no
  // transaction block and no extra round trip for it.
  const int64_t timeout = TimeoutStep(ctx.Remaining());
  ASSIGN_OR_RETURN(auto conn, Acquire(ctx, timeout));
  Lease lease(this, std::move(conn));
  bool discard = false;
  auto run = [&](const std::string* prepared) -> pqxx::result {
    pqxx::nontransaction n(lease.conn());
    lease.UseStatementTimeout(n, timeout);
    return body(n, prepared);
  };
  Result<pqxx::result> out = [&]() -> Result<pqxx::result> {
    CancelOnEnd cancel(ctx, *canceller_, lease.conn(), discard);
    if (cancel.fired()) return tl::unexpected<Error>(ctx.Err().error());
    try {
      const std::string* prepared = lease.Prepared(sql);
      try {
        return run(prepared);
      } catch (const pqxx::sql_error& e) {
        if (prepared == nullptr || discard || !IsStalePlan(e)) throw;
        // Nothing ran; the statement runs unprepared, and the connection with
        // its stale statements is replaced afterwards.
        discard = true;
        return run(nullptr);
      }
    } catch (...) {
      return Fail(CurrentError(ctx));
    }
  }();
  if (discard) lease.Discard();
  return out;
}

Status Pool::RunTx(const Context& ctx, const std::function<bool(pqxx::work&)>& body) {
  RETURN_IF_ERROR(ctx.Err());
  ASSIGN_OR_RETURN(auto conn, Acquire(ctx, 0));
  Lease lease(this, std::move(conn));
  bool discard = false;
  Status out = [&]() -> Status {
    CancelOnEnd cancel(ctx, *canceller_, lease.conn(), discard);
    if (cancel.fired()) return ctx.Err();
    try {
      auto left = ctx.Remaining();
      // Without a deadline nothing may bound the transaction's statements.
      if (!left.has_value()) {
        pqxx::nontransaction n(lease.conn());
        lease.UseStatementTimeout(n, 0);
      }
      pqxx::work w(lease.conn());
      if (left.has_value()) SetStatementTimeout(w, *left);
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
  ASSIGN_OR_RETURN(auto conn, Acquire(ctx, 0));
  Lease lease(this, std::move(conn));
  // A batch may leave session state behind (SET, an open or failed
  // transaction), so its connection is never reused.
  lease.Discard();
  try {
    pqxx::nontransaction n(lease.conn());
    lease.UseStatementTimeout(n, 0);
    n.exec(std::string(sql));
    return Ok();
  } catch (...) {
    return Fail(CurrentError(ctx));
  }
}

PoolOptions PoolOptionsFromEnv() {
  PoolOptions opts;
  opts.max_open = static_cast<int>(std::min<int64_t>(
      envx::Int64("TOLVANIX_DB_MAX_OPEN_CONNS", opts.max_open), std::numeric_limits<int>::max()));
  opts.max_idle = static_cast<int>(std::min<int64_t>(
      envx::Int64("TOLVANIX_DB_MAX_IDLE_CONNS", opts.max_idle), std::numeric_limits<int>::max()));
  opts.surplus_idle = kDefaultSurplusIdle;
  if (auto v = envx::Get("TOLVANIX_DB_SURPLUS_IDLE_TIMEOUT")) {
    if (auto d = envx::ParseDuration(*v); d.has_value() && d->count() >= 0) {
      opts.surplus_idle = std::chrono::ceil<std::chrono::milliseconds>(
          std::min<std::chrono::nanoseconds>(*d, std::chrono::hours(24)));
    }
  }
  return opts;
}

Result<std::unique_ptr<Pool>> OpenPostgres(const std::string& url) {
  auto pool = Pool::Open(url, PoolOptionsFromEnv());
  if (!pool.has_value()) return WrapErr("open postgres", pool.error());
  if (auto st = (*pool)->Ping(Context()); !st.has_value()) {
    return WrapErr("ping postgres", st.error());
  }
  logx::Line("Connected to Postgres");
  return std::move(*pool);
}

}  // namespace tolvanix::db
