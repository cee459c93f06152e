/*
 * Exercises the MCP bridge over real HTTP. Most tests go through the route table server, so the
 * workspace guard and the rate limiter run in front of the handler, and the helpers Post, Rpc and
 * Tool each peel one layer off the answer. FakeAgent and HoldingAgent stand at the far end of
 * delegations; the second withholds its answers to show that waiting calls occupy no workers. One
 * test builds its own server around an MCPHandler, because it has to fix the number of workers.
 */
#include "handlers/mcp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "events/broadcaster.h"
#include "httpx/server.h"
#include "registry/access.h"
#include "testing/agents/agents.h"
#include "testing/http.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"
#include "ws/hub.h"
#include "wsauth/guards.h"

namespace tolvanix::handlers {
namespace {

using a2a::testing::AddWorkspace;
using a2a::testing::FakeAgent;
using jsonx::Json;
using Answer = testing::JsonAnswer;

// Gives each test a running server, a workspace called "caller" and a bearer token issued for it.
// Requests go out as that workspace unless a test passes another token.
class MCPRoutesTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    if (HasFatalFailure()) return;
    ::unsetenv("TOLVANIX_MCP_ALLOW_SEND_MESSAGE");
    testing::RouteTableServer::Parts parts;
    // A short period, so the stream test sees its first ping almost at once.
    parts.mcp_ping_period = std::chrono::milliseconds(20);
    ASSERT_NO_FATAL_FAILURE(srv_.Start(parts));
    id_ = AddWorkspace({.name = "caller"});
    token_ = wsauth::test::Issue(id_);
  }
  // The environment variable and the canvas override belong to the whole process, so a value left
  // behind would change the tests that follow.
  void TearDown() override {
    ::unsetenv("TOLVANIX_MCP_ALLOW_SEND_MESSAGE");
    wsauth::SetCanvasProxyActiveForTest(std::nullopt);
  }

  Answer Post(const std::string& body, const std::string& token) {
    return testing::CallJson(
        client_,
        {.method = "POST",
         .url = "http://" + srv_.Host() + "/workspaces/" + id_ + "/mcp",
         .headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
         .body = body});
  }
  Answer Post(const std::string& body) { return Post(body, token_); }
  // Sends one request with id 1, leaving "params" out altogether when it is null. The status is
  // expected to be 200 even for a failing method, since JSON-RPC errors travel inside the body.
  Json Rpc(const std::string& method, const Json& params = nullptr) {
    Json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
    if (!params.is_null()) req["params"] = params;
    Answer a = Post(req.dump());
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body;
  }
  // A tool's result text, or "error <code>: <message>".
  std::string Tool(const std::string& name, const Json& args = Json::object()) {
    Json r = Rpc("tools/call", {{"name", name}, {"arguments", args}});
    if (r.contains("error")) {
      return "error " + std::to_string(r["error"]["code"].get<int>()) + ": " +
             r["error"]["message"].get<std::string>();
    }
    return r["result"]["content"][0]["text"].get<std::string>();
  }
  // Keeps the order of the server's list, which the tests compare as well.
  std::vector<std::string> ToolNames() {
    std::vector<std::string> out;
    Json list = Rpc("tools/list");
    for (const Json& t : list["result"]["tools"]) out.push_back(t["name"]);
    return out;
  }

  testing::RouteTableServer srv_;
  httpx::Client client_;
  std::string id_, token_;
};

