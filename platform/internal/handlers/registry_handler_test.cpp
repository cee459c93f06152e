/*
 * Drives the registry routes over HTTP and checks the answer together with what it leaves behind:
 * the workspace row, the Redis keys and the recorded events. Each test works on workspace ids of
 * its own, fresh ones or rows made by Insert, so tests do not disturb each other. Requests go
 * through Register, Heartbeat and Call, which end in Send; one test calls RegistryHandler directly
 * to give it a pool that cannot answer. Tests that register a workspace successfully clear its
 * Redis keys at the end.
 */
#include "handlers/registry_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "base/log.h"
#include "db/keys.h"
#include "handlers/discovery.h"
#include "testing/events.h"
#include "testing/http.h"
#include "testing/registration/registration.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using registry::testing::Column;
using registry::testing::EventCount;
using registry::testing::Insert;
using wsauth::test::BearerHeader;
using Json = jsonx::Json;

using Answer = testing::JsonAnswer;

// A failed command marks the test as failed but still returns "", so the caller's comparison runs
// on.
std::string RedisGet(const std::string& key) {
  auto r = testing::TestRedis().Do(Context(), {"GET", key});
  EXPECT_TRUE(r.has_value());
  return r.has_value() ? r->str : "";
}

// The registry and discovery routes of the route table.
class RegistryRoutesTest : public testing::BroadcasterTest {
 protected:
  // A fatal failure in the base set-up ends only that function, so it is tested here before
  // broadcaster_ is dereferenced.
  void SetUp() override {
    testing::BroadcasterTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(srv_.Start({.hub = &hub_, .broadcaster = &*broadcaster_}));
  }
  // A null body is sent as no body at all, not as the text "null"; the GET calls use this.
  Answer Call(const std::string& method, const std::string& path, const Json& body,
              httpx::ClientHeaders headers = {}) {
    return Send(method, path, body.is_null() ? "" : body.dump(), std::move(headers));
  }
  // Takes the body as raw text, which lets a test send something that is not JSON.
  Answer Send(const std::string& method, const std::string& path, std::string body,
              httpx::ClientHeaders headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return testing::CallJson(
        client_, {method, "http://" + srv_.Host() + path, std::move(headers), std::move(body)});
  }
  // The card is fixed, so tests that use this helper expect {"name": "agent"} in the row and the
  // event.
  Answer Register(const std::string& id, const std::string& url, httpx::ClientHeaders h = {}) {
    return Call("POST", "/registry/register",
                {{"id", id}, {"url", url}, {"agent_card", {{"name", "agent"}}}}, std::move(h));
  }
  Answer Heartbeat(const Json& body, httpx::ClientHeaders h = {}) {
    return Call("POST", "/registry/heartbeat", body, std::move(h));
  }

  testing::RouteTableServer srv_;
  httpx::Client client_;
};

// The id has no row beforehand, so registration has to create it, and the first call needs no
// token because none exists yet.
TEST_F(RegistryRoutesTest, FirstRegistrationCreatesTheRowAndIssuesAToken) {
  std::string id = testing::UniqueId();
  Answer a = Register(id, "http://agent.example.com:8000");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["status"], "registered");
  std::string token = a.body.value("auth_token", "");
  // Presence of a token is not enough: it has to validate for this very workspace.
  EXPECT_TRUE(wsauth::test::TestTokens().ValidateToken(Context(), id, token).has_value());

  EXPECT_EQ(Column(id, "status"), "online");
  // The body carries no name, so the new row takes its id as one.
  EXPECT_EQ(Column(id, "name"), id);
  // The space after the colon is how PostgreSQL prints jsonb; dump() of the same card has none.
  EXPECT_EQ(Column(id, "agent_card"), R"({"name": "agent"})");
  EXPECT_TRUE(Column(id, "last_heartbeat_at").has_value());
  EXPECT_EQ(RedisGet(db::PresenceKey(id)), "online");
  // With no earlier URL on the row, both URL keys hold the address the agent sent.
  // TheDockerHostPortURLIsKept covers the case where they differ.
  EXPECT_EQ(RedisGet(db::URLKey(id)), "http://agent.example.com:8000");
  EXPECT_EQ(RedisGet(db::InternalURLKey(id)), "http://agent.example.com:8000");
  EXPECT_EQ(Json::parse(registry::testing::LastPayload(id, "WORKSPACE_ONLINE")),
            Json({{"url", "http://agent.example.com:8000"}, {"agent_card", {{"name", "agent"}}}}));

  // Now the workspace holds a token, and it is required.
  EXPECT_EQ(Register(id, "http://agent.example.com").Error(), "missing workspace auth token");
  EXPECT_EQ(Register(id, "http://agent.example.com", BearerHeader("nope")).Error(),
            "invalid workspace auth token");
  // A live token of another workspace is refused too, since a token counts only for the id in the
  // body.
  std::string other = wsauth::test::Issue(Insert());
  EXPECT_EQ(Register(id, "http://agent.example.com", BearerHeader(other)).status, 401);
  Answer again = Register(id, "http://agent.example.com:9000", BearerHeader(token));
  ASSERT_EQ(again.status, 200) << again.body.dump();
  // The workspace already holds a token, so a repeated registration returns no new one.
  EXPECT_FALSE(again.body.contains("auth_token"));
  // Two accepted registrations give two events; the three refused calls in between recorded none.
  EXPECT_EQ(EventCount(id, "WORKSPACE_ONLINE"), 2);
  EXPECT_EQ(Column(id, "url"), "http://agent.example.com:9000");
  db::ClearWorkspaceKeys(testing::TestRedis(), Context(), id);
}

