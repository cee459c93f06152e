/*
 * Tests the canvas origin checks directly on hand-built requests, then the three guards over real
 * HTTP. The fixture mounts one echo handler behind each guard, and the echo reports what the guard
 * left in req.data, so a test sees status, error text and hand-over. The tests share process-wide
 * state, namely the proxy override, CORS_ORIGINS and the tokens in the database, which the fixture
 * resets before each test. Within a test the order counts: requests that expect an open
 * installation come before the first token is issued.
 */
#include "wsauth/guards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "httpx/router.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::wsauth {
namespace {

using test::BearerHeader;
using test::ScopedEnv;

TEST(CanvasOriginAllowedTest, FixedOriginsAlwaysAndConfiguredOnesExactly) {
  // The padding, the blank entry and the trailing comma are deliberate: entries must be trimmed,
  // and blank ones must not let an empty origin in.
  ScopedEnv cors("CORS_ORIGINS", " https://canvas.example.com , ,http://10.0.0.5:8080,");
  // Origins are compared as bytes, not parsed as URLs, so a trailing slash, a letter in another
  // case or an explicit default port 443 is enough to miss.
  struct Case {
    const char* origin;
    bool want;
  } cases[] = {
      {"http://localhost:3000", true},
      {"http://localhost:3001", true},
      {"https://canvas.example.com", true},
      {"http://10.0.0.5:8080", true},
      {"", false},
      {"http://localhost:3000/", false},
      {"http://localhost:3002", false},
      {"https://localhost:3000", false},
      {"http://LOCALHOST:3000", false},
      {"https://canvas.example.com:443", false},
      {"https://Canvas.example.com", false},
      {" https://canvas.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CanvasOriginAllowed(c.origin), c.want) << c.origin;

  // The list is read on every call, so this takes effect at once. The local origins stay allowed
  // and the configured one is gone.
  ScopedEnv unset("CORS_ORIGINS", nullptr);
  EXPECT_TRUE(CanvasOriginAllowed("http://localhost:3001"));
  EXPECT_FALSE(CanvasOriginAllowed("https://canvas.example.com"));
}

TEST(IsSameOriginCanvasTest, RefererOrOriginMustNameTheHostExactly) {
  // The host carries its port, so the port must agree too. The last row would match on both
  // headers if an empty host were not refused first.
  struct Case {
    const char* name;
    const char* host;
    const char* referer;  // nullptr: no header
    const char* origin;   // nullptr: no header
    bool want;
  } cases[] = {
      {"referer path over http", "canvas.local:8080", "http://canvas.local:8080/app", nullptr,
       true},
      {"referer path over https", "canvas.local:8080", "https://canvas.local:8080/", nullptr, true},
      {"referer equals origin", "canvas.local:8080", "http://canvas.local:8080", nullptr, true},
      {"referer host in other case", "canvas.local:8080", "http://Canvas.local:8080/", nullptr,
       false},
      {"referer other port", "canvas.local:8080", "http://canvas.local:8081/", nullptr, false},
      {"referer host is only a prefix", "canvas.local", "http://canvas.local.evil.com/", nullptr,
       false},
      {"referer without port", "canvas.local:8080", "http://canvas.local/", nullptr, false},
      {"origin over https", "canvas.local:8080", nullptr, "https://canvas.local:8080", true},
      {"origin with trailing slash", "canvas.local:8080", nullptr, "http://canvas.local:8080/",
       false},
      {"bad referer, good origin", "canvas.local:8080", "http://elsewhere/",
       "http://canvas.local:8080", true},
      {"neither header", "canvas.local:8080", nullptr, nullptr, false},
      {"empty host", "", "http:///", "http://", false},
  };
  // Without the override the answer would depend on the environment the tests run in.
  SetCanvasProxyActiveForTest(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = httpx::NewRequest("GET", "/workspaces/x/files");
    ASSERT_TRUE(req.has_value());
    req->host = c.host;
    // A null pointer leaves the header out altogether.
    if (c.referer != nullptr) req->headers.Set("Referer", c.referer);
    if (c.origin != nullptr) req->headers.Set("Origin", c.origin);
    EXPECT_EQ(IsSameOriginCanvas(*req), c.want);
  }
  // Without the canvas proxy nothing counts as the same-origin canvas.
  SetCanvasProxyActiveForTest(false);
  auto req = httpx::NewRequest("GET", "/");
  req->host = "canvas.local";
  // This Referer names the host and would pass with the proxy active, so only the override can
  // cause the refusal.
  req->headers.Set("Referer", "http://canvas.local/");
  EXPECT_FALSE(IsSameOriginCanvas(*req));
  // The override is global to the process and would otherwise reach later tests.
  SetCanvasProxyActiveForTest(std::nullopt);
}

TEST(GuardNamesTest, GuardsAreNamedForRouteTableChecks) {
  auto pool = test::UnreachablePool();
  // No request is served here, so the pool is never asked. No token use is recorded either, so the
  // store has nothing to write when it is destroyed.
  Tokens tokens(*pool);
  EXPECT_EQ(httpx::MiddlewareName(WorkspaceAuth(tokens)), "WorkspaceAuth");
  EXPECT_EQ(httpx::MiddlewareName(AdminAuth(tokens, "")), "AdminAuth");
  EXPECT_EQ(httpx::MiddlewareName(CanvasOrBearer(tokens)), "CanvasOrBearer");
}

// The three guards in front of tiny handlers, served over loopback; the
// admin guard once without ADMIN_TOKEN (/admin/ping) and once with
// "admin-secret" (/admin-token/ping). Every test starts with no live token
// anywhere, no CORS_ORIGINS and no canvas proxy.
class GuardsTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    // The open-installation cases depend on the count over all workspaces, so one live token left
    // by another test would close them.
    test::RevokeEverything();
    // Forced to false, not to nullopt, so that CANVAS_PROXY_URL in the environment cannot change
    // the results.
    SetCanvasProxyActiveForTest(false);
    broken_pool_ = test::UnreachablePool();
    broken_ = std::make_unique<Tokens>(*broken_pool_);
    // Reports only whether a token was handed over, not its text.
    auto echo = [](httpx::Request& req, httpx::Response& res) {
      res.Json(200, {{"ok", true},
                     {"auth_workspace_id", req.data.auth_workspace_id},
                     {"has_auth_token", !req.data.auth_token.empty()}});
    };
    auto& e = srv_.engine;
    e.Group("/workspaces/:id", {WorkspaceAuth(test::TestTokens())}).GET("/ping", echo);
    e.GET("/admin/ping", echo, {AdminAuth(test::TestTokens(), "")});
    // The same handler behind the same guard, differing only in the admin token, so the two routes
    // can be compared within one test.
    e.GET("/admin-token/ping", echo, {AdminAuth(test::TestTokens(), "admin-secret")});
    e.PUT("/canvas/viewport", echo, {CanvasOrBearer(test::TestTokens())});
    e.Group("/broken", {AdminAuth(*broken_, "")}).GET("/admin", echo);
    e.PUT("/broken/canvas", echo, {CanvasOrBearer(*broken_)});
    // The route needs the :id parameter: WorkspaceAuth answers 401 on an empty id before it would
    // reach the broken lookup.
    e.GET("/broken/workspaces/:id", echo, {WorkspaceAuth(*broken_)});
    // A fatal failure inside Start() ends only that function; the macro makes SetUp() stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(srv_.Start());
  }
  void TearDown() override { SetCanvasProxyActiveForTest(std::nullopt); }

  // Status and "error" text (empty on success).
  std::pair<int, std::string> Call(const std::string& method, const std::string& path,
                                   httpx::ClientHeaders headers = {}) {
    auto r = srv_.Do(method, path, std::move(headers));
    auto body = jsonx::Parse(r.body);
    // The marker keeps an unreadable body from passing for a success, whose error text is empty.
    std::string err = body.has_value() ? jsonx::GetString(*body, "error") : "<not json>";
    return {r.status, err};
  }

  using Want = std::pair<int, std::string>;
  static Want Pass() { return {200, ""}; }

  // Both outlive the server, which is stopped first.
  std::unique_ptr<db::Pool> broken_pool_;
  // Declared after the pool it refers to, so it is destroyed before it.
  std::unique_ptr<Tokens> broken_;
  test::LiveServer srv_;
  // As a member it is in force before SetUp() and until the fixture is gone; a test may lay its
  // own ScopedEnv over it.
  ScopedEnv cors_{"CORS_ORIGINS", nullptr};
};

TEST_F(GuardsTest, WorkspaceAuthAcceptsOnlyTheWorkspacesOwnToken) {
  std::string a = test::NewWorkspace();
  std::string b = test::NewWorkspace();
  std::string ta = test::Issue(a);
  std::string tb = test::Issue(b);
  std::string pa = "/workspaces/" + a + "/ping";

  EXPECT_EQ(Call("GET", pa, BearerHeader(ta)), Pass());
  // The token is live but has another owner. The answer is the same as for an unknown token, so it
  // does not tell the two apart.
  EXPECT_EQ(Call("GET", pa, BearerHeader(tb)), Want(401, "invalid workspace auth token"));
  // This value opens /admin-token/ping, but here it is looked up like any other bearer and not
  // found.
  EXPECT_EQ(Call("GET", pa, BearerHeader("admin-secret")),
            Want(401, "invalid workspace auth token"));
  EXPECT_EQ(Call("GET", pa), Want(401, "missing workspace auth token"));
  // The scheme is matched by case, so this counts as no bearer, not as a bad one.
  EXPECT_EQ(Call("GET", pa, {{"Authorization", "bearer " + ta}}),
            Want(401, "missing workspace auth token"));
  // No exception for a workspace that holds no token at all.
  std::string fresh = test::NewWorkspace();
  EXPECT_EQ(Call("GET", "/workspaces/" + fresh + "/ping"),
            Want(401, "missing workspace auth token"));

  // The validated token and workspace are handed on.
  auto r = srv_.Do("GET", pa, BearerHeader(ta));
  auto body = jsonx::Parse(r.body).value();
  EXPECT_EQ(body["auth_workspace_id"], a);
  EXPECT_EQ(body["has_auth_token"], true);

  // The token passed a moment ago and its validation may be cached, so this also checks that a
  // status change is seen by the next request.
  test::SetStatus(a, "removed");
  EXPECT_EQ(Call("GET", pa, BearerHeader(ta)), Want(401, "invalid workspace auth token"));
}

TEST_F(GuardsTest, WorkspaceAuthLetsTheProxiedCanvasInWithoutBearer) {
  std::string a = test::NewWorkspace();
  std::string ta = test::Issue(a);
  std::string pa = "/workspaces/" + a + "/ping";
  // The Host header is set by hand so that the Referer can name it, whatever address the server
  // listens on.
  httpx::ClientHeaders via_canvas = {{"Host", "canvas.local:8080"},
                                     {"Referer", "http://canvas.local:8080/ws/" + a}};
  httpx::ClientHeaders other_case = {{"Host", "canvas.local:8080"},
                                     {"Referer", "http://CANVAS.local:8080/ws/" + a}};

  EXPECT_EQ(Call("GET", pa, via_canvas), Want(401, "missing workspace auth token"))
      << "the canvas is recognised only with the canvas proxy active";
  SetCanvasProxyActiveForTest(true);
  EXPECT_EQ(Call("GET", pa, via_canvas), Pass());
  EXPECT_EQ(Call("GET", pa, other_case), Want(401, "missing workspace auth token"));
  // No Host is set here, so the Origin must name the server's real address. It passes without a
  // Referer.
  EXPECT_EQ(Call("GET", pa, {{"Origin", "http://" + srv_.Host()}}), Pass());
  // A bearer is always checked, even on a canvas-looking request.
  via_canvas.emplace_back("Authorization", "Bearer not-a-token");
  // The same request passed above without the bearer; adding a bad one turns it into a refusal.
  EXPECT_EQ(Call("GET", pa, via_canvas), Want(401, "invalid workspace auth token"));
}

TEST_F(GuardsTest, AdminAuthOnFreshInstallationAndWithTokens) {
  // Fresh: no token anywhere, no ADMIN_TOKEN.
  EXPECT_EQ(Call("GET", "/admin/ping"), Pass());

  // This first live token closes the opening used above; from here on a bearer is required.
  std::string a = test::NewWorkspace();
  std::string ta = test::Issue(a);
  struct Case {
    const char* name;
    httpx::ClientHeaders headers;
    Want want;
  } cases[] = {
      {"no bearer", {}, {401, "admin auth required"}},
      {"lower-case prefix", {{"Authorization", "bearer " + ta}}, {401, "admin auth required"}},
      {"any workspace token", BearerHeader(ta), Pass()},
      {"unknown token", BearerHeader("nope"), {401, "invalid admin auth token"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call("GET", "/admin/ping", c.headers), c.want);
  }
  // The token itself is not revoked, so the global count still sees it and the route stays closed.
  // The lookup also checks the workspace's status and no longer finds it, hence 401 and not a
  // pass.
  test::SetStatus(a, "removed");
  EXPECT_EQ(Call("GET", "/admin/ping", BearerHeader(ta)), Want(401, "invalid admin auth token"));
}

TEST_F(GuardsTest, AdminAuthWithAdminTokenAcceptsNothingElse) {
  const std::string with = "/admin-token/ping";
  // Set but no tokens anywhere: the fresh-installation opening is closed.
  EXPECT_EQ(Call("GET", with), Want(401, "admin auth required"));
  // One letter in another case is refused, and so is the right secret with more text behind it:
  // the whole value must be equal.
  EXPECT_EQ(Call("GET", with, BearerHeader("admin-secreT")), Want(401, "invalid admin auth token"));
  EXPECT_EQ(Call("GET", with, BearerHeader("admin-secret-and-more")),
            Want(401, "invalid admin auth token"));
  EXPECT_EQ(Call("GET", with, BearerHeader("admin-secret")), Pass());
  // Passes because the space around the token is trimmed before the comparison.
  EXPECT_EQ(Call("GET", with, BearerHeader(" admin-secret ")), Pass());

  // A live workspace token is still refused, as the guard compares it with the admin token and
  // looks nothing up.
  std::string ta = test::Issue(test::NewWorkspace());
  EXPECT_EQ(Call("GET", with, BearerHeader(ta)), Want(401, "invalid admin auth token"));
  // The guard built without it lets workspace tokens in.
  EXPECT_EQ(Call("GET", "/admin/ping", BearerHeader(ta)), Pass());
}

TEST_F(GuardsTest, CanvasOrBearer) {
  ScopedEnv cors("CORS_ORIGINS", "https://canvas.example.com");
  // No live token anywhere: open.
  EXPECT_EQ(Call("PUT", "/canvas/viewport"), Pass());

  // Closes the opening, so that each row below is decided by its own headers.
  std::string ta = test::Issue(test::NewWorkspace());
  struct Case {
    const char* name;
    httpx::ClientHeaders headers;
    Want want;
  } cases[] = {
      {"no bearer, no origin", {}, {401, "admin auth required"}},
      {"workspace token", BearerHeader(ta), Pass()},
      {"ADMIN_TOKEN is not consulted",
       BearerHeader("admin-secret"),
       {401, "invalid admin auth token"}},
      {"fixed local origin", {{"Origin", "http://localhost:3000"}}, Pass()},
      {"fixed origin with slash",
       {{"Origin", "http://localhost:3000/"}},
       {401, "admin auth required"}},
      {"configured origin", {{"Origin", "https://canvas.example.com"}}, Pass()},
      {"foreign origin", {{"Origin", "https://evil.example.com"}}, {401, "admin auth required"}},
      {"bad bearer with good origin",
       {{"Origin", "http://localhost:3000"}, {"Authorization", "Bearer nope"}},
       {401, "invalid admin auth token"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call("PUT", "/canvas/viewport", c.headers), c.want);
  }
  // The server's own address is not among the allowed origins, so this Referer can pass only
  // through the canvas proxy check.
  httpx::ClientHeaders same_origin = {{"Referer", "http://" + srv_.Host() + "/"}};
  EXPECT_EQ(Call("PUT", "/canvas/viewport", same_origin), Want(401, "admin auth required"));
  // The guard asks for the proxy state on each request, so the running server follows the change.
  SetCanvasProxyActiveForTest(true);
  EXPECT_EQ(Call("PUT", "/canvas/viewport", same_origin), Pass());
}

TEST_F(GuardsTest, DatabaseFailureFailsClosed) {
  // Installed before the first request, so that the lines of all three failures are caught.
  logx::Capture logs;
  std::string a = test::NewWorkspace();
  std::string ta = test::Issue(a);
  // The count fails before the bearer is read, so a good token makes no difference.
  EXPECT_EQ(Call("GET", "/broken/admin", BearerHeader(ta)), Want(500, "auth check failed"));
  // An allowed origin does not help either: the count comes before the origin check.
  EXPECT_EQ(Call("PUT", "/broken/canvas", {{"Origin", "http://localhost:3000"}}),
            Want(500, "auth check failed"));
  // A failed lookup of a presented token is a server failure, never a
  // refusal of the token, which the agent would drop.
  EXPECT_EQ(Call("GET", "/broken/workspaces/" + a, BearerHeader(ta)),
            Want(500, "auth check failed"));
  // WorkspaceAuth makes no global count, so its failure comes from the token lookup, while the
  // other two already fail at the count.
  EXPECT_TRUE(logs.Contains("wsauth: WorkspaceAuth: ValidateToken failed: "));
  EXPECT_TRUE(logs.Contains("wsauth: AdminAuth: HasAnyLiveTokenGlobal failed: "));
  EXPECT_TRUE(logs.Contains("wsauth: CanvasOrBearer: HasAnyLiveTokenGlobal failed: "));
  // The token was sent in two of the requests and must not show up in a log line.
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find(ta), std::string::npos) << line;
}

}  // namespace
}  // namespace tolvanix::wsauth
