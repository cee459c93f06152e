/*
 * Runs heartbeats against a real database and Redis and checks what each leaves behind: the stored
 * row, the recorded events, the envelopes sent to subscribers and the liveness key. Most cases go
 * through the fixture's Beat, which calls RecordHeartbeat; the stale-status case calls
 * EvaluateStatus directly. Each test inserts its own workspaces, so counts taken by id are not
 * disturbed by other tests.
 */
#include "registry/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "db/keys.h"
#include "testing/events.h"
#include "testing/registration/registration.h"

namespace tolvanix::registry {
namespace {
using testing::Column;
using ::testing::ElementsAre;
using testing::EventCount;
using testing::Insert;
using tolvanix::testing::TestPool;
using tolvanix::testing::TestRedis;

// Adds an AgentRegistry, built on the base fixture's broadcaster and the shared test pool and
// Redis, to the broadcaster fixture.
class HeartbeatTest : public tolvanix::testing::BroadcasterTest {
 protected:
  void SetUp() override {
    BroadcasterTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the next line could use a broadcaster that was not made.
    if (HasFatalFailure()) return;
    registry_.emplace(*broadcaster_, TestPool(), TestRedis());
  }

  // Fields not named here keep their defaults: no sample error, no active tasks, and a spend of 0,
  // which leaves the stored spend alone.
  Status Beat(const std::string& id, double rate, std::string task = "") {
    return RecordHeartbeat(
        Context(), *registry_,
        {.workspace_id = id, .error_rate = rate, .current_task = std::move(task)});
  }
  // The ASSERT ends only this helper, so a test goes on to its next step after a failed beat.
  void ExpectBeat(const std::string& id, double rate, const std::string& want_status) {
    Status st = Beat(id, rate);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(Column(id, "status"), want_status) << "after error rate " << rate;
  }
  // The envelopes delivered so far to a subscription (all were delivered
  // synchronously by the calls that made them).
  static std::vector<models::WSMessage> Drain(events::SSEQueue& q) {
    // The size is tested before each Next, so an empty queue gives an empty vector and Next is not
    // asked for an envelope that is not there.
    std::vector<models::WSMessage> out;
    while (q.size() > 0) out.push_back(*q.Next(Context()));
    return out;
  }