// No call here carries a token: the bad bodies are refused before the token check, and the fresh
// id has no token to ask for.
TEST_F(RegistryRoutesTest, RegisterRefusesBadBodies) {
  std::string id = testing::UniqueId();
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"not JSON", "{", ""},
      {"empty body", "", "request body is empty"},
      {"missing id", Json({{"url", "http://a.example"}, {"agent_card", {}}}).dump(),
       "field \"id\" is required"},
      {"empty url", Json({{"id", id}, {"url", ""}, {"agent_card", {}}}).dump(),
       "field \"url\" is required"},
      {"missing agent_card", Json({{"id", id}, {"url", "http://a.example"}}).dump(),
       "field \"agent_card\" is required"},
      {"private address", Json({{"id", id}, {"url", "http://10.0.0.8"}, {"agent_card", {}}}).dump(),
       "url targets a blocked address: RFC-1918 private address"},
      {"IPv6 loopback", Json({{"id", id}, {"url", "http://[::1]:80"}, {"agent_card", {}}}).dump(),
       "url targets a blocked address: IPv6 loopback address"},
      {"ftp", Json({{"id", id}, {"url", "ftp://a.example"}, {"agent_card", {}}}).dump(),
       "url scheme must be http or https, got \"ftp\""},
  };
  for (const auto& c : cases) {
    Answer a = Send("POST", "/registry/register", c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    // An empty error in a case means that only the status is checked, as for the body that cannot
    // be parsed.
    if (*c.error != '\0') {
      EXPECT_EQ(a.Error(), c.error) << c.name;
    }
  }
  // No row may exist under id after the refusals, which also leaves it fresh for the registration
  // below.
  EXPECT_EQ(Column(id, "id"), std::nullopt);

  // JSON null is a card like any other.
  Answer a = Call("POST", "/registry/register",
                  {{"id", id}, {"url", "http://localhost:9000"}, {"agent_card", nullptr}});
  // The name localhost is accepted although the literal [::1] was refused above.
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // The text "null" is a stored JSON null, not an absent value, which Column would give as
  // nullopt.
  EXPECT_EQ(Column(id, "agent_card"), "null");
  db::ClearWorkspaceKeys(testing::TestRedis(), Context(), id);
}

TEST_F(RegistryRoutesTest, TheDockerHostPortURLIsKept) {
  std::string id = Insert({.status = "provisioning", .url = "http://127.0.0.1:32771"});
  Answer a = Register(id, "http://ws-abc123:8000");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(Column(id, "url"), "http://127.0.0.1:32771");
  EXPECT_EQ(Column(id, "status"), "online");
  EXPECT_EQ(RedisGet(db::URLKey(id)), "http://127.0.0.1:32771");
  EXPECT_EQ(RedisGet(db::InternalURLKey(id)), "http://ws-abc123:8000");
  EXPECT_EQ(Json::parse(registry::testing::LastPayload(id, "WORKSPACE_ONLINE"))["url"],
            "http://127.0.0.1:32771");
  db::ClearWorkspaceKeys(testing::TestRedis(), Context(), id);
}

// Registration must not bring a removed workspace back. Beyond the 404, the test checks that
// status, URL, events, tokens and Redis keys show no trace of the attempt.
TEST_F(RegistryRoutesTest, ARemovedWorkspaceCannotRegister) {
  std::string id = Insert({.status = "removed", .url = "http://old.example"});
  Answer a = Register(id, "http://new.example");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.Error(), "workspace not found");
  EXPECT_EQ(Column(id, "status"), "removed");
  EXPECT_EQ(Column(id, "url"), "http://old.example");
  EXPECT_EQ(EventCount(id), 0);
  // A refused registration must not leave a live token behind, since its caller never received
  // one.
  EXPECT_EQ(wsauth::test::LiveCount(id), 0);
  for (const auto& key : {db::PresenceKey(id), db::URLKey(id), db::InternalURLKey(id)}) {
    // EXISTS answers 0 for a missing key, which tells it from a key that holds an empty string.
    auto exists = testing::TestRedis().Do(Context(), {"EXISTS", key});
    ASSERT_TRUE(exists.has_value());
    EXPECT_EQ(exists->integer, 0) << key;
  }
}

