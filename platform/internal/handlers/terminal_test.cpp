// The terminal against the real engine: containers of the test images, a
// server with the handler on the terminal route (the route table checks its
// guard), and a WebSocket client over loopback.
#include "handlers/terminal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "docker/stream.h"
#include "httpx/router.h"
#include "httpx/server.h"
#include "provisioner/provisioner.h"
#include "testing/docker/testdocker.h"
#include "testing/ws/client.h"

namespace tolvanix::handlers {
namespace {

using namespace std::chrono_literals;
using ws::testing::WsTestClient;

constexpr const char* kNoBashImage = "tolvanix-test:no-bash";
constexpr auto kPatience = 60s;

Context Ctx() { return Context::Background().WithTimeout(kPatience); }

class TerminalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    server_.reset();
    for (const auto& name : containers_) testing::RemoveByPrefix(name);
  }

  void Serve(std::shared_ptr<docker::Client> docker, TerminalOptions opts = {}) {
    handler_ = std::make_unique<TerminalHandler>(std::move(docker), opts);
    engine_.GET("/workspaces/:id/terminal", [this](httpx::Request& req, httpx::Response& res) {
      handler_->HandleConnect(req, res);
    });
    server_ = std::make_unique<httpx::Server>(engine_);
    ASSERT_TRUE(server_->Start("127.0.0.1:0").has_value());
  }

  // A container of `image` named `name`, started unless asked otherwise.
  void Container(const std::string& name, const std::string& image, bool start = true) {
    containers_.push_back(name);
    docker::CreateContainerRequest req;
    req.config.image = image;
    req.config.cmd = {"sleep", "600"};
    auto id = testing::DockerClient()->ContainerCreate(Ctx(), name, req);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    if (start) {
      ASSERT_TRUE(testing::DockerClient()->ContainerStart(Ctx(), *id).has_value());
    }
  }

  // A workspace whose own container runs `image`.
  std::string Workspace(const std::string& image) {
    std::string id = testing::NewTestWorkspaceID();
    Container(provisioner::ContainerName(id), image);
    return id;
  }

  WsTestClient::Handshake Dial(const std::string& id, WsTestClient::HeaderList headers = {}) {
    return WsTestClient::Dial(server_->port(), headers, "/workspaces/" + id + "/terminal");
  }

  // Terminal output up to and including `needle`; "" when the session ended
  // before it came.
  static std::string ReadUntil(WsTestClient& c, std::string_view needle, std::string* rest) {
    std::string out;
    while (out.find(needle) == std::string::npos) {
      auto m = c.Read();
      if (!m.has_value()) return "";
      out += *m;
    }
    *rest = out.substr(out.find(needle) + needle.size());
    return out;
  }

  // Whether an interactive shell still runs in the container.
  static bool ShellRunning(const std::string& container) {
    auto ps = docker::RunExec(Ctx(), *testing::DockerClient(), container, {.cmd = {"ps"}});
    EXPECT_TRUE(ps.has_value()) << ps.error().message();
    if (!ps.has_value()) return false;
    for (std::string_view line : {"/bin/bash\n", "/bin/sh\n"}) {
      if (ps->stdout_data.find(line) != std::string::npos) return true;
    }
    return false;
  }

  // Whether ShellRunning turns `want` within the patience.
  static bool ShellRunningBecomes(const std::string& container, bool want) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (ShellRunning(container) != want) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);  // the engine has no wait for an exec's start or end
    }
    return true;
  }

  httpx::Engine engine_;
  std::unique_ptr<TerminalHandler> handler_;
  std::unique_ptr<httpx::Server> server_;
  std::vector<std::string> containers_;
};

TEST(TerminalOriginTest, Table) {
  struct Case {
    std::string origin;
    std::vector<std::string> cors;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"", {}, true},
           {"https://localhost:3000", {}, true},
           {"http://localhost:8080", {"https://canvas.test"}, true},
           {"http://localhost", {}, false},
           {"http://localhost", {"http://localhost"}, true},
           {"https://evil.example", {}, false},
           {"https://canvas.test", {"https://other.test", "https://canvas.test"}, true},
           {"https://Canvas.test", {"https://canvas.test"}, false},
           {"http://localhost.evil.example:80", {}, false},
       }) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(TerminalOriginAllowed(c.cors, c.origin), c.allowed);
  }
}

