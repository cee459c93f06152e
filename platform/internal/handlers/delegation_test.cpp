/*
 * Runs the delegation routes over HTTP with a real proxy and delegation service, and a fake agent
 * as the receiving end. The fixture builds proxy, service and server in that order, each on top of
 * the one before, and takes them down in reverse. Because delivery goes on after the 202, tests
 * call Settle before they look at what the agent received or what was stored. One test bypasses
 * the server and calls the handler directly, to give it a database that cannot be reached.
 */
#include "handlers/delegation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "testing/agents/agents.h"
#include "testing/events.h"
#include "testing/http.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using a2a::testing::AddWorkspace;
using a2a::testing::FakeAgent;
using jsonx::Json;

using Answer = testing::JsonAnswer;

// The delegation routes of the route table, over a real proxy and the test's
// delegation service; calls carry the source's own token.
class DelegationRoutesTest : public testing::BroadcasterTest {
 protected:
  void SetUp() override {
    testing::BroadcasterTest::SetUp();
    // Without this check a fatal failure in the base SetUp would go on to dereference broadcaster_
    // below.
    if (HasFatalFailure()) return;
    proxy_.emplace(a2a::ProxyDeps{.broadcaster = &*broadcaster_,
                                  .pool = testing::TestPool(),
                                  .redis = testing::TestRedis(),
                                  .access = access_,
                                  .in_docker = false});
    // Needs the proxy to exist already, since the service is built over it; both are optionals so
    // that they can be built here and destroyed in a chosen order.
    delegations_.emplace(*proxy_, *broadcaster_, testing::TestPool());
    ASSERT_NO_FATAL_FAILURE(srv_.Start({.hub = &hub_,
                                        .broadcaster = &*broadcaster_,
                                        .proxy = &*proxy_,
                                        .delegations = &*delegations_,
                                        .access = &access_}));
    // The source is a child of parent_, and the test that delivers a task adds its target under
    // the same parent, which makes the two siblings.
    parent_ = AddWorkspace({});
    id_ = AddWorkspace({.parent = parent_});
    token_ = wsauth::test::Issue(id_);
  }
  // The server stops first so that no request can reach a service being destroyed. The delegation
  // service goes before the proxy it was built over, and the hub is closed when neither is left to
  // use it.
  ~DelegationRoutesTest() override {
    srv_.Stop();
    delegations_.reset();
    proxy_.reset();
    hub_.Close();
  }

  Answer Call(const std::string& method, const std::string& path, std::string body = "",
              bool with_token = true) {
    httpx::ClientHeaders headers = {{"Content-Type", "application/json"}};
    // Leaving the header out, rather than sending an empty token, is what produces the "missing
    // workspace auth token" answer.
    if (with_token) headers.emplace_back("Authorization", "Bearer " + token_);
    return testing::CallJson(client_,
                             {.method = method,
                              .url = "http://" + srv_.Host() + "/workspaces/" + id_ + path,
                              .headers = std::move(headers),
                              .body = std::move(body)},
                             /*want_json=*/true, a2a::testing::kWait);
  }
  // The service is waited for before the proxy: it sends through the proxy, so in the other order
  // it could hand over new work after the proxy had been seen idle.
  void Settle() {
    delegations_->WaitIdleForTest();
    proxy_->WaitIdleForTest();
  }

  // Declared before proxy_, which is given it, so it is destroyed after the proxy even without the
  // explicit resets.
  registry::AccessRule access_{testing::TestPool()};
  std::optional<a2a::Proxy> proxy_;
  std::optional<delegation::Delegations> delegations_;
  testing::RouteTableServer srv_;
  httpx::Client client_;
  std::string parent_, id_, token_;
};

