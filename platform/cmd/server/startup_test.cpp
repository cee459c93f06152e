/*
 * Checks the settings parsers, the directory searches and the activity purge. The settings tests
 * use plain values and environment variables, the directory tests build a temporary tree and move
 * the working directory into it, and the purge tests write rows through the shared test pool.
 * Environment and working directory belong to the whole process, so tests that change them at the
 * same time in one process would disturb each other.
 */
#include "startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/log.h"
#include "db/db.h"
#include "testing/stores.h"

namespace tolvanix::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StartupSettingsTest, RetentionDaysAndCleanupInterval) {
  struct {
    const char* in;
    const char* want;
  } days[] = {{"7", "7"}, {"30", "30"}, {"1.5", "1.5"}, {"0", "7"}, {"-3", "7"},
              {"0.0", "7"}, {"abc", "7"}, {"", "7"}, {"1 ", "7"}, {"1.2.3", "7"}};
  for (const auto& c : days) EXPECT_EQ(RetentionDays(c.in), c.want) << c.in;

  struct {
    const char* in;
    std::chrono::nanoseconds want;
  } hours[] = {{"6", 6h}, {"1.5", 90min}, {"0", 6h}, {"-2", 6h}, {"word", 6h}, {"2h", 6h}};
  for (const auto& c : hours) EXPECT_EQ(CleanupInterval(c.in), c.want) << c.in;
}

TEST(StartupSettingsTest, PortFeedsPlatformURLDefault) {
  setenv("PORT", "9000", 1);
  // Both variables must be absent, or the expectations below would see the caller's values instead
  // of the defaults.
  unsetenv("PLATFORM_URL");
  unsetenv("DATABASE_URL");
  Settings s = ReadSettings();
  EXPECT_EQ(s.port, "9000");
  EXPECT_EQ(s.platform_url, "http://host.docker.internal:9000");
  EXPECT_EQ(s.database_url, "postgres://127.0.0.1:5432/tolvanix?sslmode=disable");
  unsetenv("PORT");
}

class DirSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tolvanix-dirs-" + testing::UniqueId());
    // Starting two levels down keeps the "../" and "../../" candidates inside root_, where the
    // test controls what exists.
    fs::create_directories(root_ / "a" / "b");
    old_cwd_ = fs::current_path();
    fs::current_path(root_ / "a" / "b");
  }
  void TearDown() override {
    // Leaves the tree before deleting it, so the process is not left in a removed working
    // directory.
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }
  fs::path root_, old_cwd_;
};

TEST_F(DirSearchTest, ConfigsDirNeedsATemplateSubdirectory) {
  EXPECT_EQ(FindConfigsDir(), "workspace-configs-templates");
  // A candidate without any template does not qualify; the next one does.
  fs::create_directories("workspace-configs-templates/empty");
  // Seen from a/b this is the "../" candidate, the second one tried.
  fs::create_directories(root_ / "a" / "workspace-configs-templates" / "tpl");
  std::ofstream(root_ / "a" / "workspace-configs-templates" / "tpl" / "config.yaml") << "name: x\n";
  EXPECT_EQ(FindConfigsDir(), (root_ / "a" / "workspace-configs-templates").string());
}

TEST_F(DirSearchTest, MigrationsDirFirstExistingWins) {
  logx::Capture cap;
  // Candidates beside the test binary are probed too, so this needs no migrations directory there
  // or one or two levels above it.
  EXPECT_EQ(FindMigrationsDir(), "");
  EXPECT_TRUE(cap.Contains("No migrations directory found"));
  fs::create_directories(root_ / "migrations");  // ../../migrations
  // This is the second candidate and ../../migrations the fourth, so it wins although it was
  // created later.
  fs::create_directories("platform/migrations");
  EXPECT_EQ(FindMigrationsDir(), (root_ / "a" / "b" / "platform" / "migrations").string());
  EXPECT_TRUE(cap.Contains("Found migrations at: " + (root_ / "a" / "b" / "platform" / "migrations").string()));
}

class PurgeTest : public testing::StoresTest {};

TEST_F(PurgeTest, DeletesOnlyRowsOlderThanRetention) {
  Context ctx = Context::Background().WithTimeout(30s);
  std::string ws = testing::UniqueId();
  auto ins = testing::TestPool().Exec(
      ctx,
      "INSERT INTO activity_logs (workspace_id, activity_type, status, created_at) "
      "VALUES ($1, 'agent_log', 'ok', now() - interval '3 days'), "
      "($1, 'agent_log', 'ok', now() - interval '1 day'), "
      "($1, 'agent_log', 'ok', now())",
      ws);
  ASSERT_TRUE(ins.has_value()) << ins.error().message();
  // 1.5 days is 36 hours: the row of 3 days goes, those of 1 day and of now stay. The purge covers
  // every workspace, so a count of 1 also needs the table to hold no other old rows.
  auto n = PurgeActivity(ctx, testing::TestPool(), "1.5");
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 1);
  auto left = testing::TestPool().Exec(
      ctx, "SELECT count(*) FROM activity_logs WHERE workspace_id = $1", ws);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ((*left)[0][0].as<int>(), 2);
}

TEST_F(PurgeTest, LoopPurgesAfterOneIntervalAndStopsOnCancel) {
  Context root = Context::Background().WithCancel();
  std::string ws = testing::UniqueId();
  ASSERT_TRUE(
      testing::TestPool()
          .Exec(root,
                "INSERT INTO activity_logs (workspace_id, activity_type, status, created_at) "
                "VALUES ($1, 'agent_log', 'ok', now() - interval '30 days')",
                ws)
          .has_value());
  // Capturing starts before the loop does, so the first purge message cannot be missed.
  logx::Capture cap;
  std::jthread loop(RunRetentionLoop, root, std::ref(testing::TestPool()), 50ms, std::string("7"));
  // Waits at most 1500 times 20 ms, about 30 seconds, and stops as soon as the message appears.
  for (int i = 0; i < 1500 && !cap.Contains("Activity log cleanup: purged"); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cap.Contains("Activity log cleanup: purged"));
  // Cancelling must come before join, since the loop ends with its context and takes no stop token
  // from the jthread.
  root.Cancel();
  loop.join();
}

}  // namespace
}  // namespace tolvanix::server
