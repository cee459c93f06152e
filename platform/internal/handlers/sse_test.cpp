/*
 * Drives the workspace event stream through a served route table and checks what a client
 * receives. StreamReader keeps one request open on a background thread and collects status,
 * content type and bytes under a mutex, while the test body publishes through the broadcaster and
 * waits for a marker text. A test that publishes or closes streams first waits for the ping,
 * because the connection opens concurrently with the test body. Two cases bypass the route table:
 * one serves the handler over an unreachable pool, the other calls AguiEvent directly.
 */
#include "handlers/sse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "testing/events.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"
#include "wsauth/guards.h"

namespace tolvanix::handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A wait that runs out returns whatever has arrived, so a stall shows up as a failed expectation
// in the caller and not as a hang.
constexpr auto kWaitLimit = std::chrono::seconds(20);

// Follows one stream in the background and collects its bytes.
class StreamReader {
 public:
  explicit StreamReader(httpx::ClientRequest request)
      : thread_([this, request = std::move(request)] {
          auto st = client_.Stream(
              ctx_, request,
              [this](int status, const httpx::ClientHeaders& headers) {
                std::lock_guard lock(mu_);
                status_ = status;
                // HTTP header names are case-insensitive, hence EqualFold.
                for (const auto& [k, v] : headers) {
                  if (httpx::EqualFold(k, "Content-Type")) content_type_ = v;
                }
                cv_.notify_all();
              },
              [this](std::string_view chunk) {
                std::lock_guard lock(mu_);
                // A chunk may end in the middle of a frame, so chunks are joined and waiters
                // search the whole body.
                body_.append(chunk);
                cv_.notify_all();
                return true;
              });
          // Reached however Stream returned, so waiters also wake when the connection failed or
          // was cancelled.
          std::lock_guard lock(mu_);
          ended_ = true;
          cv_.notify_all();
        }) {}
  // The thread uses the members through this, and destroying a joinable std::thread terminates the
  // process, so it is joined here.
  ~StreamReader() { Stop(); }

  // The body so far once it contains `needle` (or the stream ended).
  std::string WaitFor(std::string_view needle) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWaitLimit,
                 [&] { return ended_ || body_.find(needle) != std::string::npos; });
    return body_;
  }
  std::string WaitEnd() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWaitLimit, [&] { return ended_; });
    return body_;
  }
  int status() {
    std::unique_lock lock(mu_);
    // 0 means that no headers have come. It is also the result when the stream ended or the wait
    // ran out before them.
    cv_.wait_for(lock, kWaitLimit, [&] { return ended_ || status_ != 0; });
    return status_;
  }
  std::string content_type() {
    // Does not wait. Call it after status() or WaitFor; the header callback sets status and type
    // under one lock, so a non-zero status implies the type is in place.
    std::lock_guard lock(mu_);
    return content_type_;
  }
  // Drops the connection.
  void Stop() {
    // Cancel comes before join, since an open stream would otherwise keep the thread running. The
    // joinable check lets the destructor follow an explicit Stop.
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  httpx::Client client_;
  Context ctx_ = Context().WithCancel();
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 0;            // guarded by mu_
  std::string content_type_;  // guarded by mu_
  std::string body_;          // guarded by mu_
  bool ended_ = false;        // guarded by mu_
  std::thread thread_;        // last: started once the members above exist
};

// The stream route of the route table, opened as the canvas served through
// the canvas proxy opens it: without a token.
class SSETest : public testing::BroadcasterTest {
 protected:
  void SetUp() override {
    testing::BroadcasterTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it is checked before
    // broadcaster_ is dereferenced.
    if (HasFatalFailure()) return;
    wsauth::SetCanvasProxyActiveForTest(true);
    ASSERT_NO_FATAL_FAILURE(srv_.Start({.hub = &hub_, .broadcaster = &*broadcaster_}));
  }
  // Clears the override so that it does not carry over into later tests of the process.
  void TearDown() override { wsauth::SetCanvasProxyActiveForTest(std::nullopt); }

  httpx::ClientRequest Stream(const std::string& id) {
    return {.url = "http://" + srv_.Host() + "/workspaces/" + id + "/events/stream",
            .headers = {{"Referer", "http://" + srv_.Host() + "/"}}};
  }

  testing::RouteTableServer srv_;
};

