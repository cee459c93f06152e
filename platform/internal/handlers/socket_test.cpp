/*
 * Runs real WebSocket clients against the full route table, with a hub loop on its own thread and
 * a broadcaster feeding it. Connect returns once the hub has counted the client, so events sent
 * afterwards reach it. Absence is proved by order: a later event arriving first shows that an
 * earlier one was not delivered. State changed by other threads is polled with Eventually, and the
 * last test checks the origin rule alone.
 */
#include "handlers/socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "envx/envx.h"
#include "events/broadcaster.h"
#include "metrics/metrics.h"
#include "testing/routes/routes.h"
#include "testing/ws/client.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Json = jsonx::Json;
using ws::testing::WsTestClient;

constexpr auto kWaitLimit = std::chrono::seconds(20);

// Polls a condition that another thread makes true, up to kWaitLimit.
template <typename F>
bool Eventually(F&& cond) {
  // WaitFor returns true once the limit has passed; the condition is then tried a last time, so a
  // change during the final wait still counts.
  Context limit = Context().WithTimeout(kWaitLimit);
  while (!cond()) {
    if (limit.WaitFor(std::chrono::milliseconds(5))) return cond();
  }
  return true;
}

std::string Gauge() {
  std::string text = metrics::Exposition();
  // The leading newline and trailing space match only the sample line, not a comment line that
  // mentions the metric. For a sample ending in " 1" the result is "1"; a missing metric gives an
  // empty string.
  size_t at = text.find("\ntolvanix_websocket_connections_active ");
  if (at == std::string::npos) return "";
  size_t start = text.find(' ', at) + 1;
  return text.substr(start, text.find('\n', start) - start);
}

std::string EventOf(const std::optional<std::string>& msg) {
  return msg.has_value() ? Json::parse(*msg)["event"].get<std::string>() : "<closed>";
}

class SocketTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
    // here before the stores are used.
    if (HasFatalFailure()) return;
    // Metrics are shared by the whole process; without the reset the exact gauge values expected
    // below would depend on earlier tests.
    metrics::ResetForTest();
    broadcaster_.emplace(hub_, testing::TestPool(), testing::TestRedis());
    ASSERT_NO_FATAL_FAILURE(srv_.Start({.hub = &hub_, .broadcaster = &*broadcaster_}));
    port_ = static_cast<uint16_t>(std::stoi(srv_.Host().substr(srv_.Host().rfind(':') + 1)));
  }
  // The hub lets go of its clients before the server goes away.
  ~SocketTest() override { hub_.Close(); }

  std::unique_ptr<WsTestClient> Connect(WsTestClient::HeaderList headers = {}) {
    // Taken before dialling so that the wait sees this client's arrival; a client leaving at the
    // same time would upset the count.
    size_t before = hub_.ClientCount();
    auto h = WsTestClient::Dial(port_, headers);
    EXPECT_EQ(h.status, 101) << h.body;
    // The handshake completes before the hub takes the client.
    EXPECT_TRUE(Eventually([&] { return hub_.ClientCount() > before; }));
    return std::move(h.client);
  }

  ws::Hub hub_;
  // Declared after hub_, so it is joined while the hub still exists. The lambda takes no stop
  // token, so Run has to end through the Close in the destructor, or the join would hang.
  std::jthread loop_{[this] { hub_.Run(); }};
  std::optional<events::Broadcaster> broadcaster_;
  testing::RouteTableServer srv_;
  uint16_t port_ = 0;
};

TEST_F(SocketTest, CanvasReceivesEveryEventAsAnEnvelope) {
  auto canvas = Connect();
  // Exact without polling, because the handler raises the gauge before it attaches the client that
  // Connect waited for.
  EXPECT_EQ(Gauge(), "1");
  std::string a = wsauth::test::NewWorkspace();
  ASSERT_TRUE(broadcaster_->RecordAndBroadcast(Context(), "WORKSPACE_ONLINE", a, {{"name", "x"}})
                  .has_value());
  broadcaster_->BroadcastOnly("", "GLOBAL", nullptr);

  auto first = canvas->Read();
  ASSERT_TRUE(first.has_value());
  // The whole envelope is matched, so field order counts too. The workspace id is spliced in
  // between the raw string pieces.
  EXPECT_THAT(*first, MatchesRegex(R"(\{"event":"WORKSPACE_ONLINE","workspace_id":")" + a +
                                   R"(","timestamp":"[-0-9T:.]+Z","payload":\{"name":"x"\}\})"));
  auto second = canvas->Read();
  ASSERT_TRUE(second.has_value());
  EXPECT_THAT(
      *second,
      MatchesRegex(
          R"(\{"event":"GLOBAL","workspace_id":"","timestamp":"[-0-9T:.]+Z","payload":null\})"));
}

