/*
 * Drives the token routes over HTTP through the full route table, against real stores. Tests
 * prepare workspaces and tokens directly through the wsauth helpers, send requests with Call, then
 * check the answer, the captured log or the store's own view of a token. Whether AdminAuth is open
 * depends on live tokens existing, and the test-token switch is fixed when the server starts, so
 * the test-token cases must revoke tokens and rebuild the routes in the right order.
 */
#include "handlers/tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/log.h"
#include "base/timefmt.h"
#include "testing/http.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"
#include "wsauth/guards.h"
#include "wsauth/tokens.h"

namespace tolvanix::handlers {
namespace {

using wsauth::test::BearerHeader;
using wsauth::test::ScopedEnv;
using Json = jsonx::Json;

// The token routes of the route table.
class TokenRoutesTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    // A fatal failure in the base SetUp ends that function but not this one, so it has to be
    // checked before the server is started.
    if (HasFatalFailure()) return;
    // Set explicitly so that requests here depend on their bearer token; the canvas test turns it
    // on for itself.
    wsauth::SetCanvasProxyActiveForTest(false);
    ASSERT_NO_FATAL_FAILURE(srv_.Start({.test_tokens_enabled = true}));
  }
  // Clears the override, so that a value set by one test does not reach the next.
  void TearDown() override { wsauth::SetCanvasProxyActiveForTest(std::nullopt); }

  using Answer = testing::JsonAnswer;
  Answer Call(const std::string& method, const std::string& path,
              httpx::ClientHeaders headers = {}) {
    return testing::ReadJson(srv_.Do(method, path, std::move(headers)));
  }
  static std::string Tokens(const std::string& ws) { return "/workspaces/" + ws + "/tokens"; }

  // The routes built again as start-up builds them, under the present environment.
  void RebuildTestTokens() {
    // The handler copies the switch into a const member when it is built, so a changed environment
    // has no effect until the server is started again.
    srv_.Stop();
    ASSERT_NO_FATAL_FAILURE(srv_.Start({.test_tokens_enabled = wsauth::TestTokensEnabled()}));
  }

  testing::RouteTableServer srv_;
};

TEST_F(TokenRoutesTest, CreateAnswersTheTokenOnceAndNeverLogsIt) {
  std::string ws = wsauth::test::NewWorkspace();
  std::string auth = wsauth::test::Issue(ws);
  // Capture starts after the setup token is issued, so the lines examined below come from the
  // request itself.
  logx::Capture logs;
  Answer a = Call("POST", Tokens(ws), BearerHeader(auth));
  ASSERT_EQ(a.status, 201) << a.body.dump();
  std::string token = a.body.value("auth_token", "");
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(a.body["workspace_id"], ws);
  EXPECT_EQ(a.body["message"], "Save this token now — it cannot be retrieved again.");
  EXPECT_TRUE(wsauth::test::TestTokens().ValidateToken(Context(), ws, token).has_value());
  EXPECT_TRUE(logs.Contains("tokens: issued new token for workspace " + ws));
  // Both secrets in play are searched for: the token just issued and the bearer token that
  // authenticated the call.
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(auth), std::string::npos) << line;
  }
}

TEST_F(TokenRoutesTest, CreateStopsAtFiftyLiveTokensAndResumesAfterRevoke) {
  std::string ws = wsauth::test::NewWorkspace();
  std::string auth = wsauth::test::Issue(ws);
  // Starts at 1 because auth already takes one place: 1 + 49 = 50.
  for (int i = 1; i < wsauth::kMaxTokensPerWorkspace; ++i) wsauth::test::Issue(ws);
  ASSERT_EQ(wsauth::test::LiveCount(ws), 50);

  Answer full = Call("POST", Tokens(ws), BearerHeader(auth));
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.Error(), "maximum 50 active tokens per workspace");
  EXPECT_EQ(wsauth::test::LiveCount(ws), 50);

  // Revoke one of this workspace's own tokens (not the one in use).
  auto list = Call("GET", Tokens(ws) + "?limit=1&offset=10", BearerHeader(auth));
  ASSERT_EQ(list.status, 200);
  // The list is newest first, so auth, the oldest of 50, sits at index 49 and offset 10 picks a
  // different token.
  std::string id = list.body["tokens"][0]["id"];
  ASSERT_EQ(Call("DELETE", Tokens(ws) + "/" + id, BearerHeader(auth)).status, 200);
  // The revoke brings the count to 49, so exactly one more token fits and the next request is
  // refused again.
  EXPECT_EQ(Call("POST", Tokens(ws), BearerHeader(auth)).status, 201);
  EXPECT_EQ(Call("POST", Tokens(ws), BearerHeader(auth)).status, 429);
}

