/*
 * Exercises the broadcaster through the test stores' Postgres and Redis and a real hub with a fake
 * connection attached. Each test works under its own workspace id and picks out rows and channel
 * messages by it, because the stores may be shared. To show that something was not sent, several
 * tests send a second event afterwards and check that it is the first to arrive.
 */
#include "events/broadcaster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/log.h"
#include "db/db.h"
#include "testing/net.h"
#include "testing/stores.h"
#include "testing/ws/fake_conn.h"

namespace tolvanix::events {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ws::testing::FakeConn;

jsonx::Json Parse(const std::string& s) { return jsonx::Json::parse(s); }

// A failed query gives -1, which matches no expected count, so it cannot pass for an empty table.
int64_t StoredCount(const std::string& workspace_id) {
  auto r = testing::TestPool().Exec(
      Context(), "SELECT count(*) FROM structure_events WHERE workspace_id = $1", workspace_id);
  return r.has_value() ? (*r)[0][0].as<int64_t>() : -1;
}

class BroadcasterTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    StoresTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this test the
    // body would carry on with stores that are not ready.
    if (HasFatalFailure()) return;
    b_.emplace(hub_, testing::TestPool(), testing::TestRedis());
    // The tests count on this connection, attached with an empty id, to receive events of ws_ as
    // well as events about no workspace.
    ASSERT_TRUE(hub_.Attach(canvas_, ""));
    // Opened before a test publishes anything, since Redis pub/sub keeps no messages for those who
    // subscribe later.
    auto sub = testing::TestRedis().Subscribe(Context().WithTimeout(std::chrono::seconds(5)),
                                              {kBroadcastChannel}, {});
    ASSERT_TRUE(sub.has_value()) << sub.error().message();
    redis_sub_ = std::move(*sub);
  }
  // Closes the hub while the members are still alive; the members, among them the broadcaster that
  // refers to the hub, are destroyed after this body.
  ~BroadcasterTest() override { hub_.Close(); }

  // Redis messages about `workspace_id` up to and including the first of
  // type `until` (other test processes may publish on the same channel).
  std::vector<std::string> PublishedUntil(const std::string& workspace_id,
                                          const std::string& until) {
    std::vector<std::string> out;
    // One deadline covers the whole loop, so messages from other processes cannot stretch the
    // wait. When it passes, the test is marked failed and what was collected so far is returned.
    Context ctx = Context().WithTimeout(FakeConn::kWaitLimit);
    while (true) {
      auto m = redis_sub_->Next(ctx);
      if (!m.has_value()) {
        ADD_FAILURE() << "no " << until << " on Redis: " << m.error().message();
        return out;
      }
      auto j = Parse(m->payload);
      if (j["workspace_id"] != workspace_id) continue;
      out.push_back(j["event"]);
      if (j["event"] == until) return out;
    }
  }

  ws::Hub hub_;
  std::shared_ptr<FakeConn> canvas_ = std::make_shared<FakeConn>();
  std::optional<Broadcaster> b_;
  std::unique_ptr<db::Redis::Subscription> redis_sub_;
  std::string ws_ = testing::UniqueId();
};

