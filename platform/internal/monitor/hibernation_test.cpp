// The hibernation monitor against real PostgreSQL: which workspaces count as
// idle, and the loop with its heartbeat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "db/postgres.h"
#include "monitor/monitor.h"
#include "supervised/supervised.h"
#include "testing/monitor/monitor.h"
#include "testing/net.h"
#include "testing/stores.h"

namespace tolvanix::monitor {
namespace {

using testing::Background;
using testing::Insert;
using testing::Recorder;
using testing::Row;
using testing::TestStores;

using HibernationTest = tolvanix::testing::StoresTest;

// Idle for ten minutes with a five-minute limit, unless a case says otherwise.
Row Idle(Row r) {
  // Only an unset limit is filled in, so the cases for no limit, 0 and -1 are built without this
  // helper.
  if (!r.idle_minutes) r.idle_minutes = 5;
  return r;
}

// All cases are inserted before a single pass runs, so the pass has to pick the right rows out of
// a mixed table. Counts and log lines are checked per id, and a failure prints the case's name.
TEST_F(HibernationTest, OnlyWorkspacesIdlePastTheirLimitAreHandedOver) {
  struct Case {
    std::string name;
    Row row;
    bool want;
  };
  // Heartbeat ages are in seconds and limits in minutes: 600 is past a limit of 5 (300 seconds),
  // 120 is not. The workspace that never sent a heartbeat has an old updated_age, which must not
  // stand in for the missing heartbeat.
  std::vector<Case> cases = {
      {"online, idle", Idle({.heartbeat_age = 600}), true},
      {"degraded, idle", Idle({.status = "degraded", .heartbeat_age = 600}), true},
      {"no runtime, idle", Idle({.runtime = std::nullopt, .heartbeat_age = 600}), true},
      {"no limit", {.heartbeat_age = 600}, false},
      {"limit 0", {.heartbeat_age = 600, .idle_minutes = 0}, false},
      {"limit negative", {.heartbeat_age = 600, .idle_minutes = -1}, false},
      {"busy", Idle({.heartbeat_age = 600, .active_tasks = 1}), false},
      {"never sent a heartbeat", Idle({.heartbeat_age = std::nullopt, .updated_age = 6000}), false},
      {"heartbeat within the limit", Idle({.heartbeat_age = 120}), false},
      {"external", Idle({.runtime = "external", .heartbeat_age = 600}), false},
      {"paused", Idle({.status = "paused", .heartbeat_age = 600}), false},
      {"hibernated", Idle({.status = "hibernated", .heartbeat_age = 600}), false},
      {"removed", Idle({.status = "removed", .heartbeat_age = 600}), false},
      {"offline", Idle({.status = "offline", .heartbeat_age = 600}), false},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(Insert(c.row));

  Recorder calls;
  logx::Capture logs;
  // Called directly instead of through the loop, so exactly one pass has run when the counts are
  // read and an idle workspace must show 1.
  HibernateIdleWorkspaces(Context(), calls.Handler(), TestStores());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(calls.Count(ids[i]), cases[i].want ? 1 : 0) << cases[i].name;
    EXPECT_EQ(logs.Contains("Hibernation monitor: hibernating idle workspace " + ids[i]),
              cases[i].want)
        << cases[i].name;
  }
}

TEST_F(HibernationTest, LoopHandsOverIdleWorkspacesAndRecordsItsHeartbeat) {
  std::string idle = Insert(Idle({.heartbeat_age = 600}));
  Recorder calls;
  logx::Capture logs;
  // Taken before the loop starts, so that a heartbeat recorded earlier under the same name does
  // not satisfy the check below.
  auto before = std::chrono::system_clock::now();
  {
    Background loop([&](const Context& ctx) {
      StartHibernationMonitorWithInterval(ctx, std::chrono::milliseconds(20), calls.Handler(),
                                          TestStores());
    });
    ASSERT_TRUE(calls.WaitFor(idle));
    // The heartbeat follows the pass, so it may still be absent when the handler has just been
    // called. That is why this polls instead of looking once.
    EXPECT_TRUE(testing::WaitUntil([&] {
      auto ticks = supervised::Snapshot();
      auto it = ticks.find("hibernation-monitor");
      return it != ticks.end() && it->second >= before;
    }));
  }
  // Read after the block above has destroyed the Background, because the stopping line is written
  // only once the context is done.
  EXPECT_TRUE(logs.Contains("Hibernation monitor: started (interval=20ms)"));
  EXPECT_TRUE(logs.Contains("Hibernation monitor: context done; stopping"));
}

TEST_F(HibernationTest, FailedPassIsLoggedAndStillRecordsTheHeartbeat) {
  std::string url =
      "postgres://postgres@127.0.0.1:" + std::to_string(tolvanix::testing::ClosedLoopbackPort()) +
      "/x?sslmode=disable&connect_timeout=2";
  // Opening has to succeed although nothing listens on the port: the failure must come from the
  // query inside the pass.
  auto pool = db::Pool::Open(url, {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  logx::Capture logs;
  auto before = std::chrono::system_clock::now();
  Background loop([&](const Context& ctx) {
    // The handler can be null here, as a failed query yields no workspace to hand over.
    StartHibernationMonitorWithInterval(ctx, std::chrono::milliseconds(20), nullptr,
                                        {**pool, tolvanix::testing::TestRedis()});
  });
  // Both conditions must hold together: the error was logged, and the loop still recorded a
  // heartbeat newer than the start of this test.
  EXPECT_TRUE(testing::WaitUntil([&] {
    auto ticks = supervised::Snapshot();
    auto it = ticks.find("hibernation-monitor");
    return logs.Contains("Hibernation monitor: query error: ") && it != ticks.end() &&
           it->second >= before;
  }));
}

}  // namespace
}  // namespace tolvanix::monitor
