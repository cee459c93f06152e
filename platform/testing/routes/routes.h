// The server's route table, guards included, on a loopback server, so that
// handler tests call their routes the way clients reach them. The objects the
// routes are built over are the test's own where it hands them in, else made
// here over the test stores as the server makes them without a provisioner.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "httpx/client.h"
#include "testing/stores.h"

namespace tolvanix::a2a {
class Proxy;
}
namespace tolvanix::channels {
class Manager;
class Registry;
}  // namespace tolvanix::channels
namespace tolvanix::delegation {
class Delegations;
}
namespace tolvanix::events {
class Broadcaster;
}
namespace tolvanix::registry {
class AccessRule;
class Workspaces;
}  // namespace tolvanix::registry
namespace tolvanix::ws {
class Hub;
}
namespace tolvanix::wsauth {
class Tokens;
}
namespace tolvanix::wsauth::test {
class LiveServer;
}

namespace tolvanix::testing {

class RouteTableServer {
 public:
  struct Parts {
    // Each null: one made here (over the test stores, outside Docker).
    ws::Hub* hub = nullptr;
    events::Broadcaster* broadcaster = nullptr;
    a2a::Proxy* proxy = nullptr;
    delegation::Delegations* delegations = nullptr;
    registry::Workspaces* workspaces = nullptr;
    channels::Manager* channels = nullptr;  // null: one over no adapters
    // Null: wsauth::test::TestTokens().
    wsauth::Tokens* tokens = nullptr;
    registry::AccessRule* access = nullptr;
    std::string configs_dir = "templates";
    std::string admin_token = "";  // ADMIN_TOKEN as start-up read it
    bool test_tokens_enabled = false;
    std::string audit_ledger_salt = "";  // AUDIT_LEDGER_SALT as start-up read it
    std::string langfuse_host = "", langfuse_public_key = "", langfuse_secret_key = "";
    std::string artifacts_base_url = "", artifacts_api_token = "", artifacts_namespace = "";
    std::chrono::milliseconds mcp_ping_period = std::chrono::seconds(30);
  };

  RouteTableServer();
  // Stops the server before the objects it made go.
  ~RouteTableServer();
  RouteTableServer(const RouteTableServer&) = delete;
  RouteTableServer& operator=(const RouteTableServer&) = delete;

  // Mounts the table on 127.0.0.1:0 and listens; fails the test otherwise.
  // Called again, it builds a new table on a new port.
  void Start(const Parts& parts);
  void Start();
  // Stops the server and drops the routes, for a fixture that takes apart
  // the objects they were built over first.
  void Stop();

  std::string Host() const;
  httpx::ClientResponse Do(const std::string& method, const std::string& path,
                           httpx::ClientHeaders headers = {});

 private:
  // Stops the server, then drops what Start made, in reverse order.
  void Reset();

  std::unique_ptr<registry::AccessRule> access_;
  std::unique_ptr<ws::Hub> hub_;
  std::unique_ptr<events::Broadcaster> broadcaster_;
  std::unique_ptr<registry::Workspaces> workspaces_;
  std::unique_ptr<a2a::Proxy> proxy_;
  std::unique_ptr<delegation::Delegations> delegations_;
  std::unique_ptr<channels::Registry> channel_adapters_;
  std::unique_ptr<channels::Manager> channels_;
  std::unique_ptr<wsauth::test::LiveServer> srv_;
};

// The route table over the test stores and one workspace with a live token,
// for tests of routes a workspace calls with its own token.
class OwnWorkspaceRoutesTest : public StoresTest {
 protected:
  void SetUp() override;

  RouteTableServer srv_;
  std::string id_, token_;
};

}  // namespace tolvanix::testing
