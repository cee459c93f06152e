/*
 * Calls the token handler directly, without a server or router, on registries built from small
 * fake mutators. One test walks the refusals with their status, error text and log line; the other
 * checks which provider wins, how the expiry is written and that no token reaches the log.
 */
#include "handlers/github_token.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/log.h"
#include "base/timefmt.h"

namespace tolvanix::handlers {
namespace {

using provisionhook::EnvMap;
using provisionhook::IssuedToken;

// A mutator that is not a TokenProvider. Registered alone it leads to the second 404, and placed
// before real providers it shows that the search passes over it.
class PlainMutator : public provisionhook::EnvMutator {
 public:
  Status MutateEnv(const Context&, std::string_view, EnvMap*) override { return Ok(); }
  std::string Name() const override { return "plain"; }
};

// Answers a fixed result.
class FixedProvider : public PlainMutator, public provisionhook::TokenProvider {
 public:
  explicit FixedProvider(Result<IssuedToken> answer) : answer_(std::move(answer)) {}
  Result<IssuedToken> Token(const Context&) override { return answer_; }

 private:
  Result<IssuedToken> answer_;
};

struct Answer {
  int status;
  jsonx::Json body;
};

// A null registry is passed on as it is, which is the case of no configured App. A body that does
// not parse comes back as null.
Answer Get(std::shared_ptr<provisionhook::Registry> registry) {
  GitHubTokenHandler h(std::move(registry));
  auto req = httpx::NewRequest("GET", "/admin/github-installation-token");
  EXPECT_TRUE(req.has_value());
  httpx::Response res;
  h.GetInstallationToken(*req, res);
  return {res.status(), jsonx::Parse(res.body()).value_or(jsonx::Json())};
}

std::shared_ptr<provisionhook::Registry> With(std::shared_ptr<provisionhook::EnvMutator> m) {
  auto reg = provisionhook::NewRegistry();
  reg->Register(std::move(m));
  return reg;
}

TEST(GitHubTokenHandlerTest, RefusalTable) {
  struct Case {
    std::shared_ptr<provisionhook::Registry> registry;
    int status;
    std::string error;
    std::string log;  // "" when no line is expected
  } cases[] = {
      {nullptr, 404, "no GitHub App configured", ""},
      {With(std::make_shared<PlainMutator>()), 404, "no token provider registered", ""},
      {With(std::make_shared<FixedProvider>(Unavailable("access_tokens returned 502: down"))), 500,
       "token refresh failed", "[github] token refresh failed: access_tokens returned 502: down"},
      {With(std::make_shared<FixedProvider>(IssuedToken{"", {}})), 500,
       "token refresh failed: empty token", "[github] token provider returned empty token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Made anew for each case, so the lines it holds come from that case's call alone.
    logx::Capture logs;
    Answer a = Get(c.registry);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, (jsonx::Json{{"error", c.error}}));
    if (c.log.empty()) {
      EXPECT_TRUE(logs.Lines().empty());
    } else {
      EXPECT_TRUE(logs.Contains(c.log));
    }
  }
}

TEST(GitHubTokenHandlerTest, ServesTheFirstProvidersTokenInUTCWholeSeconds) {
  // Both providers share this expiry, so only the token text tells which one answered.
  auto expiry = std::chrono::system_clock::now() + std::chrono::hours(2);
  auto reg = With(std::make_shared<PlainMutator>());
  reg->Register(std::make_shared<FixedProvider>(IssuedToken{"ghs_first", expiry}));
  reg->Register(std::make_shared<FixedProvider>(IssuedToken{"ghs_second", expiry}));
  logx::Capture logs;
  Answer a = Get(reg);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  std::string want_expiry = timefmt::RFC3339Nano(std::chrono::floor<std::chrono::seconds>(expiry));
  EXPECT_EQ(a.body, (jsonx::Json{{"token", "ghs_first"}, {"expires_at", want_expiry}}));
  EXPECT_EQ(want_expiry.size(), 20u);  // "YYYY-MM-DDTHH:MM:SSZ"
  // The TTL is about two hours; the exact second depends on when the line was made.
  EXPECT_TRUE(logs.Contains("[github] served fresh installation token (expires " + want_expiry +
                            ", TTL 7"));
  // Both fake tokens start with "ghs_", so finding that prefix in a log line would mean a token
  // was written there.
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("ghs_"), std::string::npos) << line;
}

}  // namespace
}  // namespace tolvanix::handlers
