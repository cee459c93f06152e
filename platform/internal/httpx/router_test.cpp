/*
 * Tests the pattern table by itself and then the Engine around it, without sockets. The table
 * tests register overlapping patterns and compare the kind, route, parameters or redirect that
 * Match returns. The Engine tests pass hand-built requests straight to ServeHTTP and look at the
 * response. Middleware and handlers append to a shared trace, which shows what ran and in which
 * order.
 */
#include "httpx/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace tolvanix::httpx {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Answers with 204 so that the Engine does not take the handler for a silent one and turn the
// result into a 500.
Handler Nop() {
  return [](Request&, Response& res) { res.Empty(204); };
}

// Registers patterns that compete on purpose: fixed segments beside parameters, the same path
// under two methods, a catch-all, and "/dir/" with its trailing slash. A new pattern here can
// change the outcome of existing cases, above all those that expect a redirect or no route.
class RouterTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [method, pattern] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/health"},
             {"GET", "/workspaces"},
             {"POST", "/workspaces"},
             {"GET", "/workspaces/:id"},
             {"GET", "/workspaces/:id/schedules"},
             {"GET", "/workspaces/:id/schedules/health"},
             {"PATCH", "/workspaces/:id/schedules/:schedule_id"},
             {"GET", "/workspaces/:id/schedules/:schedule_id"},
             {"GET", "/workspaces/:id/plugins/available"},
             {"GET", "/workspaces/:id/plugins/compatibility"},
             {"GET", "/workspaces/:id/plugins/:name"},
             {"GET", "/workspaces/:id/files/*path"},
             {"POST", "/webhooks/github"},
             {"POST", "/webhooks/:type"},
             {"GET", "/registry/discover/:id"},
             {"GET", "/registry/:id/peers"},
             {"GET", "/a/b/c"},
             {"GET", "/a/:x/d"},
             {"GET", "/dir/"},
         }) {
      auto r = router_.Add(Route{method, pattern, {}, Nop(), std::nullopt});
      // A refused pattern stops the setup at once, since the cases below would otherwise fail for
      // an unrelated reason.
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  }
  Router router_;
};

// One lookup and its expected result. pattern_or_redirect is the route's pattern for kFound and
// the target path for kRedirect; params is compared for kFound and redirect_status for kRedirect.
struct MatchCase {
  std::string method;
  std::string path;
  RouteMatch::Kind kind;
  std::string pattern_or_redirect;
  Params params;
  int redirect_status = 0;
};

