// MCP interoperability with a client written elsewhere: the MCP JavaScript
// SDK's client (client.mjs) on its Streamable HTTP transport, with the
// workspace's bearer token on every request, against the real server's
// POST /workspaces/:id/mcp. It initialises, lists the tools and calls them;
// every answer is read from the body of its post. The SDK is installed with
// `npm ci` from the committed lock file (testing/node). Skipped only when
// Node.js is missing; an npm that cannot install fails the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/node/node.h"
#include "testing/server/server.h"
#include "testing/stores.h"

namespace tolvanix::testing {
namespace {

using jsonx::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Set up once per process: the installed client, the server and two root
// workspaces (roots see each other as peers). A failure is kept and reported
// by every test.
struct Peers {
  std::optional<NodePackage> js;
  std::string error;  // why the set-up failed after the install
  std::unique_ptr<ServerProcess> server;
  std::string admin_token;
  std::string caller_id, caller_token, peer_id;
};

class MCPInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = std::make_unique<Peers>();
    Setup(*peers_);
  }
  static void TearDownTestSuite() { peers_.reset(); }

  void SetUp() override {
    if (!peers_->js->skip().empty()) GTEST_SKIP() << peers_->js->skip();
    ASSERT_TRUE(peers_->js->error().empty()) << peers_->js->error();
    ASSERT_TRUE(peers_->error.empty()) << peers_->error;
  }

  // One client run as the caller workspace making `calls`.
  static NodePackage::Run RunClient(const Json& calls, const std::string& token) {
    return peers_->js->RunScript(
        "client.mjs",
        {{"MCP_URL", peers_->server->base_url() + "/workspaces/" + peers_->caller_id + "/mcp"},
         {"MCP_TOKEN", token},
         {"MCP_CALLS", jsonx::Dump(calls)}});
  }
  static NodePackage::Run RunClient(const Json& calls) {
    return RunClient(calls, peers_->caller_token);
  }

  // The text a call answered, parsed as JSON; a test failure otherwise.
  static Json CallJson(const Json& call) {
    EXPECT_TRUE(call.contains("text")) << call.dump();
    auto j = jsonx::Parse(call.value("text", ""));
    EXPECT_TRUE(j.has_value()) << call.dump();
    return j.value_or(Json());
  }

 private:
  static void Setup(Peers& p) {
    p.js.emplace(NodePackage::Install(MCP_INTEROP_DIR,
                                      {"package.json", "package-lock.json", "client.mjs"},
                                      "@modelcontextprotocol/sdk"));
    if (!p.js->skip().empty() || !p.js->error().empty()) return;
    p.admin_token = "admin-" + UniqueId();
    auto server = ServerProcess::Start(TOLVANIX_SERVER_BIN, TOLVANIX_SOURCE_DIR,
                                       {{"ADMIN_TOKEN", p.admin_token}});
    if (!server.has_value()) {
      p.error = "server: " + server.error().message();
      return;
    }
    p.server = std::move(*server);
    auto caller = Admin(p, "POST", "/workspaces", R"({"name":"mcp-caller","external":true})");
    auto peer = Admin(p, "POST", "/workspaces", R"({"name":"mcp-peer","external":true})");
    if (!caller || !peer) return;
    p.caller_id = jsonx::GetString(*caller, "id");
    p.peer_id = jsonx::GetString(*peer, "id");
    auto token = Admin(p, "GET", "/admin/workspaces/" + p.caller_id + "/test-token", "");
    if (!token) return;
    p.caller_token = jsonx::GetString(*token, "auth_token");
    if (p.caller_id.empty() || p.peer_id.empty() || p.caller_token.empty()) {
      p.error = "workspace set-up answered without an id or token";
    }
  }

  // An admin call; the answer's JSON object, or the failure in p.error.
  static std::optional<Json> Admin(Peers& p, const std::string& method, const std::string& path,
                                   const std::string& body) {
    auto res = p.server->Call(method, path, body, {{"Authorization", "Bearer " + p.admin_token}});
    if (!res.has_value()) {
      p.error = method + " " + path + ": " + res.error().message();
      return std::nullopt;
    }
    auto j = jsonx::Parse(res->body);
    if (res->status >= 300 || !j.has_value() || !j->is_object()) {
      p.error = method + " " + path + " answered " + std::to_string(res->status) + ": " + res->body;
      return std::nullopt;
    }
    return *j;
  }

 protected:
  static inline std::unique_ptr<Peers> peers_;
};

