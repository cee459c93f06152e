// The real server relays messages while its PostgreSQL goes away for a
// moment (a relay in front of the database is cut, then restored): every
// answered message still gets its activity row.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "db/postgres.h"
#include "httpx/router.h"
#include "httpx/server.h"
#include "testing/relay.h"
#include "testing/server/server.h"
#include "testing/stores.h"

namespace tolvanix::testing {
namespace {

using namespace std::chrono_literals;

// An agent that answers every message.
class Agent {
 public:
  Agent() {
    engine_.POST("/", [](httpx::Request&, httpx::Response& res) {
      res.Text(200, R"({"jsonrpc":"2.0","id":"1","result":{"kind":"message","parts":[]}})",
               "application/json");
    });
    server_ = std::make_unique<httpx::Server>(engine_);
    auto st = server_->Start("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  // A host name: registration refuses loopback address literals.
  std::string URL() const { return "http://localhost:" + std::to_string(server_->port()); }

 private:
  httpx::Engine engine_;
  std::unique_ptr<httpx::Server> server_;
};

class ActivityOutageTest : public StoresTest {};

TEST_F(ActivityOutageTest, AnsweredMessagesKeepTheirRowsAcrossADatabaseOutage) {
  auto relay = TcpRelay::ForURL(Stores()->database_url);
  ASSERT_TRUE(relay.has_value()) << relay.error().message();
  auto server =
      ServerProcess::Start(TOLVANIX_SERVER_BIN, TOLVANIX_SOURCE_DIR, {{"DATABASE_URL", (*relay)->url()}});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto pool = db::Pool::Open(Stores()->database_url);  // not through the relay
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  Agent agent;

  const std::string id = UniqueId();
  auto reg = (*server)->Call(
      "POST", "/registry/register",
      jsonx::Dump({{"id", id}, {"url", agent.URL()}, {"agent_card", jsonx::Json::object()}}));
  ASSERT_TRUE(reg.has_value() && reg->status == 200) << (reg.has_value() ? reg->body : "");

  int sent = 0;
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i, ++sent) {
      auto body = jsonx::Dump({{"jsonrpc", "2.0"},
                               {"id", std::to_string(sent)},
                               {"method", "message/send"},
                               {"params",
                                {{"message",
                                  {{"role", "user"},
                                   {"messageId", UniqueId()},
                                   {"parts", {{{"kind", "text"}, {"text", "hi"}}}}}}}}});
      auto r = (*server)->Call("POST", "/workspaces/" + id + "/a2a", body);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_EQ(r->status, 200) << r->body;
    }
  };
  auto rows = [&]() -> int {
    auto r = (*pool)->Exec(Context(), "SELECT count(*) FROM activity_logs WHERE workspace_id = $1",
                           id);
    return r.has_value() ? (*r)[0][0].as<int>() : -1;
  };
  // Rows are written in the background: wait for the count.
  auto wait_for_rows = [&](int want) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (rows() != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return rows();
  };

  ASSERT_NO_FATAL_FAILURE(send(5));
  ASSERT_EQ(wait_for_rows(5), 5);

  (*relay)->Break();
  ASSERT_NO_FATAL_FAILURE(send(5));  // the agent's URL comes from Redis
  ASSERT_TRUE((*server)->process().WaitForLine("LogActivity insert error: ", 30s))
      << (*server)->Output();
  (*relay)->Restore();
  ASSERT_NO_FATAL_FAILURE(send(5));

  EXPECT_EQ(wait_for_rows(sent), sent) << (*server)->Output();
  EXPECT_EQ((*server)->process().IndexOf("retry bound reached"), -1);
}

}  // namespace
}  // namespace tolvanix::testing
