#include "db/change_feed.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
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
// Round trips on their way at once, at most.
constexpr size_t kMaxFlying = 2;
// How long after a caller last read the connection the feed's thread leaves
// reading to callers.
constexpr std::chrono::milliseconds kCallersRead{20};

// Numbers for ChangeFeedId.
std::atomic<uint64_t> next_feed_id{1};

}  // namespace

// Every subscriber of one feed. mu is held while a change is handed out, so
// that a subscription going away waits for a call under way.
struct ChangeSubscribers {
  std::mutex mu;
  uint64_t next = 1;                                             // guarded by mu
  std::map<uint64_t, std::function<void(const Change&)>> by_id;  // guarded by mu

  void Publish(const Change& change) {
    std::lock_guard lock(mu);
    for (auto& [_, fn] : by_id) fn(change);
  }
};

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
    Unsubscribe();
    list_ = std::move(o.list_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

ChangeSubscription::~ChangeSubscription() { Unsubscribe(); }

void ChangeSubscription::Unsubscribe() {
  if (id_ != 0 && list_ != nullptr) {
    std::lock_guard lock(list_->mu);
    list_->by_id.erase(id_);
  }
  id_ = 0;
  list_.reset();
}

// Answers to asynchronous waiters (WhenCaughtUp), collected under the feed's
// locks and given when this goes away: declare it before taking them.
class Answers {
 public:
  Answers() = default;
  Answers(const Answers&) = delete;
  Answers& operator=(const Answers&) = delete;
  ~Answers() {
    for (auto& [done, ok] : list_) done(ok);
  }
  void Reserve(size_t n) { list_.reserve(list_.size() + n); }
  void Add(std::function<void(bool)>&& done, bool ok) { list_.emplace_back(std::move(done), ok); }

 private:
  std::vector<std::pair<std::function<void(bool)>, bool>> list_;
};

// What callers of CaughtUp and the feed's thread share. A caller that needs a
// round trip sends it itself, and one caller at a time (the driver) waits
// for the connection's answers and reads them, so that catching up costs one
// trip to the database and no hand-over between threads; the feed's thread
// reads while nobody else does (at once while asynchronous waiters are
// pending, who have no thread to read with), times those out, and connects
// and reconnects. The connection is in pipeline mode: a round trip is sent
// without waiting for the ones before it to come back.
struct ChangeFeedCore {
  using Core = ChangeFeedCore;

  ChangeFeedCore(std::string u, ChangeFeedOptions o)
      : url(std::move(u)), opts(o), wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ChangeFeedCore() {
    // The feed's thread answers every waiter before it ends; none is left
    // unanswered should one slip past it.
    Answers due;
    TakeAll(due);
    if (wake_fd >= 0) close(wake_fd);
  }

  void Wake() const {
    uint64_t one = 1;
    if (wake_fd >= 0) (void)!write(wake_fd, &one, sizeof one);
  }

  std::string Redacted(std::string msg) const {
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return internal::Redact(std::move(msg), internal::UrlPassword(url));
  }

  static int PollMs(Clock::duration d) {
    return static_cast<int>(
        std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(d).count(), 0, 60000));
  }

  // A caller waiting for a round trip: woken once, when one sent after
  // `since` is back (or the connection went down), or to take over reading.
  struct Waiter {
    Clock::time_point since;
    std::condition_variable cv;
    bool done = false;
    bool drive = false;
  };

  // A waiter without a thread (WhenCaughtUp).
  struct AsyncWaiter {
    Clock::time_point since;
    Clock::time_point until;
    std::function<void(bool)> done;
  };

  bool AwaitAfter(Clock::time_point since, const Context& ctx) {
    std::unique_lock lock(mu);
    if (!up) return false;
    if (confirmed > since) return true;
    wanted = std::max(wanted, since);
    auto until = Clock::now() + opts.catch_up_wait;
    if (auto d = ctx.Deadline(); d.has_value() && *d < until) until = *d;
    Waiter me;
    me.since = since;
    bool queued = false, looked = false;
    while (up && confirmed <= since && Clock::now() < until) {
      std::optional<std::string> failed;
      if (sent <= since && flying.size() < kMaxFlying) {
        // No round trip sent after `since` is on its way: send one.
        lock.unlock();
        failed = SendIfWanted(false);
        lock.lock();
      } else if (!driving) {
        driving = true;
        last_caller = Clock::now();
        lock.unlock();
        failed = Drive(since, until);
        lock.lock();
        HandOver(/*by_thread=*/false);
      } else if (!looked) {
        // Someone else reads, but what we wait for may have arrived already.
        looked = true;
        lock.unlock();
        failed = ReadArrived(/*if_free=*/true);
        lock.lock();
      } else {
        if (!queued) waiters.push_back(&me);
        queued = true;
        me.drive = false;
        me.cv.wait_until(lock, until, [&] { return me.done || me.drive || !up; });
      }
      if (failed.has_value()) GiveUp(*failed);
    }
    if (queued) std::erase(waiters, &me);
    return up && confirmed > since;
  }

  // Sends the round trip a wait for `since` needs, without waiting for it.
  void Kick(Clock::time_point since) {
    {
      std::lock_guard lock(mu);
      if (!up || confirmed > since || sent > since) return;
      wanted = std::max(wanted, since);
    }
    // Only when the connection is free: a caller that finds it busy would
    // wait its turn just to save a trip its wait sends anyway if needed.
    if (auto failed = SendIfWanted(false, /*if_free=*/true); failed.has_value()) {
      std::lock_guard lock(mu);
      GiveUp(*failed);
    }
  }

  bool IsAfter(Clock::time_point since) const {
    std::lock_guard lock(mu);
    return up && confirmed > since;
  }

  // Registers an asynchronous waiter with one hold of mu; sends the round
  // trip it needs when the connection is free (else a reader or the feed's
  // thread sends it), and wakes the feed's thread when nobody reads or the
  // waiter's deadline comes before the thread would look again.
  void WhenAfter(Clock::time_point since, Clock::time_point until,
                 std::function<void(bool)>&& done) {
    std::unique_lock lock(mu);
    Clock::time_point now = Clock::now();
    until = std::min(until, now + opts.catch_up_wait);
    if (!up || confirmed > since || until <= now) {
      bool ok = up && confirmed > since;
      lock.unlock();
      done(ok);
      return;
    }
    wanted = std::max(wanted, since);
    pending.push_back(AsyncWaiter{since, until, std::move(done)});
    earliest = std::min(earliest, until);
    std::unique_lock<std::mutex> use;
    uint64_t trip = 0;
    bool wake = !driving && !thread_reads;
    if (sent <= since && flying.size() < kMaxFlying) {
      // Trying conn_mu while holding mu cannot deadlock; whoever holds it
      // instead leaves the trip to the feed's thread, woken for it.
      use = std::unique_lock(conn_mu, std::try_to_lock);
      if (use.owns_lock()) {
        trip = NoteTrip();
      } else {
        wake = true;
      }
    }
    bool sooner = until < looks_at;
    lock.unlock();
    if (sooner) cv.notify_all();
    if (wake || sooner) Wake();
    if (trip == 0) return;
    std::optional<std::string> failed = SendTrip(trip);
    use.unlock();
    if (failed.has_value()) {
      lock.lock();
      GiveUp(*failed);
    }
  }

  // With mu held: moves out the asynchronous waiters that are answered (a
  // round trip after their `since` came back) or past their deadline.
  void TakeDue(Answers& due, Clock::time_point now) {
    auto is_due = [&](const AsyncWaiter& p) { return p.since < confirmed || p.until <= now; };
    size_t n = 0;
    for (const AsyncWaiter& p : pending) n += is_due(p);
    if (n == 0) return;
    due.Reserve(n);
    size_t keep = 0;
    earliest = Clock::time_point::max();
    for (AsyncWaiter& p : pending) {
      if (is_due(p)) {
        due.Add(std::move(p.done), p.since < confirmed);
      } else {
        earliest = std::min(earliest, p.until);
        if (&pending[keep] != &p) pending[keep] = std::move(p);
        ++keep;
      }
    }
    pending.erase(pending.begin() + static_cast<ptrdiff_t>(keep), pending.end());
  }

  // With mu held (or by the last owner): every asynchronous waiter fails.
  void TakeAll(Answers& due) {
    due.Reserve(pending.size());
    for (AsyncWaiter& p : pending) due.Add(std::move(p.done), false);
    pending.clear();
    earliest = Clock::time_point::max();
  }

  // With mu held, by the one that stops reading: the oldest waiter that is
  // still waiting reads next, and the feed's thread when asynchronous
  // waiters are pending.
  void HandOver(bool by_thread) {
    driving = false;
    cv.notify_all();  // the feed's thread may wait for the connection too
    if (!by_thread && !pending.empty() && !thread_reads) Wake();
    for (Waiter* w : waiters) {
      if (!w->done) {
        w->drive = true;
        w->cv.notify_one();
        return;
      }
    }
  }

  // With mu held: round trips came back up to `confirmed`.
  void WakeConfirmed(Answers& due) {
    for (Waiter* w : waiters) {
      if (!w->done && w->since < confirmed) {
        w->done = true;
        w->cv.notify_one();
      }
    }
    TakeDue(due, Clock::now());
    cv.notify_all();
  }

  // With mu held: the connection failed; it is down from now on, and the
  // feed's thread replaces it.
  void GiveUp(const std::string& why) {
    if (!up) return;
    up = false;
    failure = why;
    Wake();
    for (Waiter* w : waiters) w->cv.notify_one();
    cv.notify_all();
  }

  // As the driver: reads answers until a round trip sent after `since` is
  // back or `until` passes; the connection's failure otherwise.
  std::optional<std::string> Drive(Clock::time_point since, Clock::time_point until) {
    while (true) {
      {
        std::lock_guard lock(mu);
        if (!up || confirmed > since || Clock::now() >= until) return std::nullopt;
      }
      pollfd fd{socket, POLLIN, 0};
      (void)poll(&fd, 1, PollMs(until - Clock::now()));
      if (auto err = ReadArrived(); err.has_value()) return err;
    }
  }

  // Sends a round trip when a caller waits for one sent after the last (or
  // `force`), unless kMaxFlying are on their way (or, if_free, someone else
  // uses the connection).
  std::optional<std::string> SendIfWanted(bool force, bool if_free = false) {
    std::unique_lock use(conn_mu, std::defer_lock);
    if (if_free) {
      if (!use.try_lock()) return std::nullopt;
    } else {
      use.lock();
    }
    uint64_t n;
    {
      std::lock_guard lock(mu);
      if (!up || flying.size() >= kMaxFlying || (!force && wanted < sent)) return std::nullopt;
      n = NoteTrip();
    }
    return SendTrip(n);
  }

  // With conn_mu and mu held, while up: counts a round trip as on its way
  // from now, before the statement can start (a failure to send it gives
  // the connection up); its number.
  uint64_t NoteTrip() {
    uint64_t n = ++seq;
    Clock::time_point at = Clock::now();
    flying.emplace_back(n, at);
    sent = at;
    ++trips;
    return n;
  }

  // With conn_mu held: sends round trip n.
  std::optional<std::string> SendTrip(uint64_t n) {
    std::string payload = std::to_string(n);
    const char* params[] = {channel.c_str(), payload.c_str()};
    if (PQsendQueryParams(conn, kRoundTripSQL, 2, nullptr, params, nullptr, nullptr, 0) != 1 ||
        PQpipelineSync(conn) != 1) {
      return "send: " + Redacted(PQerrorMessage(conn));
    }
    return std::nullopt;
  }

  // Takes in what arrived without waiting (nothing when if_free and someone
  // else uses the connection). The changes go to the subscribers
  // in commit order, so all that came before a round trip's notification
  // are published before it confirms the round trip. Asynchronous waiters
  // it answers are called on this thread once the locks are released.
  std::optional<std::string> ReadArrived(bool if_free = false) {
    Answers due;
    std::unique_lock use(conn_mu, std::defer_lock);
    if (if_free) {
      if (!use.try_lock()) return std::nullopt;
    } else {
      use.lock();
    }
    return ReadHeld(due);
  }

  // ReadArrived with conn_mu held; then, with trips returned, sends the
  // next one a waiter wants, so that waiters without a thread get theirs.
  std::optional<std::string> ReadHeld(Answers& due) {
    {
      std::lock_guard lock(mu);
      if (!up) return std::nullopt;
    }
    if (PQconsumeInput(conn) != 1) return "read: " + Redacted(PQerrorMessage(conn));
    // Each round trip answers with its row, the end of its results (null)
    // and its sync point.
    while (PQisBusy(conn) == 0) {
      PGresult* r = PQgetResult(conn);
      if (r == nullptr) {
        if (!Pending()) break;
        continue;
      }
      ExecStatusType status = PQresultStatus(r);
      std::string err = PQresultErrorMessage(r);
      PQclear(r);
      if (status == PGRES_PIPELINE_SYNC) {
        ++syncs_read;
        if (!Pending()) break;
      } else if (status != PGRES_TUPLES_OK) {
        return "round trip: " + Redacted(std::move(err));
      }
    }
    while (PGnotify* note = PQnotifies(conn)) {
      std::string_view relname = note->relname, extra = note->extra;
      if (relname == kChangeChannel) {
        subscribers->Publish(Change::Parse(extra));
      } else if (relname == channel) {
        // Round trips come back in the order they were sent.
        uint64_t back = std::strtoull(std::string(extra).c_str(), nullptr, 10);
        std::lock_guard lock(mu);
        while (!flying.empty() && flying.front().first <= back) {
          confirmed = std::max(confirmed, flying.front().second);
          flying.pop_front();
        }
        WakeConfirmed(due);
      }
      PQfreemem(note);
    }
    if (PQstatus(conn) != CONNECTION_OK) return "connection lost";
    uint64_t next = 0;
    {
      std::lock_guard lock(mu);
      if (!flying.empty() && Clock::now() - flying.front().second > opts.round_trip_limit) {
        return fmt::format("no answer within {} ms", opts.round_trip_limit.count());
      }
      if (up && flying.size() < kMaxFlying && wanted >= sent) next = NoteTrip();
    }
    return next != 0 ? SendTrip(next) : std::nullopt;
  }

  // With conn_mu held: sync points sent but not read yet.
  bool Pending() const { return syncs_read < seq; }

  void PublishForgetAll() { subscribers->Publish(Change{}); }

  const uint64_t id = next_feed_id++;
  const std::string url;
  const ChangeFeedOptions opts;
  const int wake_fd;  // eventfd: the feed's thread must look at its state
  const std::shared_ptr<ChangeSubscribers> subscribers = std::make_shared<ChangeSubscribers>();

  // The connection while it listens, its socket and the channel of its
  // round trips: set and cleared by the feed's thread with conn_mu and mu
  // held; every use of conn holds conn_mu.
  std::mutex conn_mu;
  PGconn* conn = nullptr;
  int socket = -1;
  std::string channel;
  uint64_t seq = 0;         // round trips sent on conn; guarded by conn_mu
  uint64_t syncs_read = 0;  // their sync points read; guarded by conn_mu

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // driving, up, confirmed changed (for the feed's thread)
  bool up = false;                     // listening; guarded by mu
  bool driving = false;                // someone waits for answers; guarded by mu
  std::string failure;                 // why the connection was given up; guarded by mu
  int backend_pid = 0;                 // guarded by mu
  // When the newest round trip that came back was sent: every change
  // committed before then has been published. Guarded by mu.
  Clock::time_point confirmed = Clock::time_point::min();
  // The latest moment a caller waits to see confirmed; guarded by mu.
  Clock::time_point wanted = Clock::time_point::min();
  // The round trips on their way (number, when sent), oldest first, and when
  // the last was sent. Guarded by mu.
  std::deque<std::pair<uint64_t, Clock::time_point>> flying;
  Clock::time_point sent = Clock::time_point::min();
  std::vector<Waiter*> waiters;  // callers waiting for a round trip; guarded by mu
  // Waiters without a thread, in no order, and a moment no deadline of
  // theirs comes before. Guarded by mu.
  std::vector<AsyncWaiter> pending;
  Clock::time_point earliest = Clock::time_point::max();
  // Whether the feed's thread waits for the connection's answers, and the
  // latest it looks at the pending waiters again. Guarded by mu.
  bool thread_reads = false;
  Clock::time_point looks_at = Clock::time_point::min();
  uint64_t trips = 0;  // round trips sent, for tests; guarded by mu
  // When a caller last read the connection: while callers read it, the
  // feed's thread leaves it to them. Guarded by mu.
  Clock::time_point last_caller{};
};

