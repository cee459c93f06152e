/*
 * Checks listing, reporting and notifying through the real route table, and the stored rows and
 * pushed events behind the answers. The fixture starts the server, adds one workspace and issues
 * its token, which Call then sends with each request. Insert writes rows past the API, for types,
 * sources and counts that reports would not produce. Where the guard or a healthy database would
 * hide the case, a test builds the request by hand and calls a handler directly.
 */
#include "handlers/activity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "testing/agents/agents.h"
#include "testing/events.h"
#include "testing/http.h"
#include "testing/registration/registration.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using a2a::testing::ActivityRows;
using a2a::testing::AddWorkspace;
using a2a::testing::EventLog;
using jsonx::Json;

using Answer = testing::JsonAnswer;

// The activity routes of the route table; every call carries the
// workspace's own token.
class ActivityRoutesTest : public testing::BroadcasterTest {
 protected:
  void SetUp() override {
    testing::BroadcasterTest::SetUp();
    // Assertions in the base SetUp do not stop this function, and the next line dereferences the
    // broadcaster.
    if (HasFatalFailure()) return;
    handler_.emplace(*broadcaster_, testing::TestPool());
    ASSERT_NO_FATAL_FAILURE(srv_.Start({.hub = &hub_, .broadcaster = &*broadcaster_}));
    id_ = AddWorkspace({});
    token_ = wsauth::test::Issue(id_);
  }
  Answer Call(const std::string& method, const std::string& path, std::string body = "") {
    return testing::CallJson(
        client_,
        {.method = method,
         .url = "http://" + srv_.Host() + "/workspaces/" + id_ + path,
         .headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}},
         .body = std::move(body)},
        /*want_json=*/true, a2a::testing::kWait);
  }
  Answer Report(const Json& body) { return Call("POST", "/activity", body.dump()); }

  // Rows straight into the table: (type, source or NULL, request_body text or NULL).
  void Insert(int n, const std::string& type, std::optional<std::string> source,
              std::optional<std::string> request_body = std::nullopt) {
    // Row g is dated g milliseconds back, so three rows lie 1, 2 and 3 ms in the past and "newest
    // first" has one right order. A request_body of "null" is cast to a JSON null, while nullopt
    // becomes an SQL NULL; the listing tells the two apart.
    auto r = testing::TestPool().Exec(
        Context(),
        "INSERT INTO activity_logs (workspace_id, activity_type, source_id, "
        "request_body, status, created_at) "
        "SELECT $1, $2, $3, $4::jsonb, 'ok', now() - g * interval '1 ms' "
        "FROM generate_series(1, $5) g",
        id_, type, source, request_body, n);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  std::optional<ActivityHandler> handler_;  // for calls the guard would stop
  testing::RouteTableServer srv_;
  httpx::Client client_;
  std::string id_, token_;
};

TEST_F(ActivityRoutesTest, TheListingIsBoundedAndFiltered) {
  // 505 rows are just enough to show the cap of 500 at work. Of the five a2a_receive rows, the
  // three without a source count as "canvas" and the two from "channel:slack" as "agent", so any
  // stored source makes a row an agent's, even if it is not a workspace id.
  Insert(505, "agent_log", id_);
  Insert(3, "a2a_receive", std::nullopt);
  Insert(2, "a2a_receive", "channel:slack");
  struct Case {
    std::string query;
    size_t rows;
  };
  // A limit that is zero, negative or not a number falls back to 100, while one that is too large
  // is cut to 500. The twenty-digit value does not fit 64 bits and must still count as too large,
  // not as unreadable.
  for (const Case& c : std::vector<Case>{{"", 100},
                                         {"?limit=0", 100},
                                         {"?limit=-1", 100},
                                         {"?limit=ten", 100},
                                         {"?limit=7", 7},
                                         {"?limit=1000", 500},
                                         {"?limit=99999999999999999999", 500},
                                         {"?type=a2a_receive", 5},
                                         {"?type=a2a_receive&source=agent", 2},
                                         {"?type=a2a_receive&source=canvas", 3},
                                         {"?type=nothing", 0}}) {
    Answer a = Call("GET", "/activity" + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.body.size(), c.rows) << c.query;
  }
  Answer agents = Call("GET", "/activity?type=a2a_receive&source=agent");
  for (const auto& row : agents.body) EXPECT_EQ(row["source_id"], "channel:slack");

  // The source has to match exactly: another letter case or a plural is refused, whereas an
  // unknown type above simply lists nothing.
  for (const char* bad : {"Canvas", "agents", "x"}) {
    Answer a = Call("GET", std::string("/activity?source=") + bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, Json({{"error", "source must be 'canvas' or 'agent'"}}));
  }
}