TEST_F(SSETest, StreamCarriesOnlyItsWorkspacesEventsAfterAPing) {
  std::string a = wsauth::test::NewWorkspace();
  std::string parent = wsauth::test::NewWorkspace();
  std::string child = wsauth::test::NewWorkspace();
  StreamReader stream(Stream(a));
  EXPECT_EQ(stream.status(), 200);
  EXPECT_THAT(stream.WaitFor(": ping\n\n"), StartsWith(": ping\n\n"));
  EXPECT_EQ(stream.content_type(), "text/event-stream");

  ASSERT_TRUE(broadcaster_->RecordAndBroadcast(Context(), "WORKSPACE_ONLINE", a, {}).has_value());
  for (const char* type : {"TASK_UPDATED", "ACTIVITY_LOGGED", "A2A_RESPONSE", "AGENT_MESSAGE"}) {
    broadcaster_->BroadcastOnly(a, type, {});
  }
  broadcaster_->BroadcastOnly(parent, "PARENT_EVENT", {});
  ASSERT_TRUE(broadcaster_->RecordAndBroadcast(Context(), "CHILD_EVENT", child, {}).has_value());
  // Published after the two foreign events: once "LAST" has arrived, their absence from the body
  // shows they were filtered and not merely late.
  broadcaster_->BroadcastOnly(a, "LAST", {});

  std::string body = stream.WaitFor("\"LAST\"");
  for (const char* type : {"WORKSPACE_ONLINE", "TASK_UPDATED", "ACTIVITY_LOGGED", "A2A_RESPONSE",
                           "AGENT_MESSAGE", "LAST"}) {
    EXPECT_THAT(body, HasSubstr(std::string("data: {\"type\":\"") + type + "\"")) << type;
  }
  EXPECT_THAT(body, Not(HasSubstr("PARENT_EVENT")));
  EXPECT_THAT(body, Not(HasSubstr("CHILD_EVENT")));
}

TEST_F(SSETest, FrameCarriesTypeMillisecondsAndRawPayload) {
  // The fixed clock makes the frame comparable byte for byte: 1767225600 seconds for the start of
  // 2026 plus half a second gives 1767225600500.
  broadcaster_->SetClockForTest([] { return *timefmt::ParseRFC3339("2026-01-01T00:00:00.5Z"); });
  std::string a = wsauth::test::NewWorkspace();
  StreamReader stream(Stream(a));
  stream.WaitFor(": ping\n\n");
  broadcaster_->BroadcastOnly(a, "E", {{"a", 1}});
  EXPECT_EQ(stream.WaitFor("}\n\n"),
            ": ping\n\n"
            "data: {\"type\":\"E\",\"timestamp\":1767225600500,\"data\":{\"a\":1}}\n\n");
}

TEST_F(SSETest, RemovedWorkspaceStreamsUnknownOneIs404) {
  StreamReader removed(Stream(wsauth::test::NewWorkspace("removed")));
  EXPECT_EQ(removed.status(), 200);
  EXPECT_EQ(removed.WaitFor(": ping\n\n"), ": ping\n\n");

  StreamReader unknown(Stream(testing::UniqueId()));
  EXPECT_EQ(unknown.status(), 404);
  // The refusal is a plain JSON body that ends, so the test waits for the end and not for a ping.
  EXPECT_EQ(unknown.WaitEnd(), R"({"error":"workspace not found"})");
}

TEST_F(SSETest, ClosedClientIsNoticedAndUnsubscribed) {
  std::string a = wsauth::test::NewWorkspace();
  StreamReader stream(Stream(a));
  stream.WaitFor(": ping\n\n");
  // Expecting the subscription right after the ping pins the order: subscribe first, then ping.
  // Other tests depend on it, or their first event could be missed.
  ASSERT_EQ(broadcaster_->SubscriberCount(), 1u);
  stream.Stop();
  // Events keep coming; a write to the gone client ends the stream.
  Context limit = Context().WithTimeout(kWaitLimit);
  // A first write after the peer has closed can still succeed, so events are repeated until the
  // count drops or the limit passes.
  while (broadcaster_->SubscriberCount() > 0 && !limit.Done()) {
    broadcaster_->BroadcastOnly(a, "TICK", {});
    limit.WaitFor(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(broadcaster_->SubscriberCount(), 0u);
}

TEST_F(SSETest, StreamEndsWhenTheBroadcasterClosesTheStreams) {
  StreamReader stream(Stream(wsauth::test::NewWorkspace()));
  stream.WaitFor(": ping\n\n");
  broadcaster_->CloseStreams();
  // The stream ends without a closing frame.
  EXPECT_EQ(stream.WaitEnd(), ": ping\n\n");
  EXPECT_EQ(stream.status(), 200);
}

TEST_F(SSETest, ExistenceCheckFailureAnswers500) {
  auto broken = wsauth::test::UnreachablePool();
  // Declared before srv, whose route refers to h, so the handler outlives the server. Serving it
  // without the route table leaves the existence check as the step that meets the broken pool.
  SSEHandler h(*broadcaster_, *broken);
  wsauth::test::LiveServer srv;
  srv.engine.GET("/s/:id", [&h](auto& req, auto& res) { h.StreamEvents(req, res); });
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  logx::Capture log;
  auto r = srv.Do("GET", "/s/" + testing::UniqueId());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"failed to verify workspace"})");
  EXPECT_TRUE(log.Contains("SSE: workspace existence check failed for "));
}

TEST(AguiEventTest, RefusesAPayloadThatIsNotJson) {
  EXPECT_FALSE(AguiEvent({"E", "w", {}, "{oops"}).has_value());
  // A default time gives 0 and an absent payload becomes null, so the frame is still valid JSON.
  EXPECT_EQ(*AguiEvent({"E", "w", {}, ""}), R"({"type":"E","timestamp":0,"data":null})");
}

}  // namespace
}  // namespace tolvanix::handlers
