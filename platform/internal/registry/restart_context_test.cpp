// The restart-context message: its text, its JSON-RPC body, the capture from
// the real stores and the delivery step with its wait for "online".
#include "registry/restart_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "registry/secrets.h"
#include "testing/registration/registration.h"
#include "testing/secrets/secrets.h"

namespace tolvanix::registry {
namespace {
using tolvanix::testing::TestPool;
using namespace std::chrono_literals;
using jsonx::Json;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Parses a fixed instant for the tests. Bad input is reported as a test failure and yields the
// epoch, so the helper can still return a value.
system_clock::time_point At(const char* rfc3339) {
  auto t = timefmt::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return std::chrono::time_point_cast<system_clock::duration>(t.value_or(timefmt::SysTime()));
}

// The cases sit on the edges of each unit. 400 ms plus the rounding half second is 900 ms and
// floors to 0, while 500 ms reaches 1 s. 3599.5 s becomes 3600 s and must roll over to "1h0m"
// rather than "59m60s". Zero and negative values take the early return.
TEST(RestartContextTest, HumanDurationRoundsAndDropsSecondsPastAnHour) {
  struct Case {
    system_clock::duration d;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {3725s, "1h2m"},
           {125s, "2m5s"},
           {42400ms, "42s"},
           {400ms, "0s"},
           {500ms, "1s"},  // a half second rounds up
           {59500ms, "1m0s"},
           {3599500ms, "1h0m"},
           {0s, "0s"},
           {-5s, "0s"},
           {30s, "30s"},
       }) {
    EXPECT_EQ(humanDuration(c.d), c.want)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.d).count() << "ms";
  }
}

TEST(RestartContextTest, MessageTextHasTheFiveLines) {
  restartContextData d;
  // The .987 fraction proves that the printed time is cut and not rounded, since rounding would
  // show 09:30:01Z.
  d.restart_at = At("2026-03-01T09:30:00.987Z");
  // 3725 s is 1 h 2 min 5 s, so the previous session prints as 08:27:55Z, and the age leaves out
  // the 5 seconds.
  d.prev_session_at = d.restart_at - 3725s;
  d.env_keys = {"ANTHROPIC_API_KEY", "GITHUB_TOKEN"};
  EXPECT_EQ(buildRestartContextMessage(d),
            "=== WORKSPACE RESTART CONTEXT ===\n"
            "Restart at: 2026-03-01T09:30:00Z\n"
            "Previous session ended: 2026-03-01T08:27:55Z (1h2m ago)\n"
            "Env vars now available: ANTHROPIC_API_KEY, GITHUB_TOKEN\n"
            "=== END RESTART CONTEXT ===\n");

  // With both optional parts gone the message keeps its five lines, and each missing part is
  // replaced by a placeholder in parentheses.
  d.prev_session_at.reset();
  d.env_keys.clear();
  EXPECT_EQ(buildRestartContextMessage(d),
            "=== WORKSPACE RESTART CONTEXT ===\n"
            "Restart at: 2026-03-01T09:30:00Z\n"
            "Previous session ended: (no prior session on record)\n"
            "Env vars now available: (none)\n"
            "=== END RESTART CONTEXT ===\n");

  // A heartbeat stamped after the restart time (clock skew) is "0s ago".
  d.prev_session_at = d.restart_at + 10s;
  EXPECT_THAT(buildRestartContextMessage(d),
              HasSubstr("Previous session ended: 2026-03-01T09:30:10Z (0s ago)\n"));
}

