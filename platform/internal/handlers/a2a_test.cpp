/*
 * Drives the A2A route over real HTTP: a test creates workspaces in the test database, mostly with
 * the URL of a fake agent, posts messages and checks the answer, what the agent received, the
 * stored activity rows and the pushed events. The fixture builds one proxy over the test pool,
 * Redis and recorders for containers and restarts, and the route server borrows it. Post returns
 * only once the proxy is idle, so a test can read the effects of a request straight afterwards.
 * Teardown runs against the direction of these borrowings.
 */
#include "handlers/a2a.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "db/change_feed.h"
#include "testing/agents/agents.h"
#include "testing/events.h"
#include "testing/http.h"
#include "testing/net.h"
#include "testing/registration/registration.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using a2a::testing::ActivityRows;
using a2a::testing::AddWorkspace;
using a2a::testing::EventLog;
using a2a::testing::FakeAgent;
using jsonx::Json;
using wsauth::test::BearerHeader;

using Answer = testing::JsonAnswer;

// The A2A route of the route table (no guard), over the test's proxy.
class A2ARouteTest : public testing::BroadcasterTest {
 protected:
  void SetUp() override {
    testing::BroadcasterTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // code below would go on with a broadcaster that may not exist.
    if (HasFatalFailure()) return;
    // Built here and not as a plain member because it needs the broadcaster from the base SetUp.
    // It keeps pointers to fixture members, which have to outlive it.
    proxy_.emplace(a2a::ProxyDeps{.broadcaster = &*broadcaster_,
                                  .provisioner = &containers_,
                                  .restarter = &restarts_,
                                  .pool = testing::TestPool(),
                                  .redis = testing::TestRedis(),
                                  .access = access_,
                                  .in_docker = false});
    ASSERT_NO_FATAL_FAILURE(srv_.Start(
        {.hub = &hub_, .broadcaster = &*broadcaster_, .proxy = &*proxy_, .access = &access_}));
  }
  // The order matters: the server points at the proxy and the proxy at the broadcaster, so each
  // user goes before what it uses, and the hub closes last.
  ~A2ARouteTest() override {
    srv_.Stop();
    proxy_.reset();
    hub_.Close();
  }

  // Posts to the target's route and waits for the background work it caused.
  Answer Post(const std::string& target, std::string body, httpx::ClientHeaders headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    Answer a = testing::CallJson(client_,
                                 {.method = "POST",
                                  .url = "http://" + srv_.Host() + "/workspaces/" + target + "/a2a",
                                  .headers = std::move(headers),
                                  .body = std::move(body)},
                                 /*want_json=*/false, a2a::testing::kWait);
    // Rows, usage and restarts can still be in the making when the answer arrives; without this
    // wait the checks after a Post would race with them.
    proxy_->WaitIdleForTest();
    return a;
  }
  Answer Post(const std::string& target, httpx::ClientHeaders headers = {}) {
    return Post(target, R"({"method":"message/send","params":{}})", std::move(headers));
  }

  // An empty token leaves the Authorization header out altogether, which is how tests reach
  // "missing caller auth token" as opposed to "invalid".
  static httpx::ClientHeaders Caller(const std::string& id, const std::string& token = "") {
    httpx::ClientHeaders h = {{"X-Workspace-ID", id}};
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    return h;
  }

  registry::AccessRule access_{testing::TestPool()};
  a2a::testing::FakeContainers containers_;  // running unless a test says otherwise
  a2a::testing::RestartRecorder restarts_;
  std::optional<a2a::Proxy> proxy_;
  testing::RouteTableServer srv_;
  httpx::Client client_;
};