TEST_F(BroadcasterTest, RecordStoresPublishesAndDeliversOneEnvelope) {
  auto sse = b_->SubscribeSSE(ws_);
  ASSERT_TRUE(
      b_->RecordAndBroadcast(Context(), "WORKSPACE_ONLINE", ws_, {{"name", "a"}}).has_value());

  auto rows = testing::TestPool().Exec(Context(),
                                       "SELECT event_type, payload::text FROM structure_events "
                                       "WHERE workspace_id = $1",
                                       ws_);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0].as<std::string>(), "WORKSPACE_ONLINE");
  // Postgres prints jsonb with its own spacing, so the stored payload is compared as parsed JSON
  // and not as text.
  EXPECT_EQ(Parse((*rows)[0][1].as<std::string>()), Parse(R"({"name":"a"})"));

  auto sent = canvas_->WaitWritten(1);
  ASSERT_EQ(sent.size(), 1u);
  auto env = Parse(sent[0]);
  EXPECT_EQ(env["event"], "WORKSPACE_ONLINE");
  EXPECT_EQ(env["workspace_id"], ws_);
  EXPECT_EQ(env["payload"], Parse(R"({"name":"a"})"));
  EXPECT_THAT(env["timestamp"].get<std::string>(), ::testing::EndsWith("Z"));

  auto got = sse.queue->Next(Context().WithTimeout(FakeConn::kWaitLimit));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->event, "WORKSPACE_ONLINE");
  EXPECT_EQ(got->payload, R"({"name":"a"})");

  // Redis carries exactly the bytes the hub sent.
  auto m = redis_sub_->Next(Context().WithTimeout(FakeConn::kWaitLimit));
  // Skips what other processes publish on the shared channel; each further read gets a new time
  // limit.
  while (m.has_value() && Parse(m->payload)["workspace_id"] != ws_) {
    m = redis_sub_->Next(Context().WithTimeout(FakeConn::kWaitLimit));
  }
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->payload, sent[0]);
  sse.cancel();
}

TEST_F(BroadcasterTest, FailedInsertDeliversAndPublishesNothing) {
  auto sse = b_->SubscribeSSE(ws_);
  Context cancelled = Context().WithCancel();
  // A context that has already ended makes the insert fail without taking the database down.
  cancelled.Cancel();
  logx::Capture log;
  EXPECT_FALSE(b_->RecordAndBroadcast(cancelled, "LOST", ws_, {{"a", 1}}).has_value());
  EXPECT_TRUE(log.Contains("RecordAndBroadcast: insert event error: "));
  // Not a uuid: the insert fails too.
  EXPECT_FALSE(b_->RecordAndBroadcast(Context(), "LOST", "not-a-uuid", {{"a", 1}}).has_value());

  ASSERT_TRUE(b_->RecordAndBroadcast(Context(), "MARK", ws_, {}).has_value());
  // PublishedUntil looks only at messages about ws_, so this line speaks for the first LOST event.
  // The canvas check below covers both, as either one would have been written ahead of MARK.
  EXPECT_THAT(PublishedUntil(ws_, "MARK"), ElementsAre("MARK"));
  auto sent = canvas_->WaitWritten(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Parse(sent[0])["event"], "MARK");
  // The one queued envelope is MARK; a delivered LOST for ws_ would make it two.
  EXPECT_EQ(sse.queue->size(), 1u);
  EXPECT_EQ(StoredCount(ws_), 1);
  sse.cancel();
}

TEST_F(BroadcasterTest, RedisDownStillStoresAndDeliversWithWarning) {
  db::RedisOptions opts;
  opts.host = "127.0.0.1";
  // Nothing listens on this port, so connecting is refused and the publish fails while the
  // database stays up.
  opts.port = testing::ClosedLoopbackPort();
  db::Redis down(opts);
  // A second broadcaster on the same hub: canvas_ still receives its events, but subscribers
  // belong to one broadcaster, so the subscription is made on this one.
  Broadcaster b(hub_, testing::TestPool(), down);
  auto sse = b.SubscribeSSE(ws_);
  logx::Capture log;
  ASSERT_TRUE(b.RecordAndBroadcast(Context(), "WORKSPACE_OFFLINE", ws_, {}).has_value());
  EXPECT_TRUE(log.Contains("Warning: Redis publish failed: "));
  EXPECT_EQ(StoredCount(ws_), 1);
  EXPECT_EQ(canvas_->WaitWritten(1).size(), 1u);
  EXPECT_EQ(sse.queue->size(), 1u);
  sse.cancel();
}