namespace {

// Waits until fd has `events` or the wake fd fires (false then), at most
// `limit`; ready tells whether fd itself is ready.
bool WaitFd(const ChangeFeed::Core& core, int fd, short events, Clock::duration limit,
            bool* ready) {
  pollfd fds[2] = {{fd, events, 0}, {core.wake_fd, POLLIN, 0}};
  int n = poll(fds, 2, ChangeFeed::Core::PollMs(limit));
  *ready = n > 0 && (fds[0].revents & (events | POLLERR | POLLHUP)) != 0;
  if (n > 0 && (fds[1].revents & POLLIN) != 0) {
    uint64_t drained;
    (void)!read(core.wake_fd, &drained, sizeof drained);
    return false;
  }
  return true;
}

// Opens the listening connection on the feed's thread.
class Connection {
 public:
  Connection(ChangeFeed::Core& core, std::stop_token stop) : core_(core), stop_(std::move(stop)) {}
  ~Connection() {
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
    if (PQstatus(conn_) != CONNECTION_OK) {
      return "connect: " + core_.Redacted(PQerrorMessage(conn_));
    }
    char* quoted = PQescapeIdentifier(conn_, Channel().c_str(), Channel().size());
    if (quoted == nullptr) return "quote channel: " + core_.Redacted(PQerrorMessage(conn_));
    std::string listen_own = std::string("LISTEN ") + quoted;
    PQfreemem(quoted);
    // The round trips commit a notification; they need not wait for the disk.
    for (const std::string& sql : {std::string("SET synchronous_commit TO off"),
                                   std::string("LISTEN ") + kChangeChannel, listen_own}) {
      if (auto err = Run(sql, {}); err.has_value()) return err;
    }
    int64_t triggers = 0;
    if (auto err = Run(kTriggersSQL, {kTriggerNames}, &triggers); err.has_value()) return err;
    if (triggers != kTriggerCount) {
      return fmt::format("{} of the {} change triggers found (migration 011 not applied?)",
                         triggers, kTriggerCount);
    }
    if (PQenterPipelineMode(conn_) != 1) {
      return "pipeline mode: " + core_.Redacted(PQerrorMessage(conn_));
    }
    return std::nullopt;
  }

