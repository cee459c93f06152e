/*
 * Runs the token functions against a test Postgres database and checks results twice where it
 * matters: through the API, and through raw SQL for what the API hides, such as the stored hash or
 * revoked rows. Most tests share one Tokens object from test::TestTokens(), which keeps
 * validations and unwritten uses in memory, so they isolate themselves by creating new workspaces.
 * Tests that need a different pool or the object's destructor build their own Tokens. Raw reads of
 * last_used_at come after a flush or after the object is gone, since those writes are otherwise
 * delayed.
 */
#include "wsauth/tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/freshness.h"
#include "db/change_feed.h"
#include "testing/wsauth/wsauth.h"
#include "wsauth/internal.h"

namespace tolvanix::wsauth {
namespace {

using ::testing::MatchesRegex;

class TokensTest : public testing::StoresTest {};

TEST_F(TokensTest, IssuedTokenHasItsShapeAndOnlyItsHashIsStored) {
  std::string ws = test::NewWorkspace();
  auto token = IssueToken(Context(), testing::TestPool(), ws);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  // 32 payload bytes are 256 bits; at 6 bits a character that makes 42 full characters and one
  // more for the last 4 bits, 43 in all without padding.
  EXPECT_THAT(*token, MatchesRegex("[A-Za-z0-9_-]{43}"));

  auto rows = testing::TestPool().Exec(
      Context(),
      "SELECT token_hash, prefix, last_used_at IS NULL, revoked_at IS NULL "
      "FROM workspace_auth_tokens WHERE workspace_id = $1",
      ws);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  // The hash column holds raw bytes, so it is decoded with binarystring and compared byte for byte
  // with the digest, not as hex text.
  pqxx::binarystring hash((*rows)[0][0]);
  internal::Digest want = internal::Sha256(*token);
  EXPECT_EQ(hash.str(), std::string(want.begin(), want.end()));
  EXPECT_EQ((*rows)[0][1].as<std::string>(), token->substr(0, kTokenPrefixLen));
  EXPECT_TRUE((*rows)[0][2].as<bool>());
  EXPECT_TRUE((*rows)[0][3].as<bool>());

  auto again = IssueToken(Context(), testing::TestPool(), ws);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *token);
}

TEST_F(TokensTest, IssueForUnknownWorkspaceFailsWithPersistPrefix) {
  // The id is not looked up beforehand, so it is the insert that fails and the error carries the
  // persist prefix.
  auto token = IssueToken(Context(), testing::TestPool(), testing::UniqueId());
  ASSERT_FALSE(token.has_value());
  EXPECT_THAT(token.error().message(), ::testing::StartsWith("wsauth: persist token: "));
}

TEST_F(TokensTest, ValidationChecksOwnerLivenessAndWorkspaceStatus) {
  std::string a = test::NewWorkspace();
  std::string b = test::NewWorkspace();
  std::string token = test::Issue(a);
  std::string revoked = test::Issue(a);
  // RevokeToken takes the row's id, not the token text, hence the TokenId lookup.
  ASSERT_TRUE(test::TestTokens().RevokeToken(Context(), a, test::TokenId(revoked)).value());

  // Only the first row may pass. The last one shows that the workspace id is compared as text: the
  // upper-cased form of the same id is refused.
  struct Case {
    const char* name;
    std::string expected;
    std::string token;
    bool ok;
  } cases[] = {
      {"own workspace", a, token, true},
      {"other workspace", b, token, false},
      {"empty expected id", "", token, false},
      {"empty token", a, "", false},
      {"unknown token", a, std::string(43, 'x'), false},
      {"revoked token", a, revoked, false},
      {"id in other letter case", test::Upper(a), token, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = test::TestTokens().ValidateToken(Context(), c.expected, c.token);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st.has_value()) {
      // Every refusal gives the same error and text, so a caller cannot tell an unknown token from
      // a revoked one or from another workspace's.
      EXPECT_TRUE(st.error().Is(kErrInvalidToken));
      EXPECT_EQ(st.error().message(), "invalid or revoked workspace token");
    }
  }
  EXPECT_TRUE(test::TestTokens().ValidateAnyToken(Context(), token).has_value());
  EXPECT_FALSE(test::TestTokens().ValidateAnyToken(Context(), revoked).has_value());
  EXPECT_FALSE(test::TestTokens().ValidateAnyToken(Context(), "").has_value());

  // Removal stops validation of a token that was never revoked.
  test::SetStatus(a, "removed");
  // This token passed both validators a moment ago, so the checks also show that a remembered
  // validation does not outlive the status change.
  EXPECT_TRUE(test::TestTokens().ValidateToken(Context(), a, token).error().Is(kErrInvalidToken));
  EXPECT_TRUE(test::TestTokens().ValidateAnyToken(Context(), token).error().Is(kErrInvalidToken));
  // The live-token check does not look at the status.
  EXPECT_TRUE(HasAnyLiveToken(Context(), testing::TestPool(), a).value());
}

TEST_F(TokensTest, SuccessfulValidationRecordsLastUse) {
  std::string ws = test::NewWorkspace();
  std::string token = test::Issue(ws);
  std::string other = test::NewWorkspace();
  // Reads through ListLiveTokens, which first writes the uses still in memory, so no flush is
  // needed here. It relies on the workspace having exactly one live token; with any other count it
  // records a failure and returns nullopt instead of calling front() on a list that may be empty.
  auto last_used = [&]() -> std::optional<timefmt::SysTime> {
    auto items = test::TestTokens().ListLiveTokens(Context(), ws, 10, 0);
    EXPECT_TRUE(items.has_value() && items->size() == 1);
    return items.has_value() && items->size() == 1 ? items->front().last_used_at : std::nullopt;
  };
  ASSERT_FALSE(test::TestTokens().ValidateToken(Context(), other, token).has_value());
  EXPECT_FALSE(last_used().has_value()) << "a refused validation must not count as a use";

  // The list shows the time of the latest validation at once, although the
  // write itself happens in the background.
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(test::TestTokens().ValidateAnyToken(Context(), token).has_value());
  ASSERT_TRUE(test::TestTokens().ValidateToken(Context(), ws, token).has_value());
  auto after = std::chrono::system_clock::now();
  auto first = last_used();
  ASSERT_TRUE(first.has_value());
  // Postgres keeps microseconds while the system clock may be finer, so the stored time can lie
  // just under `before`. With `before` at 100.7 us and a stored 100 us, adding one gives 101 and
  // the check holds.
  EXPECT_GE(*first + std::chrono::microseconds(1), before);
  EXPECT_LE(*first, after);

  // A later use moves it on; FlushTokenUse writes it for any reader.
  ASSERT_TRUE(test::TestTokens().ValidateToken(Context(), ws, token).has_value());
  // The query below bypasses ListLiveTokens and would otherwise race with the background writer,
  // which may hold a use for up to half a second.
  test::TestTokens().FlushTokenUse();
  auto raw = testing::TestPool().Exec(Context(),
                                      "SELECT (extract(epoch FROM last_used_at) * 1000000)::bigint "
                                      "FROM workspace_auth_tokens WHERE id = $1",
                                      test::TokenId(token));
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  timefmt::SysTime stored{std::chrono::microseconds((*raw)[0][0].as<int64_t>())};
  EXPECT_GT(stored, *first);
}

TEST_F(TokensTest, UsesHeldBackAreWrittenWhenTheTokenChecksGo) {
  std::string ws = test::NewWorkspace();
  std::string token = test::Issue(ws);
  {
    // The pool is declared before the Tokens object and so is destroyed after it: the destructor's
    // final write still has a connection to use. Nothing in this block flushes or lists, which
    // leaves that destructor as the guaranteed writer.
    auto pool = db::Pool::Open(testing::Stores()->database_url, {.max_open = 1, .max_idle = 1});
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    Tokens tokens(**pool);
    ASSERT_TRUE(tokens.ValidateToken(Context(), ws, token).has_value());
  }
  auto raw = testing::TestPool().Exec(
      Context(), "SELECT last_used_at IS NOT NULL FROM workspace_auth_tokens WHERE id = $1",
      test::TokenId(token));
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  EXPECT_TRUE((*raw)[0][0].as<bool>());
}

TEST_F(TokensTest, LiveTokenChecksAndRevokeAll) {
  // The global check looks across all workspaces, so live tokens left by other tests would make
  // the first expectation fail.
  test::RevokeEverything();
  std::string a = test::NewWorkspace();
  std::string b = test::NewWorkspace();
  EXPECT_FALSE(HasAnyLiveTokenGlobal(Context(), testing::TestPool()).value());
  EXPECT_FALSE(HasAnyLiveToken(Context(), testing::TestPool(), a).value());

  std::string t1 = test::Issue(a);
  std::string t2 = test::Issue(a);
  std::string tb = test::Issue(b);
  EXPECT_TRUE(HasAnyLiveTokenGlobal(Context(), testing::TestPool()).value());
  EXPECT_TRUE(HasAnyLiveToken(Context(), testing::TestPool(), a).value());

  ASSERT_TRUE(test::TestTokens().RevokeAllForWorkspace(Context(), a).has_value());
  EXPECT_FALSE(HasAnyLiveToken(Context(), testing::TestPool(), a).value());
  EXPECT_FALSE(test::TestTokens().ValidateToken(Context(), a, t1).has_value());
  EXPECT_FALSE(test::TestTokens().ValidateToken(Context(), a, t2).has_value());
  // Revoking everything in one workspace must leave the other's token working, and that token
  // alone keeps the global check true.
  EXPECT_TRUE(test::TestTokens().ValidateToken(Context(), b, tb).has_value());
  EXPECT_TRUE(HasAnyLiveTokenGlobal(Context(), testing::TestPool()).value());

  ASSERT_TRUE(test::TestTokens().RevokeAllForWorkspace(Context(), b).has_value());
  EXPECT_FALSE(HasAnyLiveTokenGlobal(Context(), testing::TestPool()).value());
  // Revoked rows stay in the table.
  auto rows = testing::TestPool().Exec(
      Context(), "SELECT count(*) FROM workspace_auth_tokens WHERE workspace_id = $1", a);
  EXPECT_EQ(rows.value()[0][0].as<int>(), 2);
}

TEST_F(TokensTest, DatabaseFailuresAreReported) {
  auto broken = test::UnreachablePool();
  // Workspace and token are created in the working database, so the token is a good one and the
  // unreachable pool is the only reason for the failures below.
  std::string ws = test::NewWorkspace();
  std::string token = test::Issue(ws);

  auto one = HasAnyLiveToken(Context(), *broken, ws);
  ASSERT_FALSE(one.has_value());
  auto global = HasAnyLiveTokenGlobal(Context(), *broken);
  ASSERT_FALSE(global.has_value());
  // A lookup that failed is no verdict on the token.
  Tokens broken_tokens(*broken);
  for (Status st : {broken_tokens.ValidateToken(Context(), ws, token),
                    broken_tokens.ValidateAnyToken(Context(), token)}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_FALSE(st.error().Is(kErrInvalidToken));
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("wsauth: look up token: "));
  }
  EXPECT_THAT(broken_tokens.RevokeAllForWorkspace(Context(), ws).error().message(),
              ::testing::StartsWith("wsauth: revoke: "));
  auto issued = IssueToken(Context(), *broken, ws);
  ASSERT_FALSE(issued.has_value());
  EXPECT_THAT(issued.error().message(), ::testing::StartsWith("wsauth: persist token: "));
}

