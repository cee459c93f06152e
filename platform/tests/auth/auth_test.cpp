// The real server binary in front of callers whose credentials it cannot or
// must not accept: ids that are not UUIDs, workspaces that were removed, and
// tokens that cannot be looked up because the database went away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/json.h"
#include "db/postgres.h"
#include "httpx/client.h"
#include "testing/http.h"
#include "testing/process/process.h"
#include "testing/stores.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::testing {
namespace {

using namespace std::chrono_literals;
using Json = jsonx::Json;

// SetUp runs before every test, so each one gets its own server process with its own admin token.
// Log searches therefore see only what that test caused, and the server starts without having
// validated any token.
class AuthE2ETest : public StoresTest {
 protected:
  void SetUp() override {
    StoresTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // code below would go on to use Stores() after a failed set-up.
    if (HasFatalFailure()) return;
    Process::Env env = ServerEnv(Stores()->database_url, Stores()->redis_url);
    admin_token_ = "admin-" + UniqueId();
    env["ADMIN_TOKEN"] = admin_token_;
    base_url_ = "http://127.0.0.1:" + env["PORT"];
    auto p = Process::Start(TOLVANIX_SERVER_BIN, env, TOLVANIX_SOURCE_DIR);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    server_ = std::move(*p);
    // The line is logged just before the listener opens, so it is not enough on its own: a
    // connection must also succeed before the first request is sent.
    ASSERT_TRUE(server_->WaitForLine("Platform starting on :", 60s));
    int fd = ConnectLoopback(std::stoi(env["PORT"]));
    ASSERT_GE(fd, 0) << "the server does not listen";
    close(fd);
  }

  // Sends one JSON request and returns the parsed answer. The headers are taken by value, so
  // adding Content-Type leaves a test's case table unchanged.
  JsonAnswer Call(const std::string& method, const std::string& path, const Json& body,
                  httpx::ClientHeaders headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    // A null Json would dump as the text "null", so it is sent as an empty body instead. The GET
    // and DELETE calls rely on this.
    return CallJson(
        client_, {method, base_url_ + path, std::move(headers), body.is_null() ? "" : body.dump()});
  }
  httpx::ClientHeaders Admin() { return {{"Authorization", "Bearer " + admin_token_}}; }

  // Whether a server line contains needle.
  bool Logged(const std::string& needle) { return server_->IndexOf(needle) >= 0; }

