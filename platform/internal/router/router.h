// The HTTP engine of the server: the global middleware chain, every route of
// the route table with its guards, and the fallback for unmatched paths.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "httpx/router.h"

namespace tolvanix::a2a {
class Proxy;
}
namespace tolvanix::delegation {
class Delegations;
}
namespace tolvanix::db {
class Pool;
class Redis;
}  // namespace tolvanix::db
namespace tolvanix::events {
class Broadcaster;
}
namespace tolvanix::ws {
class Hub;
}
namespace tolvanix::registry {
class AccessRule;
class Workspaces;
}  // namespace tolvanix::registry
namespace tolvanix::wsauth {
class Tokens;
}
namespace tolvanix::channels {
class Manager;
}

namespace tolvanix::router {

// The shared objects the handlers are built over; the process owns them and
// they outlive the engine. Every pointer must be set.
struct Deps {
  std::string platform_url;
  std::string configs_dir;
  std::string admin_token = "";      // ADMIN_TOKEN ("" when unset)
  bool test_tokens_enabled = false;  // wsauth::TestTokensEnabled() at start-up
  std::string no_proxy = "";         // NO_PROXY, for the canvas proxy's client
  std::string audit_ledger_salt = "";  // AUDIT_LEDGER_SALT: a secret, never logged
  // LANGFUSE_HOST, LANGFUSE_PUBLIC_KEY, LANGFUSE_SECRET_KEY (the keys are secrets).
  std::string langfuse_host = "";
  std::string langfuse_public_key = "";
  std::string langfuse_secret_key = "";
  // CF_ARTIFACTS_BASE_URL ("": the service's public address),
  // CF_ARTIFACTS_API_TOKEN (a secret) and CF_ARTIFACTS_NAMESPACE.
  std::string artifacts_base_url = "";
  std::string artifacts_api_token = "";
  std::string artifacts_namespace = "";
  // Between the keep-alive comments of the MCP endpoint streams.
  std::chrono::milliseconds mcp_ping_period = std::chrono::seconds(30);
  ws::Hub* hub = nullptr;
  events::Broadcaster* broadcaster = nullptr;
  registry::Workspaces* workspaces = nullptr;
  a2a::Proxy* proxy = nullptr;
  delegation::Delegations* delegations = nullptr;
  channels::Manager* channels = nullptr;
  db::Pool* pool = nullptr;
  db::Redis* redis = nullptr;
  // Both over pool.
  wsauth::Tokens* tokens = nullptr;
  registry::AccessRule* access = nullptr;
};

// Builds the engine once, before the server listens. Fails on an invalid
// CORS_ORIGINS, an invalid CANVAS_PROXY_URL or CF_ARTIFACTS_BASE_URL (the
// error text is the whole log line), or a route table that registers a route
// twice.
Result<std::unique_ptr<httpx::Engine>> Setup(const Deps& deps);

// Registers the route table on an engine (Setup calls it; tests walk it).
void RegisterRoutes(httpx::Engine& engine, const Deps& deps);

// The plugins directory: the first of <configs>/../plugins, ../plugins,
// plugins that holds a subdirectory, else the first candidate; absolute.
std::string FindPluginsDir(const std::string& configs_dir);
// The organisation template directory: the first existing of org-templates,
// ../org-templates, <configs>/../org-templates (absolute), else "org-templates".
std::string FindOrgDir(const std::string& configs_dir);
// A workspace's runtime ("langgraph" when the column is null), on a context of
// its own; the database's error when the query fails or no row has the id.
Result<std::string> LookupRuntime(db::Pool& pool, const std::string& workspace_id);

}  // namespace tolvanix::router