TEST_F(A2ARouteTest, SystemCallerIdsFromClientsAreRefusedBeforeAnythingElse) {
  FakeAgent agent;
  std::string target = AddWorkspace({.url = agent.URL()});
  logx::Capture logs;
  // The bare "system:" shows that the prefix alone is enough for the refusal; nothing has to
  // follow it.
  for (const char* id :
       {"system:", "system:restart-context", "webhook:github", "test:x", "channel:telegram"}) {
    // The body is not JSON on purpose: a 403 here and not a complaint about the body shows that
    // the caller id is checked before the body is parsed.
    Answer a = Post(target, "not even json", Caller(id));
    EXPECT_EQ(a.status, 403) << id;
    EXPECT_EQ(a.body, Json({{"error", "invalid caller ID"}}));
  }
  EXPECT_TRUE(
      logs.Contains("security: system-caller prefix forge attempt — remote=\"127.0.0.1\" "
                    "header=\"webhook:github\""));
  // Another letter case is an ordinary caller id: it meets the token check,
  // which refuses an id that is not a workspace id.
  Answer other_case = Post(target, Caller("System:x"));
  EXPECT_EQ(other_case.status, 400);
  EXPECT_EQ(other_case.body, Json({{"error", "invalid caller workspace id"}}));
  // Covers the loop and the call above: a refused caller id neither reaches the agent nor leaves a
  // row.
  EXPECT_TRUE(agent.Requests().empty());
  EXPECT_TRUE(ActivityRows(target).empty());
}

TEST_F(A2ARouteTest, ACallerWithLiveTokensMustPresentOneOfThem) {
  FakeAgent agent;
  // The shared parent makes target, legacy and caller siblings, which the access rule allows, so
  // only the token check can decide the outcomes below.
  std::string parent = AddWorkspace({});
  std::string target = AddWorkspace({.url = agent.URL(), .parent = parent});
  std::string legacy = AddWorkspace({.parent = parent});
  std::string caller = AddWorkspace({.parent = parent});
  std::string token = wsauth::test::Issue(caller);
  // A live token, but of another workspace: presented by the caller it must fail because of whom
  // it belongs to, not because it is unknown.
  std::string target_token = wsauth::test::Issue(target);

  EXPECT_EQ(Post(target, Caller(legacy)).status, 200);  // no token yet: let through
  Answer missing = Post(target, Caller(caller));
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.body, Json({{"error", "missing caller auth token"}}));
  Answer wrong = Post(target, Caller(caller, target_token));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, Json({{"error", "invalid caller auth token"}}));
  EXPECT_EQ(Post(target, Caller(caller, token)).status, 200);
  // Addressing itself needs neither a token nor the access rule.
  EXPECT_EQ(Post(target, Caller(target)).status, 200);
  // Of the five posts three get through: legacy without a token, caller with its own, and target
  // to itself. The two 401 answers never reach the agent.
  EXPECT_EQ(agent.Requests().size(), 3u);

  auto rows = ActivityRows(target);
  ASSERT_EQ(rows.size(), 3u);
  // The rows come back in the order of the posts, and the refused ones left none, so index 1 is
  // the caller's accepted message.
  EXPECT_EQ(rows[0].source_id, legacy);
  EXPECT_EQ(rows[1].source_id, caller);
  EXPECT_EQ(rows[2].source_id, target);
}

// With the change feed up, messages after the first are checked from memory
// on the route's fast path; what changes by hand counts for the next one.
TEST_F(A2ARouteTest, WithTheChangeFeedUpChangesCountForTheNextMessage) {
  using namespace std::chrono_literals;
  db::ChangeFeed feed(testing::TestPool(), testing::Stores()->database_url,
                      {.catch_up_wait = 30s, .round_trip_limit = 30s});
  // The in-memory check is what this test is after, so the feed has to be up before the first
  // message is sent.
  ASSERT_TRUE(feed.WaitUpForTest(30s));
  FakeAgent agent;
  std::string parent = AddWorkspace({});
  std::string target = AddWorkspace({.url = agent.URL(), .parent = parent});
  std::string caller = AddWorkspace({.parent = parent});
  std::string token = wsauth::test::Issue(caller);
  // The first message goes the long way; the second and third are the ones meant to be answered
  // from memory, so the token is already remembered when it is revoked.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Post(target, Caller(caller, token)).status, 200);

  // Revoking by plain SQL calls no code of the proxy, so it has to notice the change by itself.
  // The caller then has no live token left, yet presenting the revoked one is still a 401, unlike
  // the legacy caller above that never had a token.
  auto revoked = testing::TestPool().Exec(
      Context(), "UPDATE workspace_auth_tokens SET revoked_at = now() WHERE workspace_id = $1",
      caller);
  ASSERT_TRUE(revoked.has_value());
  Answer refused = Post(target, Caller(caller, token));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, Json({{"error", "invalid caller auth token"}}));
  EXPECT_EQ(agent.Requests().size(), 3u);
  EXPECT_EQ(ActivityRows(target).size(), 3u);
}

