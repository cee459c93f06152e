#include "db/change_feed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "db/row_cache.h"
#include "testing/stores.h"

namespace tolvanix::db {
namespace {

using namespace std::chrono_literals;
using Clock = ChangeFeed::Clock;

constexpr auto kWait = 30s;

// What the test caches forget on a change: the changed workspace's answer.
void ForgetChanged(RowCache<std::string>& c, const Change& ch) { c.Forget(ch.id); }
// A busy machine may take long for a round trip; a test must not read that
// as a feed that is down.
const ChangeFeedOptions kPatient{.catch_up_wait = kWait, .round_trip_limit = kWait};

// Polls for a condition (not for a time): true once it holds.
template <typename F>
bool Eventually(F cond) {
  for (auto until = Clock::now() + kWait; Clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// The changes a feed publishes for the given ids (and every forget-all), as
// "<kind letter> <id>" or "*".
class Recorder {
 public:
  Recorder(const ChangeFeed& feed, std::vector<std::string> ids)
      : ids_(std::move(ids)), sub_(feed.Subscribe([this](const Change& c) { Seen(c); })) {}

  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  void Seen(const Change& c) {
    static constexpr char kLetters[] = {'r', 's', 'h', 't'};
    std::lock_guard lock(mu_);
    if (c.kind == Change::Kind::kAll) {
      seen_.push_back("*");
    } else if (std::find(ids_.begin(), ids_.end(), c.id) != ids_.end()) {
      seen_.push_back(std::string(1, kLetters[static_cast<int>(c.kind)]) + " " + c.id);
    }
  }

  const std::vector<std::string> ids_;
  std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
  ChangeSubscription sub_;         // last
};

// A loopback relay to the database that can hold back whatever the server
// sends (the feed's round trips then never come back while its connection
// stays open) or cut every connection and refuse new ones.
class StallRelay {
 public:
  // url names the database at 127.0.0.1:<port>; url() is the same through
  // the relay.
  explicit StallRelay(const std::string& url) {
    size_t at = url.rfind('@'), colon = url.find(':', at), slash = url.find('/', colon);
    target_port_ = std::stoi(url.substr(colon + 1, slash - colon - 1));
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    bool ok = listen_fd_ >= 0 &&
              ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listen_fd_, 8) == 0 &&
              ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
              ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0;
    EXPECT_TRUE(ok) << "relay: " << std::strerror(errno);
    url_ = url.substr(0, colon + 1) + std::to_string(ntohs(addr.sin_port)) + url.substr(slash);
    url_.replace(at + 1, colon - at - 1, "127.0.0.1");
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~StallRelay() {
    thread_.request_stop();
    Poke();
    thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  const std::string& url() const { return url_; }
  void Hold() {
    held_ = true;
    Poke();
  }
  void Cut() {
    cut_ = true;
    Poke();
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }
  void Poke() { (void)!::write(wake_[1], "x", 1); }

  void Run(const std::stop_token& stop) {
    std::vector<std::pair<int, int>> open;  // client, server
    auto close_pair = [](std::pair<int, int> p) {
      ::close(p.first);
      ::close(p.second);
    };
    while (!stop.stop_requested()) {
      if (cut_) {
        for (auto p : open) close_pair(p);
        open.clear();
      }
      std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (auto [client, server] : open) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({server, static_cast<short>(held_ ? 0 : POLLIN), 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      char buf[16384];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
      for (size_t i = open.size(); i-- > 0;) {
        for (int k = 0; k < 2; ++k) {
          if (fds[2 + 2 * i + k].revents == 0) continue;
          int from = k == 0 ? open[i].first : open[i].second;
          int to = k == 0 ? open[i].second : open[i].first;
          ssize_t n = ::recv(from, buf, sizeof buf, 0);
          if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
            close_pair(open[i]);
            open.erase(open.begin() + static_cast<ptrdiff_t>(i));
            break;
          }
        }
      }
      if ((fds[0].revents & POLLIN) != 0) {
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target = Loopback(target_port_);
        if (client >= 0 && server >= 0 && !cut_ &&
            ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
          open.emplace_back(client, server);
        } else {
          if (client >= 0) ::close(client);
          if (server >= 0) ::close(server);
        }
      }
    }
    for (auto p : open) close_pair(p);
  }

  int target_port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::string url_;
  std::atomic<bool> held_{false}, cut_{false};
  std::jthread thread_;  // last
};

// What a WhenCaughtUp answered, and when.
struct Answer {
  bool ok = false;
  Clock::time_point at;
};

// Registers a waiter whose answer the future gets.
std::future<Answer> WhenCaughtUp(const Pool& pool, Clock::time_point since,
                                 Clock::time_point until) {
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  ChangeFeed::WhenCaughtUp(pool, since, until,
                           [p](bool ok) { p->set_value(Answer{ok, Clock::now()}); });
  return f;
}

bool Ready(const std::future<Answer>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::string NewWorkspace() {
  std::string id = testing::UniqueId();
  auto r = testing::TestPool().Exec(
      Context(), "INSERT INTO workspaces (id, name, status) VALUES ($1, $2, 'online')", id,
      "cf-" + id.substr(0, 8));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return id;
}

class ChangeFeedTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    StoresTest::SetUp();
    if (HasFatalFailure()) return;
    feed_.emplace(testing::TestPool(), testing::Stores()->database_url, kPatient);
    ASSERT_TRUE(feed_->WaitUpForTest(kWait));
  }

  // Whatever was committed before this call has been published.
  static void CatchUp() {
    ASSERT_TRUE(ChangeFeed::CaughtUp(testing::TestPool(), Clock::now(), Context()));
  }

  static void Exec(const std::string& sql, const std::string& a, const std::string& b) {
    auto r = sql.find("$2") != std::string::npos   ? testing::TestPool().Exec(Context(), sql, a, b)
             : sql.find("$1") != std::string::npos ? testing::TestPool().Exec(Context(), sql, a)
                                                   : testing::TestPool().Exec(Context(), sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  std::optional<ChangeFeed> feed_;
};

TEST_F(ChangeFeedTest, ChangesToTheColumnsAnswersAreReadFromAreAnnouncedInOrder) {
  std::string a = NewWorkspace(), b = NewWorkspace();
  CatchUp();  // their insertion is behind us
  Recorder rec(*feed_, {a, b});

  struct Case {
    const char* name;
    std::string sql;  // $1 = a, $2 = b
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"heartbeat counters",
       "UPDATE workspaces SET last_heartbeat_at = now(), active_tasks = 2, current_task = 'x', "
       "uptime_seconds = 9, last_error_rate = 0.2, updated_at = now() WHERE id = $1",
       {}},
      {"spend", "UPDATE workspaces SET monthly_spend = 7 WHERE id = $1", {"r " + a}},
      {"the same spend again", "UPDATE workspaces SET monthly_spend = 7 WHERE id = $1", {}},
      {"budget", "UPDATE workspaces SET budget_limit = 7 WHERE id = $1", {"r " + a}},
      {"name", "UPDATE workspaces SET name = 'renamed' WHERE id = $1", {"r " + a}},
      {"url", "UPDATE workspaces SET url = 'http://x' WHERE id = $1", {"r " + a}},
      {"runtime", "UPDATE workspaces SET runtime = 'external' WHERE id = $1", {"r " + a}},
      {"status", "UPDATE workspaces SET status = 'paused' WHERE id = $1", {"s " + a}},
      {"parent", "UPDATE workspaces SET parent_id = $2 WHERE id = $1", {"h " + a}},
      {"two rows in one statement",
       "UPDATE workspaces SET status = 'degraded' WHERE id IN ($1, $2)",
       {"s " + a, "s " + b}},
      {"a new token",
       "INSERT INTO workspace_auth_tokens (workspace_id, token_hash, prefix) "
       "VALUES ($1, '\\x00', 'p')",
       {}},
      {"a token's use",
       "UPDATE workspace_auth_tokens SET last_used_at = now() WHERE workspace_id = $1",
       {}},
      {"a revocation",
       "UPDATE workspace_auth_tokens SET revoked_at = now() WHERE workspace_id = $1",
       {"t " + a}},
      {"a token deleted", "DELETE FROM workspace_auth_tokens WHERE workspace_id = $1", {"t " + a}},
      {"a row deleted", "DELETE FROM workspaces WHERE id = $1", {"h " + a}},
      {"tokens truncated", "TRUNCATE workspace_auth_tokens", {"*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(c.sql, a, b);
    CatchUp();
    std::vector<std::string> seen = rec.Take(), want = c.seen;
    std::sort(seen.begin(), seen.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
  }
}

TEST_F(ChangeFeedTest, ALostConnectionForgetsEverythingAndListensAgain) {
  auto other = Pool::Open(testing::Stores()->database_url);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(ChangeFeed::CaughtUp(**other, Clock::now(), Context())) << "a pool without a feed";
  EXPECT_FALSE(ChangeFeed::IsCaughtUp(**other, Clock::now()));
  auto none = WhenCaughtUp(**other, Clock::now(), Clock::now() + kWait);
  ASSERT_TRUE(Ready(none)) << "answered before it returns";
  EXPECT_FALSE(none.get().ok);

  Recorder rec(*feed_, {});
  int pid = feed_->BackendPidForTest();
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(
      testing::TestPool().Exec(Context(), "SELECT pg_terminate_backend($1)", pid).has_value());
  EXPECT_TRUE(Eventually([&] {
    int now = feed_->BackendPidForTest();
    return now != 0 && now != pid;
  }));
  // Told to forget when the connection went and again once it listened anew.
  EXPECT_TRUE(Eventually([&] { return rec.Take().size() >= 1; }));

  std::string id = NewWorkspace();
  CatchUp();
  Recorder after(*feed_, {id});
  Exec("UPDATE workspaces SET status = 'paused' WHERE id = $1", id, "");
  CatchUp();
  EXPECT_EQ(after.Take(), std::vector<std::string>{"s " + id});
}

TEST(ChangeFeedSetUpTest, WithoutTheTriggersTheFeedStaysDown) {
  ASSERT_NO_FATAL_FAILURE(testing::RequireStores());
  // The server's maintenance database has none of the tables.
  const auto& s = *testing::Stores();
  std::string url = s.database_url;
  url.replace(url.find("/" + s.database_name), s.database_name.size() + 1, "/postgres");
  auto pool = Pool::Open(url);
  ASSERT_TRUE(pool.has_value());
  logx::Capture logs;
  ChangeFeed feed(**pool, url, kPatient);
  EXPECT_TRUE(Eventually([&] { return logs.Contains("0 of the 6 change triggers found"); }));
  EXPECT_FALSE(feed.Up());
  EXPECT_FALSE(ChangeFeed::CaughtUp(**pool, Clock::now(), Context()));
  EXPECT_FALSE(ChangeFeed::IsCaughtUp(**pool, Clock::now()));
  auto down = WhenCaughtUp(**pool, Clock::now(), Clock::now() + kWait);
  ASSERT_TRUE(Ready(down)) << "answered before it returns";
  EXPECT_FALSE(down.get().ok);
}

TEST_F(ChangeFeedTest, RowCacheKeepsAnswersUntilTheirRowChanges) {
  RowCache<std::string> cache(1h, 16, ForgetChanged);
  std::string id = NewWorkspace();
  auto find = [&] { return cache.Find(Context(), testing::TestPool(), id); };

  auto miss = find();
  EXPECT_TRUE(miss.usable);
  EXPECT_FALSE(miss.hit.has_value());
  cache.Keep(miss, id, "v1");
  EXPECT_EQ(find().hit, "v1");

  // Writes that change nothing an answer is read from keep it.
  Exec("UPDATE workspaces SET last_heartbeat_at = now() WHERE id = $1", id, "");
  EXPECT_EQ(find().hit, "v1");

  // The lookup right after a change, made by hand, does not see the old answer.
  Exec("UPDATE workspaces SET name = 'second' WHERE id = $1", id, "");
  miss = find();
  EXPECT_FALSE(miss.hit.has_value());

  // An answer read before a change is not kept after it.
  Exec("UPDATE workspaces SET name = 'third' WHERE id = $1", id, "");
  CatchUp();
  cache.Keep(miss, id, "second");
  EXPECT_FALSE(find().hit.has_value());

  // Without a feed nothing is used or kept.
  cache.Keep(find(), id, "v3");
  feed_.reset();
  auto off = find();
  EXPECT_FALSE(off.usable);
  EXPECT_FALSE(off.hit.has_value());
}

// A cache moves to the feed that replaces the one it listened to: it forgets
// what it kept, hears the new feed's changes, and its old subscription goes
// without touching the new one.
TEST_F(ChangeFeedTest, RowCacheMovesToAReplacingFeed) {
  RowCache<std::string> cache(1h, 16, ForgetChanged);
  std::string id = NewWorkspace();
  auto find = [&] { return cache.Find(Context(), testing::TestPool(), id); };
  cache.Keep(find(), id, "old");
  ASSERT_EQ(find().hit, "old");

  feed_.reset();
  feed_.emplace(testing::TestPool(), testing::Stores()->database_url, kPatient);
  ASSERT_TRUE(feed_->WaitUpForTest(kWait));
  auto moved = find();
  ASSERT_TRUE(moved.usable);
  EXPECT_FALSE(moved.hit.has_value());
  cache.Keep(moved, id, "new");
  ASSERT_EQ(find().hit, "new");

  Exec("UPDATE workspaces SET name = 'renamed' WHERE id = $1", id, "");
  EXPECT_FALSE(find().hit.has_value());
}

// Moving a subscription onto another ends the one it held and keeps the
// moved one, which alone hears changes from then on.
TEST_F(ChangeFeedTest, MoveAssignedSubscriptionReplacesTheOneItHeld) {
  std::atomic<int> first{0}, second{0};
  ChangeSubscription sub = feed_->Subscribe([&](const Change&) { ++first; });
  sub = feed_->Subscribe([&](const Change&) { ++second; });
  NewWorkspace();
  CatchUp();
  EXPECT_EQ(first.load(), 0);
  EXPECT_GT(second.load(), 0);
}

// Many callers at once, each changing its own row by hand and then looking
// it up: none is ever handed the answer from before its own change.
TEST_F(ChangeFeedTest, ConcurrentCallersNeverSeeAnAnswerOlderThanTheirOwnChange) {
  RowCache<std::string> cache(1h, 64, ForgetChanged);
  constexpr int kThreads = 6, kRounds = 40;
  std::vector<std::string> ids;
  for (int t = 0; t < kThreads; ++t) ids.push_back(NewWorkspace());
  std::atomic<int> stale{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, id = ids[t]] {
      for (int i = 0; i < kRounds; ++i) {
        std::string name = "n" + std::to_string(i);
        if (!testing::TestPool()
                 .Exec(Context(), "UPDATE workspaces SET name = $2 WHERE id = $1", id, name)
                 .has_value()) {
          ++stale;
          return;
        }
        for (int look = 0; look < 2; ++look) {
          auto l = cache.Find(Context(), testing::TestPool(), id);
          if (l.hit.has_value()) {
            if (*l.hit != name) ++stale;
            continue;
          }
          auto rows =
              testing::TestPool().Exec(Context(), "SELECT name FROM workspaces WHERE id = $1", id);
          if (rows.has_value()) cache.Keep(l, id, (*rows)[0][0].as<std::string>());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale.load(), 0);
}

// With nobody else reading, the feed's own thread answers: only once the
// change committed before `since` has been published, and with no lock of
// the feed held (the answer looks at the feed again).
TEST_F(ChangeFeedTest, WhenCaughtUpAnswersAfterEarlierChangesArePublished) {
  std::string id = NewWorkspace();
  CatchUp();
  Recorder rec(*feed_, {id});
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Exec("UPDATE workspaces SET name = $2 WHERE id = $1", id, "w" + std::to_string(i));
    Clock::time_point since = Clock::now();
    EXPECT_FALSE(ChangeFeed::IsCaughtUp(testing::TestPool(), since));
    std::promise<std::vector<std::string>> seen;
    std::atomic<int> calls{0};
    ChangeFeed::WhenCaughtUp(testing::TestPool(), since, Clock::now() + kWait, [&](bool ok) {
      ++calls;
      EXPECT_TRUE(ok);
      EXPECT_TRUE(ChangeFeed::IsCaughtUp(testing::TestPool(), since));
      EXPECT_TRUE(ChangeFeed::CaughtUp(testing::TestPool(), since, Context()));
      seen.set_value(rec.Take());
    });
    EXPECT_EQ(seen.get_future().get(), std::vector<std::string>{"r " + id});
    EXPECT_EQ(calls.load(), 1);
  }
  // Once confirmed, the answer comes at once.
  Clock::time_point past = Clock::now();
  CatchUp();
  auto at_once = WhenCaughtUp(testing::TestPool(), past, Clock::now() + kWait);
  ASSERT_TRUE(Ready(at_once));
  EXPECT_TRUE(at_once.get().ok);
}

// Waiters registered together, all for one moment, share a round trip.
TEST_F(ChangeFeedTest, ABurstOfWaitersSharesAFewRoundTrips) {
  CatchUp();
  constexpr int kThreads = 4, kEach = 2500;
  Clock::time_point since = Clock::now(), until = since + kWait;
  uint64_t trips = feed_->RoundTripsForTest();
  std::atomic<int> calls{0}, yes{0};
  std::promise<void> all;
  std::future<void> all_done = all.get_future();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        ChangeFeed::WhenCaughtUp(testing::TestPool(), since, until, [&](bool ok) {
          if (ok) ++yes;
          if (++calls == kThreads * kEach) all.set_value();
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  all_done.wait();
  EXPECT_EQ(yes.load(), kThreads * kEach);
  EXPECT_LE(feed_->RoundTripsForTest() - trips, 3u);
}

// Callers that block and waiters without a thread at once, each changing its
// own row and then waiting: whoever reads answers the others, and nobody is
// answered before its own change was published.
TEST_F(ChangeFeedTest, BlockingAndAsyncWaitersTogether) {
  constexpr int kThreads = 6, kRounds = 30;
  std::unordered_map<std::string, int> index;
  for (int t = 0; t < kThreads; ++t) index.emplace(NewWorkspace(), t);
  CatchUp();
  std::vector<std::atomic<int>> changes(kThreads);
  ChangeSubscription sub = feed_->Subscribe([&](const Change& c) {
    if (auto it = index.find(c.id); it != index.end()) ++changes[it->second];
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (const auto& [workspace, number] : index) {
    threads.emplace_back([&, id = workspace, t = number] {
      for (int i = 0; i < kRounds; ++i) {
        if (!testing::TestPool()
                 .Exec(Context(), "UPDATE workspaces SET name = $2 WHERE id = $1", id,
                       "m" + std::to_string(i))
                 .has_value()) {
          ++wrong;
          return;
        }
        Clock::time_point since = Clock::now();
        if ((t + i) % 2 == 0) {
          if (!ChangeFeed::CaughtUp(testing::TestPool(), since, Context())) ++wrong;
          if (changes[t] < i + 1) ++wrong;
        } else {
          std::promise<bool> answered;
          ChangeFeed::WhenCaughtUp(testing::TestPool(), since, since + kWait, [&](bool ok) {
            answered.set_value(ok && changes[t] >= i + 1);
          });
          if (!answered.get_future().get()) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A feed whose connection goes through a StallRelay, over a pool of its own.
struct RelayedFeed {
  explicit RelayedFeed(ChangeFeedOptions opts) : relay(testing::Stores()->database_url) {
    auto p = Pool::Open(testing::Stores()->database_url);
    EXPECT_TRUE(p.has_value());
    if (!p.has_value()) return;
    pool = std::move(*p);
    feed.emplace(*pool, relay.url(), opts);
    EXPECT_TRUE(feed->WaitUpForTest(kWait));
  }

  StallRelay relay;
  std::unique_ptr<Pool> pool;
  std::optional<ChangeFeed> feed;  // last
};

// Round trips that do not come back: the waiter fails at its own deadline
// or at the feed's catch_up_wait, whichever comes first, never before.
TEST_F(ChangeFeedTest, WaitersFailAtTheirDeadlineWhenRoundTripsDoNotComeBack) {
  constexpr auto kCatchUp = 300ms;
  RelayedFeed f({.catch_up_wait = kCatchUp, .round_trip_limit = kWait});
  ASSERT_TRUE(f.feed.has_value());
  f.relay.Hold();
  Clock::time_point now = Clock::now();
  auto past = WhenCaughtUp(*f.pool, now, now - 1ms);
  ASSERT_TRUE(Ready(past)) << "a deadline already past is answered at once";
  EXPECT_FALSE(past.get().ok);

  struct Case {
    const char* name;
    Clock::duration until;  // from now
    Clock::duration fails;  // from now, at the earliest
  } cases[] = {
      {"its own deadline first", 50ms, 50ms},
      {"catch_up_wait first", 1h, kCatchUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point start = Clock::now();
    auto answer = WhenCaughtUp(*f.pool, start, start + c.until).get();
    EXPECT_FALSE(answer.ok);
    EXPECT_GE(answer.at, start + c.fails);
  }
  EXPECT_TRUE(f.feed->Up()) << "a late answer is no lost connection";
}

// Waiters still pending when the connection is lost, or when the feed goes
// away, are each told no, once.
TEST_F(ChangeFeedTest, PendingWaitersFailOnceWhenTheFeedGoesDownOrAway) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "feed destroyed" : "connection cut");
    RelayedFeed f(kPatient);
    ASSERT_TRUE(f.feed.has_value());
    f.relay.Hold();
    constexpr int kWaiters = 3;
    std::atomic<int> calls{0}, yes{0};
    std::promise<void> all;
    std::future<void> all_done = all.get_future();
    for (int i = 0; i < kWaiters; ++i) {
      ChangeFeed::WhenCaughtUp(*f.pool, Clock::now(), Clock::now() + kWait, [&](bool ok) {
        if (ok) ++yes;
        if (++calls == kWaiters) all.set_value();
      });
    }
    EXPECT_EQ(calls.load(), 0) << "nothing can answer them yet";
    if (destroy) {
      f.feed.reset();
      EXPECT_EQ(calls.load(), kWaiters) << "answered before the feed is gone";
    } else {
      f.relay.Cut();
      all_done.wait();
      EXPECT_FALSE(ChangeFeed::IsCaughtUp(*f.pool, Clock::time_point::min()));
    }
    EXPECT_EQ(yes.load(), 0);
    f.feed.reset();
    EXPECT_EQ(calls.load(), kWaiters);
  }
}

TEST(ChangeTest, PayloadsAndAnythingUnreadableForgetsAll) {
  struct Case {
    const char* payload;
    Change::Kind kind;
    const char* id;
  } cases[] = {
      {"r 1", Change::Kind::kRow, "1"},  {"s 2", Change::Kind::kStatus, "2"},
      {"h 3", Change::Kind::kTree, "3"}, {"t 4", Change::Kind::kTokens, "4"},
      {"*", Change::Kind::kAll, ""},     {"x 5", Change::Kind::kAll, ""},
      {"r", Change::Kind::kAll, ""},     {"", Change::Kind::kAll, ""},
      {"r5", Change::Kind::kAll, ""},
  };
  for (const auto& c : cases) {
    Change got = Change::Parse(c.payload);
    EXPECT_EQ(got.kind, c.kind) << c.payload;
    EXPECT_EQ(got.id, c.id) << c.payload;
  }
}

}  // namespace
}  // namespace tolvanix::db