TEST(BearerTokenFromHeaderTest, OnlyTheExactPrefixCounts) {
  // The prefix is matched before anything is trimmed: extra blanks after "Bearer " disappear, but
  // a blank in front of it, another letter case or a missing separator yields "".
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"Bearer abc ", "abc"},
      {"Bearer   abc\t", "abc"},
      {"Bearer ", ""},
      {"Bearer", ""},
      {"bearer abc", ""},
      {"BEARER abc", ""},
      {"Token abc", ""},
      {" Bearer abc", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BearerTokenFromHeader(c.header), c.want) << '"' << c.header << '"';
  }
}

TEST_F(TokensTest, LimitHoldsUnderConcurrentIssues) {
  std::string ws = test::NewWorkspace();
  // 16 threads with 5 attempts each make 80 calls; with a limit of 50, exactly 50 must succeed and
  // 30 must be refused.
  constexpr int kThreads = 16;
  constexpr int kPerThread = 5;
  std::atomic<int> issued{0}, limited{0}, failed{0};
  {
    // The inner block ends by joining every jthread, so the counters are final when they are read
    // below it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < kPerThread; ++j) {
          auto t =
              IssueTokenWithinLimit(Context(), testing::TestPool(), ws, kMaxTokensPerWorkspace);
          if (t.has_value()) {
            ++issued;
          } else if (t.error().Is(kErrTokenLimit)) {
            ++limited;
          } else {
            // Counted apart from the limit, so that a database or locking error cannot pass for a
            // proper refusal.
            ++failed;
          }
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(issued.load(), kMaxTokensPerWorkspace);
  EXPECT_EQ(limited.load(), kThreads * kPerThread - kMaxTokensPerWorkspace);
  EXPECT_EQ(test::LiveCount(ws), kMaxTokensPerWorkspace);

  // Room again after one revocation, and only for one more.
  ASSERT_TRUE(testing::TestPool()
                  .Exec(Context(),
                        "UPDATE workspace_auth_tokens SET revoked_at = now() WHERE id = "
                        "(SELECT id FROM workspace_auth_tokens WHERE workspace_id = $1 "
                        "AND revoked_at IS NULL LIMIT 1)",
                        ws)
                  .has_value());
  // The revocation left 49 live tokens: 49 < 50 lets this call through, and the next one finds 50
  // again.
  EXPECT_TRUE(IssueTokenWithinLimit(Context(), testing::TestPool(), ws, kMaxTokensPerWorkspace)
                  .has_value());
  auto over = IssueTokenWithinLimit(Context(), testing::TestPool(), ws, kMaxTokensPerWorkspace);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(kErrTokenLimit));
}