TEST_F(TokenRoutesTest, ListShowsLiveTokensNewestFirstWithPaging) {
  std::string ws = wsauth::test::NewWorkspace();
  std::string auth = wsauth::test::Issue(ws);
  std::string unused = wsauth::test::Issue(ws);
  // With auth and unused this makes 1 + 1 + 58 = 60 live tokens.
  for (int i = 0; i < 58; ++i) wsauth::test::Issue(ws);
  // Issued last, so it would head the list if revoked tokens were not left out.
  std::string revoked = wsauth::test::Issue(ws);
  ASSERT_TRUE(
      wsauth::test::TestTokens().RevokeToken(Context(), ws, wsauth::test::TokenId(revoked))
          .value());
  std::string other_ws = wsauth::test::NewWorkspace();
  wsauth::test::Issue(other_ws);
  // 60 live tokens of ws; the auth token is the oldest.

  struct Case {
    const char* query;
    size_t want_count;
  } cases[] = {
      {"", 50},
      {"?limit=0", 50},
      {"?limit=201", 50},
      {"?limit=x", 50},
      {"?limit=2.5", 50},
      {"?limit=200", 60},
      {"?limit=1", 1},
      {"?limit=7", 7},
      {"?offset=-1", 50},
      {"?offset=55", 5},
      {"?offset=y", 50},
      {"?offset=60", 0},
      {"?limit=10&offset=55", 5},
  };
  // Values that are malformed or out of range give the default page of 50. An offset of 55 leaves
  // 60 - 55 = 5 tokens even with limit 10, and an offset of 60 lands just past the end, which is
  // an empty page and not an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = Call("GET", Tokens(ws) + c.query, BearerHeader(auth));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["tokens"].size(), c.want_count);
    EXPECT_EQ(a.body["count"], c.want_count);
  }

  Answer all = Call("GET", Tokens(ws) + "?limit=200", BearerHeader(auth));
  const Json& items = all.body["tokens"];
  std::set<std::string> ids;
  std::string prev;
  for (const auto& t : items) {
    ids.insert(t["id"].get<std::string>());
    std::string created = t["created_at"];
    ASSERT_TRUE(timefmt::ParseRFC3339(created).has_value()) << created;
    if (!prev.empty()) {
      // Equal times are allowed, since tokens issued in quick succession may carry the same
      // timestamp.
      EXPECT_LE(timefmt::ParseRFC3339(created).value(), timefmt::ParseRFC3339(prev).value());
    }
    prev = created;
  }
  // 60 distinct ids show that no token is listed twice.
  EXPECT_EQ(ids.size(), 60u);
  EXPECT_EQ(ids.count(wsauth::test::TokenId(revoked)), 0u);

  // The oldest is the token that authenticated these requests: used, with
  // its prefix; the second oldest was never used.
  const Json& oldest = items[59];
  EXPECT_EQ(oldest["id"], wsauth::test::TokenId(auth));
  EXPECT_EQ(oldest["prefix"], auth.substr(0, 8));
  ASSERT_TRUE(oldest["last_used_at"].is_string());
  EXPECT_TRUE(timefmt::ParseRFC3339(oldest["last_used_at"].get<std::string>()).has_value());
  EXPECT_EQ(items[58]["id"], wsauth::test::TokenId(unused));
  EXPECT_TRUE(items[58]["last_used_at"].is_null());
  // Exactly the four documented fields, so a field added to the listing by accident fails here.
  EXPECT_EQ(items[58].size(), 4u);
}

TEST_F(TokenRoutesTest, ListOfWorkspaceWithoutTokensViaCanvasIsEmpty) {
  std::string ws = wsauth::test::NewWorkspace();
  wsauth::SetCanvasProxyActiveForTest(true);
  // The workspace has no token to send. With the canvas proxy active, a Referer naming the
  // server's own host is what gets the request through.
  Answer a = Call("GET", Tokens(ws), {{"Referer", "http://" + srv_.Host() + "/"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Json({{"tokens", Json::array()}, {"count", 0}}));
}

TEST_F(TokenRoutesTest, RevokeOnlyOwnLiveTokens) {
  std::string ws = wsauth::test::NewWorkspace();
  std::string auth = wsauth::test::Issue(ws);
  std::string spare = wsauth::test::Issue(ws);
  std::string other = wsauth::test::NewWorkspace();
  std::string other_token = wsauth::test::Issue(other);
  std::string spare_id = wsauth::test::TokenId(spare);

  logx::Capture logs;
  Answer first = Call("DELETE", Tokens(ws) + "/" + spare_id, BearerHeader(auth));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, Json({{"status", "revoked"}}));
  EXPECT_TRUE(logs.Contains("tokens: revoked token " + spare_id + " for workspace " + ws));
  // The status alone would not prove the revocation; the store must also refuse the token.
  EXPECT_FALSE(wsauth::test::TestTokens().ValidateToken(Context(), ws, spare).has_value());

  struct Case {
    const char* name;
    std::string token_id;
    int status;
    std::string error;
  } cases[] = {
      {"already revoked", spare_id, 404, "token not found or already revoked"},
      {"another workspace's token", wsauth::test::TokenId(other_token), 404,
       "token not found or already revoked"},
      {"unknown id", testing::UniqueId(), 404, "token not found or already revoked"},
      {"not a uuid", "not-a-uuid", 500, "failed to revoke token"},
  };
  // The first three ids are well formed but match no live token of ws, so the store reports false
  // and the answer is 404. The last one makes the store call itself fail, hence 500.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("DELETE", Tokens(ws) + "/" + c.token_id, BearerHeader(auth));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Error(), c.error);
  }
  // The attempt made from ws must have left the other workspace's token working.
  EXPECT_TRUE(
      wsauth::test::TestTokens().ValidateToken(Context(), other, other_token).has_value());

  // A workspace may revoke the very token it authenticated with.
  Answer self = Call("DELETE", Tokens(ws) + "/" + wsauth::test::TokenId(auth), BearerHeader(auth));
  EXPECT_EQ(self.status, 200);
  // The revocation takes hold with the very next request.
  EXPECT_EQ(Call("GET", Tokens(ws), BearerHeader(auth)).status, 401);
}