TEST_F(RouterTableTest, MatchesTable) {
  using K = RouteMatch::Kind;
  // Some results depend on the search order. "/registry/discover/peers" fits two patterns, and the
  // fixed "discover" is entered first, so the id is "peers". "/workspaces/w1/files" ends on a node
  // without a route, and adding a slash reaches the catch-all, hence the redirect. "*" does not
  // begin with a slash and is turned away before any segment is looked at.
  const std::vector<MatchCase> cases = {
      {"GET", "/health", K::kFound, "/health", {}},
      {"GET", "/workspaces", K::kFound, "/workspaces", {}},
      {"POST", "/workspaces", K::kFound, "/workspaces", {}},
      {"GET", "/workspaces/w1", K::kFound, "/workspaces/:id", {{"id", "w1"}}},
      // A fixed segment wins over a parameter at the same position.
      {"POST", "/webhooks/github", K::kFound, "/webhooks/github", {}},
      {"POST", "/webhooks/slack", K::kFound, "/webhooks/:type", {{"type", "slack"}}},
      {"GET", "/registry/discover/abc", K::kFound, "/registry/discover/:id", {{"id", "abc"}}},
      {"GET", "/registry/abc/peers", K::kFound, "/registry/:id/peers", {{"id", "abc"}}},
      {"GET", "/registry/discover/peers", K::kFound, "/registry/discover/:id", {{"id", "peers"}}},
      {"GET",
       "/workspaces/w1/schedules/health",
       K::kFound,
       "/workspaces/:id/schedules/health",
       {{"id", "w1"}}},
      {"GET",
       "/workspaces/w1/schedules/s9",
       K::kFound,
       "/workspaces/:id/schedules/:schedule_id",
       {{"id", "w1"}, {"schedule_id", "s9"}}},
      // Only PATCH has the parameter route here; "health" is a schedule id for it.
      {"PATCH",
       "/workspaces/w1/schedules/health",
       K::kFound,
       "/workspaces/:id/schedules/:schedule_id",
       {{"id", "w1"}, {"schedule_id", "health"}}},
      {"GET",
       "/workspaces/w1/plugins/available",
       K::kFound,
       "/workspaces/:id/plugins/available",
       {{"id", "w1"}}},
      {"GET",
       "/workspaces/w1/plugins/compatibility",
       K::kFound,
       "/workspaces/:id/plugins/compatibility",
       {{"id", "w1"}}},
      {"GET",
       "/workspaces/w1/plugins/gh",
       K::kFound,
       "/workspaces/:id/plugins/:name",
       {{"id", "w1"}, {"name", "gh"}}},
      // The catch-all keeps its leading slash.
      {"GET",
       "/workspaces/w1/files/a/b.txt",
       K::kFound,
       "/workspaces/:id/files/*path",
       {{"id", "w1"}, {"path", "/a/b.txt"}}},
      {"GET",
       "/workspaces/w1/files/",
       K::kFound,
       "/workspaces/:id/files/*path",
       {{"id", "w1"}, {"path", "/"}}},
      // A fixed branch that dead-ends falls back to the parameter.
      {"GET", "/a/b/c", K::kFound, "/a/b/c", {}},
      {"GET", "/a/b/d", K::kFound, "/a/:x/d", {{"x", "b"}}},
      // Trailing-slash mismatches redirect: 301 for GET, 307 otherwise.
      {"GET", "/workspaces/", K::kRedirect, "/workspaces", {}, 301},
      {"POST", "/workspaces/", K::kRedirect, "/workspaces", {}, 307},
      {"GET", "/workspaces/w1/", K::kRedirect, "/workspaces/w1", {}, 301},
      {"GET", "/workspaces/w1/files", K::kRedirect, "/workspaces/w1/files/", {}, 301},
      {"GET", "/dir", K::kRedirect, "/dir/", {}, 301},
      // No route, or a route only for other methods: no 405, just no route.
      {"DELETE", "/health", K::kNotFound, "", {}},
      {"PUT", "/workspaces/", K::kNotFound, "", {}},
      {"GET", "/nope", K::kNotFound, "", {}},
      {"GET", "/", K::kNotFound, "", {}},
      {"GET", "/workspaces//schedules", K::kNotFound, "", {}},  // parameters are never empty
      {"GET", "*", K::kNotFound, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RouteMatch m = router_.Match(c.method, c.path);
    // Has to be an ASSERT: m.route is null unless the kind is kFound, and the next check
    // dereferences it.
    ASSERT_EQ(m.kind, c.kind);
    if (c.kind == K::kFound) {
      EXPECT_EQ(m.route->pattern, c.pattern_or_redirect);
      EXPECT_EQ(m.params, c.params);
    } else if (c.kind == K::kRedirect) {
      EXPECT_EQ(m.redirect_path, c.pattern_or_redirect);
      EXPECT_EQ(m.redirect_status, c.redirect_status);
    }
  }
}

// Three good routes go in first, and the bad ones are then tried against the same router, so the
// conflicts arise from what is already stored. POST may name its parameter differently at the same
// position because it has a tree of its own.
TEST(RouterTest, RefusesDuplicatesConflictsAndBadPatterns) {
  Router r;
  ASSERT_TRUE(r.Add(Route{"GET", "/a/:id", {}, Nop(), {}}).has_value());
  ASSERT_TRUE(r.Add(Route{"POST", "/a/:name", {}, Nop(), {}}).has_value());  // other method
  ASSERT_TRUE(r.Add(Route{"GET", "/f/*rest", {}, Nop(), {}}).has_value());
  struct Bad {
    std::string method, pattern;
  };
  for (const auto& b : std::vector<Bad>{
           {"GET", "/a/:id"},      // registered twice
           {"GET", "/a/:name"},    // same position, other name
           {"GET", "/f/*other"},   // second catch-all at one position
           {"GET", "a/b"},         // not rooted
           {"GET", "/x/:"},        // nameless parameter
           {"GET", "/x/*"},        // nameless catch-all
           {"GET", "/x/*rest/y"},  // catch-all not last
       }) {
    SCOPED_TRACE(b.pattern);
    auto res = r.Add(Route{b.method, b.pattern, {}, Nop(), {}});
    EXPECT_FALSE(res.has_value());
  }
  // Repeats the duplicate to check the kind of error, which the loop leaves open because its cases
  // fail for different reasons.
  auto dup = r.Add(Route{"GET", "/a/:id", {}, Nop(), {}});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(IsAlreadyExists(dup.error()));
  // Refused routes must not show up in the table: of eleven calls to Add, the first three count.
  EXPECT_EQ(r.Routes().size(), 3u);
}

// Builds a request as the server would for a target.
Request Req(std::string method, std::string target) {
  auto r = NewRequest(std::move(method), target);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Notes its name before calling next, so the trace lists middleware in the order of entry. The
// name is copied into the lambda but the vector is held by pointer and must outlive the engine's
// use of it.
Middleware Trace(std::string name, std::vector<std::string>* trace) {
  return [name, trace](Request& req, Response& res, const Handler& next) {
    trace->push_back(name);
    next(req, res);
  };
}

// Each test gets a new Engine and an empty trace, so routes and middleware do not carry over from
// one test to the next.
class EngineTest : public ::testing::Test {
 protected:
  Engine engine_;
  std::vector<std::string> trace_;
};

// The group prefix itself holds a parameter, so this also shows that a value captured from the
// prefix reaches the handler.
TEST_F(EngineTest, RunsGlobalThenGroupThenRouteMiddleware) {
  engine_.Use(Trace("global", &trace_));
  auto group = engine_.Group("/workspaces/:id", {Trace("group", &trace_)});
  group.GET("/state",
            [this](Request& req, Response& res) {
              // Records the pattern rather than the path: for "/workspaces/w1/state" the entry is
              // "handler:w1:/workspaces/:id/state".
              trace_.push_back("handler:" + req.Param("id") + ":" + req.data.route);
              res.Json(200, {{"ok", true}});
            },
            {Trace("route", &trace_)});

  Request req = Req("GET", "/workspaces/w1/state");
  Response res;
  engine_.ServeHTTP(req, res);
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.body(), R"({"ok":true})");
  EXPECT_EQ(res.headers.Get("content-type"), "application/json; charset=utf-8");
  EXPECT_THAT(trace_, ElementsAre("global", "group", "route", "handler:w1:/workspaces/:id/state"));
}

TEST_F(EngineTest, UnmatchedPathsRunGlobalChainThenFallback) {
  engine_.Use(Trace("global", &trace_));
  engine_.GET("/health", Nop());
  // The first pair uses a path that exists for GET alone, the second a path that exists for no
  // method; both must end the same way.
  for (auto [method, target] : {std::pair{"DELETE", "/health"}, std::pair{"GET", "/missing"}}) {
    trace_.clear();
    Request req = Req(method, target);
    Response res;
    engine_.ServeHTTP(req, res);
    EXPECT_EQ(res.status(), 404);
    EXPECT_EQ(res.body(), "404 page not found");
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    // ServeHTTP sets the route name only after a match, so it stays empty here.
    EXPECT_EQ(req.data.route, "");
    EXPECT_THAT(trace_, ElementsAre("global"));
  }

  // Replaces the default after requests have already been served; ServeHTTP looks the fallback up
  // per request, so the next one gets the new answer.
  engine_.Fallback([this](Request&, Response& res) {
    trace_.push_back("fallback");
    res.Text(502, "canvas unavailable");
  });
  trace_.clear();
  Request req = Req("GET", "/missing");
  Response res;
  engine_.ServeHTTP(req, res);
  EXPECT_EQ(res.status(), 502);
  EXPECT_THAT(trace_, ElementsAre("global", "fallback"));
}

// The first three targets keep the client's spelling, because the raw path with its slash removed
// decodes to the redirect target. The last cannot: its final slash is escaped, so toggling the raw
// path would add a second one, and the Location is built from the decoded path instead.
TEST_F(EngineTest, TrailingSlashRedirectSkipsMiddlewareAndKeepsQueryAndEscaping) {
  engine_.Use(Trace("global", &trace_));
  engine_.GET("/workspaces", Nop());
  engine_.POST("/workspaces", Nop());
  engine_.GET("/files/:name", Nop());
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/workspaces/?limit=5", 301, "/workspaces?limit=5"},
           {"POST", "/workspaces/", 307, "/workspaces"},
           {"GET", "/files/a%20b/", 301, "/files/a%20b"},
           // The decoded path ends in "/" only through an escaped slash.
           {"GET", "/files/a%2F", 301, "/files/a"},
       }) {
    SCOPED_TRACE(c.target);
    trace_.clear();
    Request req = Req(c.method, c.target);
    Response res;
    engine_.ServeHTTP(req, res);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.headers.Get("Location"), c.location);
    // The redirect is answered before the chain is built, so even global middleware leaves no
    // entry.
    EXPECT_TRUE(trace_.empty());
  }
}

