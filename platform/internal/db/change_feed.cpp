#include "db/change_feed.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "db/util.h"

namespace tolvanix::db {

using Clock = ChangeFeed::Clock;

namespace {

// The triggers of migration 011; without every one of them some change
// would go unannounced, and the caches stay off.
constexpr const char* kTriggersSQL =
    "SELECT count(*) FROM pg_trigger WHERE tgenabled <> 'D' AND tgname = ANY($1::text[]) "
    "AND tgrelid IN (to_regclass('workspaces'), to_regclass('workspace_auth_tokens'))";
constexpr const char* kTriggerNames =
    "{workspaces_cache_update,workspaces_cache_insert_delete,workspaces_cache_truncate,"
    "workspace_auth_tokens_cache_update,workspace_auth_tokens_cache_delete,"
    "workspace_auth_tokens_cache_truncate}";
constexpr int kTriggerCount = 6;
// The round trip: a notification to the feed's own channel.
constexpr const char* kRoundTripSQL = "SELECT pg_notify($1, $2)";
constexpr std::chrono::seconds kConnectTimeout{10};

// Every subscriber of the process. mu is held while a change is handed out,
// so that a subscription going away waits for a call under way.
struct Subscribers {
  std::mutex mu;
  uint64_t next = 1;                                             // guarded by mu
  std::map<uint64_t, std::function<void(const Change&)>> by_id;  // guarded by mu
};

Subscribers& TheSubscribers() {
  static auto* s = new Subscribers();  // lives for the process
  return *s;
}

void Publish(const Change& change) {
  auto& s = TheSubscribers();
  std::lock_guard lock(s.mu);
  for (auto& [_, fn] : s.by_id) fn(change);
}

void PublishForgetAll() { Publish(Change{}); }

}  // namespace

Change Change::Parse(std::string_view payload) {
  if (payload.size() < 3 || payload[1] != ' ') return Change{};
  Kind kind;
  switch (payload[0]) {
    case 'r':
      kind = Kind::kRow;
      break;
    case 's':
      kind = Kind::kStatus;
      break;
    case 'h':
      kind = Kind::kTree;
      break;
    case 't':
      kind = Kind::kTokens;
      break;
    default:
      return Change{};
  }
  return Change{kind, std::string(payload.substr(2))};
}

ChangeSubscription& ChangeSubscription::operator=(ChangeSubscription&& o) noexcept {
  if (this != &o) {
    this->~ChangeSubscription();
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

ChangeSubscription::~ChangeSubscription() {
  if (id_ == 0) return;
  auto& s = TheSubscribers();
  std::lock_guard lock(s.mu);
  s.by_id.erase(id_);
  id_ = 0;
}

ChangeSubscription SubscribeChanges(std::function<void(const Change&)> fn) {
  auto& s = TheSubscribers();
  std::lock_guard lock(s.mu);
  uint64_t id = s.next++;
  s.by_id.emplace(id, std::move(fn));
  return ChangeSubscription(id);
}

// What callers of CaughtUp and the feed's thread share.
struct ChangeFeed::Core {
  Core(std::string u, ChangeFeedOptions o)
      : url(std::move(u)), opts(o), wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Core() {
    if (wake_fd >= 0) close(wake_fd);
  }

  void Wake() const {
    uint64_t one = 1;
    if (wake_fd >= 0) (void)!write(wake_fd, &one, sizeof one);
  }

  bool AwaitAfter(Clock::time_point since, const Context& ctx) {
    std::unique_lock lock(mu);
    if (!up) return false;
    if (confirmed > since) return true;
    wanted = std::max(wanted, since);
    if (!in_flight) Wake();  // else the thread sends the next one when this one is back
    auto until = Clock::now() + opts.catch_up_wait;
    if (auto d = ctx.Deadline(); d.has_value() && *d < until) until = *d;
    cv.wait_until(lock, until, [&] { return !up || confirmed > since; });
    return up && confirmed > since;
  }

  std::string Redacted(std::string msg) const {
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return internal::Redact(std::move(msg), internal::UrlPassword(url));
  }

  const std::string url;
  const ChangeFeedOptions opts;
  const int wake_fd;  // eventfd: a round trip is wanted, or the thread must stop

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // up, confirmed changed
  bool up = false;                     // guarded by mu
  int backend_pid = 0;                 // guarded by mu
  // When the round trip that came back last was sent: every change committed
  // before then has been published. Guarded by mu.
  Clock::time_point confirmed = Clock::time_point::min();
  // The latest moment a caller waits to see confirmed; guarded by mu.
  Clock::time_point wanted = Clock::time_point::min();
  bool in_flight = false;                             // guarded by mu
  Clock::time_point sent = Clock::time_point::min();  // of the last round trip; guarded by mu
};

namespace {

// The feeds by pool, for CaughtUp.
struct Feeds {
  std::mutex mu;
  std::vector<std::pair<const Pool*, std::shared_ptr<ChangeFeed::Core>>> by_pool;  // guarded by mu
};

Feeds& TheFeeds() {
  static auto* f = new Feeds();  // lives for the process
  return *f;
}

// Waits until fd has `events` or the wake fd fires (false then), at most
// `limit`; ready tells whether fd itself is ready.
bool WaitFd(const ChangeFeed::Core& core, int fd, short events, Clock::duration limit,
            bool* ready) {
  pollfd fds[2] = {{fd, events, 0}, {core.wake_fd, POLLIN, 0}};
  int ms = static_cast<int>(
      std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(limit).count(), 0, 60000));
  int n = poll(fds, 2, ms);
  *ready = n > 0 && (fds[0].revents & (events | POLLERR | POLLHUP)) != 0;
  if (n > 0 && (fds[1].revents & POLLIN) != 0) {
    uint64_t drained;
    (void)!read(core.wake_fd, &drained, sizeof drained);
    return false;
  }
  return true;
}

// One listening connection's life on the feed's thread.
class Listener {
 public:
  Listener(ChangeFeed::Core& core, std::stop_token stop) : core_(core), stop_(std::move(stop)) {}
  ~Listener() {
    if (conn_ != nullptr) PQfinish(conn_);
  }

  // Connects, listens and checks the triggers; an error text otherwise.
  std::optional<std::string> Open() {
    const char* keys[] = {"dbname", "application_name", nullptr};
    const char* values[] = {core_.url.c_str(), "tolvanix-cache-listener", nullptr};
    conn_ = PQconnectStartParams(keys, values, 1);
    if (conn_ == nullptr) return "connect: out of memory";
    auto deadline = Clock::now() + kConnectTimeout;
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (PQstatus(conn_) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
           state != PGRES_POLLING_FAILED) {
      bool ready = false;
      short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (!WaitFd(core_, PQsocket(conn_), events, deadline - Clock::now(), &ready) &&
          stop_.stop_requested()) {
        return "stopped";
      }
      if (Clock::now() >= deadline) return "connect: timeout";
      if (ready) state = PQconnectPoll(conn_);
    }
    if (PQstatus(conn_) != CONNECTION_OK)
      return "connect: " + core_.Redacted(PQerrorMessage(conn_));

    char* quoted = PQescapeIdentifier(conn_, SyncChannel().c_str(), SyncChannel().size());
    if (quoted == nullptr) return "quote channel: " + core_.Redacted(PQerrorMessage(conn_));
    std::string listen_sync = std::string("LISTEN ") + quoted;
    PQfreemem(quoted);
    // The round trips commit a notification; they need not wait for the disk.
    for (const std::string& sql : {std::string("SET synchronous_commit TO off"),
                                   std::string("LISTEN ") + kChangeChannel, listen_sync}) {
      if (auto err = Run(sql, {}); err.has_value()) return err;
    }
    int64_t triggers = 0;
    if (auto err = Run(kTriggersSQL, {kTriggerNames}, &triggers); err.has_value()) return err;
    if (triggers != kTriggerCount) {
      return fmt::format("{} of the {} change triggers found (migration 011 not applied?)",
                         triggers, kTriggerCount);
    }
    return std::nullopt;
  }

  int BackendPid() const { return PQbackendPID(conn_); }

  // Hands out changes and answers round trips until the connection fails
  // (its error text) or the thread is asked to stop (nullopt).
  std::optional<std::string> Serve() {
    std::string channel = SyncChannel();
    uint64_t seq = 0;
    bool busy = false;  // the last round trip's result is not read yet
    Clock::time_point last_sent = Clock::now();
    while (!stop_.stop_requested()) {
      Clock::time_point now = Clock::now();
      bool send = false;
      {
        std::lock_guard lock(core_.mu);
        if (core_.in_flight && now - core_.sent > core_.opts.round_trip_limit) {
          return fmt::format("no answer within {} ms", core_.opts.round_trip_limit.count());
        }
        send = !busy && !core_.in_flight &&
               (core_.wanted >= core_.sent || now - last_sent >= core_.opts.idle_check);
      }
      if (send) {
        std::string payload = std::to_string(++seq);
        const char* params[] = {channel.c_str(), payload.c_str()};
        Clock::time_point at = Clock::now();  // before the statement can start
        if (PQsendQueryParams(conn_, kRoundTripSQL, 2, nullptr, params, nullptr, nullptr, 0) != 1) {
          return "send: " + core_.Redacted(PQerrorMessage(conn_));
        }
        busy = true;
        last_sent = at;
        std::lock_guard lock(core_.mu);
        core_.in_flight = true;
        core_.sent = at;
      }
      Clock::duration wait = core_.opts.idle_check;
      {
        std::lock_guard lock(core_.mu);
        if (core_.in_flight) wait = core_.sent + core_.opts.round_trip_limit - Clock::now();
      }
      bool readable = false;
      WaitFd(core_, PQsocket(conn_), POLLIN, wait, &readable);
      if (!readable) continue;
      if (PQconsumeInput(conn_) != 1) return "read: " + core_.Redacted(PQerrorMessage(conn_));
      while (busy && PQisBusy(conn_) == 0) {
        PGresult* r = PQgetResult(conn_);
        if (r == nullptr) {
          busy = false;
          break;
        }
        ExecStatusType status = PQresultStatus(r);
        std::string err = PQresultErrorMessage(r);
        PQclear(r);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
          return "round trip: " + core_.Redacted(std::move(err));
        }
      }
      // In commit order: the changes that came before our own notification
      // are published before it confirms the round trip.
      while (PGnotify* n = PQnotifies(conn_)) {
        std::string_view relname = n->relname, extra = n->extra;
        if (relname == kChangeChannel) {
          Publish(Change::Parse(extra));
        } else if (relname == channel && extra == std::to_string(seq)) {
          std::lock_guard lock(core_.mu);
          core_.confirmed = core_.sent;
          core_.in_flight = false;
          core_.cv.notify_all();
        }
        PQfreemem(n);
      }
      if (PQstatus(conn_) != CONNECTION_OK) return "connection lost";
    }
    return std::nullopt;
  }

 private:
  std::string SyncChannel() const {
    return fmt::format("{}_sync_{}", kChangeChannel, PQbackendPID(conn_));
  }

  // One statement during set-up, waited for within the round-trip limit;
  // *first gets the first column of the first row.
  std::optional<std::string> Run(const std::string& sql, std::vector<std::string> params,
                                 int64_t* first = nullptr) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    if (PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) != 1) {
      return "send: " + core_.Redacted(PQerrorMessage(conn_));
    }
    auto deadline = Clock::now() + core_.opts.round_trip_limit;
    std::optional<std::string> failed;
    while (true) {
      while (PQisBusy(conn_) != 0) {
        bool ready = false;
        if (!WaitFd(core_, PQsocket(conn_), POLLIN, deadline - Clock::now(), &ready) &&
            stop_.stop_requested()) {
          return "stopped";
        }
        if (Clock::now() >= deadline) return "set-up: no answer";
        if (ready && PQconsumeInput(conn_) != 1) {
          return "read: " + core_.Redacted(PQerrorMessage(conn_));
        }
      }
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) return failed;
      ExecStatusType status = PQresultStatus(r);
      if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        failed = core_.Redacted(PQresultErrorMessage(r));
      } else if (first != nullptr && PQntuples(r) > 0) {
        *first = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
      }
      PQclear(r);
    }
  }

  ChangeFeed::Core& core_;
  std::stop_token stop_;
  PGconn* conn_ = nullptr;
};

