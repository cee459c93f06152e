// A2A interoperability with peers written elsewhere: an echo agent served by
// the A2A JavaScript SDK (agent.mjs) and that SDK's client (client.mjs),
// talking "message/send" through the real server's POST /workspaces/:id/a2a.
// The SDK is installed with `npm ci` from the committed lock file into a
// private directory per test process (testing/node). Skipped only when
// Node.js is missing; an npm that cannot install fails the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "httpx/client.h"
#include "testing/node/node.h"
#include "testing/process/process.h"
#include "testing/stores.h"

namespace tolvanix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The state shared by the tests of one process: the installed peers, the JS
// agent, the server and the two workspaces. Set up once; a failure is kept
// and reported by every test.
struct Peers {
  std::optional<NodePackage> js;  // the installed agent and client
  std::string error;              // why the set-up failed after the install
  std::unique_ptr<Process> agent;
  std::string agent_url;
  std::unique_ptr<Process> server;
  std::string base_url;
  std::string admin_token;
  std::string target_id;
  std::string caller_id;
  std::string caller_token;
};

class A2AInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = std::make_unique<Peers>();
    Setup(*peers_);
  }

  static void TearDownTestSuite() {
    std::unique_ptr<Peers> p = std::move(peers_);
    if (p->server) {
      p->server->Signal(SIGTERM);
      (void)p->server->Wait(60s);
    }
    if (p->agent) {
      p->agent->Signal(SIGTERM);
      (void)p->agent->Wait(10s);
    }
  }

  void SetUp() override {
    if (!peers_->js->skip().empty()) GTEST_SKIP() << peers_->js->skip();
    ASSERT_TRUE(peers_->js->error().empty()) << peers_->js->error();
    ASSERT_TRUE(peers_->error.empty()) << peers_->error;
  }

  // Runs client.mjs with the given settings.
  static NodePackage::Run RunClient(const Process::Env& settings) {
    return peers_->js->RunScript("client.mjs", settings);
  }

 private:
  static void Setup(Peers& p) {
    p.js.emplace(NodePackage::Install(
        A2A_INTEROP_DIR, {"package.json", "package-lock.json", "agent.mjs", "client.mjs"},
        "@a2a-js/sdk"));
    if (!p.js->skip().empty() || !p.js->error().empty()) return;
    if (StartAgent(p) && StartServer(p)) CreateWorkspaces(p);
  }

  static bool StartAgent(Peers& p) {
    auto agent = p.js->Start("agent.mjs", {{"A2A_AGENT_PORT", "0"}});
    if (!agent.has_value()) {
      p.error = "start agent.mjs: " + agent.error().message();
      return false;
    }
    p.agent = std::move(*agent);
    const std::string prefix = "a2a agent listening on ";
    if (!p.agent->WaitForLine(prefix, 60s)) {
      p.error = "agent.mjs did not start:\n" + Output(*p.agent);
      return false;
    }
    std::string line = p.agent->Lines()[p.agent->IndexOf(prefix)];
    p.agent_url = line.substr(line.find(prefix) + prefix.size());
    return true;
  }

  static bool StartServer(Peers& p) {
    const auto& stores = Stores();
    if (!stores.has_value()) {
      p.error = "stores: " + stores.error().message();
      return false;
    }
    Process::Env env = ServerEnv(stores->database_url, stores->redis_url);
    std::string port = env["PORT"];
    p.base_url = "http://127.0.0.1:" + port;
    p.admin_token = "admin-" + UniqueId();
    env["ADMIN_TOKEN"] = p.admin_token;
    auto server = Process::Start(TOLVANIX_SERVER_BIN, env, TOLVANIX_SOURCE_DIR);
    if (!server.has_value()) {
      p.error = "start server: " + server.error().message();
      return false;
    }
    p.server = std::move(*server);
    if (!p.server->WaitForLine("Platform starting on :" + port, 60s)) {
      p.error = "server did not start:\n" + Output(*p.server);
      return false;
    }
    // The line comes just before the listener opens.
    httpx::Client client;
    for (int i = 0; i < 200; ++i) {
      auto h = client.Do(Context::Background().WithTimeout(2s), {.url = p.base_url + "/health"});
      if (h.has_value() && h->status == 200) return true;
      usleep(50'000);
    }
    p.error = "server does not answer /health:\n" + Output(*p.server);
    return false;
  }

  // An admin call; the answer's JSON, or the failure in p.error.
  static std::optional<jsonx::Json> Admin(Peers& p, const std::string& method,
                                          const std::string& path, const std::string& body) {
    httpx::Client client;
    auto res = client.Do(Context::Background().WithTimeout(30s),
                         {.method = method,
                          .url = p.base_url + path,
                          .headers = {{"Authorization", "Bearer " + p.admin_token},
                                      {"Content-Type", "application/json"}},
                          .body = body});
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

  // The agent's workspace (external, with the agent's URL) and the caller's,
  // both at the root, so the access rule lets the caller through.
  static bool CreateWorkspaces(Peers& p) {
    jsonx::Json target = {{"name", "sdk-echo-agent"}, {"external", true}, {"url", p.agent_url}};
    auto t = Admin(p, "POST", "/workspaces", jsonx::Dump(target));
    if (!t) return false;
    p.target_id = jsonx::GetString(*t, "id");
    auto c = Admin(p, "POST", "/workspaces", R"({"name":"sdk-caller","external":true})");
    if (!c) return false;
    p.caller_id = jsonx::GetString(*c, "id");
    auto tok = Admin(p, "GET", "/admin/workspaces/" + p.caller_id + "/test-token", "");
    if (!tok) return false;
    p.caller_token = jsonx::GetString(*tok, "auth_token");
    if (p.target_id.empty() || p.caller_id.empty() || p.caller_token.empty()) {
      p.error = "workspace set-up answered without an id or token";
      return false;
    }
    return true;
  }

 protected:
  static std::string RelayURL() {
    return peers_->base_url + "/workspaces/" + peers_->target_id + "/a2a";
  }

  static inline std::unique_ptr<Peers> peers_;
};

// The JS pieces on their own, so a relay failure is not mistaken for theirs.
TEST_F(A2AInteropTest, SdkClientTalksToSdkAgentDirectly) {
  auto run = RunClient({{"A2A_CARD_URL", peers_->agent_url}, {"A2A_TEXT", "direct"}});
  ASSERT_EQ(run.exit, 0) << run.output;
  ASSERT_TRUE(run.answer) << run.output;
  EXPECT_EQ((*run.answer)["text"], "echo: direct");
}

TEST_F(A2AInteropTest, MessageSendThroughRelayIsEchoed) {
  // Characters the relay re-encodes as \u escapes, and text beyond ASCII.
  const std::string text = "hello <relay> & \"quotes\" — ünïcode ✓";
  auto run = RunClient({{"A2A_CARD_URL", peers_->agent_url},
                        {"A2A_RELAY_URL", RelayURL()},
                        {"A2A_CALLER_ID", peers_->caller_id},
                        {"A2A_TOKEN", peers_->caller_token},
                        {"A2A_TEXT", text}});
  ASSERT_EQ(run.exit, 0) << "the SDK client failed through the relay:\n" << run.output;
  ASSERT_TRUE(run.answer) << run.output;
  EXPECT_EQ((*run.answer)["kind"], "message");
  EXPECT_EQ((*run.answer)["role"], "agent");
  EXPECT_EQ((*run.answer)["text"], "echo: " + text);
}

// The relay's own refusal reaches the SDK client as a readable error.
TEST_F(A2AInteropTest, RefusedCallerTokenSurfacesInSdkClient) {
  auto run = RunClient({{"A2A_CARD_URL", peers_->agent_url},
                        {"A2A_RELAY_URL", RelayURL()},
                        {"A2A_CALLER_ID", peers_->caller_id},
                        {"A2A_TOKEN", "not-the-caller-token"}});
  EXPECT_EQ(run.exit, 1) << run.output;
  EXPECT_FALSE(run.answer) << run.output;
  EXPECT_NE(run.output.find("Status: 401"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("invalid caller auth token"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace tolvanix::testing