TEST_F(MCPRoutesTest, ProtocolMethodsAndErrors) {
  // The client asks for a version the server does not speak; the answer names the server's own
  // version instead of echoing the request.
  Json init = Rpc("initialize", {{"protocolVersion", "1999-01-01"}});
  EXPECT_EQ(init["result"],
            Json({{"protocolVersion", "2024-11-05"},
                  {"capabilities", {{"tools", {{"listChanged", false}}}}},
                  {"serverInfo", {{"name", "tolvanix-a2a"}, {"version", "1.0.0"}}}}));

  const std::vector<std::string> seven = {
      "delegate_task",      "delegate_task_async", "check_task_status", "list_peers",
      "get_workspace_info", "commit_memory",       "recall_memory"};
  EXPECT_EQ(ToolNames(), seven);
  ::setenv("TOLVANIX_MCP_ALLOW_SEND_MESSAGE", "TRUE", 1);
  // Only the exact lower-case "true" enables the extra tool. The server is already running when
  // the variable changes, so the setting is read again for each listing.
  EXPECT_EQ(ToolNames(), seven);
  ::setenv("TOLVANIX_MCP_ALLOW_SEND_MESSAGE", "true", 1);
  std::vector<std::string> eight = seven;
  // The optional tool is listed sixth, after "get_workspace_info" and before "commit_memory", not
  // at the end.
  eight.insert(eight.begin() + 5, "send_message_to_user");
  EXPECT_EQ(ToolNames(), eight);

  // Requests that parse but differ in id and method. A notification without an id is still
  // answered, with a null id; a string id comes back as a string; method names are matched by
  // case, so "Initialize" is unknown.
  struct Case {
    std::string body;
    int status;
    Json want;  // the whole answer
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"notifications/initialized"})",
       200,
       {{"jsonrpc", "2.0"}, {"id", 7}}},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       200,
       {{"jsonrpc", "2.0"}, {"id", nullptr}}},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})",
       200,
       {{"jsonrpc", "2.0"},
        {"id", "a"},
        {"error", {{"code", -32601}, {"message", "method not found: ping"}}}}},
      {R"({"jsonrpc":"2.0","id":2,"method":"Initialize"})",
       200,
       {{"jsonrpc", "2.0"},
        {"id", 2},
        {"error", {{"code", -32601}, {"message", "method not found: Initialize"}}}}},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})",
       200,
       {{"jsonrpc", "2.0"},
        {"id", 3},
        {"error", {{"code", -32000}, {"message", "unknown tool: nope"}}}}},
  };
  for (const Case& c : cases) {
    Answer a = Post(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.want) << c.body;
  }
  // Well-formed requests with bad params: none at all, a name that is a number, arguments that are
  // an array. Each answers 200 with -32602 and keeps the caller's id.
  for (const char* body :
       {R"({"id":4,"method":"tools/call"})",
        R"({"id":4,"method":"tools/call","params":{"name":5}})",
        R"({"id":4,"method":"tools/call","params":{"name":"x","arguments":[]}})"}) {
    Answer a = Post(body);
    EXPECT_EQ(a.status, 200) << body;
    EXPECT_EQ(a.body["error"]["code"], -32602) << body;
    EXPECT_EQ(a.body["id"], 4) << body;
  }
  // Here no request can be read, so there is no id to return and the status itself is 400. A
  // batch, although valid JSON, is refused the same way.
  for (const char* body : {"{not json", "", R"([{"id":1,"method":"initialize"}])"}) {
    Answer a = Post(body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body["id"], nullptr) << body;
    EXPECT_EQ(a.body["error"]["code"], -32700) << body;
    EXPECT_TRUE(a.body["error"]["message"].get<std::string>().starts_with("parse error: "));
  }
}