  // Optional because it can be built only once SetUp has the broadcaster.
  std::optional<AgentRegistry> registry_;
};

TEST_F(HeartbeatTest, ErrorRateMovesBetweenOnlineAndDegraded) {
  std::string id = Insert();
  // Just under the 0.5 threshold, so no move is chosen and no event is stored.
  ExpectBeat(id, 0.49, "online");
  EXPECT_EQ(EventCount(id), 0);
  ExpectBeat(id, 0.5, "degraded");
  EXPECT_EQ(EventCount(id, "WORKSPACE_DEGRADED"), 1);
  EXPECT_EQ(jsonx::Json::parse(testing::LastPayload(id, "WORKSPACE_DEGRADED")),
            jsonx::Json({{"error_rate", 0.5}, {"sample_error", ""}}));
  ExpectBeat(id, 0.9, "degraded");  // already degraded: not announced again
  // Recovery needs a rate strictly below 0.1, so exactly 0.1 stays degraded. Between 0.1 and 0.5
  // the status keeps whatever it was, which stops it from flapping.
  ExpectBeat(id, 0.1, "degraded");
  EXPECT_EQ(EventCount(id, "WORKSPACE_DEGRADED"), 1);
  ExpectBeat(id, 0.09, "online");
  EXPECT_EQ(EventCount(id, "WORKSPACE_ONLINE"), 1);
  EXPECT_EQ(testing::LastPayload(id, "WORKSPACE_ONLINE"), "{}");
}

TEST_F(HeartbeatTest, OfflineComesBackWhateverTheRateAndOtherStatusesStay) {
  std::string offline = Insert({.status = "offline"});
  // Even 0.95 leads to online, not degraded: one heartbeat makes at most one move, and the offline
  // move ignores the rate.
  ExpectBeat(offline, 0.95, "online");
  EXPECT_EQ(EventCount(offline, "WORKSPACE_ONLINE"), 1);
  // ChooseMove has no case for these statuses, so neither a high nor a zero rate may change them.
  for (const char* status : {"provisioning", "failed", "paused", "hibernating", "hibernated"}) {
    std::string id = Insert({.status = status});
    ExpectBeat(id, 0.95, status);
    ExpectBeat(id, 0.0, status);
    EXPECT_EQ(EventCount(id), 0) << status;
  }
}

// The status read may be stale by the time of the move: a workspace paused
// meanwhile must not be marked degraded, nor the move announced.
TEST_F(HeartbeatTest, AStatusMoveAppliesOnlyToTheStatusItWasChosenFrom) {
  std::string id = Insert({.status = "paused"});
  // Each call passes a status that the paused row does not have. A move is chosen both times, but
  // its UPDATE matches no row, so the event is skipped too.
  EvaluateStatus(Context(), *registry_, id, "online", 0.9, "boom");
  EvaluateStatus(Context(), *registry_, id, "offline", 0.0, "");
  EXPECT_EQ(Column(id, "status"), "paused");
  EXPECT_EQ(EventCount(id), 0);
}

TEST_F(HeartbeatTest, StoresTheCountersAndClampsTheSpend) {
  std::string id = Insert();
  testing::Exec("UPDATE workspaces SET monthly_spend = $2::bigint WHERE id = $1", id, "700");
  struct Case {
    int64_t sent;
    // The cases share one row and run in order. -5 is clamped to 0, and 0 keeps the 700 set above;
    // two trillion is cut to the maximum of one trillion; 42 then replaces that, so a spend may
    // also go down.
    const char* stored;
  } cases[] = {{-5, "700"}, {0, "700"}, {2'000'000'000'000, "1000000000000"}, {42, "42"}};
  for (const auto& c : cases) {
    HeartbeatPayload p{.workspace_id = id,
                       .error_rate = 0.25,
                       .sample_error = "timeout",
                       .active_tasks = 3,
                       .uptime_seconds = 120,
                       .current_task = "build",
                       .monthly_spend = c.sent};
    ASSERT_TRUE(RecordHeartbeat(Context(), *registry_, p).has_value());
    EXPECT_EQ(Column(id, "monthly_spend"), c.stored) << c.sent;
  }
  EXPECT_EQ(Column(id, "active_tasks"), "3");
  EXPECT_EQ(Column(id, "uptime_seconds"), "120");
  EXPECT_EQ(Column(id, "current_task"), "build");
  EXPECT_EQ(Column(id, "last_error_rate"), "0.25");
  EXPECT_EQ(Column(id, "last_sample_error"), "timeout");
  EXPECT_TRUE(Column(id, "last_heartbeat_at").has_value());
}

TEST_F(HeartbeatTest, TaskChangesAreAnnouncedOnce) {
  std::string id = Insert();
  auto sub = broadcaster_->SubscribeSSE(id);
  // Three beats make two announcements: empty to "write tests" is a change, the repeat is not, and
  // going back to empty is a change again.
  ASSERT_TRUE(Beat(id, 0, "write tests").has_value());
  ASSERT_TRUE(Beat(id, 0, "write tests").has_value());
  ASSERT_TRUE(Beat(id, 0, "").has_value());
  std::vector<std::string> payloads;
  for (const auto& m : Drain(*sub.queue)) {
    EXPECT_EQ(m.event, "TASK_UPDATED");
    payloads.push_back(m.payload);
  }
  EXPECT_THAT(payloads, ElementsAre(R"({"active_tasks":0,"current_task":"write tests"})",
                                    R"({"active_tasks":0,"current_task":""})"));
  EXPECT_EQ(EventCount(id), 0);  // never stored
  sub.cancel();
}

// Heartbeats of one workspace that race with the same new task: the row
// lock makes each see the task the other stored, so one announces it.
TEST_F(HeartbeatTest, ConcurrentHeartbeatsAnnounceATaskChangeOnce) {
  std::string id = Insert();
  auto sub = broadcaster_->SubscribeSSE(id);
  {
    // The jthreads join when this block ends, so every heartbeat has returned before the queue is
    // drained.
    std::vector<std::jthread> agents;
    for (int i = 0; i < 8; ++i) {
      agents.emplace_back([&] { EXPECT_TRUE(Beat(id, 0, "deploy").has_value()); });
    }
  }
  EXPECT_EQ(Drain(*sub.queue).size(), 1u);
  sub.cancel();
}

// The key may have expired while the agent was busy: a heartbeat makes it
// again, or nothing could mark the workspace offline later.
TEST_F(HeartbeatTest, SetsTheLivenessKeyWhetherOrNotItExists) {
  std::string id = Insert();
  auto ttl = [&] {
    auto r = TestRedis().Do(Context(), {"TTL", db::PresenceKey(id)});
    EXPECT_TRUE(r.has_value());
    // Redis itself answers -2 for a missing key and -1 for one without expiry, so -100 cannot be
    // mistaken for a reply.
    return r.has_value() ? r->integer : -100;
  };
  ASSERT_EQ(ttl(), -2);  // no key
  ASSERT_TRUE(Beat(id, 0).has_value());
  EXPECT_GT(ttl(), 170);

  ASSERT_TRUE(
      TestRedis().Do(Context(), {"SET", db::PresenceKey(id), "online", "EX", "5"}).has_value());
  ASSERT_TRUE(Beat(id, 0).has_value());
  // The key was just given 5 seconds, so a value above 170 shows that the heartbeat replaced the
  // expiry.
  EXPECT_GT(ttl(), 170);
  db::ClearWorkspaceKeys(TestRedis(), Context(), id);
}

TEST_F(HeartbeatTest, UnknownAndRemovedWorkspacesAreNotFound) {
  std::string removed = Insert({.status = "removed"});
  std::string unknown = tolvanix::testing::UniqueId();
  // A short expiry is planted so that a heartbeat wrongly refreshing the key would show as a
  // longer TTL below.
  ASSERT_TRUE(TestRedis()
                  .Do(Context(), {"SET", db::PresenceKey(removed), "online", "EX", "5"})
                  .has_value());
  for (const std::string& id : {removed, unknown}) {
    Status st = Beat(id, 0.9, "task");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(IsNotFound(st.error()));
    EXPECT_EQ(EventCount(id), 0);
  }
  // The beat carried "task"; a column still null shows that the update did not touch the removed
  // row.
  EXPECT_EQ(Column(removed, "current_task"), std::nullopt);
  auto ttl = TestRedis().Do(Context(), {"TTL", db::PresenceKey(removed)});
  // An upper bound rather than an exact value, since time passes and a key already expired answers
  // -2.
  EXPECT_LE(ttl->integer, 5);
  db::ClearWorkspaceKeys(TestRedis(), Context(), removed);
}

}  // namespace
}  // namespace tolvanix::registry