TEST_F(BroadcasterTest, BroadcastOnlyDeliversWithoutStoringOrPublishing) {
  auto sse = b_->SubscribeSSE(ws_);
  b_->BroadcastOnly(ws_, "TASK_UPDATED", {{"current_task", "x"}});
  // This event takes the full path after the first one, so if TASK_UPDATED had been published it
  // would come before MARK in the list.
  ASSERT_TRUE(b_->RecordAndBroadcast(Context(), "MARK", ws_, {}).has_value());
  EXPECT_THAT(PublishedUntil(ws_, "MARK"), ElementsAre("MARK"));
  EXPECT_EQ(StoredCount(ws_), 1);  // only the marker
  auto sent = canvas_->WaitWritten(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Parse(sent[0])["event"], "TASK_UPDATED");
  EXPECT_EQ(Parse(sent[0])["workspace_id"], ws_);
  EXPECT_EQ(sse.queue->Next(Context())->event, "TASK_UPDATED");
  sse.cancel();
}

TEST_F(BroadcasterTest, NullPayloadStoredAndSentAsNullAndEmptyIdStoredAsNull) {
  ASSERT_TRUE(b_->RecordAndBroadcast(Context(), "NULL_PAYLOAD", ws_, nullptr).has_value());
  auto row = testing::TestPool().Exec(
      Context(), "SELECT payload::text FROM structure_events WHERE workspace_id = $1", ws_);
  ASSERT_TRUE(row.has_value());
  ASSERT_EQ(row->size(), 1u);
  // A JSON null is stored as the jsonb value null, not as SQL NULL, so its text form is "null".
  EXPECT_EQ((*row)[0][0].as<std::string>(), "null");

  // The row has no workspace id to be found by, so the unique id goes into the event type instead.
  std::string type = "NO_WORKSPACE_" + ws_;
  ASSERT_TRUE(b_->RecordAndBroadcast(Context(), type, "", {{"a", 1}}).has_value());
  auto none = testing::TestPool().Exec(Context(),
                                       "SELECT count(*) FROM structure_events "
                                       "WHERE event_type = $1 AND workspace_id IS NULL",
                                       type);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)[0][0].as<int>(), 1);

  auto sent = canvas_->WaitWritten(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0], HasSubstr(R"("payload":null})"));
  EXPECT_THAT(sent[1], HasSubstr(R"("workspace_id":"",)"));
}

TEST_F(BroadcasterTest, SubscriptionsMatchTheirWorkspaceExactly) {
  std::string other = testing::UniqueId();
  auto a1 = b_->SubscribeSSE(ws_);
  auto a2 = b_->SubscribeSSE(ws_);
  auto b = b_->SubscribeSSE(other);
  b_->BroadcastOnly(ws_, "E1", {});
  b_->BroadcastOnly(other, "E2", {});
  // An event with no workspace reaches no subscriber, which is why each queue below still holds
  // one envelope.
  b_->BroadcastOnly("", "E3", {});
  EXPECT_EQ(a1.queue->size(), 1u);
  EXPECT_EQ(a2.queue->size(), 1u);
  ASSERT_EQ(b.queue->size(), 1u);
  EXPECT_EQ(b.queue->Next(Context())->event, "E2");

  a1.cancel();
  a1.cancel();  // harmless
  // Three subscriptions less one: the second cancel of a1 did not take away a2, which has the same
  // workspace.
  EXPECT_EQ(b_->SubscriberCount(), 2u);
  b_->BroadcastOnly(ws_, "E4", {});
  EXPECT_EQ(a1.queue->size(), 1u);  // cancelled: nothing more
  EXPECT_EQ(a2.queue->size(), 2u);
  a2.cancel();
  b.cancel();
  EXPECT_EQ(b_->SubscriberCount(), 0u);
}

