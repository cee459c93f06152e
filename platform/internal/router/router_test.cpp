/*
 * Checks the HTTP engine in process, against real stores but without a network socket. The fixture
 * builds the shared objects, passes them to Setup and keeps the engine, and the tests either walk
 * its routes or push single requests through ServeHTTP. The route test compares the engine with a
 * full table of methods, paths and guards, so adding or changing a route means editing that table
 * and the totals after it. The remaining tests cover invalid settings, the directory searches and
 * the runtime lookup, and build what they need themselves. Environment variables and the working
 * directory are shared by the whole process, so the tests that change them also put them back.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "a2a/proxy.h"
#include "channels/manager.h"
#include "db/db.h"
#include "delegation/delegation.h"
#include "events/broadcaster.h"
#include "httpx/http.h"
#include "registry/workspaces.h"
#include "testing/stores.h"
#include "testing/wsauth/wsauth.h"
#include "ws/hub.h"

namespace tolvanix::router {
namespace {

namespace fs = std::filesystem;

// One line of the expected table. The guards text is compared as a plain string with what
// GuardNames builds, so names are joined by a comma without a space, and a route without guards
// has "".
struct ExpectedRoute {
  const char* method;
  const char* path;
  const char* guards;  // comma-separated, in the order they run
};

// The whole route table as clients rely on it.
const ExpectedRoute kRouteTable[] = {
    {"GET", "/health", ""},
    {"GET", "/admin/liveness", "AdminAuth"},
    {"GET", "/workspaces/:id/tokens", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/tokens", "WorkspaceAuth"},
    {"DELETE", "/workspaces/:id/tokens/:tokenId", "WorkspaceAuth"},
    {"GET", "/admin/workspaces/:id/test-token", "AdminAuth"},
    {"GET", "/metrics", ""},
    {"GET", "/ws", ""},
    {"GET", "/events", "AdminAuth"},
    {"GET", "/events/:workspaceId", "AdminAuth"},
    {"GET", "/canvas/viewport", ""},
    {"PUT", "/canvas/viewport", "CanvasOrBearer"},
    {"GET", "/workspaces/:id/events/stream", "WorkspaceAuth"},
    {"GET", "/admin/github-installation-token", "AdminAuth"},
    {"GET", "/workspaces/:id/terminal", "WorkspaceAuth"},
    {"GET", "/templates", "AdminAuth"},
    {"POST", "/templates/import", "AdminAuth"},
    {"GET", "/workspaces/:id/shared-context", "WorkspaceAuth"},
    {"PUT", "/workspaces/:id/files", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/files", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/files/*path", "WorkspaceAuth"},
    {"PUT", "/workspaces/:id/files/*path", "WorkspaceAuth"},
    {"DELETE", "/workspaces/:id/files/*path", "WorkspaceAuth"},
    {"GET", "/workspaces/:id", ""},
    {"GET", "/workspaces", "AdminAuth"},
    {"POST", "/workspaces", "AdminAuth"},
    {"DELETE", "/workspaces/:id", "AdminAuth"},
    {"PATCH", "/workspaces/:id", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/state", "WorkspaceAuth"},
    {"POST", "/registry/register", ""},
    {"POST", "/registry/heartbeat", ""},
    {"POST", "/registry/update-card", ""},
    {"GET", "/registry/discover/:id", ""},
    {"GET", "/registry/:id/peers", ""},
    {"POST", "/registry/check-access", ""},
    {"POST", "/workspaces/:id/restart", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/pause", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/resume", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/hibernate", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/secrets", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/secrets/values", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/secrets", "WorkspaceAuth"},
    {"PUT", "/workspaces/:id/secrets", "WorkspaceAuth"},
    {"DELETE", "/workspaces/:id/secrets/:key", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/model", "WorkspaceAuth"},
    {"GET", "/settings/secrets", "AdminAuth"},
    {"PUT", "/settings/secrets", "AdminAuth"},
    {"POST", "/settings/secrets", "AdminAuth"},
    {"DELETE", "/settings/secrets/:key", "AdminAuth"},
    {"GET", "/admin/secrets", "AdminAuth"},
    {"POST", "/admin/secrets", "AdminAuth"},
    {"DELETE", "/admin/secrets/:key", "AdminAuth"},
    {"POST", "/workspaces/:id/expand", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/collapse", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/config", "WorkspaceAuth"},
    {"PATCH", "/workspaces/:id/config", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/budget", "WorkspaceAuth"},
    {"PATCH", "/workspaces/:id/budget", "AdminAuth"},
    {"GET", "/workspaces/:id/metrics", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/agent", "WorkspaceAuth"},
    {"PATCH", "/workspaces/:id/agent", "WorkspaceAuth"},
    {"DELETE", "/workspaces/:id/agent", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/agent/move", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/a2a", ""},
    {"POST", "/workspaces/:id/delegate", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/delegations", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/delegations/record", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/delegations/:delegation_id/update", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/traces", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/transcript", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/memories", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/memories", "WorkspaceAuth"},
    {"DELETE", "/workspaces/:id/memories/:memoryId", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/approvals", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/approvals", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/approvals/:approvalId/decide", "WorkspaceAuth"},
    {"GET", "/approvals/pending", "AdminAuth"},
    {"GET", "/workspaces/:id/activity", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/session-search", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/activity", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/notify", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/memory", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/memory/:key", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/memory", "WorkspaceAuth"},
    {"DELETE", "/workspaces/:id/memory/:key", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/checkpoints", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/checkpoints/:wfid", "WorkspaceAuth"},
    {"DELETE", "/workspaces/:id/checkpoints/:wfid", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/mcp/stream", "WorkspaceAuth,MCPRateLimiter"},
    {"POST", "/workspaces/:id/mcp", "WorkspaceAuth,MCPRateLimiter"},
    {"GET", "/workspaces/:id/audit", "WorkspaceAuth"},
    {"POST", "/webhooks/github", ""},
    {"POST", "/webhooks/github/:id", ""},
    {"GET", "/workspaces/:id/schedules", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/schedules", "WorkspaceAuth"},
    {"PATCH", "/workspaces/:id/schedules/:scheduleId", "WorkspaceAuth"},
    {"DELETE", "/workspaces/:id/schedules/:scheduleId", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/schedules/:scheduleId/run", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/schedules/:scheduleId/history", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/schedules/health", ""},
    {"GET", "/admin/schedules/health", "AdminAuth"},
    {"GET", "/channels/adapters", ""},
    {"GET", "/workspaces/:id/channels", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/channels", "WorkspaceAuth"},
    {"PATCH", "/workspaces/:id/channels/:channelId", "WorkspaceAuth"},
    {"DELETE", "/workspaces/:id/channels/:channelId", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/channels/:channelId/send", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/channels/:channelId/test", "WorkspaceAuth"},
    {"POST", "/channels/discover", "AdminAuth"},
    {"POST", "/webhooks/:type", ""},
    {"POST", "/workspaces/:id/artifacts", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/artifacts", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/artifacts/fork", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/artifacts/token", "WorkspaceAuth"},
    {"GET", "/plugins", ""},
    {"GET", "/plugins/sources", ""},
    {"GET", "/workspaces/:id/plugins", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/plugins/available", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/plugins/compatibility", "WorkspaceAuth"},
    {"POST", "/workspaces/:id/plugins", "WorkspaceAuth"},
    {"DELETE", "/workspaces/:id/plugins/:name", "WorkspaceAuth"},
    {"GET", "/workspaces/:id/plugins/:name/download", "WorkspaceAuth"},
    {"GET", "/bundles/export/:id", "AdminAuth"},
    {"POST", "/bundles/import", "AdminAuth"},
    {"GET", "/org/templates", "AdminAuth"},
    {"POST", "/org/import", "AdminAuth"},
    {"GET", "/orgs/:id/plugins/allowlist", "AdminAuth"},
    {"PUT", "/orgs/:id/plugins/allowlist", "AdminAuth"},
};

// The shared objects the engine is built over, as the server makes them
// without a provisioner.
struct Objects {
  // Declaration order matters from here on: members are built from top to bottom and later ones
  // are given earlier ones, so access and hub come before the objects that use them. Destruction
  // runs the other way, which lets each object go before those it was built over.
  registry::AccessRule access{testing::TestPool()};
  ws::Hub hub;
  events::Broadcaster broadcaster{hub, testing::TestPool(), testing::TestRedis()};
  // Both provisioner pointers and env_mutators keep their null defaults, and no restart-context
  // sender is set, so none of these tests can start a container through this service.
  registry::Workspaces workspaces{
      registry::WorkspacesConfig{.pool = testing::TestPool(),
                                 .redis = testing::TestRedis(),
                                 .events = broadcaster,
                                 .tokens = wsauth::test::TestTokens(),
                                 .access = access,
                                 .platform_url = "http://127.0.0.1:8080",
                                 .configs_dir = "templates"}};
  a2a::Proxy proxy{a2a::ProxyDeps{.broadcaster = &broadcaster,
                                  .pool = testing::TestPool(),
                                  .redis = testing::TestRedis(),
                                  .access = access}};
  delegation::Delegations delegations{proxy, broadcaster, testing::TestPool()};
  // The registry stays empty: no adapter is added before the manager receives it.
  channels::Registry channel_adapters;
  channels::Manager channel_manager{channels::ManagerDeps{.proxy = &proxy,
                                                          .broadcaster = &broadcaster,
                                                          .pool = &testing::TestPool(),
                                                          .redis = &testing::TestRedis(),
                                                          .registry = channel_adapters}};
  // The result holds plain pointers into this object, so the Objects instance must stay alive, at
  // the same address, for as long as an engine built from it. Fields not named here keep their
  // defaults, among them an empty admin_token and test tokens switched off.
  Deps deps() {
    return Deps{.platform_url = "http://127.0.0.1:8080",
                .configs_dir = "templates",
                .hub = &hub,
                .broadcaster = &broadcaster,
                .workspaces = &workspaces,
                .proxy = &proxy,
                .delegations = &delegations,
                .channels = &channel_manager,
                .pool = &testing::TestPool(),
                .redis = &testing::TestRedis(),
                .tokens = &wsauth::test::TestTokens(),
                .access = &access};
  }
};

// Lists a route's own middleware in running order, for example "WorkspaceAuth,MCPRateLimiter". The
// global chain is not part of it: /health is listed with no guards, although its response carries
// headers set by that chain.
std::string GuardNames(const httpx::Route& r) {
  std::string out;
  for (const auto& m : r.middleware) {
    // The comma goes in front of each name but the first, so an empty list gives "" and matches
    // the table's unguarded routes.
    if (!out.empty()) out += ",";
    out += httpx::MiddlewareName(m);
  }
  return out;
}

// Gives each test its own set of objects and its own engine, built from a known environment.
class RouterTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    // The base class opens the stores, and the constructors in Objects ask for the test pool and
    // Redis, so this call has to come first.
    testing::StoresTest::SetUp();
    // Setup depends on both variables and fails on invalid values, so settings inherited from the
    // shell could break every test of this fixture.
    unsetenv("CANVAS_PROXY_URL");
    unsetenv("CORS_ORIGINS");
    objects_ = std::make_unique<Objects>();
    auto e = router::Setup(objects_->deps());
    // The error must stop the set-up here, because the next line takes the engine out of the
    // result.
    ASSERT_TRUE(e.has_value()) << e.error().message();
    engine_ = std::move(*e);
  }

  // Sends one request through the complete engine, including redirects and the fallback, and
  // returns the recorded response. With an empty bearer the Authorization header is left out
  // altogether, which is different from sending an empty token.
  std::unique_ptr<httpx::Response> Serve(const std::string& method, const std::string& target,
                                         const std::string& bearer = "") {
    auto req = httpx::NewRequest(method, target);
    EXPECT_TRUE(req.has_value());
    // No connection exists to supply the peer address and the host, so both are filled in by hand.
    // The address is a loopback one, as for a local client.
    req->remote_addr = "127.0.0.1:5555";
    req->host = "127.0.0.1:8080";
    if (!bearer.empty()) req->headers.Set("Authorization", "Bearer " + bearer);
    auto res = std::make_unique<httpx::Response>();
    engine_->ServeHTTP(*req, *res);
    return res;
  }

  std::unique_ptr<Objects> objects_;  // built once the stores are open
  // Declared after objects_ and so destroyed before it: the engine's handlers work on raw pointers
  // into those objects.
  std::unique_ptr<httpx::Engine> engine_;
};

TEST_F(RouterTest, EveryRouteHasItsMethodPathAndGuards) {
  // Keyed by method and pattern, since one path can serve several methods with different guards:
  // GET /workspaces/:id has none, DELETE needs AdminAuth and PATCH needs WorkspaceAuth.
  std::map<std::pair<std::string, std::string>, std::string> got;
  for (const httpx::Route* r : engine_->router().Routes()) {
    got[{r->method, r->pattern}] = GuardNames(*r);
  }
  // Catches a route the table does not know. The loop below looks up only the expected entries, so
  // it finds missing routes and wrong guards but would pass over an extra one.
  EXPECT_EQ(got.size(), std::size(kRouteTable));
  std::map<std::string, int> by_guard;
  for (const auto& want : kRouteTable) {
    auto it = got.find({want.method, want.path});
    // Stops at a missing route, because the next check reads through the iterator.
    ASSERT_NE(it, got.end()) << want.method << " " << want.path;
    EXPECT_EQ(it->second, want.guards) << want.method << " " << want.path;
    // Counts the table's entries, not the engine's. The totals below therefore protect the table
    // itself: if AdminAuth were dropped from a route both in the code and in the table, the loop
    // would still pass, but the admin total would fall to 26 and the unguarded total would rise to
    // 20.
    by_guard[want.guards]++;
  }
  // The 81 includes the two rate-limited MCP routes, so 79 routes carry WorkspaceAuth alone.
  // Together with 27, 1 and 19 this gives the 128 entries of the table.
  EXPECT_EQ(by_guard["WorkspaceAuth"] + by_guard["WorkspaceAuth,MCPRateLimiter"], 81);
  EXPECT_EQ(by_guard["WorkspaceAuth,MCPRateLimiter"], 2);
  EXPECT_EQ(by_guard["AdminAuth"], 27);  // the 26 admin routes and the test-token route
  EXPECT_EQ(by_guard["CanvasOrBearer"], 1);
  EXPECT_EQ(by_guard[""], 19);
}

TEST_F(RouterTest, HealthRedirectsAndFallback) {
  auto health = Serve("GET", "/health");
  EXPECT_EQ(health->status(), 200);
  EXPECT_EQ(health->body(), R"({"status":"ok"})");
  // These two headers come from the global chain, which shows that it runs even for a route
  // without guards.
  EXPECT_EQ(health->headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(health->headers.Get("X-RateLimit-Limit"), "600");

  auto get_slash = Serve("GET", "/workspaces/");
  EXPECT_EQ(get_slash->status(), 301);
  EXPECT_EQ(get_slash->headers.Get("Location"), "/workspaces");
  // Redirects skip the middleware chain.
  EXPECT_EQ(get_slash->headers.Get("X-RateLimit-Limit"), "");
  // A POST gets 307 because that status obliges the client to repeat the same method and body,
  // while many clients turn a POST into a GET after a 301.
  EXPECT_EQ(Serve("POST", "/workspaces/")->status(), 307);

  // No 405: other methods of a known path reach the fallback after the chain.
  auto del = Serve("DELETE", "/health");
  // The path exists for GET only. The nosniff header checked below shows that the 404 still went
  // through the global chain, unlike the redirects above.
  EXPECT_EQ(del->status(), 404);
  EXPECT_EQ(del->body(), "404 page not found");
  EXPECT_EQ(del->headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(RouterTest, LivenessBeforeAnyHeartbeatIsEmpty) {
  // The route is listed with AdminAuth, yet the request carries no token and expects 200; deps()
  // leaves admin_token empty. The body must hold an empty object, not null or a missing key.
  auto res = Serve("GET", "/admin/liveness");
  EXPECT_EQ(res->status(), 200);
  EXPECT_EQ(res->body(), R"({"subsystems":{}})");
}

TEST_F(RouterTest, ScheduleHealthNeedsNoTokenButSchedulesDo) {
  // No row is inserted for this id, so both requests also show that a caller without credentials
  // gets 401, not an answer about whether the workspace exists.
  std::string id = testing::UniqueId();
  // The fixed "health" segment reaches the handler, which asks for the caller itself.
  auto health = Serve("GET", "/workspaces/" + id + "/schedules/health");
  EXPECT_EQ(health->status(), 401);
  EXPECT_EQ(health->body(), R"({"error":"X-Workspace-ID header required"})");
  auto list = Serve("GET", "/workspaces/" + id + "/schedules");
  EXPECT_EQ(list->status(), 401);
  // The status is 401 both times, so the differing bodies are what tells the two refusals apart:
  // the list is stopped by its WorkspaceAuth guard, the health route by its own handler.
  EXPECT_NE(list->body(), health->body());
}

// Does not use the fixture, whose set-up clears these variables and requires Setup to succeed.
// Here the variables must be in place before Setup is called.
TEST(RouterSetupTest, InvalidSettingsFailSetup) {
  // A fatal failure inside a helper only returns from that helper. The macro makes the test return
  // as well, before Objects asks for stores that are not there.
  ASSERT_NO_FATAL_FAILURE(testing::RequireStores());
  Objects objects;
  setenv("CORS_ORIGINS", "ftp://nope", 1);
  EXPECT_FALSE(router::Setup(objects.deps()).has_value());
  // Cleared before the next case, so that the second failure can only be put down to the proxy URL
  // and not to the origins.
  unsetenv("CORS_ORIGINS");
  setenv("CANVAS_PROXY_URL", "http://[bad", 1);
  auto r = router::Setup(objects.deps());
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 looks only at the start of the text, so this is a prefix check. The
  // reason after the colon comes from the URL parser and is left open.
  EXPECT_EQ(r.error().message().rfind("canvas_proxy: invalid CANVAS_PROXY_URL \"http://[bad\": ", 0), 0u)
      << r.error().message();
  unsetenv("CANVAS_PROXY_URL");
}

TEST(RouterDirsTest, PluginsAndOrgDirectorySearches) {
  // The unique suffix keeps runs that share the temporary directory apart.
  fs::path root = fs::temp_directory_path() / ("tolvanix-router-" + testing::UniqueId());
  fs::create_directories(root / "cwd");
  fs::create_directories(root / "configs");
  auto old = fs::current_path();
  // Several candidates are relative, so the test moves into a directory it controls; otherwise
  // folders around the place it was started from could be found instead.
  fs::current_path(root / "cwd");
  // No candidate exists yet, so the first one is returned: <root>/configs/../plugins, normalised
  // to <root>/plugins, even though nothing is there.
  EXPECT_EQ(FindPluginsDir((root / "configs").string()), (root / "plugins").string());
  // The organisation search has a different fallback, the bare relative name, which is not made
  // absolute.
  EXPECT_EQ(FindOrgDir((root / "configs").string()), "org-templates");
  // The inner folder is needed, because a plugins directory without a subdirectory is passed over.
  // From here the first two candidates both lead to <root>/plugins, which is still missing, so the
  // third one, under cwd, wins.
  fs::create_directories(root / "cwd" / "plugins" / "some-plugin");
  EXPECT_EQ(FindPluginsDir((root / "configs").string()), (root / "cwd" / "plugins").string());
  // An empty directory is enough for this search. The first candidate, <root>/cwd/org-templates,
  // is missing, and ../org-templates comes next and leads to the new directory.
  fs::create_directories(root / "org-templates");
  EXPECT_EQ(FindOrgDir((root / "configs").string()), (root / "org-templates").string());
  // Restored before the tree is deleted, since the current directory lies inside it and later
  // tests may use relative paths.
  fs::current_path(old);
  fs::remove_all(root);
}

TEST(RouterRuntimeTest, LookupReadsTheRowOrFails) {
  ASSERT_NO_FATAL_FAILURE(testing::RequireStores());
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  // Fresh ids keep the inserted rows from clashing with others, as this test does not delete them.
  std::string a = testing::UniqueId(), b = testing::UniqueId();
  ASSERT_TRUE(testing::TestPool()
                  .Exec(ctx,
                        "INSERT INTO workspaces (id, name, status, runtime) VALUES "
                        "($1, 'a', 'online', 'claude-code'), ($2, 'b', 'removed', NULL)",
                        a, b)
                  .has_value());
  EXPECT_EQ(*LookupRuntime(testing::TestPool(), a), "claude-code");
  // Covers two things at once: a NULL runtime reads as the default, and a row whose status is
  // removed is still found.
  EXPECT_EQ(*LookupRuntime(testing::TestPool(), b), "langgraph");
  // Two ways to fail: a well-formed id without a row, and a text that is not a UUID. Both must
  // come back as an error, not as the default runtime.
  EXPECT_FALSE(LookupRuntime(testing::TestPool(), testing::UniqueId()).has_value());
  EXPECT_FALSE(LookupRuntime(testing::TestPool(), "not-a-uuid").has_value());
}

}  // namespace
}  // namespace tolvanix::router
