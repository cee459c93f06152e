/*
 * Tests the token check made for a workspace id, first as a bare verdict, then as the route answer
 * built from an Authorization header. A workspace that never held a token passes with whatever
 * bearer it sends; one that has held a token needs a live one of its own. A second store over an
 * unreachable pool separates the refusals decided without the database from those that need a
 * lookup.
 */
#include "wsauth/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::wsauth {
namespace {

class CheckTest : public testing::StoresTest {};

// Which outcome a check came to: "ok", the sentinel's text, or "failed".
std::string Outcome(const Status& st) {
  if (st.has_value()) return "ok";
  // Matches by sentinel, not by message, so an error that carries none of these three, such as a
  // database failure, comes out as "failed".
  for (const Sentinel* s : {&kErrMissingToken, &kErrInvalidToken, &kErrMalformedWorkspaceID}) {
    if (st.error().Is(*s)) return s->text;
  }
  return "failed";
}

TEST_F(CheckTest, TheRuleForEveryKindOfWorkspace) {
  std::string legacy = test::NewWorkspace();
  std::string live = test::NewWorkspace();
  std::string live_token = test::Issue(live);
  std::string revoked = test::NewWorkspace();
  std::string revoked_token = test::Issue(revoked);
  // Revoking marks the rows and keeps them. That leaves this workspace with no live token, like
  // the legacy one, but with a past that still demands one.
  ASSERT_TRUE(test::TestTokens().RevokeAllForWorkspace(Context(), revoked).has_value());
  // Removal revokes the tokens and marks the row.
  std::string removed = test::NewWorkspace();
  std::string removed_token = test::Issue(removed);
  ASSERT_TRUE(test::TestTokens().RevokeAllForWorkspace(Context(), removed).has_value());
  test::SetStatus(removed, "removed");

  const std::string missing = kErrMissingToken.text;
  const std::string invalid = kErrInvalidToken.text;
  // The upper-case row is refused because the owner's id is compared as text: the same UUID in
  // another case is not equal.
  struct Case {
    const char* name;
    std::string id, bearer, want;
  } cases[] = {
      {"never held a token, no bearer", legacy, "", "ok"},
      {"never held a token, any bearer", legacy, "garbage", "ok"},
      {"never held a token, another's token", legacy, live_token, "ok"},
      {"live token, no bearer", live, "", missing},
      {"live token, its own", live, live_token, "ok"},
      {"live token, garbage", live, "garbage", invalid},
      {"live token, another's token", revoked, live_token, invalid},
      {"own token under another spelling of the id", test::Upper(live), live_token, invalid},
      {"only revoked tokens, no bearer", revoked, "", missing},
      {"only revoked tokens, the old one", revoked, revoked_token, invalid},
      {"removed, no bearer", removed, "", missing},
      {"removed, its old token", removed, removed_token, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(CheckWorkspaceToken(Context(), test::TestTokens(), c.id, c.bearer)), c.want);
  }
}

TEST_F(CheckTest, MalformedIdsAreRefusedBeforeAnyLookupAndFailuresAreNoVerdict) {
  auto broken_pool = test::UnreachablePool();
  ASSERT_NE(broken_pool, nullptr);
  // The store keeps a reference to the pool, so the pool is declared first and destroyed last.
  Tokens broken(*broken_pool);
  // Id and token are both good, so the first loop can fail only for the id and the second only for
  // the lookup.
  std::string id = test::NewWorkspace();
  std::string token = test::Issue(id);
  // The pool cannot answer, so any lookup would come back as a failure.
  for (const std::string& bad :
       {std::string("not-a-uuid"), std::string(""), id + "0", id.substr(0, 35) + "\n"}) {
    // The last value has the right length, 35 characters plus a newline, so a length check alone
    // would let it through.
    SCOPED_TRACE(bad);
    EXPECT_EQ(Outcome(CheckWorkspaceToken(Context(), broken, bad, token)),
              kErrMalformedWorkspaceID.text);
  }
  // The empty bearer fails too: whether it is "missing" depends on the workspace's past, which has
  // to be looked up.
  for (const std::string& bearer : {std::string(""), token}) {
    SCOPED_TRACE(bearer);
    EXPECT_EQ(Outcome(CheckWorkspaceToken(Context(), broken, id, bearer)), "failed");
  }
}

TEST_F(CheckTest, RefusalsBecomeTheRoutesAnswers) {
  auto broken_pool = test::UnreachablePool();
  ASSERT_NE(broken_pool, nullptr);
  Tokens broken(*broken_pool);
  std::string id = test::NewWorkspace();
  std::string token = test::Issue(id);
  const TokenRefusals refusals = CallerTokenRefusals("A2A caller");
  // Each row names its store, so working and broken lookups share one table. The malformed id
  // comes without a token and is still reported as malformed, so the id is judged first.
  struct Case {
    const char* name;
    Tokens* tokens;
    std::string id, authorization;
    Code code;
    std::string text;
  } cases[] = {
      {"missing", &test::TestTokens(), id, "", Code::kUnauthenticated,
       "missing caller auth token"},
      {"lower-case scheme counts as none", &test::TestTokens(), id, "bearer " + token,
       Code::kUnauthenticated, "missing caller auth token"},
      {"invalid", &test::TestTokens(), id, "Bearer x", Code::kUnauthenticated,
       "invalid caller auth token"},
      {"malformed id", &test::TestTokens(), "x", "", Code::kInvalidArgument,
       "invalid caller workspace id"},
      {"failed lookup", &broken, id, "Bearer " + token, Code::kInternal, "auth check failed"},
  };
  logx::Capture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = RequireWorkspaceToken(Context(), *c.tokens, c.id, c.authorization, refusals);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code(), c.code);
    EXPECT_EQ(st.error().message(), c.text);
  }
  EXPECT_TRUE(RequireWorkspaceToken(Context(), test::TestTokens(), id, "Bearer " + token, refusals)
                  .has_value());
  // Of the five refusals only the failed lookup is logged; refused credentials and the final pass
  // write nothing.
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_THAT(logs.Lines()[0],
              ::testing::StartsWith("wsauth: A2A caller: token check for " + id + " failed: "));
  // The line names the workspace but must not carry the token.
  EXPECT_EQ(logs.Lines()[0].find(token), std::string::npos);
}

}  // namespace
}  // namespace tolvanix::wsauth