  PGconn* conn() const { return conn_; }
  // The channel of the round trips: this connection's own.
  std::string Channel() const {
    return fmt::format("{}_sync_{}", kChangeChannel, PQbackendPID(conn_));
  }

 private:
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

// While the connection listens and nobody else drives it: reads what
// arrives, checks the connection with a round trip when it has been idle,
// answers asynchronous waiters whose deadline passed, and gives the
// connection up when a driver found it failed (the failure's text) or the
// thread must stop (nullopt).
std::optional<std::string> Serve(ChangeFeed::Core& core, const std::stop_token& stop) {
  while (true) {
    Clock::duration wait = core.opts.idle_check;
    int fd = core.socket;
    {
      Answers due;
      std::lock_guard lock(core.mu);
      Clock::time_point now = Clock::now();
      core.TakeDue(due, now);
      if (!core.flying.empty()) {
        wait = core.flying.front().second + core.opts.round_trip_limit - now;
      }
      if (!core.pending.empty()) {
        // Nobody else reads for them, unless a caller drives.
        wait = std::min(wait, core.earliest - now);
      } else if (now - core.last_caller < kCallersRead) {
        // Callers read what arrives while they wait; waking up for it as well
        // would only compete with them.
        fd = -1;
        wait = kCallersRead;
      }
      core.thread_reads = fd >= 0;
      core.looks_at = now + wait;
    }
    bool readable = false;
    WaitFd(core, fd, POLLIN, wait, &readable);
    std::unique_lock lock(core.mu);
    core.thread_reads = false;
    if (stop.stop_requested()) return std::nullopt;
    if (!core.up) return core.failure;
    if (core.driving) {
      // A caller reads now. A waiter without a thread may want a round trip
      // that nobody sends for it (the one who held the connection when it
      // came had already looked): send it. Then look again once the caller
      // is done, or at the first deadline.
      if (core.wanted >= core.sent && core.flying.size() < kMaxFlying) {
        lock.unlock();
        std::optional<std::string> failed = core.SendIfWanted(false);
        lock.lock();
        if (failed.has_value()) core.GiveUp(*failed);
        continue;
      }
      // earliest is max while none is pending.
      Clock::time_point look = core.earliest;
      core.looks_at = look;
      auto again = [&] {
        return !core.driving || !core.up || stop.stop_requested() || core.earliest < look;
      };
      if (look == Clock::time_point::max()) {
        core.cv.wait(lock, again);
      } else {
        core.cv.wait_until(lock, look, again);
      }
      continue;
    }
    bool idle =
        core.sent == Clock::time_point::min() || Clock::now() - core.sent >= core.opts.idle_check;
    core.driving = true;
    lock.unlock();
    std::optional<std::string> failed = core.ReadArrived();
    if (!failed.has_value()) failed = core.SendIfWanted(idle);
    lock.lock();
    core.HandOver(/*by_thread=*/true);
    if (failed.has_value()) core.GiveUp(*failed);
  }
}

void Listen(ChangeFeed::Core& core, std::stop_token stop) {
  std::stop_callback wake_on_stop(stop, [&core] {
    core.Wake();
    std::lock_guard lock(core.mu);
    core.cv.notify_all();
  });
  auto backoff = core.opts.min_backoff;
  std::string last_failure;
  while (!stop.stop_requested()) {
    Connection connection(core, stop);
    if (auto err = connection.Open(); err.has_value()) {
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
    core.PublishForgetAll();
    {
      std::lock_guard use(core.conn_mu);
      std::lock_guard lock(core.mu);
      core.conn = connection.conn();
      core.socket = PQsocket(core.conn);
      core.channel = connection.Channel();
      core.seq = core.syncs_read = 0;
      core.up = true;
      core.failure.clear();
      core.backend_pid = PQbackendPID(core.conn);
      core.confirmed = core.wanted = core.sent = Clock::time_point::min();
      core.flying.clear();
    }
    core.cv.notify_all();
    logx::Line("Cache listener: listening for changes");
    std::optional<std::string> lost = Serve(core, stop);
    {
      Answers failed;
      std::lock_guard lock(core.mu);
      core.up = false;
      core.TakeAll(failed);
    }
    {
      std::unique_lock lock(core.mu);
      core.cv.wait(lock, [&] { return !core.driving; });
    }
    {
      std::lock_guard use(core.conn_mu);
      std::lock_guard lock(core.mu);
      core.conn = nullptr;
      core.socket = -1;
      core.backend_pid = 0;
    }
    core.cv.notify_all();
    core.PublishForgetAll();
    if (lost.has_value()) logx::Printf("Cache listener: {}; caches off until it listens", *lost);
  }
}

}  // namespace

ChangeSubscription SubscribeChanges(ChangeFeedCore& feed, std::function<void(const Change&)> fn) {
  auto& s = *feed.subscribers;
  std::lock_guard lock(s.mu);
  uint64_t id = s.next++;
  s.by_id.emplace(id, std::move(fn));
  return ChangeSubscription(feed.subscribers, id);
}

uint64_t ChangeFeedId(const ChangeFeedCore& feed) { return feed.id; }

ChangeFeed::ChangeFeed(Pool& pool, std::string url, ChangeFeedOptions opts)
    : pool_(pool),
      core_(std::make_shared<Core>(std::move(url), opts)),
      thread_([core = core_](std::stop_token stop) { Listen(*core, std::move(stop)); }) {
  pool_.SetChangeFeed(core_);
}

ChangeFeed::~ChangeFeed() {
  pool_.ClearChangeFeed(core_.get());
  thread_.request_stop();
  thread_.join();
}

ChangeSubscription ChangeFeed::Subscribe(std::function<void(const Change&)> fn) const {
  return SubscribeChanges(*core_, std::move(fn));
}

bool ChangeFeed::CaughtUp(const Pool& pool, Clock::time_point since, const Context& ctx) {
  auto core = pool.change_feed();
  return core != nullptr && core->AwaitAfter(since, ctx);
}

bool ChangeFeed::CaughtUp(ChangeFeedCore& feed, Clock::time_point since, const Context& ctx) {
  return feed.AwaitAfter(since, ctx);
}

void ChangeFeed::Kick(const Pool& pool, Clock::time_point since) {
  if (auto core = pool.change_feed()) core->Kick(since);
}

bool ChangeFeed::IsCaughtUp(const Pool& pool, Clock::time_point since) {
  auto core = pool.change_feed();
  return core != nullptr && core->IsAfter(since);
}

bool ChangeFeed::IsCaughtUp(const ChangeFeedCore& feed, Clock::time_point since) {
  return feed.IsAfter(since);
}

void ChangeFeed::WhenCaughtUp(const Pool& pool, Clock::time_point since, Clock::time_point until,
                              std::function<void(bool)> done) {
  auto core = pool.change_feed();
  if (core == nullptr) {
    done(false);
    return;
  }
  core->WhenAfter(since, until, std::move(done));
}

uint64_t ChangeFeed::RoundTripsForTest() const {
  std::lock_guard lock(core_->mu);
  return core_->trips;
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