TEST_F(TerminalTest, WithoutAnEngineEveryWorkspaceIs503) {
  Serve(nullptr);
  for (const std::string id : {"ws-any", "00000000-0000-4000-8000-000000000001"}) {
    auto h = Dial(id);
    EXPECT_EQ(h.status, 503);
    EXPECT_EQ(h.body, R"({"error":"Docker not available"})");
  }
}

// Only the workspace's own running container serves; an origin outside the
// rule is refused by the WebSocket layer.
TEST_F(TerminalTest, RefusalsBeforeTheSession) {
  TOLVANIX_REQUIRE_DOCKER();
  Serve(testing::DockerClient());
  std::string stopped = testing::NewTestWorkspaceID();
  Container(provisioner::ContainerName(stopped), testing::kTestAgentImage, false);
  // A container named after a display name ("My Agent") is not the workspace's.
  std::string by_name = testing::NewTestWorkspaceID();
  Container(testing::UniqueDockerPrefix() + "-my-agent", testing::kTestAgentImage);
  for (const auto& id : {stopped, by_name, testing::NewTestWorkspaceID()}) {
    SCOPED_TRACE(id);
    auto h = Dial(id);
    EXPECT_EQ(h.status, 404);
    EXPECT_EQ(h.body, R"({"error":"container not running"})");
  }
  unsetenv("CORS_ORIGINS");
  std::string running = Workspace(testing::kTestAgentImage);
  EXPECT_EQ(Dial(running, {{"Origin", "https://evil.example"}}).status, 403);
  auto local = Dial(running, {{"Origin", "https://localhost:3000"}});
  ASSERT_EQ(local.status, 101);
}

// Typed bytes reach the shell and its output comes back; bash where the
// image has it, else sh; "exit" brings the normal close.
TEST_F(TerminalTest, SessionRunsTheShellAndExitClosesNormally) {
  TOLVANIX_REQUIRE_DOCKER();
  Serve(testing::DockerClient());
  struct Case {
    std::string image;
    std::string shell;
  };
  for (const auto& c :
       std::vector<Case>{{testing::kTestAgentImage, "/bin/bash"}, {kNoBashImage, "/bin/sh"}}) {
    SCOPED_TRACE(c.image);
    std::string id = Workspace(c.image);
    auto h = Dial(id);
    ASSERT_EQ(h.status, 101) << h.body;
    ASSERT_TRUE(h.client->Write("echo \"sum=$((6*7)) shell=$0.\"\n"));
    std::string rest;
    EXPECT_NE(ReadUntil(*h.client, "sum=42 shell=" + c.shell + ".", &rest), "");
    ASSERT_TRUE(h.client->Write("exit\n"));
    EXPECT_EQ(h.client->CloseCode(), 1000);
    EXPECT_TRUE(h.client->GotCloseFrame());
  }
}

// A client that vanishes, and one that stays silent past the session's
// deadline, end the session and the shell with it.
TEST_F(TerminalTest, AGoneOrSilentClientLeavesNoShell) {
  TOLVANIX_REQUIRE_DOCKER();
  Serve(testing::DockerClient(), {.session_timeout = 500ms});
  for (bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "dropped" : "silent");
    std::string id = Workspace(testing::kTestAgentImage);
    auto h = Dial(id);
    ASSERT_EQ(h.status, 101) << h.body;
    // No deadline runs before the first message, so however slow the engine
    // is, the shell is seen running before the client goes quiet or away.
    const std::string container = provisioner::ContainerName(id);
    ASSERT_TRUE(ShellRunningBecomes(container, true));
    if (drop) {
      h.client->Close();
    } else {
      // One keystroke starts the deadline; when it passes the server ends
      // the connection.
      ASSERT_TRUE(h.client->Write("\n"));
      while (h.client->Read().has_value()) {
      }
    }
    EXPECT_TRUE(ShellRunningBecomes(container, false));
  }
}

}  // namespace
}  // namespace tolvanix::handlers