TEST_F(A2ARouteTest, TheAccessRuleAndTheBudgetRefuseWithTheirTexts) {
  FakeAgent agent;
  std::string target = AddWorkspace({.url = agent.URL(), .parent = AddWorkspace({})});
  // The stranger has a parent of its own and a valid token, so it passes the token check and is
  // stopped by the access rule alone.
  std::string stranger = AddWorkspace({.parent = AddWorkspace({})});
  Answer denied = Post(target, Caller(stranger, wsauth::test::Issue(stranger)));
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body,
            Json({{"error", "access denied: workspaces cannot communicate per hierarchy rules"}}));

  // Spending 10 of a limit of 10 is already refused: the limit counts as exceeded once it is
  // reached. The agent is reachable and no caller is named, so nothing but the budget stands in
  // the way.
  std::string spent = AddWorkspace({.url = agent.URL(), .budget_limit = 10, .monthly_spend = 10});
  Answer budget = Post(spent);
  EXPECT_EQ(budget.status, 402);
  EXPECT_EQ(budget.body, Json({{"error", "workspace budget limit exceeded"}}));
  EXPECT_TRUE(agent.Requests().empty());
}

TEST_F(A2ARouteTest, BodiesAreReadUpToOneMebibyte) {
  FakeAgent agent;
  std::string target = AddWorkspace({.url = agent.URL()});
  std::string exact = R"({"jsonrpc":"2.0","method":"m"})";
  // Trailing spaces keep the text valid JSON while bringing it to exactly the limit, so size is
  // the only thing under test and the limit itself must still be accepted.
  exact.resize(a2a::kMaxRequestBodyBytes, ' ');
  Answer whole = Post(target, exact);
  EXPECT_EQ(whole.status, 200) << whole.response.body;
  // Asserted, not expected, because the next line indexes the first request.
  ASSERT_TRUE(agent.WaitForRequests(1));
  EXPECT_EQ(Json::parse(agent.Requests()[0].body)["method"], "m");
}

TEST_F(A2ARouteTest, XTimeoutBoundsTheForwardOnlyWhenItIsAPositiveNumber) {
  FakeAgent agent;
  std::string target = AddWorkspace({.url = agent.URL()});
  // Read as a deadline, each of these would end the forward before it began.
  for (const char* value : {"0", "-3", "abc", "", "1.5"}) {
    EXPECT_EQ(Post(target, {{"X-Timeout", value}}).status, 200) << value;
  }

  // With an agent that stalls, a value of 1 does take effect: the forward gives up and the caller
  // gets 503 "busy", not the 502 of an agent that cannot be reached.
  FakeAgent stalling;
  stalling.Stall();
  std::string slow = AddWorkspace({.url = stalling.URL()});
  Answer busy = Post(slow, {{"X-Timeout", "1"}});
  EXPECT_EQ(busy.status, 503);
  // The wait is given twice, as the number 30 in the body and as the text "30" in the header, and
  // the two must agree.
  EXPECT_EQ(busy.body, Json({{"error", "workspace agent busy — retry after a short backoff"},
                             {"busy", true},
                             {"retry_after", 30}}));
  EXPECT_EQ(busy.response.Header("Retry-After"), "30");
  auto rows = ActivityRows(slow);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "error");
  // No X-Workspace-ID was sent, so the row has no source, which is what marks a message as coming
  // from the canvas.
  EXPECT_FALSE(rows[0].source_id.has_value());
}