TEST_F(SocketTest, AgentGetsNothingWithoutCheckerThenOnlyWhatItAllows) {
  std::string a = wsauth::test::NewWorkspace();  // no token yet: no Authorization needed
  auto agent = Connect({{"X-Workspace-ID", a}});
  auto canvas = Connect();
  // The canvas reading this event shows the hub has handled it before a checker is set. Had the
  // agent been sent it too, it would be the agent's first message below.
  broadcaster_->BroadcastOnly(a, "BEFORE_CHECKER", {});
  EXPECT_EQ(EventOf(canvas->Read()), "BEFORE_CHECKER");

  std::string allowed = testing::UniqueId(), refused = testing::UniqueId();
  // Captures locals by reference, so nothing may be broadcast once this test body has ended.
  hub_.SetAccessChecker([&](const Context&, const std::string& caller, const std::string& target) {
    return caller == a && target == allowed;
  });
  broadcaster_->BroadcastOnly(refused, "REFUSED", {});
  broadcaster_->BroadcastOnly(allowed, "ALLOWED", {});
  broadcaster_->BroadcastOnly("", "NO_WORKSPACE", {});
  broadcaster_->BroadcastOnly(a, "OWN", {});
  for (const char* want : {"REFUSED", "ALLOWED", "NO_WORKSPACE", "OWN"}) {
    EXPECT_EQ(EventOf(canvas->Read()), want);
  }
  // Of the four events the agent sees two. "OWN" arrives although the checker answers false for
  // the agent's own workspace, so the hub does not depend on the checker there. "NO_WORKSPACE"
  // reaches the canvas alone.
  EXPECT_EQ(EventOf(agent->Read()), "ALLOWED");
  EXPECT_EQ(EventOf(agent->Read()), "OWN");

  // Shutdown closes every client with a close frame; the agent had nothing
  // else queued.
  logx::Capture log;
  hub_.Close();
  EXPECT_EQ(EventOf(agent->Read()), "<closed>");
  EXPECT_EQ(EventOf(canvas->Read()), "<closed>");
  EXPECT_TRUE(agent->GotCloseFrame());
  EXPECT_TRUE(canvas->GotCloseFrame());
  EXPECT_TRUE(log.Contains("WebSocket hub closed (2 clients disconnected)"));
}

