/*
 * Checks token minting, caching and the environment mutator against a fake token API, with a clock
 * that the test moves so that expiry needs no waiting. Fixture tests build an Authenticator
 * through New, ask it for tokens, and then read the calls the fake recorded to see what was signed
 * and how often a mint took place. The fake's default answers number their tokens by call, so
 * DefaultToken(2) means the second request. The tests outside the fixture need no answer from an
 * API: they cover refused settings, filled defaults and a dead endpoint.
 */
#include "internal/githubapp/githubapp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "testing/github/fake_github.h"
#include "testing/net.h"

namespace tolvanix::githubapp {
namespace {

using namespace std::chrono_literals;
using fake::FakeGitHub;

// The parse result is dereferenced without a check, so pass only valid RFC 3339 literals.
SysClock::time_point At(const char* rfc3339) {
  return std::chrono::time_point_cast<SysClock::duration>(*timefmt::ParseRFC3339(rfc3339));
}

// An Authenticator on the fake API with a clock the test sets.
class GitHubAppAuthTest : public ::testing::Test {
 protected:
  // The clock callback captures the fixture, so the result must not outlive it; tests keep it in a
  // local. A refused key records a failure and gives null, which is why callers assert on the
  // pointer first.
  std::shared_ptr<Authenticator> NewAuth(std::string pem = fake::Key().pkcs1_pem) {
    auto a = Authenticator::New({.app_id = 42,
                                 .installation_id = 7,
                                 .private_key_pem = std::move(pem),
                                 .token_endpoint = gh_.BaseURL(),
                                 .now = [this] { return SysClock::time_point(now_.load()); }});
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return a.value_or(nullptr);
  }
  void SetNow(SysClock::time_point t) { now_ = t.time_since_epoch(); }