void Listen(ChangeFeed::Core& core, std::stop_token stop) {
  std::stop_callback wake_on_stop(stop, [&core] { core.Wake(); });
  auto backoff = core.opts.min_backoff;
  std::string last_failure;
  while (!stop.stop_requested()) {
    Listener listener(core, stop);
    if (auto err = listener.Open(); err.has_value()) {
      if (stop.stop_requested()) break;
      if (*err != last_failure) {
        logx::Printf("Cache listener: {}; caches off until it listens", *err);
        last_failure = *err;
      }
      bool ready = false;
      WaitFd(core, -1, 0, backoff, &ready);
      backoff = std::min(backoff * 2, core.opts.max_backoff);
      continue;
    }
    backoff = core.opts.min_backoff;
    last_failure.clear();
    // Changes made while nobody listened were missed: forget everything,
    // now that every later change will be heard.
    PublishForgetAll();
    {
      std::lock_guard lock(core.mu);
      core.up = true;
      core.backend_pid = listener.BackendPid();
      core.confirmed = core.wanted = core.sent = Clock::time_point::min();
      core.in_flight = false;
    }
    core.cv.notify_all();
    logx::Line("Cache listener: listening for changes");
    std::optional<std::string> lost = listener.Serve();
    {
      std::lock_guard lock(core.mu);
      core.up = false;
      core.backend_pid = 0;
      core.in_flight = false;
    }
    core.cv.notify_all();
    PublishForgetAll();
    if (lost.has_value()) logx::Printf("Cache listener: {}; caches off until it listens", *lost);
  }
}

}  // namespace

