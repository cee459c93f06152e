/*
 * Covers the parsing of origin lists, the fallback to the local defaults, and the middleware's
 * decision for each kind of origin. The middleware tests build a Cors instance from a literal
 * list, send one request at a time through Drive, and look at whether the next handler was reached
 * and which headers came back. The environment test changes CORS_ORIGINS for the whole process and
 * unsets it at its end.
 */
#include "middleware/cors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/middleware/drive.h"

namespace tolvanix::middleware {
namespace {

using mwtest::Drive;
using mwtest::MakeRequest;
using ::testing::ElementsAre;

// Blanks, tabs and newlines around an entry go, empty entries are dropped and letters are
// lower-cased, while a "*" inside an entry is kept as written.
TEST(CorsConfigTest, ParsesOriginLists) {
  struct Case {
    std::string value;
    std::vector<std::string> origins;
  };
  const std::vector<Case> cases = {
      {"http://a.test,https://b.test", {"http://a.test", "https://b.test"}},
      {"http://a.test, https://b.test", {"http://a.test", "https://b.test"}},
      {" http://a.test ,\thttps://b.test\n", {"http://a.test", "https://b.test"}},
      {"http://a.test,", {"http://a.test"}},
      {",,http://a.test,,", {"http://a.test"}},
      {"HTTPS://App.Example.COM", {"https://app.example.com"}},
      {"*", {"*"}},
      {"https://*.example.com", {"https://*.example.com"}},
  };
  for (const auto& c : cases) {
    auto config = ParseCorsOrigins(c.value);
    // The text after << is evaluated just when the assertion fails, so error() is not called on a
    // config that holds a value.
    ASSERT_TRUE(config.has_value()) << c.value << ": " << config.error().message();
    EXPECT_EQ(config->origins, c.origins) << c.value;
  }
}

TEST(CorsConfigTest, RefusesListsWithoutUsableOrigins) {
  for (std::string value :
       {"", ",", " , ,", "localhost:3000", "http://a.test,ftp://b.test", "//a.test"}) {
    auto config = ParseCorsOrigins(value);
    ASSERT_FALSE(config.has_value()) << value;
    EXPECT_TRUE(IsInvalidArgument(config.error())) << value;
  }
}

TEST(CorsConfigTest, FromEnvDefaultsToLocalCanvasAndFailsOnBadValue) {
  // Starts from a known state, whatever the shell that runs the tests has exported.
  unsetenv("CORS_ORIGINS");
  auto def = CorsConfigFromEnv();
  ASSERT_TRUE(def.has_value());
  EXPECT_THAT(def->origins, ElementsAre("http://localhost:3000", "http://localhost:3001"));

  setenv("CORS_ORIGINS", "", 1);  // empty counts as unset
  ASSERT_TRUE(CorsConfigFromEnv().has_value());
  EXPECT_EQ(CorsConfigFromEnv()->origins.size(), 2u);

  setenv("CORS_ORIGINS", "https://canvas.test", 1);
  EXPECT_THAT(CorsConfigFromEnv()->origins, ElementsAre("https://canvas.test"));

  // Separators alone are not the same as an empty value: the variable is set, so this has to fail
  // rather than fall back to the local origins.
  setenv("CORS_ORIGINS", " , ", 1);
  auto bad = CorsConfigFromEnv();
  ASSERT_FALSE(bad.has_value());
  // The parser's own message does not name the variable; CorsConfigFromEnv adds it by wrapping the
  // error.
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("CORS_ORIGINS"));
  unsetenv("CORS_ORIGINS");
}

// Uses EXPECT because a fatal ASSERT returns without a value, which does not compile in a function
// that returns a middleware.
httpx::Middleware CorsFor(std::string_view origins) {
  auto config = ParseCorsOrigins(origins);
  EXPECT_TRUE(config.has_value());
  return Cors(*config);
}

// The server's own origin is not in the configured list, so it can pass just by matching the
// request's host, with either scheme. OPTIONS has to reach the next handler as well, since it is
// not treated as a preflight here.
TEST(CorsTest, RequestsWithoutOriginOrFromOwnOriginPassUntouched) {
  auto cors = CorsFor("http://localhost:3000");
  for (httpx::Headers headers :
       {httpx::Headers{}, httpx::Headers{{"Origin", "http://tolvanix.test:8080"}},
        httpx::Headers{{"Origin", "https://tolvanix.test:8080"}}}) {
    for (std::string method : {"GET", "OPTIONS"}) {
      auto out = Drive(cors, MakeRequest(method, "/workspaces", headers));
      EXPECT_TRUE(out.reached_next) << method << " " << headers.Get("Origin");
      EXPECT_FALSE(out.headers.Has("Access-Control-Allow-Origin"));
      EXPECT_FALSE(out.headers.Has("Vary"));
    }
  }
}

TEST(CorsTest, ForeignOriginIsRefusedWithBare403) {
  auto cors = CorsFor("http://localhost:3000");
  // Same host on another port, or another case, is a different origin.
  for (std::string origin : {"https://evil.test", "http://tolvanix.test:9090",
                             "http://LOCALHOST:3000", "http://localhost:3000/"}) {
    for (std::string method : {"GET", "POST", "OPTIONS"}) {
      auto out = Drive(cors, MakeRequest(method, "/health", {{"Origin", origin}}));
      EXPECT_FALSE(out.reached_next) << origin;
      EXPECT_EQ(out.status, 403) << origin;
      EXPECT_EQ(out.body, "") << origin;
      EXPECT_FALSE(out.headers.Has("Access-Control-Allow-Origin"));
    }
  }
}

TEST(CorsTest, ListedOriginGetsHeadersAndPasses) {
  // Configured origins are lower-cased; the request's is compared as sent.
  auto cors = CorsFor("HTTP://LOCALHOST:3000, https://canvas.test");
  for (std::string origin : {"http://localhost:3000", "https://canvas.test"}) {
    auto out = Drive(cors, MakeRequest("POST", "/workspaces", {{"Origin", origin}}));
    EXPECT_TRUE(out.reached_next);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.headers.Get("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(out.headers.Get("Access-Control-Allow-Credentials"), "true");
    EXPECT_THAT(out.headers.Values("Vary"), ElementsAre("Origin"));
    // The allowed methods are announced on OPTIONS answers alone.
    EXPECT_FALSE(out.headers.Has("Access-Control-Allow-Methods"));
  }
}

TEST(CorsTest, PreflightFromListedOriginIsAnswered204AtOnce) {
  auto cors = CorsFor("http://localhost:3000");
  // The route does not exist, which shows that the preflight answer does not depend on routing.
  auto out = Drive(cors, MakeRequest("OPTIONS", "/no/such/route",
                                     {{"Origin", "http://localhost:3000"},
                                      {"Access-Control-Request-Method", "PUT"}}));
  EXPECT_FALSE(out.reached_next);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(out.headers.Get("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(out.headers.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(out.headers.Get("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(out.headers.Get("Access-Control-Allow-Headers"),
            "Origin,Content-Type,X-Workspace-ID,Authorization");
  // The order is that of the Add calls in the middleware.
  EXPECT_THAT(out.headers.Values("Vary"), ElementsAre("Origin", "Access-Control-Request-Method",
                                                      "Access-Control-Request-Headers"));
}

// The list holds "*" beside a named origin, so one configuration shows both answers: a bare "*"
// without credentials for a stranger, and the echoed origin with credentials for the listed one.
TEST(CorsTest, StarEntryAdmitsEveryOriginWithoutCredentials) {
  auto cors = CorsFor("http://localhost:3000,*");
  auto any = Drive(cors, MakeRequest("GET", "/health", {{"Origin", "https://anywhere.test"}}));
  EXPECT_TRUE(any.reached_next);
  EXPECT_EQ(any.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(any.headers.Has("Access-Control-Allow-Credentials"));

  auto preflight =
      Drive(cors, MakeRequest("OPTIONS", "/health", {{"Origin", "https://anywhere.test"}}));
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers.Get("Access-Control-Allow-Origin"), "*");

  // A listed origin keeps its own credentialed answer.
  auto listed = Drive(cors, MakeRequest("GET", "/health", {{"Origin", "http://localhost:3000"}}));
  EXPECT_EQ(listed.headers.Get("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(listed.headers.Get("Access-Control-Allow-Credentials"), "true");
}

TEST(CorsTest, WildcardInsideAnEntryIsNotAPattern) {
  auto cors = CorsFor("https://*.example.com");
  auto out = Drive(cors, MakeRequest("GET", "/health", {{"Origin", "https://app.example.com"}}));
  EXPECT_EQ(out.status, 403);
}

}  // namespace
}  // namespace tolvanix::middleware