  FakeGitHub gh_;
  // Atomic because the authenticator may read the clock from the threads of the concurrency test.
  std::atomic<SysClock::duration> now_{At("2099-12-31T00:00:00Z").time_since_epoch()};
};

// The first three rows leave the later settings bad as well, so each message proves which check
// runs first: with both ids zero and no key, the App id is the one named.
TEST(GitHubAppNewTest, RefusesBadSettingsInOrder) {
  const std::string key = fake::Key().pkcs1_pem;
  // A P-256 key in a PKCS#8 wrapper is well-formed PEM, so it gets past the block search and fails
  // only because it is not RSA.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  const std::string other_key = fake::EncodePEM(ec, "PrivateKeyInfo");
  EVP_PKEY_free(ec);
  struct Case {
    Config cfg;
    std::string want;
  } cases[] = {
      {{.app_id = 0, .installation_id = 0, .private_key_pem = ""}, "githubapp: AppID is required"},
      {{.app_id = 1, .installation_id = 0, .private_key_pem = ""},
       "githubapp: InstallationID is required"},
      {{.app_id = 1, .installation_id = 2, .private_key_pem = ""},
       "githubapp: PrivateKeyPEM is required"},
      {{.app_id = 1, .installation_id = 2, .private_key_pem = "not a pem file"},
       "githubapp: parse private key: no PEM block found"},
      {{.app_id = 1, .installation_id = 2, .private_key_pem = other_key},
       "githubapp: parse private key: parse RSA key (tried PKCS#1 + PKCS#8): the block holds no "
       "RSA private key"},
      // Only the first block counts.
      {{.app_id = 1,
        .installation_id = 2,
        .private_key_pem = "-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n" + key},
       "githubapp: parse private key: parse RSA key (tried PKCS#1 + PKCS#8): the block holds no "
       "RSA private key"},
  };
  for (const auto& c : cases) {
    auto a = Authenticator::New(c.cfg);
    ASSERT_FALSE(a.has_value()) << c.want;
    EXPECT_EQ(a.error().message(), c.want);
  }
}

TEST(GitHubAppNewTest, FillsDefaults) {
  // The negative id is accepted, since only zero counts as missing. No token is requested, so the
  // public endpoint is merely compared as text.
  auto a = Authenticator::New(
      {.app_id = -7, .installation_id = 2, .private_key_pem = fake::Key().pkcs8_pem});
  ASSERT_TRUE(a.has_value()) << a.error().message();
  const Config& cfg = (*a)->config();
  EXPECT_EQ(cfg.token_endpoint, "https://api.github.com");
  EXPECT_EQ(cfg.refresh_buffer, 5min);
  ASSERT_NE(cfg.http_client, nullptr);
  EXPECT_EQ(cfg.http_client->options().timeout, 30s);
}

TEST_F(GitHubAppAuthTest, MintsWithAVerifiedAppTokenAndTheDocumentedRequest) {
  // Both encodings hold the key the fake verifies with, so each must yield a valid signature.
  for (const std::string& pem : {fake::Key().pkcs1_pem, fake::Key().pkcs8_pem}) {
    auto auth = NewAuth(pem);
    ASSERT_NE(auth, nullptr);
    SetNow(At("2099-12-31T00:00:00Z"));
    auto tok = auth->TokenWithExpiry(Context());
    ASSERT_TRUE(tok.has_value()) << tok.error().message();
    // Each round has a new authenticator with an empty cache and mints again, so the expected
    // number follows the call count: 1, then 2.
    EXPECT_EQ(tok->token, FakeGitHub::DefaultToken(gh_.CallCount()));
    EXPECT_EQ(tok->expires_at, At(FakeGitHub::kDefaultExpiry));

    auto r = gh_.Calls().back();
    ASSERT_TRUE(r.signature_ok) << r.authorization;
    EXPECT_EQ(r.installation, "7");
    EXPECT_EQ(r.accept, "application/vnd.github+json");
    EXPECT_EQ(r.api_version, "2022-11-28");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header, (jsonx::Json{{"alg", "RS256"}, {"typ", "JWT"}}));
    int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now_.load()).count();
    // The lifetime runs from the back-dated issue time, not from now: with now_s at 1000, iat is
    // 940 and exp is 940 + 540 = 1480. The issuer is the id as a string, not a JSON number.
    EXPECT_EQ(r.claims, (jsonx::Json{{"iss", "42"}, {"iat", now_s - 60}, {"exp", now_s + 480}}));
  }
}

TEST_F(GitHubAppAuthTest, TwoPEMBlocksUseTheFirstKey) {
  // An unrelated second key: signing with it would still produce a token request, but signature_ok
  // would be false.
  EVP_PKEY* second = EVP_RSA_gen(2048);
  std::string second_pem = fake::EncodePEM(second, "type-specific");
  EVP_PKEY_free(second);
  // The fake verifies with the first key only.
  auto auth = NewAuth(fake::Key().pkcs1_pem + second_pem);
  ASSERT_NE(auth, nullptr);
  auto tok = auth->Token(Context());
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  EXPECT_TRUE(gh_.Calls().back().signature_ok);
}

// Tests both sides of a strict comparison. The fixture sets no buffer, so the default five minutes
// apply: 5 min 1 s left serves the first token, exactly 5 min left mints the second.
TEST_F(GitHubAppAuthTest, CachesUntilOnlyTheRefreshBufferIsLeft) {
  auto auth = NewAuth();
  ASSERT_NE(auth, nullptr);
  const auto expiry = At(FakeGitHub::kDefaultExpiry);
  ASSERT_EQ(auth->Token(Context()).value_or(""), FakeGitHub::DefaultToken(1));

  SetNow(expiry - 5min - 1s);  // one second more than the buffer: cached
  EXPECT_EQ(auth->Token(Context()).value_or(""), FakeGitHub::DefaultToken(1));
  EXPECT_EQ(gh_.CallCount(), 1u);

  SetNow(expiry - 5min);  // exactly the buffer: minted again
  EXPECT_EQ(auth->Token(Context()).value_or(""), FakeGitHub::DefaultToken(2));
  EXPECT_EQ(gh_.CallCount(), 2u);
}