TEST(RestartContextTest, PayloadIsAMessageSendWithSortedKeysAndFreshIds) {
  // The newlines and quotes in the text check that it is escaped as JSON and not pasted into the
  // body.
  auto body = buildRestartA2APayload("line one\nline \"two\"\n");
  ASSERT_TRUE(body.has_value());
  auto again = buildRestartA2APayload("x");
  ASSERT_TRUE(again.has_value());
  Json j = Json::parse(*body);
  // The pattern fixes the version digit to 4 and the variant digit to one of 8, 9, a or b, as a
  // random UUID requires.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  // The ids differ on each call, so they are read back from the body and put into the expected
  // string. The comparison is then made on the raw text, because parsed objects would no longer
  // show the order in which the keys were written.
  std::string id = j["id"].get<std::string>();
  std::string message_id = j["params"]["message"]["messageId"].get<std::string>();
  EXPECT_THAT(id, MatchesRegex(uuid));
  EXPECT_THAT(message_id, MatchesRegex(uuid));
  EXPECT_NE(id, message_id);
  EXPECT_NE(Json::parse(*again)["id"], j["id"]);
  // Every object's keys in ascending order, as written on the wire.
  EXPECT_EQ(
      *body,
      R"({"id":")" + id +
          R"(","jsonrpc":"2.0","method":"message/send","params":{"message":)"
          R"({"messageId":")" +
          message_id +
          R"(","metadata":{"kind":"restart_context","layer":1,"restart_context":true,)"
          R"("source":"platform"},"parts":[{"kind":"text","text":"line one\nline \"two\"\n"}],)"
          R"("role":"user"}}})");
}

class RestartContextStoresTest : public tolvanix::testing::StoresTest {
 protected:
  void SetUp() override {
    tolvanix::testing::StoresTest::SetUp();
    if (HasFatalFailure()) return;
    // Global secrets belong to no workspace, so names left by another test would show up in every
    // capture. They are cleared before and after each test; workspace secrets hang on newly
    // inserted ids and do not collide.
    test::ClearGlobalSecrets();
  }
  void TearDown() override { test::ClearGlobalSecrets(); }

  // Stores one secret, globally when no workspace is given. A failed ASSERT in here only leaves
  // this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  static void Secret(const std::optional<std::string>& workspace, const std::string& key) {
    auto sealed = SealSecret("value-of-" + key);
    ASSERT_TRUE(sealed.has_value());
    Status st = workspace.has_value()
                    ? UpsertWorkspaceSecret(Context(), TestPool(), *workspace, key, *sealed)
                    : UpsertGlobalSecret(Context(), TestPool(), key, *sealed);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // A fast delivery: the same steps with short waits.
  static RestartContextTiming Fast(std::chrono::milliseconds online_timeout = 10s) {
    // The online wait must stay below the 20 s deadline, or the context would end first and the
    // time-out would not be what is tested.
    return {.poll = 10ms, .online_timeout = online_timeout, .deadline = 20s};
  }
};

// Captures three times: with nothing stored, with secrets in both scopes, and for an unknown id.
// "SHARED" exists in both scopes and must appear once; "NOT_MINE" belongs to another workspace and
// must not appear at all.
TEST_F(RestartContextStoresTest, CaptureReadsTheHeartbeatAndTheSecretNamesOnce) {
  std::string ws = testing::Insert();
  std::string other = testing::Insert();
  const auto now = At("2026-03-01T09:30:00Z");

  restartContextData d = loadRestartContextData(Context(), TestPool(), ws, now);
  EXPECT_EQ(d.restart_at, now);
  EXPECT_FALSE(d.prev_session_at.has_value());  // never sent a heartbeat
  EXPECT_TRUE(d.env_keys.empty());

  // The fraction .123456 uses the full microsecond resolution, so the later comparison shows that
  // nothing is lost on the way through the bigint.
  testing::Exec("UPDATE workspaces SET last_heartbeat_at = $2::timestamptz WHERE id = $1", ws,
                "2026-03-01T08:27:55.123456Z");
  ASSERT_NO_FATAL_FAILURE(Secret(std::nullopt, "ZETA"));
  ASSERT_NO_FATAL_FAILURE(Secret(std::nullopt, "SHARED"));
  ASSERT_NO_FATAL_FAILURE(Secret(ws, "SHARED"));
  ASSERT_NO_FATAL_FAILURE(Secret(ws, "Alpha"));
  ASSERT_NO_FATAL_FAILURE(Secret(other, "NOT_MINE"));
  d = loadRestartContextData(Context(), TestPool(), ws, now);
  ASSERT_TRUE(d.prev_session_at.has_value());
  EXPECT_EQ(*d.prev_session_at, At("2026-03-01T08:27:55.123456Z"));
  // Byte order: capitals before lower case; values never read.
  EXPECT_THAT(d.env_keys, ElementsAre("Alpha", "SHARED", "ZETA"));

  // A workspace that does not exist gets the global names only.
  d = loadRestartContextData(Context(), TestPool(), tolvanix::testing::UniqueId(), now);
  EXPECT_FALSE(d.prev_session_at.has_value());
  EXPECT_THAT(d.env_keys, ElementsAre("SHARED", "ZETA"));
}

