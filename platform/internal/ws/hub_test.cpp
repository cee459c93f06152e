#include "ws/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "testing/ws/fake_conn.h"

namespace tolvanix::ws {
namespace {

using ::testing::ElementsAre;
using testing::FakeConn;
using ::testing::IsEmpty;

models::WSMessage Event(std::string type, std::string workspace_id) {
  return {std::move(type), std::move(workspace_id), {}, R"({"k":1})"};
}

std::string EventOf(const std::string& bytes) {
  return jsonx::Json::parse(bytes)["event"].get<std::string>();
}

std::vector<std::string> Events(const std::vector<std::string>& written) {
  std::vector<std::string> out;
  for (const auto& w : written) out.push_back(EventOf(w));
  return out;
}

class HubTest : public ::testing::Test {
 protected:
  ~HubTest() override { hub_.Close(); }  // ends Run before loop_ is joined

  std::shared_ptr<FakeConn> Connect(std::string workspace_id) {
    auto conn = std::make_shared<FakeConn>();
    EXPECT_TRUE(hub_.Attach(conn, std::move(workspace_id)));
    return conn;
  }

  Hub hub_;
  std::jthread loop_{[this] { hub_.Run(); }};
};

TEST_F(HubTest, CanvasGetsEverythingAgentNothingWithoutChecker) {
  auto canvas = Connect("");
  auto agent = Connect("ws-a");
  hub_.Broadcast(Event("E1", "ws-a"));
  hub_.Broadcast(Event("E2", ""));
  hub_.Broadcast(Event("E3", "ws-b"));
  EXPECT_THAT(Events(canvas->WaitWritten(3)), ElementsAre("E1", "E2", "E3"));
  // The canvas saw all three, so the agent's turn in each fan-out is over.
  EXPECT_THAT(agent->Written(), IsEmpty());
}

TEST_F(HubTest, AgentGetsOnlyWhatTheCheckerAllows) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;
  std::atomic<bool> had_deadline{true};
  hub_.SetAccessChecker(
      [&](const Context& ctx, const std::string& caller, const std::string& target) {
        std::lock_guard lock(mu);
        asked.emplace_back(caller, target);
        if (!ctx.Deadline().has_value()) had_deadline = false;
        return target == "ws-parent";
      });
  auto canvas = Connect("");
  auto agent = Connect("ws-a");
  auto agent_twin = Connect("ws-a");  // a second client of the same workspace
  for (const auto& [type, ws] : std::vector<std::pair<std::string, std::string>>{
           {"OWN", "ws-a"}, {"PARENT", "ws-parent"}, {"OTHER", "ws-x"}, {"NONE", ""}}) {
    hub_.Broadcast(Event(type, ws));
  }
  canvas->WaitWritten(4);
  EXPECT_THAT(Events(agent->WaitWritten(2)), ElementsAre("OWN", "PARENT"));
  EXPECT_THAT(Events(agent_twin->WaitWritten(2)), ElementsAre("OWN", "PARENT"));
  // One lookup per event and workspace; none for the client's own workspace
  // or for an event about no workspace.
  std::lock_guard lock(mu);
  std::multiset<std::pair<std::string, std::string>> got(asked.begin(), asked.end());
  EXPECT_EQ(got, (std::multiset<std::pair<std::string, std::string>>{{"ws-a", "ws-parent"},
                                                                     {"ws-a", "ws-x"}}));
  EXPECT_TRUE(had_deadline);
}

TEST_F(HubTest, AccessLookupRunsOutsideTheHubLock) {
  // A registration needs the hub's exclusive lock; were the fan-out holding
  // the lock during the lookup, it could not complete while the lookup waits.
  std::atomic<bool> registered_during_lookup{false};
  hub_.SetAccessChecker([&](const Context&, const std::string&, const std::string&) {
    auto fut = std::async(std::launch::async, [&] { return Connect("ws-late"); });
    registered_during_lookup = fut.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return true;
  });
  auto agent = Connect("ws-a");
  hub_.Broadcast(Event("E", "ws-b"));
  EXPECT_THAT(Events(agent->WaitWritten(1)), ElementsAre("E"));
  EXPECT_TRUE(registered_during_lookup);
}

TEST_F(HubTest, FullQueueDropsForThatClientOnlyWithLogLines) {
  hub_.SetAccessChecker(
      [](const Context&, const std::string&, const std::string&) { return true; });
  logx::Capture log;
  auto stalled_canvas = Connect("");
  auto stalled_agent = Connect("ws-a");
  auto healthy = Connect("");
  stalled_canvas->Hold(true);
  stalled_agent->Hold(true);
  // The first event is taken off each queue and stuck in its write; the next
  // kSendQueueCapacity fill the queues; the two after that are dropped.
  hub_.Broadcast(Event("E0", "ws-a"));
  ASSERT_TRUE(stalled_canvas->WaitWritesStarted(1));
  ASSERT_TRUE(stalled_agent->WaitWritesStarted(1));
  const size_t total = 1 + kSendQueueCapacity + 2;
  for (size_t i = 1; i < total; ++i) {
    hub_.Broadcast(Event("E" + std::to_string(i), "ws-a"));
    // In step with the healthy client, so its own queue never fills.
    ASSERT_EQ(healthy->WaitWritten(i + 1).size(), i + 1);
  }
  size_t canvas_drops = 0, agent_drops = 0;
  for (const auto& line : log.Lines()) {
    if (line == "WS: dropped message to canvas client (buffer full or closed)") ++canvas_drops;
    if (line == "WS: dropped message to workspace ws-a (buffer full or closed)") ++agent_drops;
  }
  EXPECT_EQ(canvas_drops, 2u);
  EXPECT_EQ(agent_drops, 2u);

  stalled_canvas->Hold(false);
  auto got = stalled_canvas->WaitWritten(total - 2);
  ASSERT_EQ(got.size(), total - 2);
  EXPECT_EQ(EventOf(got.back()), "E" + std::to_string(kSendQueueCapacity));  // order kept
}

TEST_F(HubTest, PeerMessagesAreIgnoredAndAPeerThatLeavesIsRemoved) {
  std::promise<void> pump_ended;
  auto conn = std::make_shared<FakeConn>();
  ASSERT_TRUE(hub_.Attach(conn, "", [&] { pump_ended.set_value(); }));
  conn->Inject("hello");
  conn->Inject("{\"event\":\"X\"}");
  hub_.Broadcast(Event("E", "w"));
  EXPECT_THAT(Events(conn->WaitWritten(1)), ElementsAre("E"));  // nothing answered
  EXPECT_EQ(hub_.ClientCount(), 1u);

  conn->Close();  // the peer goes away: the read pump unregisters the client
  ASSERT_EQ(pump_ended.get_future().wait_for(FakeConn::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(hub_.ClientCount(), 0u);
}

TEST_F(HubTest, CloseDropsEveryClientOnceAndRefusesNewOnes) {
  auto a = Connect("");
  auto b = Connect("ws-b");
  logx::Capture log;
  hub_.Close();
  hub_.Close();
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(b->WaitClosed());
  EXPECT_EQ(a->CloseCode(), 1001);  // going away
  EXPECT_EQ(b->CloseCode(), 1001);
  EXPECT_THAT(log.Lines(), ElementsAre("WebSocket hub closed (2 clients disconnected)"));
  EXPECT_EQ(hub_.ClientCount(), 0u);

  auto late = std::make_shared<FakeConn>();
  EXPECT_FALSE(hub_.Attach(late, ""));
  EXPECT_TRUE(late->Closed());
  hub_.Broadcast(Event("E", "w"));  // still works, reaches nobody
}

TEST_F(HubTest, UnserialisableEnvelopeReachesNobody) {
  auto canvas = Connect("");
  logx::Capture log;
  hub_.Broadcast({"E", "w", {}, "{not json"});
  hub_.Broadcast(Event("AFTER", "w"));
  EXPECT_THAT(Events(canvas->WaitWritten(1)), ElementsAre("AFTER"));
  EXPECT_TRUE(log.Contains("WS: marshal error: "));
}

TEST(SendQueueTest, RefusesWhenFullOrClosed) {
  using Put = SendQueue::Put;
  SendQueue q(2);
  auto b = std::make_shared<const std::string>("x");
  EXPECT_EQ(q.TryPush(b), Put::kQueuedWakeNeeded);
  EXPECT_EQ(q.TryPush(b), Put::kQueued);
  EXPECT_EQ(q.TryPush(b), Put::kRefused);
  q.Close();
  EXPECT_EQ(q.TryPush(b), Put::kRefused);
  EXPECT_THAT(q.Take(8), IsEmpty());  // nothing goes out after the close
}

TEST(SendQueueTest, OneHandOffAtATime) {
  using Put = SendQueue::Put;
  SendQueue q(8);
  auto b = std::make_shared<const std::string>("x");
  EXPECT_EQ(q.TryPush(b), Put::kQueuedWakeNeeded);
  EXPECT_EQ(q.TryPush(b), Put::kQueued);  // a hand-off is already asked for
  EXPECT_EQ(q.Take(8).size(), 2u);
  // While the batch is with the connection, its completion takes what follows.
  EXPECT_EQ(q.TryPush(b), Put::kQueued);
  EXPECT_EQ(q.Take(8).size(), 1u);
  EXPECT_THAT(q.Take(8), IsEmpty());  // drained: idle again
  EXPECT_EQ(q.TryPush(b), Put::kQueuedWakeNeeded);
}

}  // namespace
}  // namespace tolvanix::ws
