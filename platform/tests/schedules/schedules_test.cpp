// The real server with a short scheduler interval: a schedule created through
// the API and made due fires at the next tick through the A2A proxy, its run
// is recorded and announced, and the agent's reply reaches the workspace's
// Slack channel.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "db/postgres.h"
#include "testing/agents/agents.h"
#include "testing/chat/fake_slack.h"
#include "testing/server/server.h"
#include "testing/stores.h"

namespace tolvanix::testing {
namespace {

using namespace std::chrono_literals;

// Each call starts a fresh 20 s limit, so every statement gets its own deadline instead of sharing
// one across the whole test.
Context Ctx() { return Context().WithTimeout(20s); }

// Polls the database until the query's one text answers want (or 60 s pass);
// the last answer.
std::string WaitForText(const char* sql, const std::string& param, const std::string& want) {
  std::string got;
  // The deadline is looked at only between queries, so a query begun just before it may still run
  // on for its own 20 s.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    auto r = TestPool().Exec(Ctx(), sql, param);
    // A failed query, a row count other than one and a NULL all read as "", so polling goes on
    // through them. The caller must therefore want a non-empty text, or a failure would pass as
    // the answer.
    got = r.has_value() && r->size() == 1 && !(*r)[0][0].is_null() ? (*r)[0][0].as<std::string>()
                                                                   : "";
    if (got == want) break;
  }
  return got;
}

class SchedulesE2ETest : public StoresTest {};

TEST_F(SchedulesE2ETest, ACreatedScheduleMadeDueFiresAtTheNextTick) {
  FakeSlack slack;
  // This one message has to come back in the prompt the agent receives, as the line "- ann: the
  // deploy is green".
  slack.SetHistory({{"ok", true},
                    {"messages", jsonx::Json::array({{{"user", "U1"},
                                                      {"username", "ann"},
                                                      {"text", "the deploy is green"}}})}});
  // The text part of this reply is what must later be posted to the channel.
  a2a::testing::FakeAgent agent([](const httpx::Request&, httpx::Response& res) {
    res.Json(
        200,
        {{"jsonrpc", "2.0"},
         {"id", "1"},
         {"result",
          {{"parts", jsonx::Json::array({{{"kind", "text"}, {"text", "Nothing to report."}}})}}}});
  });
  // The fake must be running first, since its address is passed in the environment. The 100 ms
  // interval makes the overdue row get noticed soon after the update below.
  auto server = ServerProcess::Start(
      TOLVANIX_SERVER_BIN, TOLVANIX_SOURCE_DIR,
      {{"SCHEDULER_POLL_INTERVAL", "100ms"}, {"SLACK_API_BASE_URL", slack.BaseURL()}});
  ASSERT_TRUE(server.has_value()) << server.error().message();

  // Registration refuses loopback address literals: the agent is reached by name.
  std::string agent_url = agent.URL();
  agent_url.replace(agent_url.find("127.0.0.1"), 9, "localhost");
  const std::string ws = UniqueId();
  auto reg = (*server)->Call("POST", "/registry/register",
                             jsonx::Dump({{"id", ws}, {"url", agent_url}, {"agent_card", {}}}));
  ASSERT_TRUE(reg.has_value() && reg->status == 200) << (reg.has_value() ? reg->body : "");
  const std::string token = jsonx::Json::parse(reg->body).value("auth_token", "");
  ASSERT_FALSE(token.empty()) << reg->body;
  // The channel is in place before the schedule is made due, so the run finds it both for reading
  // the history and for posting the reply.
  ASSERT_TRUE(
      TestPool()
          .Exec(Ctx(),
                "INSERT INTO workspace_channels (workspace_id, channel_type, "
                "channel_config) VALUES ($1, 'slack', $2::jsonb)",
                ws,
                jsonx::Dump({{"bot_token", "xoxb-e2e"}, {"channel_id", "C42"}, {"chat_id", "C42"}}))
          .has_value());

  // The expression means 09:00 each day, so left alone the schedule could wait almost a day for
  // its first run.
  auto created = (*server)->Call(
      "POST", "/workspaces/" + ws + "/schedules",
      jsonx::Dump({{"name", "morning"}, {"cron_expr", "0 9 * * *"}, {"prompt", "Report status."}}),
      {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  ASSERT_TRUE(created.has_value() && created->status == 201)
      << (created.has_value() ? created->body : created.error().message());
  const std::string id = jsonx::Json::parse(created->body)["id"];
  // The time is taken from the database's now(), so a difference between its clock and the test's
  // cannot keep the row from being due.
  ASSERT_TRUE(TestPool()
                  .Exec(Ctx(),
                        "UPDATE workspace_schedules SET next_run_at = now() - interval '1 minute' "
                        "WHERE id = $1",
                        id)
                  .has_value());

  // Stops the test here when no request came, because Requests()[0] is read next.
  ASSERT_TRUE(agent.WaitForRequests(1));
  auto message = jsonx::Json::parse(agent.Requests()[0].body)["params"]["message"];
  EXPECT_EQ(jsonx::Json::parse(agent.Requests()[0].body)["method"], "message/send");
  // 14 characters are "cron-" (5), the first 8 of the schedule id and "-" (1). What follows them
  // is not compared.
  EXPECT_EQ(message["messageId"].get<std::string>().substr(0, 14), "cron-" + id.substr(0, 8) + "-");
  EXPECT_EQ(message["parts"][0]["text"],
            "[Slack channel context — recent team messages]\n- ann: the deploy is green\n\n"
            "Report status.");

  // The agent gets its request before the run's outcome is known, so the status has to be waited
  // for.
  EXPECT_EQ(WaitForText("SELECT last_status FROM workspace_schedules WHERE id = $1", id, "ok"),
            "ok");
  // With a tick every 100 ms, a count of 1 and a next run in the future show that firing moved the
  // schedule on, rather than leaving it due at each tick.
  auto row = TestPool().Exec(Ctx(),
                             "SELECT run_count, next_run_at > now() FROM workspace_schedules "
                             "WHERE id = $1",
                             id);
  ASSERT_TRUE(row.has_value() && row->size() == 1);
  EXPECT_EQ((*row)[0][0].as<int>(), 1);
  EXPECT_TRUE((*row)[0][1].as<bool>());
  EXPECT_EQ(WaitForText("SELECT status FROM activity_logs WHERE workspace_id = $1 AND "
                        "activity_type = 'cron_run'",
                        ws, "ok"),
            "ok");
  EXPECT_EQ(WaitForText("SELECT payload->>'status' FROM structure_events WHERE workspace_id = $1 "
                        "AND event_type = 'CRON_EXECUTED'",
                        ws, "ok"),
            "ok");

  ASSERT_TRUE(slack.WaitForCalls(2));  // the history read and the post
  // Without this flag the loop would pass even if none of the calls were a post.
  bool posted = false;
  for (const auto& c : slack.Calls()) {
    if (c.path != "/api/chat.postMessage") continue;
    posted = true;
    EXPECT_EQ(c.json["channel"], "C42");
    EXPECT_EQ(c.json["text"], "Nothing to report.");
  }
  EXPECT_TRUE(posted);
}

}  // namespace
}  // namespace tolvanix::testing