TEST_F(MCPRoutesTest, PeersInfoAndMemories) {
  // Builds a small family around the caller: "boss" is its parent, "sib" a sibling, "kid" its
  // child and "gone" a removed sibling.
  std::string parent = AddWorkspace({.name = "boss"});
  auto r = testing::TestPool().Exec(
      Context(), "UPDATE workspaces SET parent_id = $2, role = 'dev' WHERE id = $1", id_, parent);
  ASSERT_TRUE(r.has_value());
  std::string sibling = AddWorkspace({.parent = parent, .name = "sib"});
  AddWorkspace({.status = "removed", .parent = parent, .name = "gone"});
  std::string child = AddWorkspace({.parent = id_, .name = "kid"});

  Json peers = Json::parse(Tool("list_peers"));
  std::vector<std::string> names;
  for (const Json& p : peers) names.push_back(p["name"]);
  // Peers come as siblings, then children, then the parent. The removed sibling is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"sib", "kid", "boss"}));
  // The tier is copied from the answer, so this comparison pins the other fields and the set of
  // keys but no particular tier.
  EXPECT_EQ(peers[0], Json({{"id", sibling},
                            {"name", "sib"},
                            {"role", ""},
                            {"status", "online"},
                            {"tier", peers[0]["tier"]}}));
  EXPECT_EQ(Json::parse(Tool("get_workspace_info")), Json({{"id", id_},
                                                           {"name", "caller"},
                                                           {"parent_id", parent},
                                                           {"role", "dev"},
                                                           {"status", "online"},
                                                           {"tier", peers[0]["tier"]}}));

  // Without a scope the memory is saved as LOCAL. The content holds a token assignment on purpose:
  // the recall below must show it replaced by the redaction mark, with the words around it intact.
  Json saved = Json::parse(Tool("commit_memory", {{"content", "x GH_TOKEN=abc y"}}));
  EXPECT_EQ(saved["scope"], "LOCAL");
  Tool("commit_memory", {{"content", "team fact"}, {"scope", "TEAM"}});
  // Refused writes: GLOBAL is known but not allowed here, "local" fails because scopes are matched
  // by case, and content that is a number counts as missing.
  struct Case {
    Json args;
    std::string want;
  } refusals[] = {
      {{{"content", "c"}, {"scope", "GLOBAL"}},
       "error -32000: GLOBAL scope is not permitted via the MCP bridge — use LOCAL or TEAM"},
      {{{"content", "c"}, {"scope", "local"}}, "error -32000: scope must be LOCAL or TEAM"},
      {{{"content", 5}}, "error -32000: content is required"},
  };
  for (const Case& c : refusals) EXPECT_EQ(Tool("commit_memory", c.args), c.want) << c.args;

  Json all = Json::parse(Tool("recall_memory"));
  ASSERT_EQ(all.size(), 2u);
  // The newest memory comes first, so the TEAM entry written second precedes the LOCAL one.
  EXPECT_EQ(all[0]["content"], "team fact");
  EXPECT_EQ(all[1]["content"], "x [REDACTED:TOKEN] y");
  EXPECT_EQ(all[1]["id"], saved["id"]);
  // The entries keep their own key order.
  EXPECT_TRUE(Tool("recall_memory").find("\"id\"") < Tool("recall_memory").find("\"content\""));
  // The upper-case query finds the lower-case text. A query with no match, as the next check
  // shows, answers a plain sentence and not an empty array.
  EXPECT_EQ(Json::parse(Tool("recall_memory", {{"query", "TEAM"}}))[0]["content"], "team fact");
  EXPECT_EQ(Tool("recall_memory", {{"query", "nothing"}}), "No memories found.");
  EXPECT_EQ(Tool("recall_memory", {{"scope", "GLOBAL"}}),
            "error -32000: GLOBAL scope is not permitted via the MCP bridge — use LOCAL, TEAM, "
            "or empty");
  // The sibling's TEAM memory is found; the child's is not.
  auto w = testing::TestPool().Exec(
      Context(),
      "INSERT INTO agent_memories (workspace_id, content, scope) VALUES ($1, 'sib team', 'TEAM'), "
      "($2, 'kid team', 'TEAM')",
      sibling, child);
  ASSERT_TRUE(w.has_value());
  std::vector<std::string> team;
  for (const Json& m : Json::parse(Tool("recall_memory", {{"scope", "TEAM"}}))) {
    team.push_back(m["content"]);
  }
  // The sibling's row is the newest and comes first, the caller's own follows, and the caller's
  // LOCAL memory is filtered out by the scope.
  EXPECT_EQ(team, (std::vector<std::string>{"sib team", "team fact"}));

  // The variable guards the call as well as the listing: naming the unlisted tool directly is
  // refused until it is set.
  EXPECT_EQ(Tool("send_message_to_user", {{"message", "hi"}}),
            "error -32000: send_message_to_user is not enabled on this MCP bridge (set "
            "TOLVANIX_MCP_ALLOW_SEND_MESSAGE=true)");
  ::setenv("TOLVANIX_MCP_ALLOW_SEND_MESSAGE", "true", 1);
  EXPECT_EQ(Tool("send_message_to_user", {{"message", "hi"}}), "Message sent.");
}