TEST_F(MCPInteropTest, SdkClientInitialisesAndListsTheTools) {
  auto run = RunClient(Json::array());
  ASSERT_EQ(run.exit, 0) << run.output;
  ASSERT_TRUE(run.answer.has_value()) << run.output;
  const Json& a = *run.answer;
  EXPECT_EQ(a["server"], Json({{"name", "tolvanix-a2a"}, {"version", "1.0.0"}}));
  EXPECT_EQ(a["protocolVersion"], "2024-11-05");
  // send_message_to_user is left out: the server runs without the switch for it.
  EXPECT_THAT(a["tools"].get<std::vector<std::string>>(),
              ElementsAre("delegate_task", "delegate_task_async", "check_task_status", "list_peers",
                          "get_workspace_info", "commit_memory", "recall_memory"));
}

TEST_F(MCPInteropTest, ToolsAnswerTheSdkClient) {
  const std::string note = "interop note " + UniqueId();
  auto run = RunClient(Json::array({
      {{"name", "list_peers"}},
      {{"name", "get_workspace_info"}},
      {{"name", "commit_memory"}, {"arguments", {{"content", note}, {"scope", "LOCAL"}}}},
      {{"name", "recall_memory"}, {"arguments", {{"query", note}}}},
  }));
  ASSERT_EQ(run.exit, 0) << run.output;
  ASSERT_TRUE(run.answer.has_value()) << run.output;
  const Json& calls = (*run.answer)["calls"];
  ASSERT_EQ(calls.size(), 4u) << run.output;

  Json peers = CallJson(calls[0]);
  ASSERT_TRUE(peers.is_array()) << calls[0].dump();
  bool found = false;
  for (const Json& peer : peers) {
    EXPECT_NE(peer.value("id", ""), peers_->caller_id);
    if (peer.value("id", "") == peers_->peer_id) {
      found = true;
      EXPECT_EQ(peer.value("name", ""), "mcp-peer");
    }
  }
  EXPECT_TRUE(found) << calls[0].dump();

  Json info = CallJson(calls[1]);
  EXPECT_EQ(info.value("id", ""), peers_->caller_id);
  EXPECT_EQ(info.value("name", ""), "mcp-caller");

  Json committed = CallJson(calls[2]);
  EXPECT_EQ(committed.value("scope", ""), "LOCAL");
  ASSERT_FALSE(committed.value("id", "").empty()) << calls[2].dump();

  Json recalled = CallJson(calls[3]);
  ASSERT_TRUE(recalled.is_array() && recalled.size() == 1) << calls[3].dump();
  EXPECT_EQ(recalled[0].value("id", ""), committed.value("id", ""));
  EXPECT_EQ(recalled[0].value("content", ""), note);
  EXPECT_EQ(recalled[0].value("scope", ""), "LOCAL");
}

// Refusals reach the SDK as errors it raises, with the bridge's texts.
TEST_F(MCPInteropTest, RefusalsSurfaceInTheSdkClient) {
  auto run = RunClient(Json::array({
      {{"name", "commit_memory"}, {"arguments", {{"content", "x"}, {"scope", "GLOBAL"}}}},
      {{"name", "recall_memory"}, {"arguments", {{"query", "x"}, {"scope", "GLOBAL"}}}},
      {{"name", "no_such_tool"}},
  }));
  ASSERT_EQ(run.exit, 0) << run.output;
  ASSERT_TRUE(run.answer.has_value()) << run.output;
  const Json& calls = (*run.answer)["calls"];
  ASSERT_EQ(calls.size(), 3u) << run.output;
  EXPECT_THAT(calls[0].value("error", ""),
              HasSubstr("GLOBAL scope is not permitted via the MCP bridge — use LOCAL or TEAM"));
  EXPECT_THAT(calls[1].value("error", ""),
              HasSubstr("GLOBAL scope is not permitted via the MCP bridge — use LOCAL, TEAM, or "
                        "empty"));
  EXPECT_THAT(calls[2].value("error", ""), HasSubstr("unknown tool: no_such_tool"));

  // The workspace guard refuses another token before the bridge is reached.
  auto refused = RunClient(Json::array(), "not-the-workspace-token");
  EXPECT_EQ(refused.exit, 1) << refused.output;
  EXPECT_FALSE(refused.answer.has_value()) << refused.output;
  EXPECT_THAT(refused.output, HasSubstr("code 401: "));
  EXPECT_THAT(refused.output, HasSubstr("invalid workspace auth token"));
}

}  // namespace
}  // namespace tolvanix::testing