TEST_F(ActivityRoutesTest, RowsListNewestFirstWithBodiesOnlyWhenStored) {
  Insert(1, "task_update", std::nullopt, "null");  // request_body JSON null
  Insert(1, "skill_promotion", std::nullopt);      // request_body SQL NULL, made the newest:
  // Each Insert dates its row 1 ms before its own moment, so the two lie close together; moving
  // one a second ahead makes it the newest beyond doubt.
  auto r = testing::TestPool().Exec(Context(),
                                    "UPDATE activity_logs SET created_at = now() + interval '1 s' "
                                    "WHERE workspace_id = $1 AND activity_type = 'skill_promotion'",
                                    id_);
  ASSERT_TRUE(r.has_value());
  Answer a = Call("GET", "/activity");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.body.size(), 2u);
  EXPECT_EQ(a.body[0]["activity_type"], "skill_promotion");
  // An SQL NULL body drops the key from the object, while the JSON null of the other row keeps the
  // key with a null value.
  EXPECT_FALSE(a.body[0].contains("request_body"));
  EXPECT_FALSE(a.body[0].contains("response_body"));
  EXPECT_TRUE(a.body[1].contains("request_body"));
  EXPECT_TRUE(a.body[1]["request_body"].is_null());
  // These keys are present even when they have no value, as target_id shows below; just the two
  // bodies may be left out.
  for (const char* key : {"id", "workspace_id", "activity_type", "source_id", "target_id", "method",
                          "summary", "duration_ms", "status", "error_detail", "created_at"}) {
    EXPECT_TRUE(a.body[0].contains(key)) << key;
  }
  EXPECT_EQ(a.body[0]["workspace_id"], id_);
  EXPECT_TRUE(a.body[0]["target_id"].is_null());

  // A row that cannot be read is left out; the listing still answers.
  ASSERT_TRUE(testing::TestPool()
                  .Exec(Context(),
                        "INSERT INTO activity_logs (workspace_id, activity_type) VALUES ($1, 'x')",
                        id_)
                  .has_value());
  logx::Capture logs;
  // Three rows are stored now but two are listed, and the log line is the only sign of the one
  // left out.
  EXPECT_EQ(Call("GET", "/activity").body.size(), 2u);
  EXPECT_TRUE(logs.Contains("Activity scan error: "));
}

