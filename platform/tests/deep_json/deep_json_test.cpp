// The real server binary under deeply nested JSON from outside: request
// bodies of the registration and relay routes, and an agent's answer. Each is
// refused or relayed, and the server keeps serving and stops cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "httpx/client.h"
#include "httpx/router.h"
#include "httpx/server.h"
#include "testing/http.h"
#include "testing/process/process.h"
#include "testing/stores.h"

namespace tolvanix::testing {
namespace {

using namespace std::chrono_literals;

// Starts a server process for each test, sends it JSON built by Nested, then checks the status,
// the error text and that /health still answers 200. Nested(2, "[", "]") gives [[0]], so the depth
// of a body is the level count plus whatever is wrapped around it. SetUp has to finish before the
// helpers are used, since it sets base_. TearDown wants exit code 0 after SIGTERM, so damage that
// shows only at shutdown fails the test too.
std::string Nested(int levels, std::string_view open, std::string_view close) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += open;
  out += "0";
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

class DeepJsonTest : public StoresTest {
 protected:
  void SetUp() override {
    StoresTest::SetUp();
    // A fatal failure in the base SetUp ends only that call; without this check the next line
    // could read stores that are not there.
    if (HasFatalFailure()) return;
    Process::Env env = ServerEnv(Stores()->database_url, Stores()->redis_url);
    auto p = Process::Start(TOLVANIX_SERVER_BIN, env, TOLVANIX_SOURCE_DIR);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    server_ = std::move(*p);
    ASSERT_TRUE(server_->WaitForLine("Platform starting on :" + env["PORT"], 60s));
    int fd = ConnectLoopback(std::stoi(env["PORT"]));
    ASSERT_GE(fd, 0);
    close(fd);
    base_ = "http://127.0.0.1:" + env["PORT"];
    ASSERT_EQ(Health(), 200);
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp failed, and then there may be no process to signal.
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(60s), 0);
  }

  int Health() {
    auto r = client_.Do(Context().WithTimeout(10s), {.url = base_ + "/health"});
    // No answer at all counts as 0, which cannot match the expected 200.
    return r.has_value() ? r->status : 0;
  }

  JsonAnswer Post(const std::string& path, std::string body) {
    return CallJson(client_, {.method = "POST",
                              .url = base_ + path,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = std::move(body)});
  }

  // Registers a new workspace whose agent is at `url`; its id.
  std::string Register(const std::string& url, const std::string& card = "{}") {
    std::string id = UniqueId();
    // The card is spliced in as raw JSON, so the object around it adds one level to the card's own
    // depth.
    auto r = Post("/registry/register",
                  R"({"id":")" + id + R"(","url":")" + url + R"(","agent_card":)" + card + "}");
    EXPECT_EQ(r.status, 200) << r.response.body;
    return id;
  }

  httpx::Client client_;
  std::unique_ptr<Process> server_;
  std::string base_;
};

TEST_F(DeepJsonTest, DeepRequestBodiesAnswer400AndTheServerLives) {
  constexpr char kTooDeep[] = "invalid JSON: nested deeper than 128 levels";
  // Well nested cards still register, up to the bound.
  std::string id = Register("http://localhost:9", Nested(127, R"({"a":)", "}"));
  std::string deep_card = Nested(100000, "[", "]");

  struct Case {
    std::string name, path, body, error;
  };
  // The bound counts the outer object: the 127-level card above makes 128 and registers, a
  // 128-level one makes 129 and is refused. The nested a2a body is about 300,000 bytes (50,000
  // levels of six), so it is refused for its depth and not for its size.
  for (const auto& c : std::vector<Case>{
           {"register", "/registry/register",
            R"({"id":")" + UniqueId() + R"(","url":"http://localhost:9","agent_card":)" +
                deep_card + "}",
            kTooDeep},
           {"register, card one level over", "/registry/register",
            R"({"id":")" + UniqueId() + R"(","url":"http://localhost:9","agent_card":)" +
                Nested(128, "[", "]") + "}",
            kTooDeep},
           {"update-card", "/registry/update-card",
            R"({"workspace_id":")" + id + R"(","agent_card":)" + deep_card + "}", kTooDeep},
           {"heartbeat", "/registry/heartbeat",
            R"({"workspace_id":")" + id + R"(","extra":)" + deep_card + "}", kTooDeep},
           {"a2a", "/workspaces/" + id + "/a2a",
            R"({"method":"message/send","params":{"message":)" +
                Nested(50000, R"({"a":)", "}") + "}}",
            "invalid JSON"},
           {"a2a, never closed", "/workspaces/" + id + "/a2a", std::string(50000, '['),
            "invalid JSON"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.response.body;
    EXPECT_EQ(r.Error(), c.error);
    // Fatal, because once the server is gone every later case would fail too and hide which body
    // did it.
    ASSERT_EQ(Health(), 200);
  }
}

TEST_F(DeepJsonTest, DeepAgentAnswerIsRelayedAndTheServerLives) {
  // The answer is relayed as it came; the server's own reading of it (the
  // canvas event, token usage, the activity row) refuses it.
  std::string answer = R"({"result":)" + Nested(100000, "[", "]") + "}";
  // The handler holds answer by reference and the server is built on these routes, so both are
  // declared before agent and outlive it.
  httpx::Engine agent_routes;
  agent_routes.POST("/", [&](httpx::Request&, httpx::Response& res) {
    res.Text(200, answer, "application/json");
  });
  httpx::Server agent(agent_routes);
  ASSERT_TRUE(agent.Start("127.0.0.1:0").has_value());
  std::string id = Register("http://localhost:" + std::to_string(agent.port()));

  auto r = CallJson(client_,
                    {.method = "POST",
                     .url = base_ + "/workspaces/" + id + "/a2a",
                     .body = R"({"method":"message/send","params":{"message":{"parts":[]}}})"},
                    /*want_json=*/false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.response.body, answer);
  // The line may be logged after the caller has its answer, hence the wait. It ties the refused
  // parse to this workspace's id.
  EXPECT_TRUE(server_->WaitForLine("LogActivity: failed to marshal response_body for " + id, 30s));
  EXPECT_EQ(Health(), 200);
}

}  // namespace
}  // namespace tolvanix::testing
