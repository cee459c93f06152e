/*
 * Sends hand-made requests through the tenant guard and checks which of them reach the next
 * handler. One test builds the guard from the environment variable; the others hand the
 * organisation id to TenantGuardFor or call the Fly-Replay-Src parser directly. A fake recogniser
 * takes the place of the auth package's, so a plain header is enough to play the canvas.
 */
#include "middleware/tenant.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/middleware/drive.h"

namespace tolvanix::middleware {
namespace {

using mwtest::Drive;
using mwtest::MakeRequest;

// Stands in for the auth package's recogniser: the canvas marks itself here.
bool FakeSameOriginCanvas(const httpx::Request& req) {
  return req.headers.Get("X-Test-Canvas") == "yes";
}

TEST(TenantGuardTest, AdmitsOnlyRequestsThatProveTheOrganisation) {
  struct Case {
    std::string name;
    std::string path;
    httpx::Headers headers;
    bool admitted;
  };
  // The proofs are alternatives, so a foreign organisation header does not undo the canvas rule.
  // Open paths match exactly: "/health" passes, "/health/" does not. The organisation header is
  // compared byte for byte, hence " org-1" fails, while the replay part is trimmed first:
  // "instance=abc123; state=org-1 " yields "org-1" and passes.
  const std::vector<Case> cases = {
      {"health", "/health", {}, true},
      {"metrics", "/metrics", {}, true},
      {"health with slash", "/health/", {}, false},
      {"health below", "/health/deep", {}, false},
      {"no proof", "/workspaces", {}, false},
      {"org header", "/workspaces", {{"X-Tolvanix-Org-Id", "org-1"}}, true},
      {"other org header", "/workspaces", {{"X-Tolvanix-Org-Id", "org-2"}}, false},
      {"org header other case", "/workspaces", {{"X-Tolvanix-Org-Id", "ORG-1"}}, false},
      {"org header padded", "/workspaces", {{"X-Tolvanix-Org-Id", " org-1"}}, false},
      {"replay src", "/workspaces", {{"Fly-Replay-Src", "instance=abc123;state=org-1"}}, true},
      {"replay src spaced", "/", {{"Fly-Replay-Src", "instance=abc123; state=org-1 "}}, true},
      {"replay src other org", "/", {{"Fly-Replay-Src", "instance=abc;state=org-2"}}, false},
      {"replay src no state", "/", {{"Fly-Replay-Src", "instance=org-1"}}, false},
      {"canvas", "/workspaces", {{"X-Test-Canvas", "yes"}}, true},
      {"other org but canvas",
       "/workspaces",
       {{"X-Tolvanix-Org-Id", "org-2"}, {"X-Test-Canvas", "yes"}},
       true},
  };
  auto guard = TenantGuardFor("org-1", FakeSameOriginCanvas);
  for (const auto& c : cases) {
    auto out = Drive(guard, MakeRequest("GET", c.path, c.headers));
    EXPECT_EQ(out.reached_next, c.admitted) << c.name;
    // A refusal must not tell the caller that anything lives here, so even a Content-Type header
    // would be too much.
    if (!c.admitted) {
      EXPECT_EQ(out.status, 404) << c.name;
      EXPECT_EQ(out.body, "") << c.name;
      EXPECT_FALSE(out.headers.Has("Content-Type")) << c.name;
    }
  }
}

TEST(TenantGuardTest, WithoutOrganisationEverythingPasses) {
  // With no organisation id there is nothing to prove, so the missing recogniser must not matter
  // either.
  auto guard = TenantGuardFor("", nullptr);
  EXPECT_TRUE(Drive(guard, MakeRequest("GET", "/workspaces")).reached_next);
  EXPECT_TRUE(Drive(guard, MakeRequest("GET", "/x", {{"X-Tolvanix-Org-Id", "any"}})).reached_next);
}

TEST(TenantGuardTest, ReadsTrimmedOrganisationFromEnvWhenBuilt) {
  setenv("TOLVANIX_ORG_ID", "  org-9\n", 1);
  auto guard = TenantGuard(nullptr);  // no canvas recogniser: that rule never admits
  unsetenv("TOLVANIX_ORG_ID");        // read once, at build time
  // A guard that looked the variable up per request would find it unset by now and let this
  // through; the 404 shows the id was kept.
  EXPECT_EQ(Drive(guard, MakeRequest("GET", "/workspaces")).status, 404);
  EXPECT_TRUE(Drive(guard, MakeRequest("GET", "/workspaces", {{"X-Tolvanix-Org-Id", "org-9"}}))
                  .reached_next);

  // Built after the variable is gone, so this guard is open. The request carries no canvas header,
  // which rules out the recogniser as the reason it passes.
  auto open = TenantGuard(FakeSameOriginCanvas);
  EXPECT_TRUE(Drive(open, MakeRequest("GET", "/workspaces")).reached_next);
}

TEST(TenantGuardTest, OrgIDFromReplaySrc) {
  struct Case {
    std::string value;
    std::string want;
  };
  // The first matching part wins, and a part must begin with "state=", so "xstate=org-1" gives
  // nothing. A comma does not separate: "instance=i1,state=org-1" is a single part that begins
  // with "instance".
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"state=org-1", "org-1"},
                                         {"instance=i1;state=org-1", "org-1"},
                                         {" instance=i1 ;  state=org-1  ", "org-1"},
                                         {"state=first;state=second", "first"},
                                         {"state=", ""},
                                         {"xstate=org-1", ""},
                                         {"instance=i1,state=org-1", ""},
                                         {"region=ams;state=org-1;t=5", "org-1"}}) {
    EXPECT_EQ(OrgIDFromReplaySrc(c.value), c.want) << c.value;
  }
}

}  // namespace
}  // namespace tolvanix::middleware
