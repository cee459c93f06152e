/*
 * Turns environment variables into the server's settings and HTTP limits, finds the template and
 * migration directories by probing relative paths, and supplies the activity purge loop and the
 * offline handler. ReadSettings passes the retention texts through RetentionDays and
 * CleanupInterval, so Settings holds a positive period and a day count that PurgeActivity can put
 * into its SQL. Nothing is cached here: another call reads the environment or the disk again, and
 * the directory searches depend on the working directory at that moment.
 */
#include "startup.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "db/db.h"
#include "envx/envx.h"
#include "events/broadcaster.h"
#include "httpx/client.h"
#include "registry/workspaces.h"
#include "scheduler/scheduler.h"
#include "supervised/supervised.h"
#include "wsauth/tokens.h"

namespace tolvanix::server {

namespace fs = std::filesystem;

Settings ReadSettings() {
  Settings s;
  s.database_url = envx::GetOr("DATABASE_URL", kDefaultDatabaseURL);
  s.redis_url = envx::GetOr("REDIS_URL", kDefaultRedisURL);
  s.port = envx::GetOr("PORT", "8080");
  s.platform_url = envx::GetOr("PLATFORM_URL", "http://host.docker.internal:" + s.port);
  auto configs = envx::Get("CONFIGS_DIR");
  // A configured directory is taken as it stands, without looking for templates in it; the disk is
  // searched only when CONFIGS_DIR is unset.
  s.configs_dir = configs ? *configs : FindConfigsDir();
  s.awareness_url = envx::GetOr("AWARENESS_URL", "");
  s.workspace_dir = envx::GetOr("WORKSPACE_DIR", "");
  s.remote_stale_after = monitor::RemoteStaleAfter();
  s.admin_token = envx::GetOr("ADMIN_TOKEN", "");
  s.test_tokens_enabled = wsauth::TestTokensEnabled();
  s.no_proxy = httpx::NoProxyFromEnv();
  s.audit_ledger_salt = envx::GetOr("AUDIT_LEDGER_SALT", "");
  s.langfuse_host = envx::GetOr("LANGFUSE_HOST", "");
  s.langfuse_public_key = envx::GetOr("LANGFUSE_PUBLIC_KEY", "");
  s.langfuse_secret_key = envx::GetOr("LANGFUSE_SECRET_KEY", "");
  s.artifacts_base_url = envx::GetOr("CF_ARTIFACTS_BASE_URL", "");
  s.artifacts_api_token = envx::GetOr("CF_ARTIFACTS_API_TOKEN", "");
  s.artifacts_namespace = envx::GetOr("CF_ARTIFACTS_NAMESPACE", "");
  s.retention_days = RetentionDays(envx::GetOr("ACTIVITY_RETENTION_DAYS", "7"));
  s.cleanup_interval = CleanupInterval(envx::GetOr("ACTIVITY_CLEANUP_INTERVAL_HOURS", "6"));
  // Shorter only for tests of the server binary.
  s.scheduler_poll_interval = std::chrono::duration_cast<std::chrono::milliseconds>(
      envx::Duration("SCHEDULER_POLL_INTERVAL", scheduler::pollInterval));
  // Only the presence of these two variables matters here; their values are not kept in Settings.
  s.control_plane = envx::Get("TOLVANIX_ORG_ID").has_value();
  s.github_app = envx::Get("GITHUB_APP_ID").has_value();
  return s;
}

httpx::ServerOptions ServerOptionsFromEnv() {
  using std::chrono::duration_cast;
  using ms = std::chrono::milliseconds;
  httpx::ServerOptions o;
  // Each fallback is the value ServerOptions was constructed with, so a default is changed in that
  // type and not here.
  o.header_timeout = duration_cast<ms>(envx::Duration("TOLVANIX_HTTP_HEADER_TIMEOUT", o.header_timeout));
  o.body_timeout = duration_cast<ms>(envx::Duration("TOLVANIX_HTTP_BODY_TIMEOUT", o.body_timeout));
  o.idle_timeout = duration_cast<ms>(envx::Duration("TOLVANIX_HTTP_IDLE_TIMEOUT", o.idle_timeout));
  o.max_connections = static_cast<size_t>(envx::Int64(
      "TOLVANIX_HTTP_MAX_CONNECTIONS", static_cast<int64_t>(o.max_connections)));
  o.max_body_bytes = envx::Int64("TOLVANIX_HTTP_MAX_BODY_BYTES", o.max_body_bytes);
  o.max_workers = static_cast<size_t>(
      envx::Int64("TOLVANIX_HTTP_MAX_WORKERS", static_cast<int64_t>(o.max_workers)));
  return o;
}

std::chrono::milliseconds ShutdownLimit() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      envx::Duration("TOLVANIX_SHUTDOWN_TIMEOUT", std::chrono::seconds(30)));
}