TEST_F(RegistryRoutesTest, HeartbeatAnswersAndRefuses) {
  std::string id = Insert();
  std::string token = wsauth::test::Issue(id);
  Answer ok = Heartbeat({{"workspace_id", id}, {"active_tasks", 2}}, BearerHeader(token));
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body, Json({{"status", "ok"}}));
  EXPECT_EQ(Column(id, "active_tasks"), "2");

  // The workspace holds a token, so leaving it out is refused; the unknown workspace at the end
  // has none and gets past this check.
  EXPECT_EQ(Heartbeat({{"workspace_id", id}}).Error(), "missing workspace auth token");
  EXPECT_EQ(Heartbeat({{"workspace_id", id}}, BearerHeader("x")).Error(),
            "invalid workspace auth token");
  // The integers lie just outside 32 bits: 2147483648 and -2147483649 are one past either end, and
  // 4294967296 is 2^32, which would turn into 0 if it were cut to 32 bits.
  struct Case {
    const char* name;
    Json body;
  } refused[] = {
      {"no workspace_id", {{"error_rate", 0.1}}},
      {"active_tasks beyond the column", {{"workspace_id", id}, {"active_tasks", 2147483648LL}}},
      {"active_tasks below the column", {{"workspace_id", id}, {"active_tasks", -2147483649LL}}},
      {"uptime beyond the column", {{"workspace_id", id}, {"uptime_seconds", 4294967296LL}}},
      {"error_rate not a number", {{"workspace_id", id}, {"error_rate", "high"}}},
      {"fractional active_tasks", {{"workspace_id", id}, {"active_tasks", 1.5}}},
  };
  // The valid token goes along with each body, so the 400 can only be about the body.
  for (const auto& c : refused) {
    EXPECT_EQ(Heartbeat(c.body, BearerHeader(token)).status, 400) << c.name;
  }
  // Still the 2 of the accepted heartbeat: no refused value was clamped, cut or stored.
  EXPECT_EQ(Column(id, "active_tasks"), "2");

  // An id without a row has no token to demand, so the call gets as far as the recording step and
  // fails there with 404.
  Answer unknown = Heartbeat({{"workspace_id", testing::UniqueId()}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error(), "workspace not found");
}

// A paused workspace may change its card, and the call needs no token because none was issued for
// this row.
TEST_F(RegistryRoutesTest, UpdateCardStoresAndAnnounces) {
  std::string id = Insert({.status = "paused"});
  Json card = {{"name", "agent"}, {"skills", {"search", "write"}}};
  Answer a = Call("POST", "/registry/update-card", {{"workspace_id", id}, {"agent_card", card}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body, Json({{"status", "updated"}}));
  // Both sides are compared as parsed JSON, so spacing and key order in the stored text do not
  // matter.
  EXPECT_EQ(Json::parse(*Column(id, "agent_card")), card);
  EXPECT_EQ(Json::parse(registry::testing::LastPayload(id, "AGENT_CARD_UPDATED")),
            Json({{"agent_card", card}}));

  EXPECT_EQ(Call("POST", "/registry/update-card", {{"workspace_id", id}}).Error(),
            "field \"agent_card\" is required");
  std::string unknown = testing::UniqueId();
  Answer missing =
      Call("POST", "/registry/update-card", {{"workspace_id", unknown}, {"agent_card", card}});
  // The update must find its row before it announces anything, otherwise an event would exist for
  // a workspace that does not.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(EventCount(unknown), 0);
}

// On a pool that cannot answer: a failed token lookup is a server error, and
// an id that is not a UUID is refused before any statement.
TEST_F(RegistryRoutesTest, FailedLookupsAnswer500AndMalformedIds400) {
  auto broken = wsauth::test::UnreachablePool();
  ASSERT_NE(broken, nullptr);
  wsauth::Tokens broken_tokens(*broken);
  // Built by hand on the broken pool. The constructor takes the registry's pool from
  // broken_tokens, so token checks and registry work share it.
  RegistryHandler handler(*broadcaster_, broken_tokens, testing::TestRedis());
  using Route = void (RegistryHandler::*)(httpx::Request&, httpx::Response&) const;
  struct Case {
    const char* name;
    Route route;
    std::string id_key;
    int status;
    std::string error;
  };
  std::vector<Case> cases;
  // The three handlers have the same signature, so a member pointer and the name of the id key
  // describe a route. Two cases for each of three routes make six.
  for (auto [route, key] : {std::pair<Route, std::string>{&RegistryHandler::Register, "id"},
                            {&RegistryHandler::Heartbeat, "workspace_id"},
                            {&RegistryHandler::UpdateCard, "workspace_id"}}) {
    cases.push_back({"lookup fails", route, key, 500, "auth check failed"});
    cases.push_back({"not a uuid", route, key, 400, "invalid workspace id"});
  }
  // Started before the calls, so that their log lines are collected.
  logx::Capture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.id_key);
    // The expected status picks the id: the lookup case needs a well-formed one, or it would be
    // refused before it reaches the pool.
    std::string id = c.status == 400 ? "not-a-uuid" : testing::UniqueId();
    // One body serves all routes: it holds every key that any of them requires, and a handler
    // ignores the keys it does not bind.
    Json body = {{c.id_key, id}, {"url", "http://agent.example.com"}, {"agent_card", nullptr}};
    auto req = httpx::NewRequest("POST", "/registry/x", body.dump());
    ASSERT_TRUE(req.has_value());
    httpx::Response res;
    (handler.*c.route)(*req, res);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(Json::parse(res.body())["error"], c.error);
  }
  // A failed lookup is logged under the "registry" label that the handler passes to the token
  // check, while a malformed id must not reach the log at all.
  EXPECT_TRUE(logs.Contains("wsauth: registry: token check for "));
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("not-a-uuid"), std::string::npos);
}

