/*
 * Drives the GitHub webhook routes over real HTTP against a live A2A proxy, with a fake agent or
 * bare workspace rows behind it. The fixture puts the secret in the environment, builds the proxy
 * and then starts the route table server on it. Deliver signs and posts a body, then waits for the
 * proxy to go idle, so a test may count activity rows as soon as it returns. The tests follow a
 * delivery inwards: secret and signature, event filter and payload, choice of workspace, and at
 * last the relayed answer or refusal.
 */
#include "handlers/webhooks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "githubhook/githubhook.h"
#include "testing/agents/agents.h"
#include "testing/events.h"
#include "testing/http.h"
#include "testing/routes/routes.h"
#include "webhooksig/webhooksig.h"

namespace tolvanix::handlers {
namespace {

using a2a::testing::ActivityRows;
using a2a::testing::AddWorkspace;
using a2a::testing::FakeAgent;
using jsonx::Json;
using Answer = testing::JsonAnswer;

constexpr char kSecret[] = "gh-webhook-secret";

// The GitHub routes of the route table over the test's proxy; GitHub is
// played by signing deliveries with the shared secret.
class GitHubRouteTest : public testing::BroadcasterTest {
 protected:
  void SetUp() override {
    testing::BroadcasterTest::SetUp();
    if (HasFatalFailure()) return;
    // The stored secret has a space before it and a newline after it, while Sign uses the bare
    // one. The accepted deliveries below therefore also show that the handler trims the variable.
    setenv("GITHUB_WEBHOOK_SECRET", (std::string(" ") + kSecret + "\n").c_str(), 1);
    // The broadcaster is dereferenced here, so this has to follow the base SetUp and its failure
    // check.
    proxy_.emplace(a2a::ProxyDeps{.broadcaster = &*broadcaster_,
                                  .pool = testing::TestPool(),
                                  .redis = testing::TestRedis(),
                                  .access = access_,
                                  .in_docker = false});
    ASSERT_NO_FATAL_FAILURE(
        srv_.Start({.hub = &hub_, .broadcaster = &*broadcaster_, .proxy = &*proxy_,
                    .access = &access_}));
  }
  // The server stops before the proxy is destroyed, because the webhook handler holds a reference
  // to the proxy.
  ~GitHubRouteTest() override {
    unsetenv("GITHUB_WEBHOOK_SECRET");
    srv_.Stop();
    proxy_.reset();
  }

  static std::string Sign(std::string_view body) {
    return "sha256=" + webhooksig::HexEncode(webhooksig::HMACSHA256(kSecret, body));
  }
  // Without a signature argument the body is signed correctly. An empty string leaves the
  // signature header out altogether, and other text is sent as it stands.
  Answer Deliver(const std::string& path, const std::string& event, std::string body,
                 std::optional<std::string> signature = std::nullopt) {
    httpx::ClientHeaders headers = {{"Content-Type", "application/json"},
                                    {"X-GitHub-Event", event},
                                    {"X-GitHub-Delivery", "delivery-7"}};
    // The signature is taken before the body is moved into the request below; afterwards there
    // would be nothing left to sign.
    std::string sig = signature.value_or(Sign(body));
    if (!sig.empty()) headers.emplace_back("X-Hub-Signature-256", sig);
    Answer a = testing::CallJson(client_,
                                 {.method = "POST",
                                  .url = "http://" + srv_.Host() + path,
                                  .headers = std::move(headers),
                                  .body = std::move(body)},
                                 /*want_json=*/false, a2a::testing::kWait);
    proxy_->WaitIdleForTest();
    return a;
  }
  // The comment text is wrapped in blanks and newlines so that trimming shows in the agent's
  // message. Without an argument the payload has no workspace_id key at all.
  static std::string Comment(const std::string& workspace_id = "") {
    Json body = {{"action", "created"},
                 {"repository", {{"full_name", "acme/rocket"}}},
                 {"sender", {{"login", "ann"}}},
                 {"issue", {{"number", 3}}},
                 {"comment", {{"body", "\n  ship it  \n"}, {"html_url", "https://example.test/c"}}}};
    if (!workspace_id.empty()) body["workspace_id"] = workspace_id;
    return body.dump();
  }

  // Declared before proxy_, which receives it, so it is constructed earlier and destroyed later.
  registry::AccessRule access_{testing::TestPool()};
  std::optional<a2a::Proxy> proxy_;
  testing::RouteTableServer srv_;
  httpx::Client client_;
};

TEST_F(GitHubRouteTest, RefusesWithoutASecretOrAValidSignature) {
  // A secret of blanks counts as none. The deliveries are correctly signed with kSecret, so the
  // 503 comes from the configuration and not from the signature.
  for (const char* blank : {"", "   "}) {
    setenv("GITHUB_WEBHOOK_SECRET", blank, 1);
    Answer a = Deliver("/webhooks/github", "issue_comment", Comment());
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.Error(), "github webhook secret is not configured");
  }
  setenv("GITHUB_WEBHOOK_SECRET", kSecret, 1);