ChangeFeed::ChangeFeed(const Pool& pool, std::string url, ChangeFeedOptions opts)
    : core_(std::make_shared<Core>(std::move(url), opts)),
      thread_([core = core_](std::stop_token stop) { Listen(*core, std::move(stop)); }) {
  auto& feeds = TheFeeds();
  std::lock_guard lock(feeds.mu);
  feeds.by_pool.emplace_back(&pool, core_);
}

ChangeFeed::~ChangeFeed() {
  {
    auto& feeds = TheFeeds();
    std::lock_guard lock(feeds.mu);
    std::erase_if(feeds.by_pool, [&](const auto& e) { return e.second == core_; });
  }
  thread_.request_stop();
  thread_.join();
}

bool ChangeFeed::CaughtUp(const Pool& pool, Clock::time_point since, const Context& ctx) {
  std::shared_ptr<Core> core;
  {
    auto& feeds = TheFeeds();
    std::lock_guard lock(feeds.mu);
    for (const auto& [p, c] : feeds.by_pool) {
      if (p == &pool) core = c;
    }
  }
  return core != nullptr && core->AwaitAfter(since, ctx);
}

bool ChangeFeed::Up() const {
  std::lock_guard lock(core_->mu);
  return core_->up;
}

bool ChangeFeed::WaitUpForTest(Clock::duration limit) const {
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_for(lock, limit, [&] { return core_->up; });
}

int ChangeFeed::BackendPidForTest() const {
  std::lock_guard lock(core_->mu);
  return core_->backend_pid;
}

}  // namespace tolvanix::db