// The agent's road: registration, heartbeats, discovery by a sibling, card
// update, degraded and back.
TEST_F(RegistryRoutesTest, MainRoad) {
  // The agent and its sibling share the parent team, which lets the sibling discover the agent and
  // puts both sibling and team among its peers.
  std::string team = Insert();
  std::string agent = Insert({.parent = team, .status = "provisioning", .runtime = "external"});
  std::string sibling = Insert({.parent = team, .runtime = "langgraph"});
  // Subscribed before the registration, or the first WORKSPACE_ONLINE would be missing from the
  // list checked at the end.
  auto agent_events = broadcaster_->SubscribeSSE(agent);

  Answer reg = Register(agent, "http://localhost:9000");
  ASSERT_EQ(reg.status, 200) << reg.body.dump();
  std::string token = reg.body.value("auth_token", "");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Column(agent, "status"), "online");

  ASSERT_EQ(
      Heartbeat({{"workspace_id", agent}, {"current_task", "triage"}}, BearerHeader(token)).status,
      200);
  Answer found = Call("GET", "/registry/discover/" + agent, nullptr, {{"X-Workspace-ID", sibling}});
  ASSERT_EQ(found.status, 200) << found.body.dump();
  // Inside a container localhost means the container itself, so the sibling is given
  // host.docker.internal with the port 9000 unchanged.
  EXPECT_EQ(found.body["url"], "http://host.docker.internal:9000");
  Answer peers = Call("GET", "/registry/" + agent + "/peers", nullptr, BearerHeader(token));
  ASSERT_EQ(peers.status, 200);
  ASSERT_EQ(peers.body.size(), 2u);
  EXPECT_EQ(peers.body[0]["id"], sibling);
  EXPECT_EQ(peers.body[1]["id"], team);

  ASSERT_EQ(Call("POST", "/registry/update-card",
                 {{"workspace_id", agent}, {"agent_card", {{"name", "v2"}}}}, BearerHeader(token))
                .status,
            200);
  // An error rate of 0.7 degrades the workspace and 0.0 restores it. current_task is repeated with
  // the same value, so these heartbeats add no second TASK_UPDATED.
  ASSERT_EQ(Heartbeat({{"workspace_id", agent}, {"error_rate", 0.7}, {"current_task", "triage"}},
                      BearerHeader(token))
                .status,
            200);
  EXPECT_EQ(Column(agent, "status"), "degraded");
  ASSERT_EQ(Heartbeat({{"workspace_id", agent}, {"error_rate", 0.0}, {"current_task", "triage"}},
                      BearerHeader(token))
                .status,
            200);
  EXPECT_EQ(Column(agent, "status"), "online");

  // Takes what is already queued. Registration, first heartbeat, card update and the two later
  // heartbeats give one event each, five in all; discovery and the peer list give none.
  std::vector<std::string> seen;
  while (agent_events.queue->size() > 0) seen.push_back(agent_events.queue->Next(Context())->event);
  EXPECT_THAT(seen, ::testing::ElementsAre("WORKSPACE_ONLINE", "TASK_UPDATED", "AGENT_CARD_UPDATED",
                                           "WORKSPACE_DEGRADED", "WORKSPACE_ONLINE"));
  agent_events.cancel();
  db::ClearWorkspaceKeys(testing::TestRedis(), Context(), agent);
}

}  // namespace
}  // namespace tolvanix::handlers
