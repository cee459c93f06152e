// The route table: every route of the HTTP API with its guards, in one place.
#include <chrono>

#include "a2a/proxy.h"
#include "db/db.h"
#include "envx/envx.h"
#include "handlers/a2a.h"
#include "handlers/activity.h"
#include "handlers/admin_schedules_health.h"
#include "handlers/agents.h"
#include "handlers/approvals.h"
#include "handlers/artifacts.h"
#include "handlers/audit.h"
#include "handlers/budget.h"
#include "handlers/bundle.h"
#include "handlers/channels.h"
#include "handlers/checkpoints.h"
#include "handlers/delegation.h"
#include "handlers/discovery.h"
#include "handlers/events.h"
#include "handlers/github_token.h"
#include "handlers/mcp.h"
#include "handlers/org.h"
#include "handlers/health.h"
#include "handlers/memories.h"
#include "handlers/memory.h"
#include "handlers/org_plugin_allowlist.h"
#include "handlers/plugins.h"
#include "plugins/github.h"
#include "handlers/registry_handler.h"
#include "handlers/schedules.h"
#include "handlers/secrets.h"
#include "handlers/session_search.h"
#include "handlers/socket.h"
#include "handlers/sse.h"
#include "handlers/team.h"
#include "handlers/templates.h"
#include "handlers/terminal.h"
#include "handlers/traces.h"
#include "handlers/transcript.h"
#include "handlers/tokens.h"
#include "handlers/viewport.h"
#include "handlers/webhooks.h"
#include "handlers/workspace.h"
#include "metrics/metrics.h"
#include "middleware/ratelimit.h"
#include "provisioner/provisioner.h"
#include "router/router.h"
#include "wsauth/guards.h"

namespace tolvanix::router {

namespace {


// The guards a route may carry, named so the table can be inspected.
class Guards {
 public:
  // The token store is kept by reference, so it has to outlive the guards built from it. The MCP
  // limiter is built here, once, because a limiter keeps a count: building it in MCP() instead
  // would give each MCP route a separate allowance of 120 requests in 60 seconds. It runs under
  // the background context, which never ends, so nothing stops it while the process lives.
  Guards(wsauth::Tokens& tokens, std::string admin_token)
      : tokens_(tokens),
        admin_token_(std::move(admin_token)),
        mcp_(httpx::Named(
            "MCPRateLimiter",
            middleware::MCPRateLimiter(120, std::chrono::seconds(60), Context::Background())
                .Middleware())) {}
  // Builds a new middleware at each call, unlike MCP(), but all of them consult the same token
  // store. The name passed to Named is what an inspection of the table sees, so renaming it
  // changes what such a check finds.
  httpx::Middleware Workspace() const {
    return httpx::Named("WorkspaceAuth", wsauth::WorkspaceAuth(tokens_));
  }
  // The one guard here that also takes the configured admin token, next to the token store.
  httpx::Middleware Admin() const {
    return httpx::Named("AdminAuth", wsauth::AdminAuth(tokens_, admin_token_));
  }
  // Carried by a single route, the one that saves the canvas viewport; reading the viewport needs
  // no guard.
  httpx::Middleware CanvasOrBearer() const {
    return httpx::Named("CanvasOrBearer", wsauth::CanvasOrBearer(tokens_));
  }
  // One limiter shared by both MCP routes.
  const httpx::Middleware& MCP() const { return mcp_; }