TEST_F(SocketTest, AgentOfAWorkspaceWithATokenMustPresentIt) {
  std::string a = wsauth::test::NewWorkspace();
  // Connected before the token is issued, and it stays connected afterwards: the token is checked
  // only at the upgrade.
  auto legacy = Connect({{"X-Workspace-ID", a}});  // no live token: let through
  std::string token = wsauth::test::Issue(a);
  std::string other = wsauth::test::Issue(wsauth::test::NewWorkspace());

  const struct {
    httpx::ClientHeaders headers;
    int status;
    std::string error;
  } cases[] = {
      {{{"X-Workspace-ID", a}}, 401, "missing workspace auth token"},
      {{{"X-Workspace-ID", a}, {"Authorization", "Bearer wrong"}},
       401,
       "invalid workspace auth token"},
      {{{"X-Workspace-ID", a}, {"Authorization", "Bearer " + other}},
       401,
       "invalid workspace auth token"},
  };
  for (const auto& c : cases) {
    // A refused upgrade is an ordinary HTTP answer, so a plain request can read its status and
    // JSON error.
    auto r = srv_.Do("GET", "/ws", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(jsonx::GetString(Json::parse(r.body), "error"), c.error);
  }
  auto agent = Connect({{"X-Workspace-ID", a}, {"Authorization", "Bearer " + token}});
  // The two are legacy and agent; none of the three refused requests reached the hub.
  EXPECT_EQ(hub_.ClientCount(), 2u);
}

TEST_F(SocketTest, FailedTokenLookupAnswers500) {
  // Needs its own server, because the fixture's routes use a working pool. The server is declared
  // after the handler and so stops before the handler its route refers to is destroyed.
  auto broken = wsauth::test::UnreachablePool();
  wsauth::Tokens broken_tokens(*broken);
  SocketHandler h(hub_, broken_tokens, DefaultSocketOptions());
  wsauth::test::LiveServer srv;
  srv.engine.GET("/ws", [&h](auto& req, auto& res) { h.HandleConnect(req, res); });
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  logx::Capture log;
  std::string id = testing::UniqueId();
  auto r = srv.Do("GET", "/ws", {{"X-Workspace-ID", id}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"auth check failed"})");
  EXPECT_TRUE(log.Contains("wsauth: WebSocket: token check for " + id + " failed: "));
}

TEST_F(SocketTest, OriginIsCheckedAgainstCorsOriginsAtEachUpgrade) {
  {
    wsauth::test::ScopedEnv env("CORS_ORIGINS", "http://a.example, https://B.example");
    logx::Capture log;
    // Dials directly instead of through Connect, which expects status 101 and a new hub client.
    // The entry is written with a capital B, so this also covers case folding.
    EXPECT_EQ(WsTestClient::Dial(port_, {{"Origin", "https://b.example"}}).status, 101);
    EXPECT_EQ(WsTestClient::Dial(port_, {{"Origin", "http://evil.example"}}).status, 403);
    EXPECT_TRUE(log.Contains("WebSocket upgrade error: "));
  }
  wsauth::test::ScopedEnv unset("CORS_ORIGINS", nullptr);
  // The origin refused a moment ago is accepted by the same running server, which shows the
  // setting is not cached.
  EXPECT_EQ(WsTestClient::Dial(port_, {{"Origin", "http://evil.example"}}).status, 101);
}

TEST_F(SocketTest, ClientMessagesAreIgnoredAndTheGaugeFallsWhenItLeaves) {
  auto canvas = Connect();
  canvas->Write("hello");
  canvas->Write(R"({"event":"FAKE","workspace_id":"x"})");
  broadcaster_->BroadcastOnly("", "REAL", {});
  EXPECT_EQ(EventOf(canvas->Read()), "REAL");  // no echo, no relay
  EXPECT_EQ(Gauge(), "1");
  canvas.reset();  // the peer goes away
  // Only the gauge is polled. The plain count check after it relies on the hub dropping the client
  // before it reports the disconnect.
  EXPECT_TRUE(Eventually([&] { return Gauge() == "0"; })) << Gauge();
  EXPECT_EQ(hub_.ClientCount(), 0u);
}

TEST_F(SocketTest, OversizedClientMessageEndsTheConnection) {
  auto canvas = Connect();
  // One byte over the limit: 32,768 + 1 = 32,769 bytes.
  ASSERT_TRUE(canvas->Write(std::string(DefaultSocketOptions().read_limit + 1, 'a')));
  EXPECT_EQ(canvas->Read(), std::nullopt);  // the server closed the connection
  EXPECT_TRUE(Eventually([&] { return hub_.ClientCount() == 0; }));
}

TEST(SocketOriginTest, Table) {
  const struct {
    std::optional<std::string> cors;
    std::string origin;
    bool want;
  } cases[] = {
      {std::nullopt, "http://any.example", true},
      {std::nullopt, "", true},
      {"", "http://any.example", true},
      {"http://a.example, https://B.example", "HTTPS://b.EXAMPLE", true},
      {"http://a.example, https://B.example", "http://a.example", true},
      {"http://a.example, https://B.example", "http://c.example", false},
      {"http://a.example, https://B.example", "", false},
      {"http://a.example,", "", true},  // an empty entry matches a missing Origin
      {"http://a.example,", "http://b.example", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> entries;
    if (c.cors.has_value()) entries = envx::SplitCorsOrigins(*c.cors);
    EXPECT_EQ(SocketOriginAllowed(entries, c.origin), c.want)
        << c.cors.value_or("<unset>") << " / " << c.origin;
  }
}

}  // namespace
}  // namespace tolvanix::handlers