std::string RetentionDays(const std::string& raw) {
  // Digits with at most one decimal point, and some non-zero digit.
  bool dot = false, digit = false, nonzero = false;
  for (char c : raw) {
    // A second point fails this test, matches no digit either and ends in the default, as a sign
    // or a space does.
    if (c == '.' && !dot) {
      dot = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
      nonzero = nonzero || c != '0';
    } else {
      return "7";
    }
  }
  // Rejects "" and "." for having no digit and "0.0" for having no non-zero one. Accepted text is
  // returned unchanged, so "1.5" reaches the database as written.
  return digit && nonzero ? raw : "7";
}

std::chrono::nanoseconds CleanupInterval(const std::string& raw) {
  // "1.5" becomes "1.5h", which is 90 minutes, while "2h" becomes "2hh", does not parse and gives
  // 6 hours.
  auto d = envx::ParseDuration(raw + "h");
  if (!d.has_value() || d->count() <= 0) return std::chrono::hours(6);
  return *d;
}

namespace {

bool HasTemplate(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  // The error_code overloads keep an unreadable directory from throwing; an error ends the scan as
  // if no template were there. The separate ec2 lets the scan go on past a single entry that
  // cannot be examined.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2) && fs::exists(it->path() / "config.yaml", ec2)) return true;
  }
  return false;
}

std::string Absolute(const fs::path& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  // Normalising works on the text alone: /srv/a/b/../x becomes /srv/a/x, and symbolic links are
  // not resolved. If the absolute path cannot be formed, the path stays relative.
  return (ec ? p : abs).lexically_normal().string();
}

}  // namespace

std::string FindConfigsDir() {
  for (const char* c : {"workspace-configs-templates", "../workspace-configs-templates",
                        "../../workspace-configs-templates"}) {
    if (HasTemplate(c)) return Absolute(c);
  }
  return "workspace-configs-templates";
}

std::string FindMigrationsDir() {
  std::vector<fs::path> candidates = {"migrations", "platform/migrations", "../migrations",
                                      "../../migrations"};
  std::error_code ec;
  // On Linux this link names the running executable, so the search also works when the server is
  // started from an unrelated directory. If it cannot be read, only the candidates relative to the
  // working directory remain.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path dir = exe.parent_path();
    for (const char* rel : {"migrations", "../migrations", "../../migrations"}) {
      candidates.push_back(dir / rel);
    }
  }
  // Order decides: paths under the working directory come before those beside the executable.
  for (const auto& c : candidates) {
    std::error_code e;
    if (fs::is_directory(c, e)) {
      std::string abs = Absolute(c);
      logx::Printf("Found migrations at: {}", abs);
      return abs;
    }
  }
  logx::Line("No migrations directory found");
  return "";
}

Result<int64_t> PurgeActivity(const Context& ctx, db::Pool& pool,
                              const std::string& retention_days) {
  // The parameter is joined as text to ' days', so "1.5" makes the interval '1.5 days', or 36
  // hours. The cutoff uses the database's clock, not this host's.
  static constexpr const char* kPurgeActivitySQL =
      "DELETE FROM activity_logs WHERE created_at < now() - ($1 || ' days')::interval";
  ASSIGN_OR_RETURN(auto res, pool.Exec(ctx, kPurgeActivitySQL, retention_days));
  return static_cast<int64_t>(res.affected_rows());
}

void RunRetentionLoop(const Context& ctx, db::Pool& pool, std::chrono::nanoseconds interval,
                      std::string retention_days) {
  supervised::Periodic retention(
      "activity-retention", std::chrono::duration_cast<std::chrono::milliseconds>(interval),
      [&pool, days = std::move(retention_days)](const Context& c) {
        auto n = PurgeActivity(c, pool, days);
        // A failed purge is only logged, which leaves the old rows for a later tick; a purge that
        // removes nothing logs nothing.
        if (!n.has_value()) {
          logx::Printf("Activity log cleanup error: {}", n.error().message());
        } else if (*n > 0) {
          logx::Printf("Activity log cleanup: purged {} old entries", *n);
        }
      });
  retention.Run(ctx);
}

monitor::OfflineHandler MakeOfflineHandler(events::Broadcaster& broadcaster,
                                           registry::Restarter& restarter) {
  return [&broadcaster, &restarter](const Context& ctx, const std::string& workspace_id) {
    // A failed broadcast is logged and does not return early, so the restart below is requested
    // either way.
    if (auto st = broadcaster.RecordAndBroadcast(ctx, "WORKSPACE_OFFLINE", workspace_id,
                                                 jsonx::Json::object());
        !st.has_value()) {
      logx::Printf("Offline broadcast error for {}: {}", workspace_id, st.error().message());
    }
    restarter.RestartByID(workspace_id, registry::RestartTrigger::kAutomatic);
  };
}

}  // namespace tolvanix::server