// With the database's change feed listening, validations are remembered; a
// change made behind this code's back (by hand, by another server) counts
// for the very next validation.
TEST_F(TokensTest, ChangesMadeByHandCountForTheNextValidation) {
  using namespace std::chrono_literals;
  // Without a feed that has caught up, kept validations are not used and PeekToken would answer
  // false throughout, proving nothing.
  db::ChangeFeed feed(testing::TestPool(), testing::Stores()->database_url,
                      {.catch_up_wait = 30s, .round_trip_limit = 30s});
  ASSERT_TRUE(feed.WaitUpForTest(30s));
  // Each statement bypasses Tokens, so nothing calls ForgetValidatedTokens; the change can only be
  // noticed through the feed or a new lookup.
  struct Case {
    const char* name;
    const char* sql;  // $1 = the workspace
  } cases[] = {
      {"revoked", "UPDATE workspace_auth_tokens SET revoked_at = now() WHERE workspace_id = $1"},
      {"workspace removed", "UPDATE workspaces SET status = 'removed' WHERE id = $1"},
      {"token deleted", "DELETE FROM workspace_auth_tokens WHERE workspace_id = $1"},
  };
  // What memory alone answers, as of a moment the feed has caught up with.
  auto peek = [](const std::string& ws, const std::string& token) {
    // The moment is taken after any change the caller has committed, and the same value goes to
    // CaughtUp and to the scope. The answer is therefore judged against a point the feed has
    // confirmed, which already includes that change.
    auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(db::ChangeFeed::CaughtUp(testing::TestPool(), since, Context()));
    FreshnessScope scope(since);
    return test::TestTokens().PeekToken(ws, token);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ws = test::NewWorkspace();
    std::string token = test::Issue(ws);
    EXPECT_FALSE(peek(ws, token));  // never validated: it would have to look
    // Both validators run before the change, so each gets the chance to remember a result that
    // must then stop counting.
    ASSERT_TRUE(test::TestTokens().ValidateToken(Context(), ws, token).has_value());
    ASSERT_TRUE(test::TestTokens().ValidateAnyToken(Context(), token).has_value());
    EXPECT_TRUE(peek(ws, token));
    EXPECT_FALSE(peek(test::NewWorkspace(), token));  // another workspace's token
    ASSERT_TRUE(testing::TestPool().Exec(Context(), c.sql, ws).has_value());
    // Peeking comes before the full validations, so it tests what memory still held and not the
    // outcome of a later lookup.
    EXPECT_FALSE(peek(ws, token));
    EXPECT_FALSE(test::TestTokens().ValidateToken(Context(), ws, token).has_value());
    EXPECT_FALSE(test::TestTokens().ValidateAnyToken(Context(), token).has_value());
  }
}

