/*
 * Checks the URL rule with a table of inputs and exact error texts, then runs registrations
 * through an AgentRegistry on the test database and Redis. The table needs no stores. The fixture
 * builds its registry only once the base set-up has supplied a broadcaster. One test races several
 * callers on a single id and counts the tokens handed out; the other swaps in a Redis client that
 * cannot connect and reads the row and the log to see which steps still happened.
 */
#include "registry/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testing/events.h"
#include "testing/net.h"
#include "testing/registration/registration.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::registry {
namespace {
using tolvanix::testing::TestPool;
using tolvanix::testing::TestRedis;

TEST(ValidateAgentURLTest, Table) {
  struct Case {
    const char* url;
    const char* error;  // "" when accepted
  } cases[] = {
      {"http://agent.example.com:8000", ""},
      {"https://agent.example.com/a2a", ""},
      {"HTTP://Agent.Example.com", ""},
      {"http://localhost:9000", ""},
      {"http://ws-abc123:8000", ""},
      {"http://8.8.8.8", ""},
      {"http://172.32.0.1", ""},
      {"http://[2001:db8::1]:80", ""},
      {"", "url is required"},
      {"ftp://agent.example.com", "url scheme must be http or https, got \"ftp\""},
      {"agent.example.com", "url scheme must be http or https, got \"\""},
      {"http://10.1.2.3:8000", "url targets a blocked address: RFC-1918 private address"},
      {"http://172.16.0.1", "url targets a blocked address: RFC-1918 private address"},
      {"http://172.31.255.255", "url targets a blocked address: RFC-1918 private address"},
      {"http://192.168.1.1", "url targets a blocked address: RFC-1918 private address"},
      {"http://127.0.0.1:8000", "url targets a blocked address: loopback address"},
      {"http://169.254.169.254/latest",
       "url targets a blocked address: link-local address (cloud metadata endpoint)"},
      {"http://[::1]:8000", "url targets a blocked address: IPv6 loopback address"},
      {"http://[fe80::1]",
       "url targets a blocked address: IPv6 link-local address (cloud metadata analogue)"},
      {"http://[fd00::5]", "url targets a blocked address: IPv6 ULA address (RFC-4193 private)"},
      {"http://[::ffff:10.0.0.1]", "url targets a blocked address: RFC-1918 private address"},
      {"http://[::ffff:a9fe:a9fe]",
       "url targets a blocked address: link-local address (cloud metadata endpoint)"},
      // A percent-encoded host is tested as the address it spells.
      {"http://%31%32%37.0.0.1/", "url targets a blocked address: loopback address"},
  };
  for (const auto& c : cases) {
    Status st = ValidateAgentURL(c.url);
    if (*c.error == '\0') {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on an accepted URL.
      EXPECT_TRUE(st.has_value()) << c.url << ": " << st.error().message();
    } else {
      // This has to be an ASSERT, because the next line reads error(), which exists only on a
      // refused URL.
      ASSERT_FALSE(st.has_value()) << c.url;
      EXPECT_EQ(st.error().message(), c.error) << c.url;
    }
  }
  // The bracket is never closed, so the URL does not parse. Only the prefix is compared, which
  // leaves the wording of the parse detail free.
  Status bad = ValidateAgentURL("http://[::1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("url is not valid: "));
}

class RegistrationTest : public tolvanix::testing::BroadcasterTest {
 protected:
  void SetUp() override {
    BroadcasterTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check
    // broadcaster_ could be dereferenced before it is set.
    if (HasFatalFailure()) return;
    registry_.emplace(*broadcaster_, TestPool(), TestRedis());
  }

  // Optional because AgentRegistry holds references and has no default constructor; SetUp fills it
  // in.
  std::optional<AgentRegistry> registry_;
};

// Racing first registrations: only one of them may walk away with a token.
TEST_F(RegistrationTest, ConcurrentFirstRegistrationsIssueOneToken) {
  std::string id = tolvanix::testing::UniqueId();
  constexpr int kCallers = 8;
  std::atomic<int> tokens{0};
  std::atomic<int> failures{0};
  {
    // The jthreads join when this inner block ends, so all callers have finished before the
    // counters are read. The id and both atomics are declared outside the block because the
    // threads use them by reference.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        auto out = registry_->Register(Context(), {id, "http://agent.example.com", nullptr});
        if (!out.has_value()) {
          ++failures;
        } else if (out->auth_token.has_value()) {
          ++tokens;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(tokens.load(), 1);
  // The count of live tokens in the store must agree with the answers, which rules out a second
  // token that was issued but not returned.
  EXPECT_EQ(wsauth::test::LiveCount(id), 1);
}

TEST_F(RegistrationTest, BestEffortStepsDoNotFailTheRegistration) {
  // Redis unreachable: the row is still written and the answer still a success.
  db::RedisOptions opts;
  opts.host = "127.0.0.1";
  // Nothing listens on this port, so each Redis command fails while the database stays reachable.
  opts.port = tolvanix::testing::ClosedLoopbackPort();
  db::Redis broken(opts);
  AgentRegistry reg(*broadcaster_, TestPool(), broken);
  std::string id = tolvanix::testing::UniqueId();
  logx::Capture logs;
  auto out = reg.Register(Context(), {id, "http://agent.example.com", {{"name", "a"}}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->auth_token.has_value());
  EXPECT_EQ(testing::Column(id, "status"), "online");
  EXPECT_TRUE(logs.Contains("Registry redis error: "));
  EXPECT_TRUE(logs.Contains("Registry cache url error: "));
  EXPECT_TRUE(logs.Contains("Registry cache internal url error: "));
}

}  // namespace
}  // namespace tolvanix::registry
