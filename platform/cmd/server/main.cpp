// The server process: start-up in a fixed order, serve until SIGINT/SIGTERM,
// then shut down in a fixed order.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "db/db.h"
#include "httpx/server.h"
#include "router/router.h"
#include "startup.h"
#include "supervised/supervised.h"

namespace {

using namespace tolvanix;

[[noreturn]] void Fatal(const std::string& line) {
  logx::Line(line);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

int main() {
  // Block the stop signals before any thread starts, so only sigwait sees them;
  // the first one starts shutdown, later ones stay pending and are dropped.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // 1. Encryption key.
  if (auto st = crypto::InitStrict(); !st.has_value()) {
    Fatal("Secrets encryption: " + st.error().message());
  }
  logx::Line(crypto::IsEnabled() ? "Secrets encryption: AES-256-GCM enabled"
                                 : "Secrets encryption: disabled (set SECRETS_ENCRYPTION_KEY — "
                                   "required when TOLVANIX_ENV=prod)");

  server::Settings settings = server::ReadSettings();

  // 2-4. Stores and migrations.
  if (auto st = db::InitPostgres(settings.database_url); !st.has_value()) {
    Fatal("Postgres init failed: " + st.error().message());
  }
  if (std::string dir = server::FindMigrationsDir(); !dir.empty()) {
    if (auto st = db::RunMigrations(dir); !st.has_value()) {
      Fatal("Migrations failed: " + st.error().message());
    }
  }
  if (auto st = db::InitRedis(settings.redis_url); !st.has_value()) {
    Fatal("Redis init failed: " + st.error().message());
  }

  // 7. Root context: cancelled at shutdown, the one signal to background work.
  Context root = Context::Background().WithCancel();

  // 9. Activity retention loop (not supervised).
  std::jthread retention(server::RunRetentionLoop, root, settings.cleanup_interval,
                         settings.retention_days);

  // 17. The engine with every route ("canvas_proxy: ..." ends the process).
  auto engine = router::Setup(router::Deps{settings.platform_url, settings.configs_dir});
  if (!engine.has_value()) Fatal(engine.error().message());

  // 18. HTTP server on every interface.
  httpx::Server http(**engine, server::ServerOptionsFromEnv());
  logx::Printf("Platform starting on :{}", settings.port);
  if (auto st = http.Start(":" + settings.port); !st.has_value()) {
    Fatal("Server failed: " + st.error().message());
  }

  // 19. Wait for the first stop signal.
  int sig = 0;
  sigwait(&stop_signals, &sig);

  // Shutdown, in order.
  logx::Line("Shutting down gracefully...");
  // 2. Cancel the root context; background tasks end on their own.
  root.Cancel();
  // 3. Stop accepting; wait for active requests up to the limit.
  if (auto st = http.Shutdown(server::ShutdownLimit()); !st.has_value()) {
    logx::Printf("Server forced shutdown: {}", st.error().message());
  }
  logx::Line("Platform stopped");
  std::fflush(stdout);
  // Background work still running is cut off, not awaited: leave without
  // running the destructors that would join it.
  std::_Exit(0);
}
