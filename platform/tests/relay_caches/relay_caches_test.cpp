// The real server binary relays messages with its caches on (its listener
// for the database's change announcements is up) while rows change behind
// its back: by hand in the database, as another server would change them.
// The very next request answers as if nothing had been remembered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "db/postgres.h"
#include "httpx/client.h"
#include "httpx/router.h"
#include "httpx/server.h"
#include "testing/process/process.h"
#include "testing/stores.h"

namespace tolvanix::testing {
namespace {

using namespace std::chrono_literals;
// Starts one fake agent and one server for the whole suite, then plays the same round in each
// test: NewPair creates a caller and a target through the admin API, Warm relays two messages so
// the server has something to remember, a row changes, and one more Relay must show the change at
// once. Most changes go straight to the database through ByHand; one arrives as a heartbeat. The
// server's address and admin token are static state that SetUpTestSuite fills before the helpers
// can work. Fresh workspaces per round keep lasting changes from reaching other rounds.
constexpr auto kWait = 60s;

// Status 0 means the request got no answer; a body that is not JSON is held as a null value.
struct Answer {
  int status = 0;
  jsonx::Json body;
};

class RelayCachesTest : public ::testing::Test {
 protected:
  // Each ASSERT here leaves the function at once. If the process could not be started, server_
  // stays null and SetUp skips the tests.
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(RequireStores());
    agent_ = std::make_unique<Agent>();
    std::string port = std::to_string(FreePort());
    base_url_ = "http://127.0.0.1:" + port;
    admin_token_ = "admin-" + UniqueId();
    Process::Env env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"DATABASE_URL", Stores()->database_url},
        {"REDIS_URL", Stores()->redis_url},
        {"PORT", port},
        {"ADMIN_TOKEN", admin_token_},
        {"TOLVANIX_IN_DOCKER", "false"},
    };
    // Copied only when set, since getenv gives null otherwise and a string cannot be built from
    // that.
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "HOME"}) {
      if (const char* v = std::getenv(pass)) env[pass] = v;
    }
    auto server = Process::Start(TOLVANIX_SERVER_BIN, env, TOLVANIX_SOURCE_DIR);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    // Waiting for the listener matters: before it is up the caches are not on, and the tests could
    // pass without trying them.
    ASSERT_TRUE(server_->WaitForLine("Cache listener: listening for changes", kWait));
    ASSERT_TRUE(server_->WaitForLine("Platform starting on :" + port, kWait));
    // The line comes just before the listener opens.
    httpx::Client client;
    // Up to 400 tries with 25 ms between them, so about 10 s of sleeping plus the time the calls
    // take.
    for (int i = 0; i < 400; ++i) {
      auto h = client.Do(Context().WithTimeout(2s), {.url = base_url_ + "/health"});
      if (h.has_value() && h->status == 200) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "the server does not answer /health";
  }

  static void TearDownTestSuite() {
    // The server goes before the agent, as it is the one that calls it.
    server_.reset();
    agent_.reset();
  }

  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "the server did not start";
  }

  // An agent answering every message at once.
  struct Agent {
    Agent() {
      engine.POST("/", [](httpx::Request&, httpx::Response& res) {
        res.Json(200, {{"result", {{"ok", true}}}});
      });
      server = std::make_unique<httpx::Server>(engine);
      EXPECT_TRUE(server->Start("127.0.0.1:0").has_value());
    }
    std::string URL() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/"; }
    // Members are destroyed in reverse order, so the engine is declared first and outlives the
    // server built on it.
    httpx::Engine engine;
    std::unique_ptr<httpx::Server> server;
  };

  static Answer Call(const std::string& method, const std::string& path, const jsonx::Json& body,
                     httpx::ClientHeaders headers = {}) {
    httpx::Client client;
    headers.emplace_back("Content-Type", "application/json");
    auto r = client.Do(Context().WithTimeout(kWait), {.method = method,
                                                      .url = base_url_ + path,
                                                      .headers = std::move(headers),
                                                      .body = jsonx::Dump(body)});
    EXPECT_TRUE(r.has_value()) << path << ": " << r.error().message();
    if (!r.has_value()) return {};
    return {r->status, jsonx::Parse(r->body).value_or(jsonx::Json())};
  }

  static std::string Admin(const std::string& method, const std::string& path,
                           const jsonx::Json& body, const char* key) {
    Answer a = Call(method, path, body, {{"Authorization", "Bearer " + admin_token_}});
    EXPECT_LT(a.status, 300) << path << ": " << jsonx::Dump(a.body);
    return jsonx::GetString(a.body, key);
  }

  // Two root workspaces, so the rule lets the caller reach the target: the
  // target external at the agent's URL, the caller with a token.
  struct Pair {
    std::string target, caller, token;
  };
  // The token is asked for the caller only. Random name parts keep pairs apart, and the last check
  // catches an empty id or token before it ends up in a path or header.
  static Pair NewPair() {
    Pair p;
    p.target = Admin(
        "POST", "/workspaces",
        {{"name", "target-" + UniqueId().substr(0, 8)}, {"external", true}, {"url", agent_->URL()}},
        "id");
    p.caller = Admin("POST", "/workspaces",
                     {{"name", "caller-" + UniqueId().substr(0, 8)}, {"external", true}}, "id");
    p.token = Admin("GET", "/admin/workspaces/" + p.caller + "/test-token", nullptr, "auth_token");
    EXPECT_FALSE(p.target.empty() || p.caller.empty() || p.token.empty());
    return p;
  }

  static Answer Relay(const Pair& p) {
    return Call("POST", "/workspaces/" + p.target + "/a2a",
                {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "message/send"}, {"params", nullptr}},
                {{"X-Workspace-ID", p.caller}, {"Authorization", "Bearer " + p.token}});
  }

  // Two messages, so that what they needed is remembered.
  static void Warm(const Pair& p) {
    // The Relay in the failure text runs only when the assertion fails, so a good Warm sends
    // exactly two messages. The rename test's count of rows rests on that.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Relay(p).status, 200) << jsonx::Dump(Relay(p).body);
  }

  // A statement typed by hand, with its parameters.
  template <typename... Args>
  static void ByHand(const std::string& sql, const Args&... args) {
    // Runs on the test's own pool, so no handler of the server sees the change. A failed ASSERT
    // leaves only this helper, which is why tests wrap it in ASSERT_NO_FATAL_FAILURE where they
    // must stop.
    auto r = TestPool().Exec(Context(), sql, args...);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  static inline std::unique_ptr<Agent> agent_;
  static inline std::unique_ptr<Process> server_;
  static inline std::string base_url_, admin_token_;
};

