// Registration, heartbeats and the server's log as seen from outside the
// real server binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "db/redis.h"
#include "testing/server/server.h"
#include "testing/stores.h"

namespace tolvanix::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kAdminToken[] = "registry-e2e-admin";

class RegistryE2ETest : public StoresTest {
 protected:
  static void SetUpTestSuite() {
    if (!Stores().has_value()) return;
    auto s = ServerProcess::Start(TOLVANIX_SERVER_BIN, TOLVANIX_SOURCE_DIR,
                                  {{"ADMIN_TOKEN", kAdminToken}});
    if (!s.has_value()) {
      start_error_ = new std::string(s.error().message());
      return;
    }
    server_ = s->release();
    auto r = db::Redis::Open(Stores()->redis_url);
    if (r.has_value()) redis_ = r->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete redis_;
    delete start_error_;
  }
  void SetUp() override {
    StoresTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(start_error_, nullptr) << *start_error_;
    ASSERT_NE(redis_, nullptr);
  }

  static httpx::ClientResponse Post(const std::string& path, const jsonx::Json& body,
                                    const std::string& bearer = "") {
    httpx::ClientHeaders headers;
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    auto r = server_->Call("POST", path, jsonx::Dump(body), headers);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.has_value() ? *r : httpx::ClientResponse{};
  }

  static int64_t TTL(const std::string& key) {
    auto r = redis_->Do(Context(), {"TTL", key});
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? r->integer : -100;
  }

  static inline ServerProcess* server_ = nullptr;
  static inline db::Redis* redis_ = nullptr;
  static inline std::string* start_error_ = nullptr;
};

// An agent that was silent past the key's life and then beats again is
// watched again: the heartbeat makes the key, so its expiry can mark the
// workspace offline later.
TEST_F(RegistryE2ETest, HeartbeatAfterTheLivenessKeyExpiredMakesItAgain) {
  std::string id = UniqueId();
  auto reg = Post("/registry/register",
                  {{"id", id}, {"url", "http://localhost:9/agent"}, {"agent_card", {}}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string token = jsonx::Json::parse(reg.body).value("auth_token", "");
  ASSERT_FALSE(token.empty()) << reg.body;
  const std::string key = "ws:" + id;
  ASSERT_GT(TTL(key), 170);

  ASSERT_TRUE(redis_->Do(Context(), {"DEL", key}).has_value());  // as if it expired
  auto beat = Post("/registry/heartbeat", {{"workspace_id", id}}, token);
  ASSERT_EQ(beat.status, 200) << beat.body;
  EXPECT_GT(TTL(key), 170);
  auto value = redis_->Do(Context(), {"GET", key});
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->str, "online");
}

// Text from a request reaches log lines escaped, so one log call is one line
// and nobody can append a line of their own to the server's log.
TEST_F(RegistryE2ETest, OutsideTextCannotForgeALogLine) {
  const std::string forged = "FORGED " + UniqueId();
  const std::string tail = "\n" + forged + "\r\u2028" + forged + "\u0085" + forged;
  struct Case {
    const char* name;
    std::string path;
    jsonx::Json body;
  } cases[] = {
      {"heartbeat id", "/registry/heartbeat", {{"workspace_id", "x" + tail}}},
      {"register id",
       "/registry/register",
       {{"id", "y" + tail}, {"url", "http://localhost:9"}, {"agent_card", {}}}},
      // Names refuse CR and LF but not the other line ends; the URL of an
      // external workspace is taken as given.
      {"external workspace",
       "/workspaces",
       {{"name", "z\u2028" + forged + "\u0085" + forged},
        {"external", true},
        {"url", "http://localhost:9/" + tail}}},
  };
  for (const Case& c : cases) {
    (void)Post(c.path, c.body, kAdminToken);
  }
  // Every line a handler logs is written before its answer, so once this
  // request's own log line is there, the lines above are too.
  const std::string sentinel = "/no-such-route-" + UniqueId();
  auto res = server_->Call("GET", sentinel);
  ASSERT_TRUE(res.has_value());
  ASSERT_TRUE(server_->process().WaitForLine(sentinel, 30s)) << server_->Output();

  int mentions = 0;
  for (const std::string& line : server_->process().Lines()) {
    if (line.find(forged) == std::string::npos) continue;
    ++mentions;
    SCOPED_TRACE(line);
    EXPECT_FALSE(line.starts_with(forged));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("\r")));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("\u2028")));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("\u0085")));
    EXPECT_THAT(line, ::testing::HasSubstr("\\n" + forged));
  }
  // Ids that are not UUIDs are refused before anything logs them; the
  // external workspace's URL does reach the log, so the test means something.
  EXPECT_GE(mentions, 1) << server_->Output();
}

}  // namespace
}  // namespace tolvanix::testing