TEST_F(RestartContextStoresTest, WaitCountsOnlyOnlineAndStopsWithTheContext) {
  std::string ws = testing::Insert({.status = "degraded"});
  // "degraded" never satisfies the wait, so this call runs out its whole 100 ms.
  EXPECT_FALSE(waitForWorkspaceOnline(Context(), TestPool(), ws, 100ms, 10ms));

  // The agent registers while the wait polls.
  testing::SetStatus(ws, "provisioning");
  // launch::async forces a real second thread; a deferred task would not start until get() and
  // would never poll during the change. The status may be set before or after the first lookup,
  // and both orders end in true.
  auto waited = std::async(std::launch::async, [ws] {
    return waitForWorkspaceOnline(Context(), TestPool(), ws, 20s, 10ms);
  });
  testing::SetStatus(ws, "online");
  EXPECT_TRUE(waited.get());

  // An ended context gives up at once, long before the time-out.
  testing::SetStatus(ws, "provisioning");
  Context ended = Context().WithCancel();
  ended.Cancel();
  // The time-out of an hour makes the point: if the wait ignored the cancelled context, the test
  // would hang instead of passing slowly.
  EXPECT_FALSE(waitForWorkspaceOnline(ended, TestPool(), ws, std::chrono::hours(1), 10ms));
}

TEST_F(RestartContextStoresTest, DeliveryLogsWhatHappened) {
  std::string ws = testing::Insert({.status = "online"});
  restartContextData d;
  d.restart_at = system_clock::now();
  d.env_keys = {"A", "B"};

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;  // guarded by mu
  // Builds a send function that records its call and gives a fixed answer. The answer is captured
  // by value because the parameter is gone once this lambda returns, while mu and sent live as
  // long as the test.
  auto answering = [&](Result<int> answer) -> RestartContextSend {
    return [&, answer](const Context& ctx, const std::string& id,
                       const std::string& body) -> Result<int> {
      EXPECT_TRUE(ctx.Deadline().has_value());  // bounded by the delivery's deadline
      std::lock_guard lock(mu);
      sent.emplace_back(id, body);
      return answer;
    };
  };

  {
    logx::Capture logs;
    // Whatever the agent answered counts as delivered.
    sendRestartContext(TestPool(), answering(500), ws, d, Fast());
    EXPECT_TRUE(logs.Contains("restart-context: delivered to " + ws + " (status=500, keys=2)"));
  }
  // sendRestartContext calls send on this thread and has returned, so sent can be read without the
  // lock.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, ws);
  Json body = Json::parse(sent[0].second);
  // The message text must survive the JSON round trip unchanged, newlines included.
  EXPECT_EQ(body["params"]["message"]["parts"][0]["text"], buildRestartContextMessage(d));

  {
    logx::Capture logs;
    sendRestartContext(TestPool(), answering(Unavailable("workspace budget limit exceeded")), ws, d,
                       Fast());
    // A delivery that failed has no HTTP status, so the log shows 0 together with the error text.
    EXPECT_TRUE(logs.Contains("restart-context: ProxyA2ARequest failed for " + ws +
                              " (status=0): workspace budget limit exceeded"));
  }

  // Reaching only "degraded" is not online: nothing is sent.
  testing::SetStatus(ws, "degraded");
  {
    logx::Capture logs;
    sendRestartContext(TestPool(), answering(200), ws, d, Fast(50ms));
    // The 50 ms time-out is below half a second and is therefore printed as "0s".
    EXPECT_TRUE(logs.Contains("restart-context: workspace " + ws +
                              " did not come online within 0s — dropping context message"));
  }
  // The two earlier deliveries each recorded one call, the failed one included; the degraded
  // workspace added none.
  EXPECT_EQ(sent.size(), 2u);
}

}  // namespace
}  // namespace tolvanix::registry