TEST_F(A2ARouteTest, TheAgentsStatusAndBodyAreRelayedAsJson) {
  auto failing = FakeAgent::Answering(
      500, R"({"error":{"code":-32000},"usage":{"input_tokens":11,"output_tokens":2}})");
  std::string target = AddWorkspace({.url = failing->URL()});
  EventLog events(*broadcaster_, target);
  Answer a = Post(target);
  EXPECT_EQ(a.status, 500);
  // Compared as text, not as parsed JSON, so the agent's body must pass through unchanged, along
  // with its status of 500.
  EXPECT_EQ(a.response.body,
            R"({"error":{"code":-32000},"usage":{"input_tokens":11,"output_tokens":2}})");
  EXPECT_EQ(a.response.Header("Content-Type"), "application/json");
  auto rows = ActivityRows(target);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "error");
  // The 500 makes the row an "error", but the agent did answer, so there is no failure of the
  // forward to describe in error_detail.
  EXPECT_FALSE(rows[0].error_detail.has_value());
  EXPECT_EQ(Json::parse(rows[0].response_body.value_or("null"))["error"]["code"], -32000);
  // Waiting for the activity event first gives a wrongly pushed answer time to show up; a count of
  // zero taken at once could merely be too early.
  ASSERT_TRUE(events.Next("ACTIVITY_LOGGED").has_value());
  EXPECT_EQ(events.Count("A2A_RESPONSE"), 0u);
  // Tokens are counted for a failed answer too: the 11 and 2 come from the "usage" object of the
  // 500 body.
  auto usage = testing::TestPool().Exec(
      Context(),
      "SELECT input_tokens, output_tokens FROM workspace_token_usage WHERE workspace_id = $1",
      target);
  ASSERT_TRUE(usage.has_value() && usage->size() == 1);
  EXPECT_EQ((*usage)[0][0].as<int64_t>(), 11);
  EXPECT_EQ((*usage)[0][1].as<int64_t>(), 2);
}

TEST_F(A2ARouteTest, ACanvasMessageAnsweredBelow400PushesTheAnswer) {
  FakeAgent agent([](const httpx::Request&, httpx::Response& res) {
    res.Json(200, {{"result", {{"text", "hi"}}}});
  });
  std::string parent = AddWorkspace({});
  std::string target = AddWorkspace({.url = agent.URL(), .parent = parent});
  EventLog events(*broadcaster_, target);

  // The body has neither "jsonrpc" nor a "messageId"; the stored request checked below has both,
  // so the proxy fills them in before the message is recorded.
  Answer a = Post(target, R"({"method":"message/send","params":{"message":{"role":"user"}}})");
  ASSERT_EQ(a.status, 200);
  auto pushed = events.Next("A2A_RESPONSE");
  ASSERT_TRUE(pushed.has_value());
  Json payload = Json::parse(pushed->payload);
  EXPECT_EQ(payload["response_body"], Json({{"result", {{"text", "hi"}}}}));
  EXPECT_EQ(payload["method"], "message/send");
  EXPECT_TRUE(payload["duration_ms"].is_number_integer());

  auto logged = events.Next("ACTIVITY_LOGGED");
  ASSERT_TRUE(logged.has_value());
  Json p = Json::parse(logged->payload);
  EXPECT_EQ(p["activity_type"], "a2a_receive");
  EXPECT_EQ(p["method"], "message/send");
  EXPECT_EQ(p["status"], "ok");
  EXPECT_TRUE(p["source_id"].is_null());
  EXPECT_EQ(p["target_id"], target);
  // The summary is the method and the target's name; a workspace added without a name is called
  // "agent-" plus the first eight characters of its id.
  EXPECT_EQ(p["summary"], "message/send → agent-" + target.substr(0, 8));
  // The event leaves the request out, while the stored row read next keeps it.
  EXPECT_FALSE(p.contains("request_body"));
  auto rows = ActivityRows(target);
  ASSERT_EQ(rows.size(), 1u);
  Json sent = Json::parse(rows[0].request_body.value_or("null"));
  EXPECT_EQ(sent["jsonrpc"], "2.0");
  EXPECT_TRUE(sent["params"]["message"].contains("messageId"));

  // From an agent, or answered with 404, nothing of the answer is pushed.
  std::string sibling = AddWorkspace({.parent = parent});
  // The sibling needs no token because none was ever issued to it, and the shared parent satisfies
  // the access rule; being named as the caller is what suppresses the push.
  ASSERT_EQ(Post(target, Caller(sibling)).status, 200);
  auto not_found = FakeAgent::Answering(404, "{}");
  std::string missing_skill = AddWorkspace({.url = not_found->URL()});
  EventLog other(*broadcaster_, missing_skill);
  ASSERT_EQ(Post(missing_skill).status, 404);
  ASSERT_TRUE(events.Next("ACTIVITY_LOGGED").has_value());
  ASSERT_TRUE(other.Next("ACTIVITY_LOGGED").has_value());
  // Zero although one answer was pushed earlier in this test: Next has already taken that one, so
  // the count covers what came after it.
  EXPECT_EQ(events.Count("A2A_RESPONSE"), 0u);
  EXPECT_EQ(other.Count("A2A_RESPONSE"), 0u);
}