TEST_F(MCPRoutesTest, DelegationToolsPostToTheAgent) {
  // Answers with the text nested in artifacts and parts; the tool is expected to dig out just that
  // text.
  FakeAgent agent([](const httpx::Request& req, httpx::Response& res) {
    EXPECT_EQ(req.path, "/a2a");
    res.Json(200, {{"result", {{"artifacts", {{{"parts", {{{"text", "done it"}}}}}}}}}});
  });
  std::string peer = AddWorkspace({.url = agent.URL(), .name = "peer"});
  Json args = {{"workspace_id", peer}, {"task", "do it"}};
  EXPECT_EQ(Tool("delegate_task", args), "done it");
  ASSERT_EQ(agent.Requests().size(), 1u);
  a2a::testing::Received got = agent.Requests()[0];
  EXPECT_EQ(got.content_type, "application/json");
  // The agent learns who is calling from this header, which carries the caller's workspace and not
  // the target's.
  EXPECT_EQ(got.workspace_header, id_);
  Json sent = Json::parse(got.body);
  EXPECT_EQ(sent["method"], "message/send");
  EXPECT_EQ(sent["params"]["message"]["parts"],
            Json::array({{{"type", "text"}, {"text", "do it"}}}));
  EXPECT_EQ(sent["params"]["message"]["role"], "user");

  Json ack = Json::parse(Tool("delegate_task_async", args));
  EXPECT_EQ(ack["status"], "dispatched");
  EXPECT_EQ(ack["target_id"], peer);
  // The acknowledgement can arrive before the delivery does, so the second request must be awaited
  // before it is read.
  ASSERT_TRUE(agent.WaitForRequests(2));
  // The acknowledged task_id is the JSON-RPC id of the message the agent received, which lets the
  // two be matched.
  EXPECT_EQ(Json::parse(agent.Requests()[1].body)["id"], ack["task_id"]);
  EXPECT_EQ(
      Json::parse(Tool("check_task_status", {{"workspace_id", peer}, {"task_id", ack["task_id"]}})),
      Json({{"task_id", ack["task_id"]},
            {"status", "not_found"},
            {"note", "task not tracked or not yet dispatched"}}));

  // A delegation row of the caller's is found by its id.
  auto r = testing::TestPool().Exec(
      Context(),
      "INSERT INTO activity_logs (workspace_id, activity_type, target_id, request_body, status, "
      "error_detail) VALUES ($1, 'delegation', $2, '{\"delegation_id\":\"d1\"}', 'failed', 'nope')",
      id_, peer);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The lookup goes by the delegation_id inside the row's request_body, here "d1". The row's
  // error_detail comes back as "error" beside its status.
  EXPECT_EQ(
      Json::parse(Tool("check_task_status", {{"workspace_id", peer}, {"task_id", "d1"}})),
      Json({{"error", "nope"}, {"status", "failed"}, {"target_id", peer}, {"task_id", "d1"}}));

  std::string stranger = AddWorkspace({.url = agent.URL(), .parent = peer, .name = "far"});
  std::string unrelated_root = AddWorkspace({.name = "r"});
  // A child under another root is neither parent, child nor sibling of the caller, so delegation
  // to it is refused.
  std::string deep = AddWorkspace({.parent = unrelated_root});
  // A child of the caller passes the access check, so the call gets as far as the missing URL and
  // fails there.
  std::string no_url = AddWorkspace({.status = "offline", .parent = id_});
  struct Case {
    std::string tool;
    Json args;
    std::string want;
  } cases[] = {
      {"delegate_task", {{"task", "t"}}, "error -32000: workspace_id is required"},
      {"delegate_task_async", {{"workspace_id", peer}}, "error -32000: task is required"},
      {"check_task_status", {{"workspace_id", peer}}, "error -32000: task_id is required"},
      {"delegate_task",
       {{"workspace_id", deep}, {"task", "t"}},
       "error -32000: workspace " + id_ + " is not authorised to communicate with " + deep},
      {"delegate_task",
       {{"workspace_id", no_url}, {"task", "t"}},
       "error -32000: workspace " + no_url + " has no URL (status: offline)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Tool(c.tool, c.args), c.want) << c.args;
  (void)stranger;
}

// An agent that holds every A2A request on its I/O side until Release, so
// that it holds none of its own threads either.
class HoldingAgent {
 public:
  // The handler keeps only the deferred answer and returns, which frees its thread while the
  // caller goes on waiting. The list is changed under the lock because requests may arrive on
  // several threads.
  HoldingAgent() {
    engine_.POST("/a2a", [this](httpx::Request&, httpx::Response& res) {
      std::lock_guard lock(mu_);
      held_.push_back(res.Defer());
      cv_.notify_all();
    });
    EXPECT_TRUE(server_.Start("127.0.0.1:0").has_value());
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // Returns false if fewer than n requests arrive within the wait limit, so a stuck delivery fails
  // the test instead of hanging it.
  bool WaitForHeld(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, a2a::testing::kWait, [&] { return held_.size() >= n; });
  }
  // Whether no caller of a held request has gone away.
  bool AllOpen() {
    std::lock_guard lock(mu_);
    return std::none_of(held_.begin(), held_.end(),
                        [](const httpx::Deferred& d) { return d.Closed(); });
  }
  // Gives every held request the same answer and empties the list, so no request is answered twice
  // and later ones are held afresh.
  void Release(const Json& answer) {
    std::lock_guard lock(mu_);
    for (httpx::Deferred& d : held_) d.Json(200, answer);
    held_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<httpx::Deferred> held_;  // guarded by mu_
  httpx::Engine engine_;
  // Declared last: it is built from engine_, and it is destroyed first, while the list and the
  // lock its handler uses still exist.
  httpx::Server server_{engine_};
};

// Many "delegate_task" calls waiting on a slow agent, on a server with two
// workers: they all reach the agent, and a short route still answers.
TEST_F(MCPRoutesTest, DelegateTaskWaitsWithoutHoldingAWorker) {
  ws::Hub hub;
  events::Broadcaster broadcaster(hub, testing::TestPool(), testing::TestRedis());
  registry::AccessRule access(testing::TestPool());
  httpx::AsyncClient forwards;
  // Declared after the objects it is built on, so it is destroyed before them.
  MCPHandler bridge(access, testing::TestRedis(), broadcaster, forwards, {});
  httpx::Engine engine;
  engine.POST("/workspaces/:id/mcp", [&bridge](httpx::Request& req, httpx::Response& res) {
    // What the workspace guard leaves on a request whose token it accepted.
    req.data.auth_token = "checked";
    req.data.auth_workspace_id = req.Param("id");
    bridge.Call(req, res);
  });
  engine.GET("/ping", [](httpx::Request&, httpx::Response& res) { res.Text(200, "pong"); });
  // Two workers against eight waiting calls: if each call kept its worker, only two would reach
  // the agent and the wait for eight would time out. No worker is reserved, so nothing set aside
  // could answer the ping instead.
  httpx::Server server(engine, {.max_workers = 2, .reserved_workers = 0});
  ASSERT_TRUE(server.Start("127.0.0.1:0").has_value());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  HoldingAgent agent;
  std::string peer = AddWorkspace({.url = agent.URL(), .name = "slow"});
  const Json call = {
      {"jsonrpc", "2.0"},
      {"id", 9},
      {"method", "tools/call"},
      {"params",
       {{"name", "delegate_task"}, {"arguments", {{"workspace_id", peer}, {"task", "think"}}}}}};
  constexpr size_t kCalls = 8;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;  // guarded by mu
  httpx::AsyncClient callers;        // after what its callbacks touch: stops first
  for (size_t i = 0; i < kCalls; ++i) {
    callers.Do(Context().WithTimeout(a2a::testing::kWait),
               {.method = "POST", .url = base + "/workspaces/" + id_ + "/mcp", .body = call.dump()},
               [&](Status st, httpx::ClientResponse resp) {
                 // The callbacks run on the client's side while the test thread reads the same
                 // list, so both take the lock.
                 std::lock_guard lock(mu);
                 // Stored as the status, a space and the body, or as the bare error message. A
                 // success therefore starts with "200 ", and the check at the end skips those four
                 // characters to reach the JSON.
                 answers.push_back(st.has_value() ? std::to_string(resp.status) + " " + resp.body
                                                  : st.error().message());
                 cv.notify_all();
               });
  }
  // All eight calls must be waiting before the ping is sent; an earlier ping could be answered
  // merely because the load had not built up yet.
  ASSERT_TRUE(agent.WaitForHeld(kCalls));
  auto ping = client_.Do(Context().WithTimeout(a2a::testing::kWait),
                         {.method = "GET", .url = base + "/ping"});
  ASSERT_TRUE(ping.has_value()) << ping.error().message();
  EXPECT_EQ(ping->body, "pong");
  {
    // No call may have finished yet, which shows that the ping was answered while all eight were
    // still open.
    std::lock_guard lock(mu);
    EXPECT_TRUE(answers.empty());
  }

  agent.Release({{"result", {{"message", {{"parts", {{{"text", "thought"}}}}}}}}});
  // Taken only after the release. The wait gives the lock up while it sleeps, so the callbacks can
  // add their answers, and it is held again when the loop reads them.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, a2a::testing::kWait, [&] { return answers.size() == kCalls; }));
  // This agent puts its text under "message" and not under "artifacts"; the tool must find it
  // there too and keep the request's id 9.
  const Json want = {{"jsonrpc", "2.0"},
                     {"id", 9},
                     {"result", {{"content", {{{"type", "text"}, {"text", "thought"}}}}}}};
  for (const std::string& a : answers) {
    ASSERT_TRUE(a.starts_with("200 ")) << a;
    EXPECT_EQ(Json::parse(a.substr(4)), want);
  }
}

// More "delegate_task_async" calls than there are background workers, to an
// agent that holds its answers: each delivery waits on its own, so all of
// them reach the agent while the first is still within its deadline.
TEST_F(MCPRoutesTest, AsyncDeliveriesDoNotQueueBehindASlowAgent) {
  HoldingAgent agent;
  std::string peer = AddWorkspace({.url = agent.URL(), .name = "slow"});
  constexpr size_t kCalls = 8;
  for (size_t i = 0; i < kCalls; ++i) {
    Json ack = Json::parse(Tool("delegate_task_async", {{"workspace_id", peer}, {"task", "t"}}));
    // Each acknowledgement comes back although the agent has answered nothing, so the loop does
    // not stall on the first delivery.
    ASSERT_EQ(ack["status"], "dispatched");
  }
  ASSERT_TRUE(agent.WaitForHeld(kCalls));
  // No delivery has been given up so far: a closed one would mean its caller stopped waiting
  // before the last of the eight arrived.
  EXPECT_TRUE(agent.AllOpen());
  // Ends the held requests, so that no delivery is left waiting when the test finishes.
  agent.Release({{"result", {}}});
}

TEST_F(MCPRoutesTest, StreamNamesTheEndpointThenPings) {
  std::string seen;
  auto st = client_.Stream(
      Context().WithTimeout(a2a::testing::kWait),
      {.method = "GET",
       .url = "http://" + srv_.Host() + "/workspaces/" + id_ + "/mcp/stream",
       .headers = {{"Authorization", "Bearer " + token_}}},
      [](int status, const httpx::ClientHeaders&) { EXPECT_EQ(status, 200); },
      [&seen](std::string_view chunk) {
        // Searches all the text received so far and not just this chunk, since an event may be
        // split across chunks. Returning false at the first ping ends a stream that would
        // otherwise run until the deadline.
        seen.append(chunk);
        return seen.find(": ping\n\n") == std::string::npos;
      });
  // The endpoint event must be the very first thing sent, because it tells the client where to
  // post.
  EXPECT_TRUE(seen.starts_with("event: endpoint\ndata: /workspaces/" + id_ + "/mcp\n\n")) << seen;
  EXPECT_NE(seen.find(": ping\n\n"), std::string::npos);
  (void)st;  // ended by the sink once the ping came
}

TEST_F(MCPRoutesTest, BearerRequiredAndLimitedPerToken) {
  // Sent without an Authorization header, so it is refused and takes nothing from the budget of
  // token_ that is counted next.
  Answer none =
      testing::CallJson(client_, {.method = "POST",
                                  .url = "http://" + srv_.Host() + "/workspaces/" + id_ + "/mcp",
                                  .body = R"({"id":1,"method":"initialize"})"});
  EXPECT_EQ(none.status, 401);
  const std::string body = R"({"id":1,"method":"initialize"})";
  // The token was issued in SetUp and is unused until here, so exactly 120 calls pass and the next
  // one, the 121st, is refused.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(Post(body).status, 200) << i;
  Answer limited = Post(body);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Error(), "MCP rate limit exceeded");
  // Another token of the same workspace has its own budget.
  EXPECT_EQ(Post(body, wsauth::test::Issue(id_)).status, 200);
}

// The same-origin canvas passes the workspace guard without a token, and the
// limiter reads "bearer" in any case: neither lets an unchecked token in.
TEST_F(MCPRoutesTest, CanvasWithUncheckedBearerIsRefused) {
  // Switches on the rule that lets the canvas pass the guard; the Origin header below matches the
  // server's own address, so these requests count as same-origin.
  wsauth::SetCanvasProxyActiveForTest(true);
  const std::string origin = "http://" + srv_.Host();
  for (const char* path : {"/mcp", "/mcp/stream"}) {
    Answer a = testing::CallJson(
        client_, {.method = std::string(path) == "/mcp" ? "POST" : "GET",
                  .url = origin + "/workspaces/" + id_ + path,
                  .headers = {{"Authorization", "bearer not-a-token"}, {"Origin", origin}},
                  .body = R"({"id":1,"method":"tools/call","params":{"name":"list_peers"}})"});
    // The 401 must come from the handler's own check. The body names a real tool, so a request let
    // through would have answered 200 on the POST route.
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.Error(), "missing workspace auth token") << path;
  }
}

}  // namespace
}  // namespace tolvanix::handlers