// "/workspaces/a%2Fb" becomes the segments "workspaces", "a" and "b". Below the parameter only
// "files" is registered, so the lookup fails with or without a trailing slash and the fallback
// answers 404.
TEST_F(EngineTest, MatchesOnDecodedPath) {
  engine_.GET("/workspaces/:id",
              [](Request& req, Response& res) { res.Text(200, req.Param("id")); });
  // The catch-all takes the decoded rest of the path, so an escaped slash and space arrive as
  // plain characters: "files/x%2Fy%20z" gives "/x/y z".
  engine_.GET("/workspaces/:id/files/*path",
              [](Request& req, Response& res) { res.Text(200, req.Param("path")); });
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {"/workspaces/a%20b", 200, "a b"},
           {"/workspaces/%77%31", 200, "w1"},
           // An escaped slash separates segments like a plain one.
           {"/workspaces/a%2Fb", 404, "404 page not found"},
           {"/workspaces/w/files/x%2Fy%20z", 200, "/x/y z"},
       }) {
    SCOPED_TRACE(c.target);
    Request req = Req("GET", c.target);
    Response res;
    engine_.ServeHTTP(req, res);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(res.body(), c.body);
  }
}

TEST_F(EngineTest, HandlerWithoutAnswerIsLogged500) {
  engine_.GET("/silent", [](Request&, Response&) {});
  // Stands before the request so that it is in place when ServeHTTP logs the missing answer.
  logx::Capture cap;
  Request req = Req("GET", "/silent");
  Response res;
  engine_.ServeHTTP(req, res);
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(res.body(), "");
  EXPECT_TRUE(cap.Contains("returned without an answer"));
}