TEST_F(RelayCachesTest, ChangesMadeByHandCountForTheNextMessage) {
  struct Case {
    const char* name;
    std::function<void(const Pair&)> change;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"budget used up",
       [](const Pair& p) {
         // Spend equal to the limit is already refused: 5 of 5 is used up.
         ByHand("UPDATE workspaces SET budget_limit = 5, monthly_spend = 5 WHERE id = $1",
                p.target);
       },
       402, "workspace budget limit exceeded"},
      {"caller's token revoked",
       [](const Pair& p) {
         // Another live token keeps the caller from counting as one without tokens.
         Admin("GET", "/admin/workspaces/" + p.caller + "/test-token", nullptr, "auth_token");
         // The first eight characters of the token pick out its row, so the token fetched just
         // above stays live.
         ByHand(
             "UPDATE workspace_auth_tokens SET revoked_at = now() "
             "WHERE workspace_id = $1 AND prefix = $2",
             p.caller, p.token.substr(0, 8));
       },
       401, "invalid caller auth token"},
      {"caller removed",
       [](const Pair& p) {
         // The token's row is left alone; the refusal has to come from the workspace's status.
         ByHand("UPDATE workspaces SET status = 'removed' WHERE id = $1", p.caller);
       },
       401, "invalid caller auth token"},
      {"caller moved under another root",
       [](const Pair& p) {
         std::string root =
             Admin("POST", "/workspaces", {{"name", "root"}, {"external", true}}, "id");
         // With a parent the caller is no longer a root like the target, so the rule that let the
         // warming messages through now refuses.
         ByHand("UPDATE workspaces SET parent_id = $2 WHERE id = $1", p.caller, root);
       },
       403, "access denied: workspaces cannot communicate per hierarchy rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = NewPair();
    ASSERT_NO_FATAL_FAILURE(Warm(p));
    ASSERT_NO_FATAL_FAILURE(c.change(p));
    Answer a = Relay(p);
    EXPECT_EQ(a.status, c.status) << jsonx::Dump(a.body);
    EXPECT_EQ(jsonx::GetString(a.body, "error"), c.error);
  }
}

