/*
 * Builds the route table for tests and serves it from a loopback server. Start takes each object
 * from the caller's Parts or makes a fallback, fills router::Deps with the chosen ones, registers
 * the routes and only then listens. Fallbacks are built from the bottom up, because later ones
 * hold on to earlier ones, and Reset takes them down from the top. Host and Do work only between a
 * successful Start and the next Stop. OwnWorkspaceRoutesTest adds a workspace and its token on top
 * of a default table.
 */
#include "testing/routes/routes.h"

#include <gtest/gtest.h>

#include "a2a/proxy.h"
#include "channels/manager.h"
#include "delegation/delegation.h"
#include "events/broadcaster.h"
#include "registry/access.h"
#include "registry/workspaces.h"
#include "router/router.h"
#include "testing/stores.h"
#include "testing/wsauth/wsauth.h"
#include "ws/hub.h"

namespace tolvanix::testing {

namespace {
// Passed on as configuration only. The test server listens on a port of its own, so clients have
// to ask Host for the address.
constexpr const char* kPlatformURL = "http://127.0.0.1:8080";
}

RouteTableServer::RouteTableServer() = default;

RouteTableServer::~RouteTableServer() { Reset(); }

void RouteTableServer::Reset() {
  // The server goes first, so that no route can run while the objects behind it are being
  // destroyed.
  Stop();
  // The manager was built over the adapter registry, so it has to go before it.
  channels_.reset();
  channel_adapters_.reset();
  delegations_.reset();
  proxy_.reset();
  workspaces_.reset();
  broadcaster_.reset();
  // Null before the first Start and whenever the test handed in its own hub; a hub from the test
  // is not closed here.
  if (hub_ != nullptr) hub_->Close();
  hub_.reset();
  access_.reset();
}

void RouteTableServer::Start(const Parts& parts) {
  // Makes a repeated Start begin from nothing: fallbacks from the previous call would otherwise
  // live on beside parts handed in now.
  Reset();
  srv_ = std::make_unique<wsauth::test::LiveServer>();
  wsauth::Tokens& tokens = parts.tokens != nullptr ? *parts.tokens : wsauth::test::TestTokens();
  registry::AccessRule* access = parts.access;
  // Objects from Parts stay owned by the test and are used through plain pointers, so they must
  // outlive the server. Only fallbacks go into the members.
  if (access == nullptr) {
    access_ = std::make_unique<registry::AccessRule>(TestPool());
    access = access_.get();
  }
  ws::Hub* hub = parts.hub;
  if (hub == nullptr) {
    hub_ = std::make_unique<ws::Hub>();
    hub = hub_.get();
  }
  events::Broadcaster* broadcaster = parts.broadcaster;
  if (broadcaster == nullptr) {
    // Built over the hub chosen above, so a test that hands in just a hub still gets the events
    // sent through it.
    broadcaster_ = std::make_unique<events::Broadcaster>(*hub, TestPool(), TestRedis());
    broadcaster = broadcaster_.get();
  }
  // The four parts from workspaces to channels may still be null here. The blocks below fill them
  // in before the routes are registered.
  router::Deps deps{.platform_url = kPlatformURL,
                    .configs_dir = parts.configs_dir,
                    .admin_token = parts.admin_token,
                    .test_tokens_enabled = parts.test_tokens_enabled,
                    .audit_ledger_salt = parts.audit_ledger_salt,
                    .langfuse_host = parts.langfuse_host,
                    .langfuse_public_key = parts.langfuse_public_key,
                    .langfuse_secret_key = parts.langfuse_secret_key,
                    .artifacts_base_url = parts.artifacts_base_url,
                    .artifacts_api_token = parts.artifacts_api_token,
                    .artifacts_namespace = parts.artifacts_namespace,
                    .mcp_ping_period = parts.mcp_ping_period,
                    .hub = hub,
                    .broadcaster = broadcaster,
                    .workspaces = parts.workspaces,
                    .proxy = parts.proxy,
                    .delegations = parts.delegations,
                    .channels = parts.channels,
                    .pool = &TestPool(),
                    .redis = &TestRedis(),
                    .tokens = &tokens,
                    .access = access};
  if (deps.workspaces == nullptr) {
    workspaces_ = std::make_unique<registry::Workspaces>(
        registry::WorkspacesConfig{.pool = TestPool(),
                                   .redis = TestRedis(),
                                   .events = *broadcaster,
                                   .tokens = tokens,
                                   .access = *access,
                                   .platform_url = kPlatformURL,
                                   .configs_dir = parts.configs_dir});
    deps.workspaces = workspaces_.get();
  }
  if (deps.proxy == nullptr) {
    proxy_ = std::make_unique<a2a::Proxy>(a2a::ProxyDeps{
        .broadcaster = broadcaster,
        .pool = TestPool(),
        .redis = TestRedis(),
        .access = *access,
        .in_docker = false});
    deps.proxy = proxy_.get();
  }
  if (deps.delegations == nullptr) {
    // Uses deps.proxy rather than proxy_, which is null when the test brought its own proxy.
    delegations_ = std::make_unique<delegation::Delegations>(*deps.proxy, *broadcaster, TestPool());
    deps.delegations = delegations_.get();
  }
  if (deps.channels == nullptr) {
    channel_adapters_ = std::make_unique<channels::Registry>();
    channels_ = std::make_unique<channels::Manager>(channels::ManagerDeps{.proxy = deps.proxy,
                                                                          .broadcaster = broadcaster,
                                                                          .pool = &TestPool(),
                                                                          .redis = &TestRedis(),
                                                                          .registry = *channel_adapters_});
    deps.channels = channels_.get();
  }
  router::RegisterRoutes(srv_->engine, deps);
  // The message is evaluated only when the assertion fails, so error() is not called on an ok
  // result. On failure Start returns here, before the server listens.
  ASSERT_TRUE(srv_->engine.Err().has_value()) << srv_->engine.Err().error().message();
  srv_->Start();
}

void RouteTableServer::Start() { Start(Parts{}); }

// Leaves the fallbacks alive; they go at the next Start or in the destructor.
void RouteTableServer::Stop() { srv_.reset(); }

std::string RouteTableServer::Host() const { return srv_->Host(); }

httpx::ClientResponse RouteTableServer::Do(const std::string& method, const std::string& path,
                                           httpx::ClientHeaders headers) {
  return srv_->Do(method, path, std::move(headers));
}

void OwnWorkspaceRoutesTest::SetUp() {
  StoresTest::SetUp();
  // A fatal failure in the base SetUp only returns from that function, so it has to be checked
  // before the stores are used.
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(srv_.Start());
  // The workspace comes after Start and before its token, since Issue needs the id.
  id_ = wsauth::test::NewWorkspace();
  token_ = wsauth::test::Issue(id_);
}

}  // namespace tolvanix::testing