// Group("/") followed by "/x" joins to "/x", not "//x", so the second registration meets the
// first.
TEST_F(EngineTest, DuplicateRegistrationIsKeptAsError) {
  engine_.GET("/x", Nop());
  // Err returns a Status, so has_value() being true means that there is no error yet.
  EXPECT_TRUE(engine_.Err().has_value());
  auto g = engine_.Group("/");
  g.GET("/x", Nop());
  ASSERT_FALSE(engine_.Err().has_value());
  // The message starts from the method and pattern, which tells a maintainer which registration
  // was refused.
  EXPECT_THAT(engine_.Err().error().message(), ::testing::HasSubstr("GET /x"));
}

TEST_F(EngineTest, RouteTableCanBeInspected) {
  // An empty prefix adds middleware without changing the path. The wrapper carries the name, while
  // the function inside just passes the request on.
  auto admin = engine_.Group(
      "", {Named("AdminAuth", [](Request& q, Response& s, const Handler& n) { n(q, s); })});
  admin.GET("/admin/liveness", Nop());
  engine_.POST("/bundles/import", Nop()).MaxBody(50 << 20);
  std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> table;
  for (const Route* r : engine_.router().Routes()) {
    std::vector<std::string> guards;
    // Lists the group's and the route's own middleware; global middleware is kept by the Engine
    // and would not appear here.
    for (const auto& m : r->middleware) guards.push_back(MiddlewareName(m));
    table.emplace_back(r->method, r->pattern, guards);
  }
  using Row = std::tuple<std::string, std::string, std::vector<std::string>>;
  EXPECT_THAT(table, ElementsAre(Row{"GET", "/admin/liveness", {"AdminAuth"}},
                                 Row{"POST", "/bundles/import", {}}));
  // 50 << 20 is 52428800 bytes, or 50 MiB. The value set through the returned RouteRef must be
  // visible in a lookup by method and path.
  EXPECT_EQ(engine_.MaxBody("POST", "/bundles/import"), 50 << 20);
  // A route without a cap gives nullopt, the same as a path that matches no route, so the server's
  // default applies to both.
  EXPECT_EQ(engine_.MaxBody("GET", "/admin/liveness"), std::nullopt);
}

}  // namespace
}  // namespace tolvanix::httpx