TEST_F(BroadcasterTest, CloseStreamsEndsEverySubscriptionAtOnce) {
  auto queued = b_->SubscribeSSE(ws_);
  auto waiting = b_->SubscribeSSE(ws_);
  b_->BroadcastOnly(ws_, "QUEUED", {});
  // Takes the queued event out first, so that the thread below finds nothing to return and has to
  // wait for the close.
  ASSERT_EQ(waiting.queue->Next(Context())->event, "QUEUED");
  std::promise<bool> woke;
  // Declared after the promise and the subscription it uses, so it is joined before they are
  // destroyed.
  std::jthread waiter([&] {
    woke.set_value(!waiting.queue->Next(Context().WithTimeout(FakeConn::kWaitLimit)).has_value());
  });
  // The thread may or may not have reached Next by now; both ways it gets nullopt, because closed_
  // stays set.
  b_->CloseStreams();
  b_->CloseStreams();  // harmless
  auto ended = woke.get_future();
  ASSERT_EQ(ended.wait_for(FakeConn::kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  EXPECT_FALSE(queued.queue->Next(Context()).has_value());  // what was queued is dropped

  auto late = b_->SubscribeSSE(ws_);  // closed from the start
  EXPECT_EQ(b_->SubscriberCount(), 0u);
  b_->BroadcastOnly(ws_, "AFTER", {});
  EXPECT_FALSE(late.queue->Next(Context()).has_value());
  for (auto* sub : {&queued, &waiting, &late}) sub->cancel();
}

TEST_F(BroadcasterTest, SixtyFifthEventForAStalledSubscriberIsDropped) {
  auto sse = b_->SubscribeSSE(ws_);
  logx::Capture log;
  // The "<=" makes 65 events, E0 to E64: the first 64 fill the queue, and E64 is refused and
  // logged.
  for (size_t i = 0; i <= kSSEQueueCapacity; ++i) {
    b_->BroadcastOnly(ws_, "E" + std::to_string(i), {});
  }
  EXPECT_EQ(sse.queue->size(), kSSEQueueCapacity);
  EXPECT_THAT(log.Lines(), ElementsAre("SSE: subscriber buffer full for workspace " + ws_ +
                                       ", dropping event E64"));
  // The queue keeps its oldest entries: a full queue turns the new event away and does not push E0
  // out.
  EXPECT_EQ(sse.queue->Next(Context())->event, "E0");
  sse.cancel();
}

TEST_F(BroadcasterTest, WhatArrivesOnTheChannelIsNeverRelayed) {
  logx::Capture log;
  Context ctx = Context().WithCancel();
  std::jthread task([&] { b_->Subscribe(ctx); });
  // Waits for the log line because a message published before the subscription exists would never
  // reach the task. At most 2000 rounds of 10 ms, about 20 seconds.
  for (int i = 0; i < 2000 && !log.Contains("Subscribed to Redis broadcast channel"); ++i) {
    ctx.WaitFor(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(log.Contains("Subscribed to Redis broadcast channel"));
  std::string foreign = R"({"event":"FOREIGN","workspace_id":")" + ws_ +
                        R"(","timestamp":"2026-01-01T00:00:00Z","payload":{}})";
  ASSERT_TRUE(
      testing::TestRedis().Do(Context(), {"PUBLISH", kBroadcastChannel, foreign}).has_value());
  EXPECT_THAT(PublishedUntil(ws_, "FOREIGN"), ElementsAre("FOREIGN"));  // it went out
  b_->BroadcastOnly(ws_, "LOCAL", {});
  auto sent = canvas_->WaitWritten(1);
  ASSERT_EQ(sent.size(), 1u);
  // A relayed FOREIGN would be expected on the canvas ahead of LOCAL, which is sent later.
  EXPECT_EQ(Parse(sent[0])["event"], "LOCAL");
  // Subscribe returns only when its context ends, so this has to come before the join in the
  // destructor of task.
  ctx.Cancel();
}

TEST_F(BroadcasterTest, EnvelopeCarriesTheBroadcastMomentInUTC) {
  // Half a second past 02:00 at offset +02:00 is half a second past midnight in UTC, so the test
  // sees both the shift to "Z" and the fraction written as ".5" without padding zeros.
  b_->SetClockForTest([] { return *timefmt::ParseRFC3339("2026-01-01T02:00:00.5+02:00"); });
  b_->BroadcastOnly(ws_, "E", {});
  auto sent = canvas_->WaitWritten(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Parse(sent[0])["timestamp"], "2026-01-01T00:00:00.5Z");
}

}  // namespace
}  // namespace tolvanix::events
