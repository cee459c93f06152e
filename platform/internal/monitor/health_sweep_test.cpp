// The health sweep against real PostgreSQL and Redis, with a fake container
// checker and once with the Docker provisioner on the real engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <mutex>

#include "base/log.h"
#include "db/keys.h"
#include "monitor/monitor.h"
#include "provisioner/provisioner.h"
#include "testing/docker/testdocker.h"
#include "testing/monitor/monitor.h"
#include "testing/stores.h"

namespace tolvanix::monitor {
namespace {
using provisioner::RunningState;
using testing::Background;
using testing::Insert;
using testing::KeyExists;
using testing::Recorder;
using testing::Row;
using testing::StatusOf;
using testing::TestStores;
using tolvanix::testing::TestRedis;

// Answers a fixed state per workspace (running when not listed) and records
// what it was asked; a BeforeAnswer hook may change the world mid-sweep.
class FakeChecker : public provisioner::ContainerChecker {
 public:
  // The answer is fixed before the hook runs, so whatever the hook changes cannot alter it. The
  // hook is copied under the lock and called after its release; it may therefore call Set or
  // Asked, which would deadlock on mu_ otherwise.
  RunningState IsRunning(const Context&, std::string_view id) override {
    std::function<void(const std::string&)> hook;
    RunningState state;
    {
      std::lock_guard lock(mu_);
      asked_.emplace_back(id);
      if (auto it = states_.find(std::string(id)); it != states_.end()) state = it->second;
      hook = before_answer_;
    }
    if (hook) hook(std::string(id));
    return state;
  }
  void Set(const std::string& id, RunningState state) {
    std::lock_guard lock(mu_);
    states_[id] = std::move(state);
  }
  void BeforeAnswer(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mu_);
    before_answer_ = std::move(hook);
  }
  // Tells whether the sweep's select picked the workspace, because the sweep asks the checker
  // about each id it selected.
  bool Asked(const std::string& id) const {
    std::lock_guard lock(mu_);
    return std::find(asked_.begin(), asked_.end(), id) != asked_.end();
  }

