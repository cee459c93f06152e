// The server process: start-up in a fixed order, serve until SIGINT/SIGTERM,
// then shut down in a fixed order.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "a2a/proxy.h"
#include "base/context.h"
#include "base/log.h"
#include "channels/discord.h"
#include "channels/lark.h"
#include "channels/manager.h"
#include "channels/outbound.h"
#include "channels/slack.h"
#include "channels/telegram.h"
#include "crypto/crypto.h"
#include "db/db.h"
#include "delegation/delegation.h"
#include "events/broadcaster.h"
#include "httpx/client.h"
#include "httpx/server.h"
#include "monitor/monitor.h"
#include "pkg/provisionhook/provisionhook.h"
#include "pluginloader/pluginloader.h"
#include "provisioner/cp_provisioner.h"
#include "provisioner/provisioner.h"
#include "registry/access.h"
#include "registry/lifecycle.h"
#include "registry/workspaces.h"
#include "router/router.h"
#include "scheduler/scheduler.h"
#include "startup.h"
#include "supervised/supervised.h"
#include "ws/hub.h"
#include "wsauth/tokens.h"

namespace {

using namespace tolvanix;

[[noreturn]] void Fatal(const std::string& line) {
  logx::Printf("{}", line);  // the error may carry outside text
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

  // The key first: a bad SECRETS_ENCRYPTION_KEY ends the process before any
  // secret is read or written.
  if (auto st = crypto::InitStrict(); !st.has_value()) {
    Fatal("Secrets encryption: " + st.error().message());
  }
  logx::Line(crypto::IsEnabled() ? "Secrets encryption: AES-256-GCM enabled"
                                 : "Secrets encryption: disabled (set SECRETS_ENCRYPTION_KEY — "
                                   "required when TOLVANIX_ENV=prod)");

  server::Settings settings = server::ReadSettings();
  // The chat platforms' addresses: a plain-http one to a real host ends start-up.
  auto channel_settings = channels::ReadSettings();
  if (!channel_settings.has_value()) Fatal(channel_settings.error().message());

  // The stores next, since everything below is handed the one pool and the
  // one Redis client; migrations run before the first query.
  auto opened_pool = db::OpenPostgres(settings.database_url);
  if (!opened_pool.has_value()) Fatal("Postgres init failed: " + opened_pool.error().message());
  db::Pool& pool = **opened_pool;
  if (std::string dir = server::FindMigrationsDir(); !dir.empty()) {
    if (auto st = db::RunMigrations(pool, dir); !st.has_value()) {
      Fatal("Migrations failed: " + st.error().message());
    }
  }
  auto opened_redis = db::OpenRedis(settings.redis_url);
  if (!opened_redis.has_value()) Fatal("Redis init failed: " + opened_redis.error().message());
  db::Redis& redis = **opened_redis;
  // Answers kept in memory about database rows (tokens, the access rule, the
  // relay's targets) are used only while this listener hears every change
  // the database announces for them.
  db::ChangeFeed change_feed(pool, settings.database_url);
  // The token checks and the access rule, with what they remember, exist once
  // for the process: every route, the proxy and the workspace service share
  // them, so a change one makes is forgotten for all.
  wsauth::Tokens tokens(pool);
  registry::AccessRule access(pool);

  // The hub and the broadcaster over it exist before anything announces an
  // event; agent clients see only workspaces the access rule lets them reach.
  ws::Hub hub(access.HubAccessChecker());
  std::jthread hub_loop([&hub] { hub.Run(); });
  events::Broadcaster broadcaster(hub, pool, redis);

  // Before any background work: cancelling it at shutdown is the one signal that work gets.
  Context root = Context::Background().WithCancel();

  // Long-lived background work, ended by root; never joined (see the exit).
  supervised::TaskSet background;

  // Supervised: a panic restarts the subscription instead of ending it.
  background.StartSupervised(root, "broadcaster",
                             [&broadcaster](const Context& ctx) { broadcaster.Subscribe(ctx); });

  // Retention needs only the pool; its first purge is one interval away.
  background.Start("activity-retention", [&root, &pool, &settings] {
    server::RunRetentionLoop(root, pool, settings.cleanup_interval, settings.retention_days);
  });

  // At most one provisioner, chosen before the workspace service that starts workspaces through it.
  std::shared_ptr<provisioner::CPProvisioner> cp_prov;
  std::shared_ptr<provisioner::Provisioner> docker_prov;
  if (settings.control_plane) {
    if (auto cp = provisioner::NewCPProvisioner(settings.no_proxy); !cp.has_value()) {
      logx::Printf("Control plane provisioner unavailable: {}", cp.error().message());
    } else {
      cp_prov = *cp;
      logx::Line("Provisioner: Control Plane (auto-detected SaaS tenant)");
    }
  } else if (auto p = provisioner::Provisioner::New(settings.no_proxy); !p.has_value()) {
    logx::Printf("Provisioner disabled (Docker not available): {}", p.error().message());
  } else {
    docker_prov = *p;
    logx::Line("Provisioner: Docker");
  }

  // Before the workspace service, which hands the mutators to every provisioning run.
  std::shared_ptr<provisionhook::Registry> env_mutators;
  if (settings.github_app) {
    auto mutators = pluginloader::BuildRegistry(settings.no_proxy);
    if (!mutators.has_value()) Fatal("github-app-auth plugin: " + mutators.error().message());
    env_mutators = *mutators;
    logx::Printf("github-app-auth: registered, {} mutator(s) in chain", env_mutators->Len());
  } else {
    logx::Line(
        "github-app-auth: GITHUB_APP_ID unset — skipping plugin registration (agents will use "
        "any PAT from .env)");
  }

  // The monitors, the proxy and the routes below all restart and provision through it.
  registry::Workspaces workspaces(
      registry::WorkspacesConfig{.pool = pool,
                                 .redis = redis,
                                 .events = broadcaster,
                                 .tokens = tokens,
                                 .access = access,
                                 .platform_url = settings.platform_url,
                                 .configs_dir = settings.configs_dir,
                                 .awareness_url = settings.awareness_url,
                                 .default_workspace_dir = settings.workspace_dir,
                                 .provisioner = docker_prov.get(),
                                 .cp_prov = cp_prov.get(),
                                 .env_mutators = env_mutators});

  // One answer to a dead workspace for both monitors: announce it and restart it.
  monitor::OfflineHandler on_offline = server::MakeOfflineHandler(broadcaster, workspaces);

  // The A2A proxy: a dead agent's workspace goes to the automatic restart,
  // and restarts send their restart-context message through it.
  // Its client is never destroyed (the exit skips destructors), so forwards
  // still running at the exit keep a live client.
  httpx::AsyncClient a2a_client(a2a::ForwardClientOptions(settings.no_proxy));
  a2a::Proxy proxy(a2a::ProxyDeps{.broadcaster = &broadcaster,
                                  .provisioner = docker_prov.get(),
                                  .restarter = &workspaces,
                                  .pool = pool,
                                  .redis = redis,
                                  .access = access,
                                  .client = &a2a_client});
  workspaces.SetRestartContextSender(&proxy);
  // Delegations are delivered through the proxy, over its pool.
  delegation::Delegations delegations(proxy, broadcaster, pool);

  // Chat channels: the adapters share one outbound client; the manager binds
  // the adapters' hooks and its one reload starts a poller per enabled channel.
  channels::Outbound channel_client;
  channels::Registry channel_adapters;
  channel_adapters.Add(std::make_unique<channels::SlackAdapter>(*channel_settings, channel_client));
  channel_adapters.Add(std::make_unique<channels::TelegramAdapter>(
      *channel_settings, channel_client, channel_adapters.hooks()));
  channel_adapters.Add(std::make_unique<channels::DiscordAdapter>(*channel_settings, channel_client));
  channel_adapters.Add(std::make_unique<channels::LarkAdapter>(*channel_settings, channel_client));
  channels::Manager channel_manager(channels::ManagerDeps{.proxy = &proxy,
                                                          .broadcaster = &broadcaster,
                                                          .pool = &pool,
                                                          .redis = &redis,
                                                          .registry = channel_adapters});
  // The scheduler holds the channel manager before its task starts.
  scheduler::Scheduler cron_scheduler(
      scheduler::SchedulerDeps{.proxy = proxy,
                               .pool = pool,
                               .broadcaster = &broadcaster,
                               .tick_interval = settings.scheduler_poll_interval});
  scheduler::ManagerChannels scheduler_channels(channel_manager);
  cron_scheduler.SetChannels(&scheduler_channels);

  // The background tasks start only now that every object they reach is
  // built and linked: a monitor's first dead workspace is restarted at once,
  // and its restart reads the restart-context sender set above.
  // Supervised: a task that panics is started again. The sweep needs Docker.
  const monitor::Stores stores{pool, redis};
  background.StartSupervised(root, "liveness-monitor", [&](const Context& ctx) {
    monitor::StartLivenessMonitor(ctx, on_offline, stores);
  });
  if (docker_prov) {
    background.StartSupervised(root, "health-sweep", [&](const Context& ctx) {
      monitor::StartHealthSweep(ctx, *docker_prov, std::chrono::seconds(15),
                                settings.remote_stale_after, on_offline, stores);
    });
  }
  background.StartSupervised(root, "scheduler",
                             [&cron_scheduler](const Context& ctx) { cron_scheduler.Start(ctx); });
  background.StartSupervised(root, "hibernation-monitor", [&](const Context& ctx) {
    monitor::StartHibernationMonitor(
        ctx,
        [&workspaces](const Context& c, const std::string& id) {
          workspaces.HibernateWorkspace(c, id);
        },
        stores);
  });
  background.StartSupervised(root, "channel-manager",
                             [&channel_manager](const Context& ctx) { channel_manager.Start(ctx); });

  // Every route exists before the server listens; a bad table or
  // "canvas_proxy: ..." or "invalid CF_ARTIFACTS_BASE_URL: ..." ends the process.
  auto engine = router::Setup(router::Deps{.platform_url = settings.platform_url,
                                           .configs_dir = settings.configs_dir,
                                           .admin_token = settings.admin_token,
                                           .test_tokens_enabled = settings.test_tokens_enabled,
                                           .no_proxy = settings.no_proxy,
                                           .audit_ledger_salt = settings.audit_ledger_salt,
                                           .langfuse_host = settings.langfuse_host,
                                           .langfuse_public_key = settings.langfuse_public_key,
                                           .langfuse_secret_key = settings.langfuse_secret_key,
                                           .artifacts_base_url = settings.artifacts_base_url,
                                           .artifacts_api_token = settings.artifacts_api_token,
                                           .artifacts_namespace = settings.artifacts_namespace,
                                           .hub = &hub,
                                           .broadcaster = &broadcaster,
                                           .workspaces = &workspaces,
                                           .proxy = &proxy,
                                           .delegations = &delegations,
                                           .channels = &channel_manager,
                                           .pool = &pool,
                                           .redis = &redis,
                                           .tokens = &tokens,
                                           .access = &access});
  if (!engine.has_value()) Fatal(engine.error().message());

  // Listening comes last, once everything the routes use exists.
  httpx::Server http(**engine, server::ServerOptionsFromEnv());
  // At shutdown, once accepting has stopped: WebSocket clients are told the
  // server is going away (1001) and event streams end, so the graceful wait
  // holds only for ordinary requests.
  http.OnShutdown([&] {
    hub.Close();
    broadcaster.CloseStreams();
  });
  logx::Printf("Platform starting on :{}", settings.port);
  if (auto st = http.Start(":" + settings.port); !st.has_value()) {
    Fatal("Server failed: " + st.error().message());
  }

  // Serve until the first stop signal.
  int sig = 0;
  sigwait(&stop_signals, &sig);

  // Shutdown, in order.
  logx::Line("Shutting down gracefully...");
  // Cancel first, so background tasks wind down while requests finish.
  root.Cancel();
  // Then stop accepting, close the WebSocket clients and event streams, and
  // wait for active requests up to the limit: nothing new reaches the proxy after.
  if (auto st = http.Shutdown(server::ShutdownLimit()); !st.has_value()) {
    logx::Printf("Server forced shutdown: {}", st.error().message());
  }
  // Activity rows and token uses still queued are written before the exit
  // below cuts background work off.
  proxy.Drain();
  tokens.FlushTokenUse();
  logx::Line("Platform stopped");
  std::fflush(stdout);
  // The Docker client's idle connections go last, once no request uses them.
  if (docker_prov) (void)docker_prov->Close();  // nothing is left to tell: the process ends
  // Background work still running is cut off, not awaited: leave without
  // running the destructors that would join it.
  std::_Exit(0);
}
