/*
 * Checks the headers by driving the middleware with chosen paths, and the path rule by calling
 * IsAPIPath directly. Policies and prefixes are spelled out here instead of taken from the code,
 * so a change there has to be repeated here to pass.
 */
#include "middleware/security.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/middleware/drive.h"

namespace tolvanix::middleware {
namespace {

using mwtest::Drive;
using mwtest::MakeRequest;

TEST(SecurityHeadersTest, FixedHeadersAndPolicyByPath) {
  struct Case {
    std::string path;
    bool api;
  };
  // Near misses sit beside real prefixes: "/wss" and "/organisation" begin with "/ws" and "/org"
  // but continue without a slash, so they get the canvas policy.
  const std::vector<Case> cases = {
      {"/workspaces", true},
      {"/workspaces/abc", true},
      {"/workspacesx", false},
      {"/", false},
      {"/canvas/viewport", false},
      {"/ws", true},
      {"/wss", false},
      {"/org", true},
      {"/orgs/o1/plugins", true},
      {"/organisation", false},
      {"/approvals/pending", true},
      {"/_next/static/x.js", false},
  };
  auto mw = SecurityHeaders();
  for (const auto& c : cases) {
    auto out = Drive(mw, MakeRequest("GET", c.path));
    EXPECT_TRUE(out.reached_next) << c.path;
    EXPECT_EQ(out.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(out.headers.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(out.headers.Get("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
    EXPECT_EQ(out.headers.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(out.headers.Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
    EXPECT_EQ(out.headers.Get("Content-Security-Policy"),
              c.api ? "default-src 'self'"
                    : "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
                      "'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self' ws: wss:; "
                      "font-src 'self' data:")
        << c.path;
    // Ties the header to the function: both must agree for the same path.
    EXPECT_EQ(IsAPIPath(c.path), c.api) << c.path;
  }
}

TEST(SecurityHeadersTest, EveryApiPrefixCounts) {
  for (std::string prefix : {"/workspaces", "/registry", "/health", "/admin", "/metrics",
                             "/settings", "/bundles", "/org", "/orgs", "/templates", "/plugins",
                             "/webhooks", "/channels", "/ws", "/events", "/approvals"}) {
    // Three forms per prefix: exact, with a trailing slash and with an extra letter. "/orgx" is no
    // match, although "/orgs" is one through its own entry.
    EXPECT_TRUE(IsAPIPath(prefix)) << prefix;
    EXPECT_TRUE(IsAPIPath(prefix + "/")) << prefix;
    EXPECT_FALSE(IsAPIPath(prefix + "x")) << prefix;
  }
  EXPECT_FALSE(IsAPIPath(""));
  // The leading slash is part of the prefix.
  EXPECT_FALSE(IsAPIPath("workspaces"));
}

}  // namespace
}  // namespace tolvanix::middleware
