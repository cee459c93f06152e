// Start-up settings, directory searches and the activity retention loop.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpx/server.h"
#include "monitor/monitor.h"

namespace tolvanix::db {
class Pool;
}
namespace tolvanix::events {
class Broadcaster;
}
namespace tolvanix::registry {
class Restarter;
}

namespace tolvanix::server {

// The default database names no user or password: libpq's own settings supply them.
inline constexpr const char* kDefaultDatabaseURL =
    "postgres://127.0.0.1:5432/tolvanix?sslmode=disable";
inline constexpr const char* kDefaultRedisURL = "redis://127.0.0.1:6379";

struct Settings {
  std::string database_url;
  std::string redis_url;
  std::string port;
  std::string platform_url;
  std::string configs_dir;
  std::string awareness_url;                   // AWARENESS_URL, handed to every agent
  std::string workspace_dir;                   // WORKSPACE_DIR, the default host directory
  std::chrono::seconds remote_stale_after;     // REMOTE_LIVENESS_STALE_AFTER
  std::string admin_token;                     // ADMIN_TOKEN ("" when unset)
  bool test_tokens_enabled = false;            // wsauth::TestTokensEnabled()
  std::string no_proxy;                        // NO_PROXY (else no_proxy)
  std::string audit_ledger_salt;               // AUDIT_LEDGER_SALT: a secret, never logged
  std::string langfuse_host;                   // LANGFUSE_HOST
  std::string langfuse_public_key;             // LANGFUSE_PUBLIC_KEY: a secret
  std::string langfuse_secret_key;             // LANGFUSE_SECRET_KEY: a secret
  std::string artifacts_base_url;              // CF_ARTIFACTS_BASE_URL
  std::string artifacts_api_token;             // CF_ARTIFACTS_API_TOKEN: a secret
  std::string artifacts_namespace;             // CF_ARTIFACTS_NAMESPACE
  std::string retention_days;                  // text handed to the database
  std::chrono::nanoseconds cleanup_interval;  // retention loop period
  std::chrono::milliseconds scheduler_poll_interval;  // SCHEDULER_POLL_INTERVAL (30s)
  bool control_plane = false;                  // TOLVANIX_ORG_ID set
  bool github_app = false;                     // GITHUB_APP_ID set
};

// The HTTP server's limits, each a setting with a default:
// TOLVANIX_HTTP_HEADER_TIMEOUT (10s), TOLVANIX_HTTP_BODY_TIMEOUT (60s),
// TOLVANIX_HTTP_IDLE_TIMEOUT (120s), TOLVANIX_HTTP_MAX_CONNECTIONS (10000),
// TOLVANIX_HTTP_MAX_BODY_BYTES (10 MiB), TOLVANIX_HTTP_MAX_WORKERS (1024).
httpx::ServerOptions ServerOptionsFromEnv();
// How long shutdown waits for active requests: TOLVANIX_SHUTDOWN_TIMEOUT (30s).
std::chrono::milliseconds ShutdownLimit();

// Reads the start-up settings from the environment (empty counts as unset).
Settings ReadSettings();

// ACTIVITY_RETENTION_DAYS: a positive decimal number of days, else "7" (a zero or
// negative value would purge the whole log at every tick).
std::string RetentionDays(const std::string& raw);
// ACTIVITY_CLEANUP_INTERVAL_HOURS: the value with "h" appended in the duration
// syntax; unparsable, zero or negative gives 6 hours.
std::chrono::nanoseconds CleanupInterval(const std::string& raw);

// The first workspace-template directory with a subdirectory holding config.yaml,
// as an absolute path; the relative default name when none qualifies.
std::string FindConfigsDir();
// The first migrations directory that exists (logs "Found migrations at: %s"),
// or empty (logs "No migrations directory found").
std::string FindMigrationsDir();

// Deletes activity rows older than the retention; returns how many went.
Result<int64_t> PurgeActivity(const Context& ctx, db::Pool& pool,
                              const std::string& retention_days);
// Purges every interval until ctx ends; the first purge one interval after
// start. A purge that throws is logged and the loop goes on after a pause.
// The pool outlives the loop.
void RunRetentionLoop(const Context& ctx, db::Pool& pool, std::chrono::nanoseconds interval,
                      std::string retention_days);

// Announces "WORKSPACE_OFFLINE" and starts the workspace's restart, which
// runs in the background. Both objects outlive every call.
monitor::OfflineHandler MakeOfflineHandler(events::Broadcaster& broadcaster,
                                           registry::Restarter& restarter);

}  // namespace tolvanix::server