 private:
  // Refers to the object behind Deps, not to a copy, so a token created or revoked through the
  // token routes concerns the same store the guards ask.
  wsauth::Tokens& tokens_;
  const std::string admin_token_;
  // Copied into the guard list of each MCP route. Those copies have to keep sharing one limiter,
  // which is why it is stored and not rebuilt.
  httpx::Middleware mcp_;
};

// Binds an operation of a handler object that lives as long as the engine.
template <typename H>
httpx::Handler Op(void (H::*fn)(httpx::Request&, httpx::Response&) const,
                  std::shared_ptr<H> h) {
  // The closure holds its own shared_ptr, so RegisterRoutes can return and drop its locals while
  // the handler lives on until the last route bound to it is gone. H is deduced from both
  // arguments and has to agree: a method that a handler merely inherits from a base class does not
  // bind here without a cast. Only const methods are accepted.
  return [fn, h](httpx::Request& req, httpx::Response& res) { ((*h).*fn)(req, res); };
}

// Binds an operation of a handler object the process owns.
template <typename H>
httpx::Handler Op(void (H::*fn)(httpx::Request&, httpx::Response&) const, H* h) {
  return [fn, h](httpx::Request& req, httpx::Response& res) { (h->*fn)(req, res); };
}

}  // namespace

// Builds the handler objects first and then the table, so that several routes can share one
// handler. The tokens, pool, redis, access, workspaces, hub, broadcaster, proxy, delegations and
// channels pointers in deps are dereferenced without a test and must be set; what they point to
// has to outlive the engine, since handlers receive it by reference or raw pointer. No result is
// returned: Setup calls this after installing the global middleware and asks the engine for its
// error afterwards.
void RegisterRoutes(httpx::Engine& engine, const Deps& deps) {
  // A local object: it is gone when this function returns, and what stays with the engine is the
  // middleware it handed out.
  Guards g(*deps.tokens, deps.admin_token);
  // Returning the route reference lets a call below chain further settings such as Essential or
  // MaxBody onto the route it has just added.
  auto add = [&engine](const char* method, const char* path,
                       std::vector<httpx::Middleware> guards, httpx::Handler h) {
    // The test that follows looks at the path, not at the guards. "/admin/secrets" starts with
    // "/admin/" and becomes essential, while "/settings/secrets" stays an ordinary route although
    // it has the same guard and the same handler. A new operator route therefore gets this
    // treatment only through its prefix or an explicit Essential().
    httpx::RouteRef route = engine.Handle(method, path, std::move(h), std::move(guards));
    // Operators must reach the server however many relays wait on agents.
    if (std::string_view(path).starts_with("/admin/")) route.Essential();
    return route;
  };
  db::Pool& pool = *deps.pool;
  db::Redis& redis = *deps.redis;
  // This is the token store that checks callers. The variable named tokens just below is something
  // else, the handler behind the token routes.
  wsauth::Tokens& token_checks = *deps.tokens;
  registry::AccessRule& access = *deps.access;
  auto tokens = std::make_shared<handlers::TokenHandler>(token_checks);
  // The test-token route mints a live token for any workspace: besides its own
  // production switch it sits behind AdminAuth.
  auto test_tokens =
      std::make_shared<handlers::AdminTestTokenHandler>(pool, deps.test_tokens_enabled);
  // Not owned here. The pointer is also captured by the plugin restart callback, so it is used
  // long after registration has finished.
  registry::Workspaces* workspaces = deps.workspaces;
  auto wh = std::make_shared<handlers::WorkspaceHandler>(*workspaces);
  // The /ws route has no guard in the table; its handler receives the token store and can do
  // checks itself. The same holds for the registry, discovery and A2A handlers below.
  auto socket = std::make_shared<handlers::SocketHandler>(*deps.hub, token_checks);
  auto events = std::make_shared<handlers::EventsHandler>(pool);
  auto viewport = std::make_shared<handlers::ViewportHandler>(pool);
  auto sse = std::make_shared<handlers::SSEHandler>(*deps.broadcaster, pool);
  auto gh_token = std::make_shared<handlers::GitHubTokenHandler>(workspaces->env_mutators());
  // Serves register, heartbeat and update-card. These routes carry no guard, so any token check
  // for them has to happen inside this handler.
  auto agents = std::make_shared<handlers::RegistryHandler>(*deps.broadcaster, token_checks, redis);
  auto discovery = std::make_shared<handlers::DiscoveryHandler>(access, token_checks, redis);
  auto secrets = std::make_shared<handlers::SecretsHandler>(pool, token_checks, workspaces);
  auto a2a = std::make_shared<handlers::A2AHandler>(*deps.proxy, token_checks);
  auto activity = std::make_shared<handlers::ActivityHandler>(*deps.broadcaster, pool);
  auto deleg = std::make_shared<handlers::DelegationHandler>(*deps.delegations);
  auto kv = std::make_shared<handlers::MemoryHandler>(pool);
  auto mems = std::make_shared<handlers::MemoriesHandler>(access);
  auto session = std::make_shared<handlers::SessionSearchHandler>(pool);
  // The bridge reuses the HTTP client of the A2A proxy instead of making another. Whether the
  // platform runs in Docker is determined once, here, and stays fixed for the life of the routes.
  auto mcp_bridge = std::make_shared<handlers::MCPHandler>(
      access, redis, *deps.broadcaster, deps.proxy->client(),
      mcp::Tools::Options{.in_docker = a2a::platformInDocker()},
      deps.mcp_ping_period);
  auto approvals = std::make_shared<handlers::ApprovalsHandler>(*deps.broadcaster, pool);
  // May be null, when workspaces are run without this provisioner. The templates, terminal,
  // plugins and bundle handlers are then built with a null Docker client and their routes are
  // still registered, so the set of paths does not depend on Docker. Each use has to repeat the
  // null test before calling DockerClient().
  provisioner::Provisioner* docker_prov = workspaces->Deps().provisioner;
  auto tmpl = std::make_shared<handlers::TemplatesHandler>(
      deps.configs_dir, docker_prov != nullptr ? docker_prov->DockerClient() : nullptr, pool);
  auto terminal = std::make_shared<handlers::TerminalHandler>(
      docker_prov != nullptr ? docker_prov->DockerClient() : nullptr);
  auto checkpoints = std::make_shared<handlers::CheckpointsHandler>(pool);
  // The service reaches the rest of the platform through what it is given here: the restart
  // callback goes to the workspace registry by id, and the GitHub base URL comes from
  // PLUGIN_GITHUB_BASE_URL or else the built-in default. The variable is read once, during
  // registration, so a later change has no effect on a running process.
  auto plugin_service = std::make_shared<plugins::Plugins>(
      plugins::Options{
          .plugins_dir = FindPluginsDir(deps.configs_dir),
          .docker = docker_prov != nullptr ? docker_prov->DockerClient() : nullptr,
          .restart = [workspaces](const std::string& id) { workspaces->RestartByID(id); },
          .github_base_url = envx::GetOr("PLUGIN_GITHUB_BASE_URL", plugins::kDefaultGithubBaseURL),
          .tokens = &token_checks},
      pool);
  // The service learns a workspace's runtime through this callback, which queries the database at
  // each call. Capturing pool by reference is sound after this function returns because pool is
  // itself a reference: the closure refers to the pool object, not to a local variable.
  plugin_service->WithRuntimeLookup(
      [&pool](const std::string& id) { return LookupRuntime(pool, id); });
  auto plugin_routes = std::make_shared<handlers::PluginsHandler>(plugin_service);
  // Serves the /orgs/:id routes, whereas the handler named org below serves /org/templates and
  // /org/import.
  auto allowlist = std::make_shared<handlers::OrgPluginAllowlistHandler>(pool);
  auto budget = std::make_shared<handlers::BudgetHandler>(pool);
  auto config = std::make_shared<handlers::ConfigHandler>(pool);
  // Per-workspace metrics out of the database, not the process metrics that GET /metrics serves.
  auto usage = std::make_shared<handlers::MetricsHandler>(pool);
  auto audit = std::make_shared<handlers::AuditHandler>(pool, deps.audit_ledger_salt);
  auto trace_list = std::make_shared<handlers::TracesHandler>(
      traces::Settings{.host = deps.langfuse_host,
                       .public_key = deps.langfuse_public_key,
                       .secret_key = deps.langfuse_secret_key},
      httpx::Client(traces::ClientOptions(deps.no_proxy)));
  auto transcripts = std::make_shared<handlers::TranscriptHandler>(
      pool, httpx::Client(transcript::ClientOptions(deps.no_proxy)));
  auto agent_models = std::make_shared<handlers::AgentHandler>(*deps.broadcaster, access);
  auto team = std::make_shared<handlers::TeamHandler>(*workspaces);
  auto chans = std::make_shared<handlers::ChannelHandler>(*deps.channels, pool);
  auto github = std::make_shared<handlers::WebhookHandler>(*deps.proxy);
  // Imports create workspaces with the same dependencies the workspace registry itself uses, so
  // both paths share one provisioner and one configuration.
  auto org = std::make_shared<handlers::OrgHandler>(orgtemplates::ImporterDeps{
      .workspace = workspaces->Deps(), .channels = deps.channels, .org_dir = FindOrgDir(deps.configs_dir)});
  // Given the token store and the access rule because one of its routes, schedules/health, has no
  // guard in the table and leaves the decision about the caller to the handler.
  auto scheds = std::make_shared<handlers::ScheduleHandler>(pool, token_checks, access);
  auto scheds_admin = std::make_shared<handlers::AdminSchedulesHealthHandler>(pool);
  using DH = handlers::DelegationHandler;
  using WH = handlers::WorkspaceHandler;
  using SH = handlers::SecretsHandler;
  using MH = handlers::MemoryHandler;
  using MemH = handlers::MemoriesHandler;
  using AH = handlers::ApprovalsHandler;
  using TH = handlers::TemplatesHandler;
  using CH = handlers::CheckpointsHandler;
  using ChH = handlers::ChannelHandler;
  using ArtH = handlers::ArtifactsHandler;
  using SchH = handlers::ScheduleHandler;

  // Marked essential by hand, since its path lacks the "/admin/" prefix that add() looks for. It
  // has no guard, so a probe needs no token. Health is a plain function and is passed without Op.
  add("GET", "/health", {}, handlers::Health).Essential();
  add("GET", "/admin/liveness", {g.Admin()}, handlers::Liveness);
  add("GET", "/workspaces/:id/tokens", {g.Workspace()}, Op(&handlers::TokenHandler::List, tokens));
  add("POST", "/workspaces/:id/tokens", {g.Workspace()}, Op(&handlers::TokenHandler::Create, tokens));
  add("DELETE", "/workspaces/:id/tokens/:tokenId", {g.Workspace()}, Op(&handlers::TokenHandler::Revoke, tokens));
  add("GET", "/admin/workspaces/:id/test-token", {g.Admin()}, Op(&handlers::AdminTestTokenHandler::GetTestToken, test_tokens));
  add("GET", "/metrics", {}, metrics::Handler());
  add("GET", "/ws", {}, Op(&handlers::SocketHandler::HandleConnect, socket));
  // Both event queries need the admin guard, even the one limited to a single workspace. A caller
  // with only workspace access has the stream under /workspaces/:id/events instead.
  add("GET", "/events", {g.Admin()}, Op(&handlers::EventsHandler::List, events));
  add("GET", "/events/:workspaceId", {g.Admin()}, Op(&handlers::EventsHandler::ListByWorkspace, events));
  add("GET", "/canvas/viewport", {}, Op(&handlers::ViewportHandler::Get, viewport));
  add("PUT", "/canvas/viewport", {g.CanvasOrBearer()}, Op(&handlers::ViewportHandler::Save, viewport));
  add("GET", "/workspaces/:id/events/stream", {g.Workspace()}, Op(&handlers::SSEHandler::StreamEvents, sse));
  add("GET", "/admin/github-installation-token", {g.Admin()}, Op(&handlers::GitHubTokenHandler::GetInstallationToken, gh_token));
  add("GET", "/workspaces/:id/terminal", {g.Workspace()}, Op(&handlers::TerminalHandler::HandleConnect, terminal));
  add("GET", "/templates", {g.Admin()}, Op(&TH::List, tmpl));
  add("POST", "/templates/import", {g.Admin()}, Op(&TH::Import, tmpl));
  add("GET", "/workspaces/:id/shared-context", {g.Workspace()}, Op(&TH::SharedContext, tmpl));
  // Without a path this acts on the file set as a whole; the routes with *path below act on one
  // file. PUT therefore means two different operations, told apart only by what follows "files".
  add("PUT", "/workspaces/:id/files", {g.Workspace()}, Op(&TH::ReplaceFiles, tmpl));
  add("GET", "/workspaces/:id/files", {g.Workspace()}, Op(&TH::ListFiles, tmpl));
  add("GET", "/workspaces/:id/files/*path", {g.Workspace()}, Op(&TH::ReadFile, tmpl));
  add("PUT", "/workspaces/:id/files/*path", {g.Workspace()}, Op(&TH::WriteFile, tmpl));
  add("DELETE", "/workspaces/:id/files/*path", {g.Workspace()}, Op(&TH::DeleteFile, tmpl));
  // The guards in this group differ by operation: reading a single workspace is open, listing,
  // creating and deleting need the admin guard, and updating or reading the state needs the
  // workspace guard. Keep that split in mind when adding a verb to one of these paths.
  add("GET", "/workspaces/:id", {}, Op(&WH::Get, wh));
  add("GET", "/workspaces", {g.Admin()}, Op(&WH::List, wh));
  add("POST", "/workspaces", {g.Admin()}, Op(&WH::Create, wh));
  add("DELETE", "/workspaces/:id", {g.Admin()}, Op(&WH::Delete, wh));
  add("PATCH", "/workspaces/:id", {g.Workspace()}, Op(&WH::Update, wh));
  add("GET", "/workspaces/:id/state", {g.Workspace()}, Op(&WH::State, wh));
  // The liveness monitors take an agent whose heartbeat is late for dead.
  add("POST", "/registry/register", {}, Op(&handlers::RegistryHandler::Register, agents))
      .Essential();
  add("POST", "/registry/heartbeat", {}, Op(&handlers::RegistryHandler::Heartbeat, agents))
      .Essential();
  // Not essential, unlike register and heartbeat: a delayed card does not make an agent look dead.
  add("POST", "/registry/update-card", {}, Op(&handlers::RegistryHandler::UpdateCard, agents));
  // "discover" stands where the next route has :id, so "/registry/discover/x" and
  // "/registry/x/peers" depend on the engine accepting a literal and a parameter in the same
  // position.
  add("GET", "/registry/discover/:id", {}, Op(&handlers::DiscoveryHandler::Discover, discovery));
  add("GET", "/registry/:id/peers", {}, Op(&handlers::DiscoveryHandler::Peers, discovery));
  add("POST", "/registry/check-access", {}, Op(&handlers::DiscoveryHandler::CheckAccess, discovery));
  add("POST", "/workspaces/:id/restart", {g.Workspace()}, Op(&WH::Restart, wh));
  add("POST", "/workspaces/:id/pause", {g.Workspace()}, Op(&WH::Pause, wh));
  add("POST", "/workspaces/:id/resume", {g.Workspace()}, Op(&WH::Resume, wh));
  add("POST", "/workspaces/:id/hibernate", {g.Workspace()}, Op(&WH::Hibernate, wh));
  add("GET", "/workspaces/:id/secrets", {g.Workspace()}, Op(&SH::List, secrets));
  add("GET", "/workspaces/:id/secrets/values", {g.Workspace()}, Op(&SH::Values, secrets));
  // POST and PUT run the same operation, so a client may use either verb to store a secret. The
  // global secrets under /settings do likewise.
  add("POST", "/workspaces/:id/secrets", {g.Workspace()}, Op(&SH::Set, secrets));
  add("PUT", "/workspaces/:id/secrets", {g.Workspace()}, Op(&SH::Set, secrets));
  add("DELETE", "/workspaces/:id/secrets/:key", {g.Workspace()}, Op(&SH::Delete, secrets));
  // The model is read through the secrets handler, while the agent routes further down assign and
  // replace it through a different one.
  add("GET", "/workspaces/:id/model", {g.Workspace()}, Op(&SH::GetModel, secrets));
  add("GET", "/settings/secrets", {g.Admin()}, Op(&SH::ListGlobal, secrets));
  add("PUT", "/settings/secrets", {g.Admin()}, Op(&SH::SetGlobal, secrets));
  add("POST", "/settings/secrets", {g.Admin()}, Op(&SH::SetGlobal, secrets));
  add("DELETE", "/settings/secrets/:key", {g.Admin()}, Op(&SH::DeleteGlobal, secrets));
  // A second path to the same global secrets as /settings/secrets, with the same guard and
  // handler. The two are not quite equal: there is no PUT here, and only these routes become
  // essential through their prefix.
  add("GET", "/admin/secrets", {g.Admin()}, Op(&SH::ListGlobal, secrets));
  add("POST", "/admin/secrets", {g.Admin()}, Op(&SH::SetGlobal, secrets));
  add("DELETE", "/admin/secrets/:key", {g.Admin()}, Op(&SH::DeleteGlobal, secrets));
  add("POST", "/workspaces/:id/expand", {g.Workspace()}, Op(&handlers::TeamHandler::Expand, team));
  add("POST", "/workspaces/:id/collapse", {g.Workspace()}, Op(&handlers::TeamHandler::Collapse, team));
  add("GET", "/workspaces/:id/config", {g.Workspace()}, Op(&handlers::ConfigHandler::Get, config));
  add("PATCH", "/workspaces/:id/config", {g.Workspace()}, Op(&handlers::ConfigHandler::Patch, config));
  add("GET", "/workspaces/:id/budget", {g.Workspace()}, Op(&handlers::BudgetHandler::GetBudget, budget));
  // Reading the budget takes the workspace guard but changing it takes the admin guard, so access
  // to a workspace alone is not enough to raise its own limit.
  add("PATCH", "/workspaces/:id/budget", {g.Admin()}, Op(&handlers::BudgetHandler::PatchBudget, budget));
  add("GET", "/workspaces/:id/metrics", {g.Workspace()}, Op(&handlers::MetricsHandler::GetMetrics, usage));
  add("POST", "/workspaces/:id/agent", {g.Workspace()}, Op(&handlers::AgentHandler::Assign, agent_models));
  add("PATCH", "/workspaces/:id/agent", {g.Workspace()}, Op(&handlers::AgentHandler::Replace, agent_models));
  add("DELETE", "/workspaces/:id/agent", {g.Workspace()}, Op(&handlers::AgentHandler::Remove, agent_models));
  add("POST", "/workspaces/:id/agent/move", {g.Workspace()}, Op(&handlers::AgentHandler::Move, agent_models));
  // Refused with 413 past the proxy's cap, before the rest of the body is read.
  add("POST", "/workspaces/:id/a2a", {}, Op(&handlers::A2AHandler::ProxyA2A, a2a))
      .MaxBody(a2a::kMaxRequestBodyBytes)
      .HandsOff()
      .NeverBlocks();
  // The delegation routes share one handler. Delegate starts a delegation, whereas record and
  // update write to the list of delegations that the GET returns.
  add("POST", "/workspaces/:id/delegate", {g.Workspace()}, Op(&DH::Delegate, deleg));
  add("GET", "/workspaces/:id/delegations", {g.Workspace()}, Op(&DH::ListDelegations, deleg));
  add("POST", "/workspaces/:id/delegations/record", {g.Workspace()}, Op(&DH::Record, deleg));
  add("POST", "/workspaces/:id/delegations/:delegation_id/update", {g.Workspace()}, Op(&DH::UpdateStatus, deleg));
  add("GET", "/workspaces/:id/traces", {g.Workspace()}, Op(&handlers::TracesHandler::List, trace_list));
  add("GET", "/workspaces/:id/transcript", {g.Workspace()}, Op(&handlers::TranscriptHandler::Get, transcripts));
  // "memories" and "memory" are separate sets of routes with separate handlers: this one is built
  // over the access rule, the keyed one below over the database pool alone. The aliases MemH and
  // MH are easily confused.
  add("POST", "/workspaces/:id/memories", {g.Workspace()}, Op(&MemH::Commit, mems));
  add("GET", "/workspaces/:id/memories", {g.Workspace()}, Op(&MemH::Search, mems));
  add("DELETE", "/workspaces/:id/memories/:memoryId", {g.Workspace()}, Op(&MemH::Delete, mems));
  add("POST", "/workspaces/:id/approvals", {g.Workspace()}, Op(&AH::Create, approvals));
  add("GET", "/workspaces/:id/approvals", {g.Workspace()}, Op(&AH::List, approvals));
  add("POST", "/workspaces/:id/approvals/:approvalId/decide", {g.Workspace()}, Op(&AH::Decide, approvals));
  // Lists across workspaces, hence the admin guard, where the approvals routes above are confined
  // to the workspace in their path.
  add("GET", "/approvals/pending", {g.Admin()}, Op(&AH::ListAll, approvals));
  add("GET", "/workspaces/:id/activity", {g.Workspace()}, Op(&handlers::ActivityHandler::List, activity));
  add("GET", "/workspaces/:id/session-search", {g.Workspace()}, Op(&handlers::SessionSearchHandler::Search, session));
  add("POST", "/workspaces/:id/activity", {g.Workspace()}, Op(&handlers::ActivityHandler::Report, activity));
  add("POST", "/workspaces/:id/notify", {g.Workspace()}, Op(&handlers::ActivityHandler::Notify, activity));
  add("GET", "/workspaces/:id/memory", {g.Workspace()}, Op(&MH::List, kv));
  add("GET", "/workspaces/:id/memory/:key", {g.Workspace()}, Op(&MH::Get, kv));
  add("POST", "/workspaces/:id/memory", {g.Workspace()}, Op(&MH::Set, kv));
  add("DELETE", "/workspaces/:id/memory/:key", {g.Workspace()}, Op(&MH::Delete, kv));
  add("POST", "/workspaces/:id/checkpoints", {g.Workspace()}, Op(&CH::Upsert, checkpoints));
  add("GET", "/workspaces/:id/checkpoints/:wfid", {g.Workspace()}, Op(&CH::List, checkpoints));
  add("DELETE", "/workspaces/:id/checkpoints/:wfid", {g.Workspace()}, Op(&CH::Delete, checkpoints));
  // Stream and call carry the same limiter, so opening streams and sending calls draw on one
  // allowance, not on 120 each. Both still need the workspace guard as well.
  add("GET", "/workspaces/:id/mcp/stream", {g.Workspace(), g.MCP()}, Op(&handlers::MCPHandler::Stream, mcp_bridge));
  add("POST", "/workspaces/:id/mcp", {g.Workspace(), g.MCP()}, Op(&handlers::MCPHandler::Call, mcp_bridge));
  add("GET", "/workspaces/:id/audit", {g.Workspace()}, Op(&handlers::AuditHandler::Query, audit));
  // One operation answers both paths, with and without a workspace id, so it has to cope with the
  // id being absent.
  add("POST", "/webhooks/github", {}, Op(&handlers::WebhookHandler::GitHub, github));
  add("POST", "/webhooks/github/:id", {}, Op(&handlers::WebhookHandler::GitHub, github));
  add("GET", "/workspaces/:id/schedules", {g.Workspace()}, Op(&SchH::List, scheds));
  add("POST", "/workspaces/:id/schedules", {g.Workspace()}, Op(&SchH::Create, scheds));
  add("PATCH", "/workspaces/:id/schedules/:scheduleId", {g.Workspace()}, Op(&SchH::Update, scheds));
  add("DELETE", "/workspaces/:id/schedules/:scheduleId", {g.Workspace()}, Op(&SchH::Delete, scheds));
  add("POST", "/workspaces/:id/schedules/:scheduleId/run", {g.Workspace()}, Op(&SchH::RunNow, scheds));
  add("GET", "/workspaces/:id/schedules/:scheduleId/history", {g.Workspace()}, Op(&SchH::History, scheds));
  add("GET", "/workspaces/:id/schedules/health", {}, Op(&SchH::Health, scheds));
  // The "/admin/" prefix makes this essential; the workspace-level health route above is not.
  add("GET", "/admin/schedules/health", {g.Admin()}, Op(&handlers::AdminSchedulesHealthHandler::Health, scheds_admin));
  add("GET", "/channels/adapters", {}, Op(&ChH::ListAdapters, chans));
  add("GET", "/workspaces/:id/channels", {g.Workspace()}, Op(&ChH::List, chans));
  add("POST", "/workspaces/:id/channels", {g.Workspace()}, Op(&ChH::Create, chans));
  add("PATCH", "/workspaces/:id/channels/:channelId", {g.Workspace()}, Op(&ChH::Update, chans));
  add("DELETE", "/workspaces/:id/channels/:channelId", {g.Workspace()}, Op(&ChH::Delete, chans));
  add("POST", "/workspaces/:id/channels/:channelId/send", {g.Workspace()}, Op(&ChH::Send, chans));
  add("POST", "/workspaces/:id/channels/:channelId/test", {g.Workspace()}, Op(&ChH::Test, chans));
  add("POST", "/channels/discover", {g.Admin()}, Op(&ChH::Discover, chans));
  // "/webhooks/github" fits this pattern too, with type "github". GitHub deliveries reach their
  // own handler only as long as the literal path, registered earlier, is preferred over the
  // parameter; another name, say "/webhooks/x", arrives here with type "x".
  add("POST", "/webhooks/:type", {}, Op(&ChH::Webhook, chans));
  artifacts::Settings artifact_settings{.api_token = deps.artifacts_api_token,
                                        .namespace_name = deps.artifacts_namespace};
  // The setting is replaced only when a URL is configured; otherwise the default inside Settings
  // stays in force. Setup has already validated a configured URL before calling this function, and
  // a new caller has to do the same, because it is not checked here.
  if (!deps.artifacts_base_url.empty()) artifact_settings.base_url = deps.artifacts_base_url;
  auto artifact_links = std::make_shared<handlers::ArtifactsHandler>(
      pool, std::move(artifact_settings), httpx::Client(artifacts::ClientOptions(deps.no_proxy)));
  add("POST", "/workspaces/:id/artifacts", {g.Workspace()}, Op(&ArtH::Create, artifact_links));
  add("GET", "/workspaces/:id/artifacts", {g.Workspace()}, Op(&ArtH::Get, artifact_links));
  add("POST", "/workspaces/:id/artifacts/fork", {g.Workspace()}, Op(&ArtH::Fork, artifact_links));
  add("POST", "/workspaces/:id/artifacts/token", {g.Workspace()}, Op(&ArtH::Token, artifact_links));
  using PH = handlers::PluginsHandler;
  add("GET", "/plugins", {}, Op(&PH::ListRegistry, plugin_routes));
  add("GET", "/plugins/sources", {}, Op(&PH::ListSources, plugin_routes));
  add("GET", "/workspaces/:id/plugins", {g.Workspace()}, Op(&PH::ListInstalled, plugin_routes));
  add("GET", "/workspaces/:id/plugins/available", {g.Workspace()}, Op(&PH::ListAvailableForWorkspace, plugin_routes));
  add("GET", "/workspaces/:id/plugins/compatibility", {g.Workspace()}, Op(&PH::CheckRuntimeCompatibility, plugin_routes));
  add("POST", "/workspaces/:id/plugins", {g.Workspace()}, Op(&PH::Install, plugin_routes));
  // No GET exists for a bare plugin name, so "available" and "compatibility" above cannot be
  // mistaken for one: a GET with :name has to end in "/download".
  add("DELETE", "/workspaces/:id/plugins/:name", {g.Workspace()}, Op(&PH::Uninstall, plugin_routes));
  add("GET", "/workspaces/:id/plugins/:name/download", {g.Workspace()}, Op(&PH::Download, plugin_routes));
  // Takes the provisioner as well as its Docker client, and either can be null.
  auto bundle = std::make_shared<handlers::BundleHandler>(
      bundles::ImporterDeps{.pool = pool,
                            .events = *deps.broadcaster,
                            .provisioner = docker_prov,
                            .platform_url = deps.platform_url},
      deps.configs_dir, docker_prov != nullptr ? docker_prov->DockerClient() : nullptr);
  add("GET", "/bundles/export/:id", {g.Admin()}, Op(&handlers::BundleHandler::Export, bundle));
  // The explicit cap is chained onto the import alone, because it is the route that receives a
  // whole bundle as its body.
  add("POST", "/bundles/import", {g.Admin()}, Op(&handlers::BundleHandler::Import, bundle))
      .MaxBody(bundles::kMaxImportBytes);
  add("GET", "/org/templates", {g.Admin()}, Op(&handlers::OrgHandler::ListTemplates, org));
  add("POST", "/org/import", {g.Admin()}, Op(&handlers::OrgHandler::Import, org));
  add("GET", "/orgs/:id/plugins/allowlist", {g.Admin()}, Op(&handlers::OrgPluginAllowlistHandler::GetAllowlist, allowlist));
  add("PUT", "/orgs/:id/plugins/allowlist", {g.Admin()}, Op(&handlers::OrgPluginAllowlistHandler::PutAllowlist, allowlist));
}

}  // namespace tolvanix::router