TEST_F(RelayCachesTest, AHeartbeatThatReachesTheBudgetStopsTheNextMessage) {
  Pair p = NewPair();
  // The limit is set before warming, so what the server remembers is a budget with room left. The
  // heartbeat then reports 1000 against 1000, which counts as reached.
  ByHand("UPDATE workspaces SET budget_limit = 1000 WHERE id = $1", p.target);
  ASSERT_NO_FATAL_FAILURE(Warm(p));
  Answer beat =
      Call("POST", "/registry/heartbeat", {{"workspace_id", p.target}, {"monthly_spend", 1000}});
  ASSERT_EQ(beat.status, 200) << jsonx::Dump(beat.body);
  Answer a = Relay(p);
  EXPECT_EQ(a.status, 402) << jsonx::Dump(a.body);
}

TEST_F(RelayCachesTest, ARenameByHandNamesTheNextActivityRow) {
  Pair p = NewPair();
  ASSERT_NO_FATAL_FAILURE(Warm(p));
  ByHand("UPDATE workspaces SET name = 'renamed by hand' WHERE id = $1", p.target);
  ASSERT_EQ(Relay(p).status, 200);
  // The rows are written in the background: wait for the third.
  std::vector<std::string> summaries;
  // Two warming messages and one after the rename make three rows. Each pass clears the list and
  // reads it afresh, and the size check after the loop guards the index 2 when time runs out.
  for (auto until = std::chrono::steady_clock::now() + kWait;
       summaries.size() < 3 && std::chrono::steady_clock::now() < until;) {
    auto rows = TestPool().Exec(Context(),
                                "SELECT summary FROM activity_logs WHERE workspace_id = $1 "
                                "ORDER BY created_at",
                                p.target);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    summaries.clear();
    for (const auto& r : *rows) summaries.push_back(r[0].as<std::string>());
    if (summaries.size() < 3) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[2], "message/send → renamed by hand");
}

TEST_F(RelayCachesTest, WhileTheListenerReconnectsChangesStillCount) {
  Pair p = NewPair();
  ASSERT_NO_FATAL_FAILURE(Warm(p));
  // The count calls pg_terminate_backend once per matching row, so 1 means exactly one listener
  // was found. The datname condition spares listeners of other databases on the same PostgreSQL
  // server.
  auto cut = TestPool().Exec(Context(),
                             "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                             "WHERE application_name = 'tolvanix-cache-listener' "
                             "AND datname = current_database()");
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ((*cut)[0][0].as<int>(), 1);
  // A limit of 0 is reached with nothing spent, while NULL means no limit. Going back to 200 shows
  // that the refusal is not remembered either.
  ByHand("UPDATE workspaces SET budget_limit = 0 WHERE id = $1", p.target);
  EXPECT_EQ(Relay(p).status, 402);
  ByHand("UPDATE workspaces SET budget_limit = NULL WHERE id = $1", p.target);
  EXPECT_EQ(Relay(p).status, 200);
}

}  // namespace
}  // namespace tolvanix::testing