  std::string body = Comment();
  // Correctly signed, but longer than what is read: the MAC of the whole
  // body is not the MAC of its first MiB.
  std::string big(githubhook::kMaxBodyBytes + 10, ' ');
  // In order: no signature header, the signature of a body one byte longer, the right digits
  // behind an upper-case prefix ("sha256=" is 7 characters, so substr(7) keeps just the hex), and
  // the oversized body.
  struct Case {
    std::string body, signature;
  } cases[] = {
      {body, ""},
      {body, Sign(body + " ")},
      {body, "SHA256=" + Sign(body).substr(7)},
      {big, Sign(big)},
  };
  for (const auto& c : cases) {
    Answer a = Deliver("/webhooks/github", "issue_comment", c.body, c.signature);
    EXPECT_EQ(a.status, 401) << c.signature;
    EXPECT_EQ(a.Error(), "invalid webhook signature");
  }
}

TEST_F(GitHubRouteTest, UnwantedAndBrokenDeliveriesAnswerWithoutReachingAnAgent) {
  Answer ping = Deliver("/webhooks/github", "ping", R"({"zen":"Keep it simple."})");
  EXPECT_EQ(ping.status, 202);
  EXPECT_EQ(ping.body, Json({{"status", "ignored"}, {"reason", "unsupported event type"}}));
  // The id in the path belongs to no workspace, yet the answer is 202: an unwanted action is
  // dropped before the workspace matters.
  Answer edited = Deliver("/webhooks/github/" + testing::UniqueId(), "issue_comment",
                          R"({"action":"edited"})");
  EXPECT_EQ(edited.status, 202);
  EXPECT_EQ(edited.body["status"], "ignored");

  // Neither the path nor the payload names a workspace here.
  Answer missing = Deliver("/webhooks/github", "issue_comment", Comment());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.Error(), "missing workspace id");
  Answer broken = Deliver("/webhooks/github", "workflow_run", "{oops");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.Error().starts_with("invalid workflow_run payload: ")) << broken.Error();
  // The same broken JSON that is a 400 for workflow_run is ignored for push, because the event
  // type is judged before the body is parsed.
  EXPECT_EQ(Deliver("/webhooks/github", "push", "{oops").status, 202);
}

TEST_F(GitHubRouteTest, AWantedDeliveryReachesThePathsWorkspaceAndRelaysTheAgent) {
  // The agent answers 201 as text/plain. Status and body must come back unchanged, while the
  // content type becomes application/json.
  auto agent = std::make_unique<FakeAgent>([](const httpx::Request&, httpx::Response& res) {
    res.Text(201, R"({"result":{"seen":true}})", "text/plain");
  });
  std::string ws = AddWorkspace({.url = agent->URL()});
  std::string decoy = AddWorkspace({.url = agent->URL()});

  // Path and payload name different workspaces; the path wins, and the decoy must end with no
  // activity.
  Answer a = Deliver("/webhooks/github/" + ws, "issue_comment", Comment(decoy));
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.response.body, R"({"result":{"seen":true}})");
  EXPECT_EQ(a.response.Header("Content-Type"), "application/json");
  ASSERT_EQ(agent->Requests().size(), 1u);
  Json sent = Json::parse(agent->Requests()[0].body);
  EXPECT_EQ(sent["method"], "message/send");
  Json text_part = sent["params"]["message"]["parts"][0];
  EXPECT_EQ(text_part["text"], "GitHub issue_comment event (created) in acme/rocket issue #3 by ann:\nship it");
  EXPECT_EQ(sent["params"]["metadata"]["delivery_id"], "delivery-7");
  EXPECT_EQ(sent["params"]["metadata"]["event"], "issue_comment");
  auto rows = ActivityRows(ws);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].activity_type, "a2a_receive");
  EXPECT_EQ(rows[0].source_id, "webhook:github");
  EXPECT_TRUE(ActivityRows(decoy).empty());

  // Without a path id the delivery names its workspace.
  Answer by_body = Deliver("/webhooks/github", "issue_comment", Comment(decoy));
  EXPECT_EQ(by_body.status, 201);
  EXPECT_EQ(ActivityRows(decoy).size(), 1u);
}

TEST_F(GitHubRouteTest, TheProxysRefusalIsRelayedWithoutItsHeaders) {
  // The proxy refuses with 503 while it wakes the workspace. Its JSON body is passed on, its
  // Retry-After header is not.
  std::string hibernated = AddWorkspace({.status = "hibernated"});
  Answer waking = Deliver("/webhooks/github/" + hibernated, "issue_comment", Comment());
  EXPECT_EQ(waking.status, 503) << waking.response.body;
  EXPECT_EQ(waking.body["waking"], true);
  EXPECT_EQ(waking.response.Header("Retry-After"), "");
  // Spending equal to the limit, 10 of 10, is already refused with 402.
  std::string spent = AddWorkspace({.url = "http://127.0.0.1:9", .budget_limit = 10, .monthly_spend = 10});
  EXPECT_EQ(Deliver("/webhooks/github/" + spent, "issue_comment", Comment()).status, 402);
}

}  // namespace
}  // namespace tolvanix::handlers