TEST_F(TokenRoutesTest, TestTokenFollowsTheProductionSwitch) {
  wsauth::test::RevokeEverything();  // AdminAuth open: only the switch decides
  std::string ws = wsauth::test::NewWorkspace();
  struct Case {
    const char* env;
    const char* enable;
    bool minted;
  } cases[] = {
      {nullptr, nullptr, true},       {"staging", nullptr, true},        {"prod", nullptr, false},
      {"production", nullptr, false}, {"  PRODUCTION ", nullptr, false}, {"production", "1", true},
  };
  // A null value leaves the variable unset. The padded upper-case entry shows that spaces and case
  // do not matter in the environment name, and the last entry shows that the enable variable
  // overrides production.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "<unset>") + "/" + (c.enable ? c.enable : "<unset>"));
    ScopedEnv env("TOLVANIX_ENV", c.env);
    ScopedEnv enable("TOLVANIX_ENABLE_TEST_TOKENS", c.enable);
    // Must come after both ScopedEnv lines, because the switch is read while the routes are built.
    RebuildTestTokens();
    Answer a = Call("GET", "/admin/workspaces/" + ws + "/test-token");
    if (c.minted) {
      ASSERT_EQ(a.status, 200) << a.body.dump();
      EXPECT_EQ(a.body["workspace_id"], ws);
      EXPECT_EQ(a.body.size(), 2u);
      EXPECT_TRUE(
          wsauth::test::TestTokens().ValidateToken(Context(), ws, a.body.value("auth_token", ""))
              .has_value());
      // The token just minted is live and would close AdminAuth for the following cases, so it is
      // removed before the next round.
      wsauth::test::RevokeEverything();
    } else {
      EXPECT_EQ(a.status, 404);
      EXPECT_EQ(a.Error(), "not found");
    }
  }
}

TEST_F(TokenRoutesTest, TestTokenLookupOutcomes) {
  // With no live token left AdminAuth is open, so the calls below need no credentials.
  wsauth::test::RevokeEverything();
  ScopedEnv env("TOLVANIX_ENV", nullptr);
  ScopedEnv enable("TOLVANIX_ENABLE_TEST_TOKENS", nullptr);
  RebuildTestTokens();
  Answer missing = Call("GET", "/admin/workspaces/" + testing::UniqueId() + "/test-token");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Error(), "workspace not found");
  // A malformed id makes the lookup fail, unlike the well-formed unknown id above, which is looked
  // up and not found.
  Answer bad = Call("GET", "/admin/workspaces/not-a-uuid/test-token");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.Error(), "lookup failed");

  // A removed workspace still gets a stored token, which never validates.
  std::string removed = wsauth::test::NewWorkspace("removed");
  logx::Capture logs;
  Answer a = Call("GET", "/admin/workspaces/" + removed + "/test-token");
  ASSERT_EQ(a.status, 200);
  std::string token = a.body["auth_token"];
  EXPECT_TRUE(logs.Contains("admin: issued test token for workspace " + removed));
  // An id can be found for the token, so it was stored; the refusals below therefore come from the
  // workspace's status and not from a missing row.
  EXPECT_FALSE(wsauth::test::TokenId(token).empty());
  EXPECT_FALSE(wsauth::test::TestTokens().ValidateToken(Context(), removed, token).has_value());
  EXPECT_FALSE(wsauth::test::TestTokens().ValidateAnyToken(Context(), token).has_value());

  // Once a live token exists the route needs admin auth like any admin route.
  Answer guarded = Call("GET", "/admin/workspaces/" + removed + "/test-token");
  EXPECT_EQ(guarded.status, 401);
  EXPECT_EQ(guarded.Error(), "admin auth required");
}

}  // namespace
}  // namespace tolvanix::handlers