  std::string base_url_;
  std::string admin_token_;
  httpx::Client client_;
  std::unique_ptr<Process> server_;
};

// Each case must be answered with 400 and its own message, which shows that the id was rejected as
// bad input and did not surface as a database error.
TEST_F(AuthE2ETest, IdsThatAreNotUUIDsAreTheCallersError) {
  const Json card = {{"name", "agent"}};
  struct Case {
    const char* path;
    Json body;
    httpx::ClientHeaders headers;
    std::string error;
  } cases[] = {
      {"/registry/register",
       {{"id", "not-a-uuid"}, {"url", "http://agent.example.com"}, {"agent_card", card}},
       {},
       "invalid workspace id"},
      {"/registry/heartbeat", {{"workspace_id", "not-a-uuid"}}, {}, "invalid workspace id"},
      {"/registry/update-card",
       {{"workspace_id", "not-a-uuid"}, {"agent_card", card}},
       {},
       "invalid workspace id"},
      {"/workspaces",
       {{"name", "child"}, {"parent_id", "not-a-uuid"}},
       Admin(),
       "parent_id must be a workspace id or null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    JsonAnswer a = Call("POST", c.path, c.body, c.headers);
    EXPECT_EQ(a.status, 400) << a.response.body;
    EXPECT_EQ(a.Error(), c.error);
  }
  // None of them reached a statement.
  EXPECT_FALSE(Logged("invalid input syntax for type uuid"));
  // All the cases use the same bad id, so one search covers them: the server must not log it in
  // any form.
  EXPECT_FALSE(Logged("not-a-uuid"));
}

// Once removed, the caller holds no usable token. The cases check that this state is not taken for
// a workspace that needs none.
TEST_F(AuthE2ETest, ARemovedWorkspaceIsNeverLetThroughWithoutAToken) {
  JsonAnswer created =
      Call("POST", "/workspaces",
           {{"name", "caller"}, {"external", true}, {"url", "http://agent.example.com"}}, Admin());
  ASSERT_EQ(created.status, 201) << created.response.body;
  std::string caller = jsonx::GetString(created.body, "id");
  std::string target = wsauth::test::NewWorkspace();
  // Issued before the removal, so the second case presents a token that was once valid. It must be
  // called invalid, while the cases that send none must be told it is missing.
  std::string token = wsauth::test::Issue(caller);

  JsonAnswer removed = Call("DELETE", "/workspaces/" + caller, Json(), Admin());
  ASSERT_EQ(removed.status, 200) << removed.response.body;

  struct Case {
    const char* name;
    std::string method, path;
    Json body;
    httpx::ClientHeaders headers;
    int status;
    std::string error;
  } cases[] = {
      {"relay without a token",
       "POST",
       "/workspaces/" + target + "/a2a",
       {{"method", "message/send"}},
       {{"X-Workspace-ID", caller}},
       401,
       "missing caller auth token"},
      {"relay with the revoked token",
       "POST",
       "/workspaces/" + target + "/a2a",
       {{"method", "message/send"}},
       {{"X-Workspace-ID", caller}, {"Authorization", "Bearer " + token}},
       401,
       "invalid caller auth token"},
      {"heartbeat without a token",
       "POST",
       "/registry/heartbeat",
       {{"workspace_id", caller}},
       {},
       401,
       "missing workspace auth token"},
      {"discovery without a token",
       "GET",
       "/registry/discover/" + target,
       Json(),
       {{"X-Workspace-ID", caller}},
       401,
       "missing workspace auth token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonAnswer a = Call(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.response.body;
    EXPECT_EQ(a.Error(), c.error);
  }
}

// Takes the test database away from every client, this server included, and
// gives it back when destroyed: new connections are refused and open ones are
// ended, as while PostgreSQL is down. The shared PostgreSQL keeps running.
class DatabaseOutage {
 public:
  // The admin connection must be to a database other than the one named: PostgreSQL does not let a
  // session disallow connections to its own database, and the termination below would end that
  // session too.
  explicit DatabaseOutage(std::string name) : name_(std::move(name)) {
    auto admin = db::Pool::Open(std::getenv("DATABASE_URL"), {.max_open = 1, .max_idle = 1});
    EXPECT_TRUE(admin.has_value());
    if (!admin.has_value()) return;
    admin_ = std::move(*admin);
    // New connections are refused before the open ones are ended. In the other order a client
    // could reconnect in between and keep working through the outage.
    Exec("ALTER DATABASE \"" + name_ + "\" ALLOW_CONNECTIONS false");
    auto ended = admin_->Exec(Context().WithTimeout(30s),
                              "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                              "WHERE datname = $1",
                              name_);
    EXPECT_TRUE(ended.has_value()) << ended.error().message();
    // Ended backends leave the list once they are gone.
    for (int i = 0; i < 600 && Connections() > 0; ++i) usleep(50'000);
    // The wait lasts at most about 600 x 50 ms = 30 s, plus query time. A failed count gives -1,
    // which also ends the loop but is caught here because it is not 0.
    EXPECT_EQ(Connections(), 0);
  }
  // A null admin_ means the constructor stopped before changing anything, so there is nothing to
  // restore. Otherwise the database would stay closed to later tests.
  ~DatabaseOutage() {
    if (admin_) Exec("ALTER DATABASE \"" + name_ + "\" ALLOW_CONNECTIONS true");
  }

 private:
  // ALTER DATABASE takes no bound parameters, so callers put the quoted name into the text.
  void Exec(const std::string& sql) {
    auto r = admin_->Exec(Context().WithTimeout(30s), sql);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  // Returns -1 when the query fails, so that a failure is not mistaken for zero connections.
  int Connections() {
    auto r = admin_->Exec(Context().WithTimeout(30s),
                          "SELECT count(*) FROM pg_stat_activity WHERE datname = $1", name_);
    return r.has_value() ? (*r)[0][0].as<int>() : -1;
  }

  std::string name_;
  std::unique_ptr<db::Pool> admin_;
};

// A token that cannot be looked up must give 500, not 401: the server does not know that it is
// bad.
TEST_F(AuthE2ETest, ValidTokensAreNeverRefusedWhileTheDatabaseIsDown) {
  // Tokens the server has never seen, so that nothing remembered answers.
  std::string ws = wsauth::test::NewWorkspace();
  std::string target = wsauth::test::NewWorkspace();
  // One token per case, all issued while the database is still up. With a shared token, an earlier
  // case could influence a later one.
  std::string tokens[] = {wsauth::test::Issue(ws), wsauth::test::Issue(ws), wsauth::test::Issue(ws),
                          wsauth::test::Issue(ws)};
  auto bearer = [&](int i) { return "Bearer " + tokens[i]; };
  struct Case {
    const char* name;
    std::string method, path;
    Json body;
    httpx::ClientHeaders headers;
  } cases[] = {
      {"workspace route",
       "GET",
       "/workspaces/" + ws + "/tokens",
       Json(),
       {{"Authorization", bearer(0)}}},
      {"relay caller",
       "POST",
       "/workspaces/" + target + "/a2a",
       {{"method", "message/send"}},
       {{"X-Workspace-ID", ws}, {"Authorization", bearer(1)}}},
      {"heartbeat",
       "POST",
       "/registry/heartbeat",
       {{"workspace_id", ws}},
       {{"Authorization", bearer(2)}}},
      {"agent socket",
       "GET",
       "/ws",
       Json(),
       {{"X-Workspace-ID", ws}, {"Authorization", bearer(3)}}},
  };
  {
    // The block ends the outage: the destructor reopens the database before the retries below.
    DatabaseOutage outage(Stores()->database_name);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      JsonAnswer a = Call(c.method, c.path, c.body, c.headers);
      EXPECT_EQ(a.status, 500) << a.response.body;
      EXPECT_EQ(a.Error(), "auth check failed");
    }
  }
  // Back up, the same tokens pass (connections the outage ended may fail a
  // first statement, never as a refusal).
  JsonAnswer a;
  // A 401 fails the test at once, a 200 ends the loop, and any other status is tried again, up to
  // 100 times without a pause.
  for (int i = 0; i < 100; ++i) {
    a = Call(cases[0].method, cases[0].path, cases[0].body, cases[0].headers);
    ASSERT_NE(a.status, 401) << a.response.body;
    if (a.status == 200) break;
  }
  // If no attempt succeeded, this reports the last answer.
  EXPECT_EQ(a.status, 200) << a.response.body;
  // The failed lookups and the retries must not have put any of the four tokens into the server's
  // output.
  for (const auto& line : server_->Lines()) {
    for (const auto& t : tokens) EXPECT_EQ(line.find(t), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tolvanix::testing