TEST_F(ActivityRoutesTest, ReportsAreStoredAsTheAgentReportsThem) {
  // Opened before the report is sent, so that its event cannot be missed.
  EventLog events(*broadcaster_, id_);
  // What is missing or empty here shows the defaults: without a status the row says "ok", without
  // a source_id it names the workspace itself, an empty target_id is stored as NULL, and metadata
  // takes the place of the absent request_body.
  Answer a = Report({{"activity_type", "task_update"},
                     {"method", "tasks/update"},
                     {"summary", "half done"},
                     {"target_id", ""},
                     {"duration_ms", 42},
                     {"metadata", {{"progress", 50}}},
                     {"response_body", {{"ok", true}}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body, Json({{"status", "logged"}}));
  auto rows = ActivityRows(id_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].activity_type, "task_update");
  EXPECT_EQ(rows[0].source_id, id_);
  EXPECT_FALSE(rows[0].target_id.has_value());
  EXPECT_EQ(rows[0].method, "tasks/update");
  EXPECT_EQ(rows[0].status, "ok");
  EXPECT_EQ(rows[0].duration_ms, 42);
  EXPECT_EQ(Json::parse(rows[0].request_body.value_or("null")), Json({{"progress", 50}}));
  EXPECT_EQ(Json::parse(rows[0].response_body.value_or("null")), Json({{"ok", true}}));
  auto logged = events.Next("ACTIVITY_LOGGED");
  ASSERT_TRUE(logged.has_value());
  // The whole payload is compared, so a body or metadata slipping into the event would fail the
  // test.
  EXPECT_EQ(Json::parse(logged->payload), Json({{"activity_type", "task_update"},
                                                {"method", "tasks/update"},
                                                {"summary", "half done"},
                                                {"status", "ok"},
                                                {"source_id", id_},
                                                {"target_id", nullptr},
                                                {"duration_ms", 42}}));

  // request_body wins over metadata; the source may name the workspace itself.
  ASSERT_EQ(Report({{"activity_type", "error"},
                    {"status", "failed"},
                    {"source_id", id_},
                    {"request_body", {{"a", 1}}},
                    {"metadata", {{"b", 2}}}})
                .status,
            200);
  rows = ActivityRows(id_);
  ASSERT_EQ(rows.size(), 2u);
  // The status is stored as the agent sent it, here a word other than the "ok" and "error" the
  // proxy's tests see.
  EXPECT_EQ(rows[1].status, "failed");
  EXPECT_EQ(Json::parse(rows[1].request_body.value_or("null")), Json({{"a", 1}}));
  EXPECT_FALSE(rows[1].response_body.has_value());
}

TEST_F(ActivityRoutesTest, ReportsOutsideTheRulesAreRefused) {
  const std::string kList =
      "invalid activity_type, must be one of: a2a_send, a2a_receive, task_update, agent_log, "
      "skill_promotion, memory_write, error";
  struct Case {
    std::string body;
    int status;
    std::string error;  // "" when only the status is fixed
  };
  // The type must match a listed one in the same letter case, and "delegation" is not open to
  // agents' reports. A duration has to be a JSON integer: neither 1.5 nor the text "5" is
  // converted.
  for (const Case& c :
       std::vector<Case>{{R"({"activity_type":"cron_run"})", 400, kList},
                         {R"({"activity_type":"delegation"})", 400, kList},
                         {R"({"activity_type":"AGENT_LOG"})", 400, kList},
                         {R"({"summary":"no type"})", 400, ""},
                         {R"({"activity_type":""})", 400, ""},
                         {R"({"activity_type":"agent_log","duration_ms":1.5})", 400, ""},
                         {R"({"activity_type":"agent_log","duration_ms":"5"})", 400, ""},
                         {"not json", 400, ""},
                         {R"({"activity_type":"agent_log","source_id":"someone-else"})", 403,
                          "source_id must match authenticated workspace"}}) {
    // A new capture for each case, so a log line found below belongs to this request.
    logx::Capture logs;
    Answer a = Call("POST", "/activity", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    std::string error = jsonx::GetString(a.body, "error");
    EXPECT_FALSE(error.empty()) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.body;
    }
    if (c.status == 403) {
      EXPECT_TRUE(logs.Contains("security: source_id spoof attempt — authed_workspace=" + id_ +
                                " body_source_id=\"someone-else\" remote=\"127.0.0.1\""));
    }
  }
  // None of the nine refused reports left a row.
  EXPECT_TRUE(ActivityRows(id_).empty());
}

TEST_F(ActivityRoutesTest, AReportTheDatabaseRefusesIsAnsweredButNotAnnounced) {
  // The server's own pool has to work, since the guard looks up the token there. A separate
  // handler with an unreachable pool lets just the insert fail, and it shares the broadcaster, so
  // a wrong announcement would still be seen.
  auto broken = wsauth::test::UnreachablePool();
  ActivityHandler handler(*broadcaster_, *broken);
  EventLog events(*broadcaster_, id_);
  auto req = httpx::NewRequest("POST", "/workspaces/" + id_ + "/activity",
                               R"({"activity_type":"agent_log"})");
  ASSERT_TRUE(req.has_value());
  // No router runs here, so the path parameter is set by hand; the handler reads the workspace id
  // from it.
  req->params = {{"id", id_}};
  httpx::Response res;
  logx::Capture logs;
  handler.Report(*req, res);
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(Json::parse(res.body()), Json({{"status", "logged"}}));
  EXPECT_TRUE(logs.Contains("LogActivity insert error: "));
  // Other clients hear only of activity that was stored, even though the reporting agent gets its
  // 200 either way.
  EXPECT_EQ(events.Count("ACTIVITY_LOGGED"), 0u);
}

TEST_F(ActivityRoutesTest, NotificationsArePushedForLiveWorkspacesOnly) {
  EventLog events(*broadcaster_, id_);
  Answer a = Call("POST", "/notify", R"({"message":"build finished"})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Json({{"status", "sent"}}));
  auto pushed = events.Next("AGENT_MESSAGE");
  ASSERT_TRUE(pushed.has_value());
  // The message is completed with the workspace's id and name, which the agent did not send.
  EXPECT_EQ(Json::parse(pushed->payload), Json({{"message", "build finished"},
                                                {"workspace_id", id_},
                                                {"name", "agent-" + id_.substr(0, 8)}}));
  EXPECT_TRUE(ActivityRows(id_).empty());
  EXPECT_EQ(registry::testing::EventCount(id_), 0);  // pushed, never stored

  // A missing, empty or non-text message and a body that is not JSON all get the same text, unlike
  // reports, whose errors differ by cause.
  for (const char* body : {R"({})", R"({"message":""})", R"({"message":5})", "nope"}) {
    Answer bad = Call("POST", "/notify", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.body, Json({{"error", "message is required"}}));
  }

  // A removed workspace's token no longer passes the guard, so the handler
  // is called directly.
  wsauth::test::SetStatus(id_, "removed");
  auto req = httpx::NewRequest("POST", "/workspaces/" + id_ + "/notify", R"({"message":"hi"})");
  ASSERT_TRUE(req.has_value());
  req->params = {{"id", id_}};
  httpx::Response res;
  // The same handler code as on the route, but without the guard, so its own check for a removed
  // workspace is what answers 404.
  handler_->Notify(*req, res);
  EXPECT_EQ(res.status(), 404);
  EXPECT_EQ(Json::parse(res.body()), Json({{"error", "workspace not found"}}));
}

}  // namespace
}  // namespace tolvanix::handlers
