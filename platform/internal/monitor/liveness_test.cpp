// The liveness monitor against real PostgreSQL and Redis: the shared Redis
// for expiries, a private redis-server for the restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/log.h"
#include "db/keys.h"
#include "monitor/monitor.h"
#include "testing/monitor/monitor.h"
#include "testing/net.h"
#include "testing/process/process.h"
#include "testing/stores.h"

namespace tolvanix::monitor {
namespace {
using tolvanix::testing::TestPool;
using tolvanix::testing::TestRedis;

namespace fs = std::filesystem;
using testing::Background;
using testing::ExpireKey;
using testing::Insert;
using testing::KeyExists;
using testing::Recorder;
using testing::Redis;
using testing::StatusOf;
using testing::SubscribeCounter;
using testing::TestStores;

// The id is what follows "ws:", provided it holds no further colon. "ws:abc" leaves "abc", while
// "ws:abc:url" leaves "abc:url" and is refused. "wsx:abc" already fails on the prefix.
TEST(PresenceKeyIDTest, OnlyThePresenceKeyNamesAWorkspace) {
  struct Case {
    std::string key;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"ws:abc", "abc"},
           {"ws:abc:url", std::nullopt},
           {"ws:abc:internal_url", std::nullopt},
           {"ws:a:b:c", std::nullopt},
           {"wsx:abc", std::nullopt},
           {"channel:telegram:1:history", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(PresenceKeyID(c.key), c.want) << c.key;
  }
}

// The pool points at a closed port, so the update fails. HandleExpiredKey then has to log the
// expiry and the failure and return before the handler, since a workspace is reported only after
// its row has changed.
TEST(HandleExpiredKeyTest, AFailedUpdateIsLoggedAndNotReported) {
  std::string url =
      "postgres://postgres@127.0.0.1:" + std::to_string(tolvanix::testing::ClosedLoopbackPort()) +
      "/x?sslmode=disable&connect_timeout=2";
  auto pool = db::Pool::Open(url, {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  Recorder calls;
  logx::Capture logs;
  db::Redis unused({});  // the key is not touched
  HandleExpiredKey(Context(), "ws:w1", calls.Handler(), {**pool, unused});
  EXPECT_TRUE(logs.Contains("Liveness: workspace w1 TTL expired"));
  EXPECT_TRUE(logs.Contains("Liveness: failed to mark w1 offline: "));
  EXPECT_EQ(calls.Count("w1"), 0);
}

// Runs the monitor in the background against the shared stores. Tests start it, expire keys and
// wait on calls_. To prove that something was not reported, they call Settle first and only then
// look at the counts.
class LivenessTest : public tolvanix::testing::StoresTest {
 protected:
  // The monitor's task uses calls_ and subscribed_ through this fixture, so it is ended here while
  // both still exist.
  void TearDown() override { monitor_.reset(); }

  // Starts the monitor on the shared stores and waits until it listens.
  void StartMonitor() {
    // Apart from the hook the options keep their defaults, so the quiet renewal of 60 seconds
    // stays out of the way of these tests.
    monitor_ = std::make_unique<Background>([this](const Context& ctx) {
      StartLivenessMonitor(ctx, calls_.Handler(), TestStores(),
                           {.on_subscribed = subscribed_.Hook()});
    });
    // The hook fires after the subscription and the re-arm, so from here on an expiry is delivered
    // and missing keys are back. A failed ASSERT leaves only this helper, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(subscribed_.WaitFor(1)) << "the monitor never subscribed";
  }

  // A workspace with its presence key set, as after a registration.
  std::string Registered(const std::string& status = "online") {
    std::string id = Insert({.status = status});
    // An EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(db::SetOnline(TestRedis(), Context(), id).has_value());
    return id;
  }

  // Notifications are handled in order: once a later workspace's expiry
  // was reported, every earlier one was handled.
  void Settle() {
    // The sentinel has to be online: for a status that the update skips, no row would change, the
    // handler would not run and the wait would fail.
    std::string sentinel = Registered();
    ExpireKey(TestRedis(), db::PresenceKey(sentinel));
    ASSERT_TRUE(calls_.WaitFor(sentinel)) << "the sentinel's expiry was never reported";
  }

  // Declared before monitor_, so these two would also outlive it if members were destroyed in
  // reverse order without TearDown.
  Recorder calls_;
  SubscribeCounter subscribed_;
  std::unique_ptr<Background> monitor_;
};

// Covers both statuses that count as up. Each goes through one expiry that is reported and a
// second one that is not.
TEST_F(LivenessTest, ExpiredKeyMarksOnlineWorkspaceOfflineAndReportsItOnce) {
  logx::Capture logs;
  ASSERT_NO_FATAL_FAILURE(StartMonitor());
  EXPECT_TRUE(logs.Contains("Liveness monitor started — listening for Redis key expirations"));
  for (const std::string status : {"online", "degraded"}) {
    std::string id = Registered(status);
    ExpireKey(TestRedis(), db::PresenceKey(id));
    ASSERT_TRUE(calls_.WaitFor(id)) << status;
    // Can be read at once, because the handler runs only after the update has succeeded.
    EXPECT_EQ(StatusOf(id), "offline") << status;
    EXPECT_TRUE(logs.Contains("Liveness: workspace " + id + " TTL expired"));

    // Expiring again while offline changes no row, so no second report.
    ASSERT_TRUE(db::SetOnline(TestRedis(), Context(), id).has_value());
    // SetOnline was given only the Redis handle, so the key is back but the row still says
    // offline, and the guarded update matches nothing.
    ExpireKey(TestRedis(), db::PresenceKey(id));
    ASSERT_NO_FATAL_FAILURE(Settle());
    EXPECT_EQ(calls_.Count(id), 1) << status;
  }
}

// The listed statuses are the ones the update's WHERE clause excludes. A status added there
// belongs in this list too.
TEST_F(LivenessTest, WorkspacesThatMustNotFlipAndOtherKeysAreLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(StartMonitor());
  std::vector<std::pair<std::string, std::string>> kept;  // id, status
  for (const std::string status :
       {"provisioning", "removed", "paused", "hibernated", "hibernating", "offline"}) {
    std::string id = Registered(status);
    ExpireKey(TestRedis(), db::PresenceKey(id));
    kept.emplace_back(id, status);
  }
  // The URL caches of an online workspace expire without effect.
  std::string online = Registered();
  ASSERT_TRUE(db::CacheURL(TestRedis(), Context(), online, "http://a").has_value());
  ASSERT_TRUE(db::CacheInternalURL(TestRedis(), Context(), online, "http://b").has_value());
  // These names carry a suffix after the id, so PresenceKeyID returns nullopt and the online row
  // stays untouched.
  ExpireKey(TestRedis(), db::URLKey(online));
  ExpireKey(TestRedis(), db::InternalURLKey(online));
  kept.emplace_back(online, "online");

  // One sentinel is enough for all the expiries above, since it comes after them in the same
  // stream of notifications.
  ASSERT_NO_FATAL_FAILURE(Settle());
  for (const auto& [id, status] : kept) {
    EXPECT_EQ(StatusOf(id), status);
    EXPECT_EQ(calls_.Count(id), 0) << status;
  }
}

// All four workspaces exist before the monitor starts, because the re-arm runs once per
// subscription and would not see rows added later.
TEST_F(LivenessTest, SubscribingReArmsMissingKeysOfRegisteredWorkspaces) {
  std::string lost = Insert();                                  // registered, key gone
  std::string never = Insert({.heartbeat_age = std::nullopt});  // never registered
  std::string paused = Insert({.status = "paused"});
  std::string kept = Insert();
  // The 5000 seconds exceed the usual TTL, which makes an overwrite visible: without NX the re-arm
  // would cut the expiry down to kLivenessTTL, and the last TTL check would fail.
  Redis(TestRedis(), {"SET", db::PresenceKey(kept), "online", "EX", "5000"});

  ASSERT_NO_FATAL_FAILURE(StartMonitor());
  long long ttl = Redis(TestRedis(), {"TTL", db::PresenceKey(lost)}).integer;
  // Redis answers TTL with -2 for a missing key and -1 for a key without expiry, so a value above
  // 0 shows that the key exists and will expire.
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, db::kLivenessTTL.count());
  EXPECT_FALSE(KeyExists(TestRedis(), db::PresenceKey(never)));
  EXPECT_FALSE(KeyExists(TestRedis(), db::PresenceKey(paused)));
  EXPECT_GT(Redis(TestRedis(), {"TTL", db::PresenceKey(kept)}).integer, db::kLivenessTTL.count());

  // The re-armed key does its job: a silent agent is found.
  ExpireKey(TestRedis(), db::PresenceKey(lost));
  ASSERT_TRUE(calls_.WaitFor(lost));
  EXPECT_EQ(StatusOf(lost), "offline");
}

// With a renewal after 30 ms of silence, the third subscription means that two renewals took place
// without a lost connection. An expiry after that must still be acted on, whichever subscription
// receives it.
TEST_F(LivenessTest, RenewsAQuietSubscriptionAndKeepsActing) {
  monitor_ = std::make_unique<Background>([this](const Context& ctx) {
    LivenessOptions options;
    options.quiet_renewal = std::chrono::milliseconds(30);
    options.on_subscribed = subscribed_.Hook();
    StartLivenessMonitor(ctx, calls_.Handler(), TestStores(), options);
  });
  ASSERT_TRUE(subscribed_.WaitFor(3)) << "a quiet subscription was never renewed";
  std::string id = Registered();
  ExpireKey(TestRedis(), db::PresenceKey(id));
  ASSERT_TRUE(calls_.WaitFor(id));
  EXPECT_EQ(StatusOf(id), "offline");
}

// A redis-server of this test alone, on a free loopback port, with expiry
// notifications on and nothing kept on disk (a restart loses every key).
class PrivateRedis {
 public:
  PrivateRedis() : port_(tolvanix::testing::FreePort()) {
    dir_ = fs::temp_directory_path() / ("tv-monitor-redis-" + tolvanix::testing::UniqueId());
    fs::create_directories(dir_);
    // "Ex" turns on key-event notifications for expired keys, which the monitor listens to. The
    // temporary stream is closed at the end of the statement, so the file is complete before the
    // server reads it.
    std::ofstream(dir_ / "redis.conf") << "port " << port_ << "\nbind 127.0.0.1\n"
                                       << "notify-keyspace-events Ex\nsave \"\"\n"
                                       << "appendonly no\ndir " << dir_.string() << "\n";
    // The process helper passes no arguments, so a script names the config.
    fs::path script = dir_ / "run.sh";
    // With exec the server replaces the shell and keeps its process id, so the signal sent by Kill
    // reaches redis-server itself and not just a wrapper.
    std::ofstream(script) << "#!/bin/sh\nexec redis-server " << (dir_ / "redis.conf").string()
                          << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  ~PrivateRedis() {
    // The process handle goes first, since the directory removed next is the server's working
    // directory.
    process_.reset();
    fs::remove_all(dir_);
  }

  ::testing::AssertionResult Start() {
    // May be called again after Kill: port, configuration and script stay the same, so clients
    // built from Options() remain valid. The PATH is passed in because the script looks up
    // redis-server by name.
    auto p = tolvanix::testing::Process::Start(
        (dir_ / "run.sh").string(), {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}}, dir_.string());
    if (!p.has_value()) return ::testing::AssertionFailure() << p.error().message();
    process_ = std::move(*p);
    // Waiting for the server's own ready line keeps a test from connecting too early.
    if (!process_->WaitForLine("Ready to accept connections", std::chrono::seconds(20))) {
      return ::testing::AssertionFailure() << "redis-server did not start";
    }
    return ::testing::AssertionSuccess();
  }
  void Kill() {
    // SIGKILL gives the server no chance to shut down in order, so the monitor sees its connection
    // break. Needs a successful Start before it, as process_ is used unchecked. Waiting for the
    // exit frees the port for the next Start.
    process_->Signal(SIGKILL);
    EXPECT_TRUE(process_->Wait(std::chrono::seconds(10)).has_value());
    process_.reset();
  }
  db::RedisOptions Options() const {
    db::RedisOptions opts;
    opts.host = "127.0.0.1";
    opts.port = port_;
    return opts;
  }

 private:
  int port_;
  fs::path dir_;
  std::unique_ptr<tolvanix::testing::Process> process_;
};

// Follows three workspaces: one that expires before the restart, one whose key is lost with it,
// and one registered afterwards. All three must end up reported.
TEST_F(LivenessTest, KeepsActingAfterRedisRestarts) {
  PrivateRedis server;
  ASSERT_TRUE(server.Start());
  db::Redis redis(server.Options());

  logx::Capture logs;
  // Declared last, so it stops before the server and client go away.
  Background monitor([&](const Context& ctx) {
    StartLivenessMonitor(
        ctx, calls_.Handler(), {TestPool(), redis},
        {.resubscribe = {std::chrono::milliseconds(20), std::chrono::milliseconds(200)},
         .on_subscribed = subscribed_.Hook()});
  });
  ASSERT_TRUE(subscribed_.WaitFor(1));

  auto registered = [&] {
    std::string id = Insert();
    EXPECT_TRUE(db::SetOnline(redis, Context(), id).has_value());
    return id;
  };
  std::string before = registered();
  ExpireKey(redis, db::PresenceKey(before));
  ASSERT_TRUE(calls_.WaitFor(before));

  // A live workspace whose key the restart wipes out.
  std::string wiped = registered();

  server.Kill();
  // The loss must be noticed before the server returns, so that the second subscription counted
  // below is a real reconnect.
  ASSERT_TRUE(testing::WaitUntil([&] { return logs.Contains("subscription lost"); }));
  ASSERT_TRUE(server.Start());
  // The counter includes the first subscription, so 2 means one more since the start. The re-arm
  // has also finished by then, which the check on the wiped key relies on.
  ASSERT_TRUE(subscribed_.WaitFor(2)) << "the monitor never subscribed again";
  EXPECT_TRUE(logs.Contains("Liveness monitor: resubscribed to Redis key expirations"));

  std::string after = registered();
  ExpireKey(redis, db::PresenceKey(after));
  ASSERT_TRUE(calls_.WaitFor(after));
  EXPECT_EQ(StatusOf(after), "offline");

  // Its key came back with the resubscription, so its silence is noticed.
  ASSERT_TRUE(KeyExists(redis, db::PresenceKey(wiped)));
  ExpireKey(redis, db::PresenceKey(wiped));
  ASSERT_TRUE(calls_.WaitFor(wiped));
  EXPECT_EQ(StatusOf(wiped), "offline");
}

}  // namespace
}  // namespace tolvanix::monitor