TEST_F(GitHubAppAuthTest, ConcurrentCallersShareOneMint) {
  auto auth = NewAuth();
  ASSERT_NE(auth, nullptr);
  // Sized before the threads start, so each one writes its own element and no reference is moved
  // by growth.
  std::vector<std::string> got(8);
  {
    // The jthreads join when this block ends, so the results are complete before they are compared
    // below.
    std::vector<std::jthread> threads;
    for (auto& g : got) {
      threads.emplace_back([&auth, &g] { g = auth->Token(Context()).value_or("error"); });
    }
  }
  // Whichever caller gets the lock first mints; the other seven then find its token cached. A
  // failed call would show up here as "error".
  for (const auto& g : got) EXPECT_EQ(g, FakeGitHub::DefaultToken(1));
  EXPECT_EQ(gh_.CallCount(), 1u);
}

// Both 200 and 201 count as success. A missing expiry and the year-one time each fall back to one
// hour from the clock, while the year 300 is refused with the same text as an unreadable time. The
// 401 row shows that the quoted body loses its outer white space.
TEST_F(GitHubAppAuthTest, AnswerTable) {
  struct Case {
    int status;
    std::string body;
    std::string want_error;  // empty: success
    std::string want_token;
    // Set in the success rows only, and dereferenced only there.
    std::optional<SysClock::duration> want_ttl;  // expiry minus the clock
  } cases[] = {
      {200, R"({"token":"ghs_a","expires_at":"2099-12-31T02:00:00Z"})", "", "ghs_a", 2h},
      {201, R"({"token":"ghs_b"})", "", "ghs_b", 1h},
      {201, R"({"token":"ghs_c","expires_at":"0001-01-01T00:00:00Z"})", "", "ghs_c", 1h},
      {401, "  {\"message\":\"Bad credentials\"}\n",
       "access_tokens returned 401: {\"message\":\"Bad credentials\"}", "", std::nullopt},
      {201, R"({"expires_at":"2099-12-31T02:00:00Z"})",
       "access_tokens response missing token field", "", std::nullopt},
      {201, R"({"token":"ghs_d","expires_at":"tomorrow"})",
       "parse response: \"expires_at\" is not an RFC 3339 time", "", std::nullopt},
      {201, R"({"token":"ghs_e","expires_at":"0300-01-01T00:00:00Z"})",
       "parse response: \"expires_at\" is not an RFC 3339 time", "", std::nullopt},
      // The body holds a token: the error must not quote it.
      {200, R"(token=ghs_secret_value)", "parse response: not a JSON object", "", std::nullopt},
      {200, R"({"token":12})", "parse response: \"token\" is not a string", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new authenticator for each row, or the cached "ghs_a", good for two hours, would answer
    // the rows after it without a request.
    auto auth = NewAuth();
    ASSERT_NE(auth, nullptr);
    gh_.SetAnswer(c.status, c.body);
    auto tok = auth->TokenWithExpiry(Context());
    if (c.want_error.empty()) {
      ASSERT_TRUE(tok.has_value()) << tok.error().message();
      EXPECT_EQ(tok->token, c.want_token);
      // Exact equality works because the clock stands still at midnight: an expiry of 02:00 leaves
      // exactly 2h.
      EXPECT_EQ(tok->expires_at - SysClock::time_point(now_.load()), *c.want_ttl);
    } else {
      ASSERT_FALSE(tok.has_value());
      EXPECT_EQ(tok.error().message(), c.want_error);
    }
  }
}

TEST_F(GitHubAppAuthTest, AFailedMintKeepsTheOldTokenAndTheNextCallTriesAgain) {
  auto auth = NewAuth();
  ASSERT_NE(auth, nullptr);
  ASSERT_TRUE(auth->Token(Context()).has_value());
  // Inside the five-minute buffer but not yet expired, so a mint is due while the old token still
  // has a minute to run.
  SetNow(At(FakeGitHub::kDefaultExpiry) - 1min);  // due for a refresh
  gh_.SetAnswer(502, "bad gateway");
  auto failed = auth->Token(Context());
  // The caller gets the mint's error, not the old token that is still valid.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "access_tokens returned 502: bad gateway");
  // Puts the fake back to its default answers. The failed request was counted too, so the next
  // token is number 3.
  gh_.SetAnswer(0, "");
  EXPECT_EQ(auth->Token(Context()).value_or(""), FakeGitHub::DefaultToken(3));
}

// Nothing listens on the port, so the request fails before there is any HTTP status.
TEST(GitHubAppTransportTest, UnreachableAPI) {
  auto a = Authenticator::New(
      {.app_id = 1,
       .installation_id = 2,
       .private_key_pem = fake::Key().pkcs1_pem,
       .token_endpoint = "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort())});
  ASSERT_TRUE(a.has_value());
  auto tok = (*a)->Token(Context());
  ASSERT_FALSE(tok.has_value());
  // A search from position 0 that must match at 0 is a prefix test; the rest of the text comes
  // from the transport and may vary.
  EXPECT_EQ(tok.error().message().rfind("post access_tokens: ", 0), 0u) << tok.error().message();
}

// One mint serves both variables and the later provider call. GITHUB_TOKEN is replaced, GH_TOKEN
// is added and the unrelated entry stays.
TEST_F(GitHubAppAuthTest, MutatorWritesTheTokenOverAnyEarlierValue) {
  Mutator m(NewAuth());
  EXPECT_EQ(m.Name(), "github-app-auth");
  provisionhook::EnvMap env{{"GITHUB_TOKEN", "from-secret"}, {"OTHER", "x"}};
  ASSERT_TRUE(m.MutateEnv(Context(), "ws-1", &env).has_value());
  EXPECT_EQ(env, (provisionhook::EnvMap{{"GITHUB_TOKEN", FakeGitHub::DefaultToken(1)},
                                        {"GH_TOKEN", FakeGitHub::DefaultToken(1)},
                                        {"OTHER", "x"}}));
  // The provider side hands out the same cached token.
  auto tok = m.Token(Context());
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(tok->token, FakeGitHub::DefaultToken(1));
  EXPECT_EQ(gh_.CallCount(), 1u);
}

TEST_F(GitHubAppAuthTest, MutatorErrorsThroughTheChain) {
  auto auth = NewAuth();
  provisionhook::Registry reg;
  reg.Register(std::make_shared<Mutator>(auth));
  gh_.SetAnswer(401, R"({"message":"Bad credentials"})");
  provisionhook::EnvMap env;
  auto st = reg.Run(Context(), "ws-1", &env);
  ASSERT_FALSE(st.has_value());
  // The text grows by layer: the authenticator reports the status, the mutator puts its own name
  // before it, and the registry adds the hook's name in quotes.
  EXPECT_EQ(st.error().message(),
            "provisionhook \"github-app-auth\": github-app-auth: access_tokens returned 401: "
            "{\"message\":\"Bad credentials\"}");
  // The token is fetched before anything is written, so a failed mint leaves neither variable
  // behind.
  EXPECT_TRUE(env.empty());

  // Called without the registry, so only the mutator's own prefix appears.
  EXPECT_EQ(Mutator(auth).MutateEnv(Context(), "ws", nullptr).error().message(),
            "github-app-auth: env map is nil");
  // A missing authenticator is accepted at construction and reported on use.
  EXPECT_EQ(Mutator(nullptr).MutateEnv(Context(), "ws", &env).error().message(),
            "github-app-auth: Authenticator is nil");
}

}  // namespace
}  // namespace tolvanix::githubapp