 private:
  // Mutable so that the const method Asked can lock it.
  mutable std::mutex mu_;
  std::map<std::string, RunningState> states_;             // guarded by mu_
  std::vector<std::string> asked_;                         // guarded by mu_
  std::function<void(const std::string&)> before_answer_;  // guarded by mu_
};

// Sets the variable for the life of the object.
class ScopedEnv {
 public:
  // A null value removes the variable for the life of the object. The old value is copied into a
  // string because the pointer from getenv may go stale once the environment changes.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again, not left behind as an empty one.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// A failing ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
// to stop as well.
void SetKeys(const std::string& id) {
  ASSERT_TRUE(db::SetOnline(TestRedis(), Context(), id).has_value());
  ASSERT_TRUE(db::CacheURL(TestRedis(), Context(), id, "http://127.0.0.1:1").has_value());
  ASSERT_TRUE(db::CacheInternalURL(TestRedis(), Context(), id, "http://ws:8000").has_value());
}

// False proves that all three keys are gone; true says only that at least one is left.
bool AnyKey(const std::string& id) {
  return KeyExists(TestRedis(), db::PresenceKey(id)) || KeyExists(TestRedis(), db::URLKey(id)) ||
         KeyExists(TestRedis(), db::InternalURLKey(id));
}

TEST(RemoteStaleAfterTest, OnlyAWholePositiveNumberOfSecondsCounts) {
  struct Case {
    const char* value;
    std::chrono::seconds want;
  };
  // A value that is not wholly a positive integer is dropped altogether, not cut down to its
  // usable part: "1.5" gives the default of 90, not 1.
  for (const Case& c : std::vector<Case>{{nullptr, std::chrono::seconds(90)},
                                         {"", std::chrono::seconds(90)},
                                         {"0", std::chrono::seconds(90)},
                                         {"-5", std::chrono::seconds(90)},
                                         {"abc", std::chrono::seconds(90)},
                                         {"90s", std::chrono::seconds(90)},
                                         {"1.5", std::chrono::seconds(90)},
                                         {"30", std::chrono::seconds(30)}}) {
    // Lives for one pass of the loop, so each case starts from the original environment.
    ScopedEnv env("REMOTE_LIVENESS_STALE_AFTER", c.value);
    EXPECT_EQ(RemoteStaleAfter(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(DurationTextTest, PrintsDurationsAsTheLogLinesShowThem) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  EXPECT_EQ(DurationText(seconds(15)), "15s");
  // 90 s splits into one minute and 30 s; once minutes appear, the smaller units stay even at
  // zero, as the next two lines show.
  EXPECT_EQ(DurationText(seconds(90)), "1m30s");
  EXPECT_EQ(DurationText(seconds(120)), "2m0s");
  EXPECT_EQ(DurationText(seconds(3600)), "1h0m0s");
  // Below a minute one unit is chosen, the largest that the value reaches: 1500 ms reaches a
  // second, 20 ms does not.
  EXPECT_EQ(DurationText(milliseconds(1500)), "1.5s");
  EXPECT_EQ(DurationText(milliseconds(20)), "20ms");
  EXPECT_EQ(DurationText(nanoseconds(1500)), "1.5\u00b5s");
  EXPECT_EQ(DurationText(nanoseconds(7)), "7ns");
  EXPECT_EQ(DurationText(nanoseconds(0)), "0s");
  // The sign goes in front of the whole text, not of each part.
  EXPECT_EQ(DurationText(seconds(-90)), "-1m30s");
}

using HealthSweepTest = tolvanix::testing::StoresTest;

TEST_F(HealthSweepTest, ContainerSweepMarksOnlyGoneContainersOffline) {
  struct Case {
    std::string name;
    Row row;
    RunningState state;
    std::string want_status;
    bool want_asked;
  };
  const Error engine_down(Code::kUnavailable, "engine down");
  // The provisioning, removed, paused and external rows are given gone containers on purpose:
  // their unchanged status then shows that the select left them out, and want_asked confirms it.
  // The row without a runtime is found only because the select reads NULL as 'langgraph'; a bare
  // comparison of NULL with 'external' would drop it.
  std::vector<Case> cases = {
      {"online, container gone", {}, {false, std::nullopt}, "offline", true},
      {"degraded, no runtime, gone",
       {.status = "degraded", .runtime = std::nullopt},
       {false, std::nullopt},
       "offline",
       true},
      {"check failed", {}, {true, engine_down}, "online", true},
      {"running", {}, {true, std::nullopt}, "online", true},
      {"provisioning, not running yet",
       {.status = "provisioning"},
       {false, std::nullopt},
       "provisioning",
       false},
      {"removed", {.status = "removed"}, {false, std::nullopt}, "removed", false},
      {"paused", {.status = "paused"}, {false, std::nullopt}, "paused", false},
      {"external", {.runtime = "external"}, {false, std::nullopt}, "online", false},
  };
  FakeChecker checker;
  std::vector<std::string> ids;
  for (auto& c : cases) {
    // Ids are added in the order of the cases, so ids[i] belongs to cases[i] in the checks below.
    ids.push_back(Insert(c.row));
    checker.Set(ids.back(), c.state);
    ASSERT_NO_FATAL_FAILURE(SetKeys(ids.back()));
  }

  Recorder calls;
  logx::Capture logs;
  // A single sweep covers all rows, so the cases also show that one workspace going offline leaves
  // the others alone.
  SweepOnlineWorkspaces(Context(), checker, calls.Handler(), TestStores());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    bool offlined = c.want_status == "offline";
    EXPECT_EQ(StatusOf(ids[i]), c.want_status) << c.name;
    EXPECT_EQ(checker.Asked(ids[i]), c.want_asked) << c.name;
    // The handler runs only when the update changed a row, hence exactly one call for each
    // workspace taken offline.
    EXPECT_EQ(calls.Count(ids[i]), offlined ? 1 : 0) << c.name;
    EXPECT_EQ(AnyKey(ids[i]), !offlined) << c.name << ": keys cleared only when marked offline";
    EXPECT_EQ(logs.Contains("Health sweep: container for " + ids[i] + " is gone — marking offline"),
              offlined && c.want_asked)
        << c.name;
  }
}

TEST_F(HealthSweepTest, WorkspaceThatChangedStateDuringTheSweepIsNotReported) {
  // Paused (its container stopped on purpose) between the select and the update.
  std::string id = Insert();
  FakeChecker checker;
  checker.Set(id, {false, std::nullopt});
  // The hook fires after the select and before the update. The update then finds 'paused' instead
  // of 'online' or 'degraded' and changes no row, so TakeOffline returns before it clears keys or
  // calls the handler.
  checker.BeforeAnswer([&](const std::string& asked) {
    if (asked == id) testing::SetStatus(id, "paused");
  });
  Recorder calls;
  SweepOnlineWorkspaces(Context(), checker, calls.Handler(), TestStores());
  EXPECT_EQ(StatusOf(id), "paused");
  EXPECT_EQ(calls.Count(id), 0);
}

TEST_F(HealthSweepTest, RemoteSweepMarksSilentExternalWorkspacesOffline) {
  struct Case {
    std::string name;
    Row row;
    std::string want_status;
  };
  // Takes the row by value and sets the runtime, so that a case lists only what sets it apart.
  auto external = [](Row r) {
    r.runtime = "external";
    return r;
  };
  // Ages are in seconds against a limit of 90, so 120 is stale and 10 is fresh. The heartbeat
  // takes precedence: with a 10-second-old one, an update 500 seconds ago does not count. Only a
  // workspace that never sent one is judged by its last update. The last row is just as silent but
  // not external, so this sweep must pass it by.
  std::vector<Case> cases = {
      {"heartbeat stale", external({.heartbeat_age = 120}), "offline"},
      {"degraded, heartbeat stale", external({.status = "degraded", .heartbeat_age = 120}),
       "offline"},
      {"heartbeat fresh", external({.heartbeat_age = 10, .updated_age = 500}), "online"},
      {"no heartbeat, old update", external({.heartbeat_age = std::nullopt, .updated_age = 120}),
       "offline"},
      {"no heartbeat, fresh update", external({.heartbeat_age = std::nullopt, .updated_age = 5}),
       "online"},
      {"paused", external({.status = "paused", .heartbeat_age = 500}), "paused"},
      {"provisioning", external({.status = "provisioning", .heartbeat_age = 500}), "provisioning"},
      {"removed", external({.status = "removed", .heartbeat_age = 500}), "removed"},
      {"not external", {.heartbeat_age = 500}, "online"},
  };
  std::vector<std::string> ids;
  for (auto& c : cases) {
    ids.push_back(Insert(c.row));
    ASSERT_NO_FATAL_FAILURE(SetKeys(ids.back()));
  }

  Recorder calls;
  logx::Capture logs;
  SweepStaleRemoteWorkspaces(Context(), kDefaultRemoteStaleAfter, calls.Handler(), TestStores());
  for (size_t i = 0; i < cases.size(); ++i) {
    bool offlined = cases[i].want_status == "offline";
    EXPECT_EQ(StatusOf(ids[i]), cases[i].want_status) << cases[i].name;
    EXPECT_EQ(calls.Count(ids[i]), offlined ? 1 : 0) << cases[i].name;
    EXPECT_EQ(AnyKey(ids[i]), !offlined) << cases[i].name;
  }
  // ids[0] is the first case, "heartbeat stale"; the limit of 90 seconds is logged as 1m30s.
  EXPECT_TRUE(logs.Contains("Health sweep (remote): " + ids[0] +
                            " heartbeat stale (>1m30s) — marking offline"));

  // A shorter setting catches what the default let pass.
  std::string minute = Insert(external({.heartbeat_age = 60}));
  // The heartbeat is 60 seconds old: within the limit of 90 here, beyond the limit of 30 in the
  // next sweep.
  SweepStaleRemoteWorkspaces(Context(), kDefaultRemoteStaleAfter, calls.Handler(), TestStores());
  EXPECT_EQ(StatusOf(minute), "online");
  SweepStaleRemoteWorkspaces(Context(), std::chrono::seconds(30), calls.Handler(), TestStores());
  EXPECT_EQ(StatusOf(minute), "offline");
  // One call over both sweeps: the first, which let the workspace pass, must not have reported it.
  EXPECT_EQ(calls.Count(minute), 1);
}

TEST_F(HealthSweepTest, LoopRunsBothSweepsEveryInterval) {
  // Each workspace can be caught by one sweep only: this one has a gone container, the next is
  // external and silent. Seeing both reported proves that both sweeps ran.
  std::string dead = Insert();
  std::string silent = Insert({.runtime = "external", .heartbeat_age = 600});
  FakeChecker checker;
  checker.Set(dead, {false, std::nullopt});
  Recorder calls;
  logx::Capture logs;
  {
    // The loop works with the checker, the recorder and the stores while the test waits. The
    // lambda holds the locals by reference, so they are declared outside this block and outlive
    // the loop.
    Background loop([&](const Context& ctx) {
      StartHealthSweep(ctx, checker, std::chrono::milliseconds(20), kDefaultRemoteStaleAfter,
                       calls.Handler(), TestStores());
    });
    EXPECT_TRUE(calls.WaitFor(dead));
    EXPECT_TRUE(calls.WaitFor(silent));
  }
  EXPECT_TRUE(logs.Contains("Health sweep: started (interval=20ms, remote stale-after=1m30s)"));
  EXPECT_FALSE(logs.Contains("no Docker container checker"));
}

TEST_F(HealthSweepTest, WithoutACheckerOnlyTheRemoteSweepRuns) {
  std::string dead = Insert();
  std::string silent = Insert({.runtime = "external", .heartbeat_age = 600});
  Recorder calls;
  logx::Capture logs;
  {
    Background loop([&](const Context& ctx) {
      // A literal nullptr can only select the overload that takes a pointer; the other one needs a
      // real checker to refer to.
      StartHealthSweep(ctx, nullptr, std::chrono::milliseconds(20), kDefaultRemoteStaleAfter,
                       calls.Handler(), TestStores());
    });
    // The container sweep has its place before the remote one in each pass. Once the silent
    // workspace is reported, that place has been passed at least once, so the dead one still being
    // online shows the sweep was skipped.
    EXPECT_TRUE(calls.WaitFor(silent));
  }
  EXPECT_EQ(StatusOf(dead), "online");
  EXPECT_TRUE(logs.Contains(
      "Health sweep: no Docker container checker — running remote-liveness sweep only"));
}

class HealthSweepEngineTest : public tolvanix::testing::DockerTest {
 protected:
  // The stores are checked first; if they are missing, the ASSERT returns before any Docker set-up
  // begins.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tolvanix::testing::RequireStores());
    tolvanix::testing::DockerTest::SetUp();
  }
  // GoogleTest also calls this after a failed assertion has ended the test body, so the container
  // does not stay behind.
  void TearDown() override {
    if (!id_.empty()) tolvanix::testing::RemoveByPrefix(provisioner::ContainerName(id_));
  }

  // Workspace ids are UUIDs in the table, so the test helpers' ids do not
  // fit; names made from a random UUID are unique to this test.
  std::string id_ = tolvanix::testing::UniqueId();
};

TEST_F(HealthSweepEngineTest, FindsAContainerKilledBehindItsBack) {
  // Each call makes a new context with its own 90 seconds, so a slow start does not use up the
  // time for the stop.
  auto ctx = [] { return Context::Background().WithTimeout(std::chrono::seconds(90)); };
  auto cli = tolvanix::testing::DockerClient();
  provisioner::Provisioner prov(cli);
  provisioner::WorkspaceConfig cfg;
  cfg.workspace_id = id_;
  cfg.tier = 2;
  cfg.runtime = "langgraph";
  cfg.platform_url = "http://host.docker.internal:8080";
  cfg.config_files = {{"config.yaml", "name: sweep\n"}};
  auto url = prov.Start(ctx(), cfg);
  ASSERT_TRUE(url.has_value()) << url.error().message();
  // The row takes the id the container was started with; the sweep passes that id to the
  // provisioner, which finds the container by it.
  std::string id = Insert({.id = cfg.workspace_id});
  ASSERT_NO_FATAL_FAILURE(SetKeys(id));

  Recorder calls;
  // The control run: while the container is up, the sweep must change nothing. Only then does the
  // offline status further down point to the stopped container.
  SweepOnlineWorkspaces(Context(), prov, calls.Handler(), TestStores());
  EXPECT_EQ(StatusOf(id), "online");
  EXPECT_EQ(calls.Count(id), 0);

  // Stops the container through the Docker client, past the provisioner, so that the provisioner
  // can learn of it only by asking the engine. A timeout of 0 leaves the container no grace
  // period.
  auto killed = cli->ContainerStop(ctx(), provisioner::ContainerName(id), 0);
  ASSERT_TRUE(killed.has_value()) << killed.error().message();
  SweepOnlineWorkspaces(Context(), prov, calls.Handler(), TestStores());
  EXPECT_EQ(StatusOf(id), "offline");
  EXPECT_EQ(calls.Count(id), 1);
  // The keys were set before both sweeps, so their absence is the work of the second one.
  EXPECT_FALSE(AnyKey(id));
}

}  // namespace
}  // namespace tolvanix::monitor