TEST_F(A2ARouteTest, FailuresToReachTheAgentAnswerWithTheirKind) {
  std::string closed =
      "http://127.0.0.1:" + std::to_string(tolvanix::testing::ClosedLoopbackPort());
  // The container counts as running in this test, so a refused connection is a plain 502. With a
  // stopped container, as in the next test, the same refusal becomes a 503 and a restart.
  std::string refused = AddWorkspace({.url = closed});
  Answer a = Post(refused);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, Json({{"error", "failed to reach workspace agent"}}));

  // One hundred bytes over the limit. The agent has taken the message by the time its answer
  // proves too large, hence "delivery_confirmed", which tells the caller that sending again may
  // repeat the work.
  std::string big(a2a::kMaxResponseBodyBytes + 100, 'x');
  auto oversized = FakeAgent::Answering(200, big);
  std::string large = AddWorkspace({.url = oversized->URL()});
  Answer too_large = Post(large);
  EXPECT_EQ(too_large.status, 502);
  EXPECT_EQ(too_large.body,
            Json({{"error", "agent response too large"}, {"delivery_confirmed", true}}));

  std::string hibernated = AddWorkspace({.status = "hibernated"});
  Answer waking = Post(hibernated);
  EXPECT_EQ(waking.status, 503);
  EXPECT_EQ(waking.response.Header("Retry-After"), "15");
  EXPECT_EQ(waking.body["waking"], true);
}

// The route finishes a failed forward off the I/O thread; the dead agent and
// the wake reach the restart from there as they do in-process.
TEST_F(A2ARouteTest, ADeadAgentIsMarkedOfflineAndAHibernatedOneWoken) {
  // The state lookup itself succeeds and reports a stopped container, which is what turns a
  // refused connection into a dead agent.
  containers_.state = {.running = false, .error = std::nullopt};
  std::string closed =
      "http://127.0.0.1:" + std::to_string(tolvanix::testing::ClosedLoopbackPort());
  std::string dead = AddWorkspace({.url = closed, .runtime = "langgraph"});
  // The second post finds the workspace already offline. Both get the same 503 and a row each, but
  // the two posts together make one WORKSPACE_OFFLINE event and one entry in the restart list.
  for (int i = 0; i < 2; ++i) {
    Answer a = Post(dead);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, Json({{"error", "workspace agent unreachable — container restart triggered"},
                            {"restarting", true}}));
  }
  EXPECT_EQ(a2a::testing::StatusOf(dead), "offline");
  EXPECT_EQ(registry::testing::EventCount(dead, "WORKSPACE_OFFLINE"), 1);
  auto rows = ActivityRows(dead);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "error");

  std::string hibernated = AddWorkspace({.status = "hibernated"});
  // The body is not JSON, yet the answer is the waking 503: a hibernated target is woken before
  // the body is parsed.
  Answer waking = Post(hibernated, "not json");
  EXPECT_EQ(waking.status, 503);
  EXPECT_EQ(waking.body["waking"], true);
  EXPECT_EQ(restarts_.Ids(), (std::vector<std::string>{dead, hibernated}));
}

}  // namespace
}  // namespace tolvanix::handlers