TEST_F(DelegationRoutesTest, DelegateRecordUpdateAndList) {
  // The reply's text part, "on it", is what later appears as the response_preview of the
  // delegation's result entry.
  FakeAgent agent([](const httpx::Request&, httpx::Response& res) {
    res.Json(200, {{"result", {{"parts", {{{"kind", "text"}, {"text", "on it"}}}}}}});
  });
  std::string target = AddWorkspace({.url = agent.URL(), .parent = parent_});

  Answer delegated =
      Call("POST", "/delegate", Json({{"target_id", target}, {"task", "ship it"}}).dump());
  ASSERT_EQ(delegated.status, 202) << delegated.body.dump();
  EXPECT_EQ(delegated.body["status"], "delegated");
  EXPECT_EQ(delegated.body["target_id"], target);
  // The 202 does not wait for the agent, so counting its requests before this point would race
  // with the delivery.
  Settle();
  ASSERT_EQ(agent.Requests().size(), 1u);

  Answer recorded =
      Call("POST", "/delegations/record",
           Json({{"target_id", target}, {"task", "direct"}, {"delegation_id", "own-1"}}).dump());
  ASSERT_EQ(recorded.status, 202);
  EXPECT_EQ(recorded.body, Json({{"delegation_id", "own-1"}, {"status", "recorded"}}));
  Answer updated = Call("POST", "/delegations/own-1/update",
                        R"({"status":"completed","response_preview":"all good"})");
  ASSERT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body, Json({{"status", "completed"}, {"delegation_id", "own-1"}}));
  EXPECT_EQ(agent.Requests().size(), 1u);  // recording delivers nothing

  Answer list = Call("GET", "/delegations");
  ASSERT_EQ(list.status, 200);
  // Two delegations with two entries each make four, newest first: the result of own-1, the
  // recorded own-1 now marked completed, the agent's result "on it", and the first delegation
  // itself.
  ASSERT_EQ(list.body.size(), 4u) << list.body.dump();
  EXPECT_EQ(list.body[0]["delegation_id"], "own-1");
  EXPECT_EQ(list.body[0]["response_preview"], "all good");
  EXPECT_EQ(list.body[0]["target_id"], "");  // an agent's result row names no target
  EXPECT_EQ(list.body[1]["status"], "completed");
  EXPECT_EQ(list.body[2]["response_preview"], "on it");
  EXPECT_EQ(list.body[3]["delegation_id"], delegated.body["delegation_id"]);
}

TEST_F(DelegationRoutesTest, BadBodiesAreRefusedWithTheReason) {
  struct Case {
    std::string path, body, error;
  };
  // A well-formed id with no workspace behind it: the cases using it are refused for a missing
  // field, before it matters whether the target exists.
  const std::string target = testing::UniqueId();
  // Each case breaks one rule and expects its exact message. Using id_ as the target gives a valid
  // UUID that equals the path's workspace, so it passes the format check and is stopped as
  // self-delegation.
  for (const Case& c : std::vector<Case>{
           {"/delegate", "", "request body is empty"},
           {"/delegate", "[1]", "request body must be a JSON object"},
           {"/delegate", R"({"target_id":")" + target + R"("})", R"(field "task" is required)"},
           {"/delegate", R"({"target_id":"nope","task":"t"})", "target_id must be a valid UUID"},
           {"/delegate", R"({"target_id":")" + id_ + R"(","task":"t"})",
            "self-delegation not permitted"},
           {"/delegations/record", R"({"target_id":")" + target + R"(","task":"t"})",
            R"(field "delegation_id" is required)"},
           {"/delegations/record", R"({"target_id":"x","task":"t","delegation_id":"d"})",
            "target_id must be a valid UUID"},
           {"/delegations/d/update", R"({"status":"cancelled"})",
            "status must be 'completed' or 'failed'"},
           {"/delegations/d/update", "{}", R"(field "status" is required)"},
       }) {
    Answer a = Call("POST", c.path, c.body);
    EXPECT_EQ(a.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(a.body, Json({{"error", c.error}})) << c.path << " " << c.body;
  }
  // Gives a delivery started in error the time to leave an entry, so the empty listing below
  // proves more than a quick look would.
  Settle();
  Answer list = Call("GET", "/delegations");
  // No entries is a 200 with an empty array, unlike the checkpoint listing, which answers 404.
  EXPECT_EQ(list.body, Json::array());
}

TEST_F(DelegationRoutesTest, EveryRouteNeedsTheWorkspacesToken) {
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/delegate"},
                                                        {"GET", "/delegations"},
                                                        {"POST", "/delegations/record"},
                                                        {"POST", "/delegations/d/update"}}) {
    // The body "{}" would fail to bind with a 400, so getting 401 on the POST routes shows that
    // the token is checked before the body.
    Answer a = Call(method, path, method == "POST" ? "{}" : "", false);
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.body, Json({{"error", "missing workspace auth token"}})) << path;
  }
}

TEST_F(DelegationRoutesTest, AFailedListingAnswers500) {
  auto broken = wsauth::test::UnreachablePool();
  // The proxy and broadcaster are the working ones; just the pool is unreachable, so the failure
  // can come from the listing query alone.
  delegation::Delegations over_broken(*proxy_, *broadcaster_, *broken);
  DelegationHandler handler(over_broken);
  auto req = httpx::NewRequest("GET", "/workspaces/" + id_ + "/delegations");
  ASSERT_TRUE(req.has_value());
  // No router runs here, so the ":id" parameter that the handler reads has to be filled in by
  // hand.
  req->params = {{"id", id_}};
  httpx::Response res;
  // Must exist before the handler is called, or the line it logs would be missed.
  logx::Capture logs;
  handler.ListDelegations(*req, res);
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(Json::parse(res.body()), Json({{"error", "query failed"}}));
  // The workspace id and the cause reach the log, while the answer above holds nothing but "query
  // failed".
  EXPECT_TRUE(logs.Contains("Delegation list error for " + id_ + ": "));
}

}  // namespace
}  // namespace tolvanix::handlers