TEST(TestTokensEnabledTest, ProductionSwitch) {
  // The enable switch counts only as exactly "1": " 1" and "true" do not open production, and "0"
  // does not close dev. The environment name is compared more loosely, so " PRODUCTION " still
  // counts as production.
  struct Case {
    const char* env;     // TOLVANIX_ENV; nullptr: unset
    const char* enable;  // TOLVANIX_ENABLE_TEST_TOKENS; nullptr: unset
    bool want;
  } cases[] = {
      {nullptr, nullptr, true},
      {"", nullptr, true},
      {"staging", nullptr, true},
      {"dev", "0", true},
      {"prod", nullptr, false},
      {"production", nullptr, false},
      {" PRODUCTION ", nullptr, false},
      {"Prod", "true", false},
      {"prod", " 1", false},
      {"production", "1", true},
      {"staging", "1", true},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("TOLVANIX_ENV", c.env);
    test::ScopedEnv enable("TOLVANIX_ENABLE_TEST_TOKENS", c.enable);
    EXPECT_EQ(TestTokensEnabled(), c.want)
        << "TOLVANIX_ENV=" << (c.env ? c.env : "<unset>")
        << " TOLVANIX_ENABLE_TEST_TOKENS=" << (c.enable ? c.enable : "<unset>");
  }
}

}  // namespace
}  // namespace tolvanix::wsauth
