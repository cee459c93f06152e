/*
 * Exercises the schedule routes, the workspace health view and the admin report over HTTP, with
 * the rows in a real database. Set-up makes two workspaces with a token each: a_ owns the
 * schedules in most tests, and b_ plays the other party. Create and Listed go through On, which
 * adds the workspace's own token and passes the request to Call. States that the routes do not
 * produce, such as past runs or a broken stored expression, are written with SQL.
 */
#include "handlers/schedules.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "cron/cron.h"
#include "testing/agents/agents.h"
#include "testing/http.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using jsonx::Json;
using Answer = testing::JsonAnswer;

// The server is started with this token, and the admin report is fetched with it as the bearer.
constexpr char kAdminToken[] = "schedules-test-admin-token";

// Each call gives a fresh deadline of 20 seconds, so a stuck statement fails the test instead of
// hanging it.
Context Ctx() { return Context().WithTimeout(std::chrono::seconds(20)); }

// An empty b stands for a statement with one parameter. A failure here is recorded as fatal but
// returns only from Exec, so the calling test continues.
void Exec(const std::string& sql, const std::string& a, const std::string& b = "") {
  auto r = b.empty() ? testing::TestPool().Exec(Ctx(), sql, a)
                     : testing::TestPool().Exec(Ctx(), sql, a, b);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

// The schedule routes of the route table; calls carry the token of the
// workspace whose path they use.
class ScheduleRoutesTest : public testing::StoresTest {
 protected:
  // The order matters: the base set-up first, then the server, then the workspaces. A failure in
  // either of the first two returns before any workspace is made.
  void SetUp() override {
    testing::StoresTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(srv_.Start({.admin_token = kAdminToken}));
    a_ = NewWorkspace();
    b_ = NewWorkspace();
  }

  // Keeps the token in tokens_, where On and the header tables find it. A workspace that must
  // never have held a token is added with AddWorkspace directly.
  std::string NewWorkspace(a2a::testing::Workspace w = {}) {
    std::string id = a2a::testing::AddWorkspace(w);
    tokens_[id] = wsauth::test::Issue(id);
    return id;
  }

  // Adds no credentials of its own, so a call without headers arrives without a token.
  Answer Call(const std::string& method, const std::string& path, std::string body = "",
              httpx::ClientHeaders headers = {}) {
    headers.push_back({"Content-Type", "application/json"});
    return testing::CallJson(client_, {.method = method,
                                       .url = "http://" + srv_.Host() + path,
                                       .headers = std::move(headers),
                                       .body = std::move(body)});
  }
  // A call on ws's schedules with ws's own token.
  Answer On(const std::string& ws, const std::string& method, const std::string& rest,
            std::string body = "") {
    // The workspace has to come from NewWorkspace: for any other id the map lookup inserts an
    // empty token and the header would be a bare "Bearer ".
    return Call(method, "/workspaces/" + ws + "/schedules" + rest, std::move(body),
                {{"Authorization", "Bearer " + tokens_[ws]}});
  }
  // Sends just the headers given, because the health tests vary who the caller is.
  Answer Health(const std::string& ws, httpx::ClientHeaders headers) {
    return Call("GET", "/workspaces/" + ws + "/schedules/health", "", std::move(headers));
  }
  // A refusal fails the test here but does not stop it; the caller goes on with the id found in
  // the error body.
  std::string Create(const std::string& ws, const Json& body) {
    Answer a = On(ws, "POST", "", body.dump());
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return jsonx::GetString(a.body, "id");
  }
  // The listed schedule with that id, or null.
  Json Listed(const std::string& ws, const std::string& id) {
    // Reads through the list route, so checks on a schedule see what a client sees and not the raw
    // row.
    Answer a = On(ws, "GET", "");
    EXPECT_EQ(a.status, 200);
    for (const Json& s : a.body) {
      if (s["id"] == id) return s;
    }
    return nullptr;
  }

  testing::RouteTableServer srv_;
  httpx::Client client_;
  std::string a_, b_;
  std::map<std::string, std::string> tokens_;
};

TEST_F(ScheduleRoutesTest, CreateStoresDefaultsAndTheFirstFireTime) {
  // Taken before the request, so that the fire time can be compared with a moment known to be
  // earlier than the call.
  const auto before = std::chrono::system_clock::now();
  Answer a = On(a_, "POST", "", R"({"cron_expr": "*/5 * * * *", "prompt": "check in"})");
  ASSERT_EQ(a.status, 201) << a.body.dump();
  EXPECT_EQ(a.body["status"], "created");
  auto next = timefmt::ParseRFC3339(a.body["next_run_at"].get<std::string>());
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, before);
  EXPECT_LE(*next, before + std::chrono::minutes(5));
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::seconds>(next->time_since_epoch()).count() % 300, 0);

  Json s = Listed(a_, a.body["id"]);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["workspace_id"], a_);
  // name, timezone and enabled were left out of the body, so these values are their defaults;
  // source and the run fields are filled in without being asked for.
  EXPECT_EQ(s["name"], "");
  EXPECT_EQ(s["timezone"], "UTC");
  EXPECT_EQ(s["prompt"], "check in");
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["source"], "runtime");
  EXPECT_EQ(s["run_count"], 0);
  EXPECT_EQ(s["last_status"], "");
  EXPECT_TRUE(s["last_run_at"].is_null());
  // The answer of the create call and the stored row must agree on the fire time.
  EXPECT_EQ(s["next_run_at"], a.body["next_run_at"]);

  // A disabled schedule gets its fire time too; a second one of the same name is refused.
  Answer off =
      On(a_, "POST", "", R"({"name":"n","cron_expr":"0 9 * * *","prompt":"p","enabled":false})");
  ASSERT_EQ(off.status, 201);
  EXPECT_EQ(Listed(a_, off.body["id"])["enabled"], false);
  EXPECT_FALSE(Listed(a_, off.body["id"])["next_run_at"].is_null());
  Answer dup = On(a_, "POST", "", R"({"name":"n","cron_expr":"0 9 * * *","prompt":"p"})");
  EXPECT_EQ(dup.status, 500);
  EXPECT_EQ(dup.Error(), "failed to create schedule");
}

TEST_F(ScheduleRoutesTest, CreateRefusesMissingFieldsZonesAndExpressions) {
  struct Case {
    std::string body;
    std::string error;  // exact, or its beginning followed by "..."
  };
  // A body that cannot be parsed, a wrong type and a missing or empty field share one message,
  // while zones and expressions get their own. Of the expressions, one has six fields, one is a
  // macro, and 0 0 30 2 * is well formed but asks for 30 February, which never comes.
  const Case cases[] = {
      {R"({"cron_expr": "0 9 * * *", "prompt": ""})", "cron_expr and prompt are required"},
      {R"({"prompt": "p"})", "cron_expr and prompt are required"},
      {R"({"cron_expr": 5, "prompt": "p"})", "cron_expr and prompt are required"},
      {R"({"cron_expr": "0 9 * * *", "prompt": "p", "enabled": "yes"})",
       "cron_expr and prompt are required"},
      {"{not json", "cron_expr and prompt are required"},
      {R"({"cron_expr": "0 9 * * *", "prompt": "p", "timezone": "Mars/Olympus"})",
       "invalid timezone: Mars/Olympus"},
      {R"({"cron_expr": "0 9 * * * *", "prompt": "p"})",
       "invalid cron expression \"0 9 * * * *\": ..."},
      {R"({"cron_expr": "@daily", "prompt": "p"})", "invalid cron expression \"@daily\": ..."},
      {R"({"cron_expr": "0 0 30 2 *", "prompt": "p"})",
       "invalid cron expression \"0 0 30 2 *\": no matching time within 8 years"},
  };
  for (const auto& c : cases) {
    Answer a = On(a_, "POST", "", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    // The three dots are cut off and the rest is compared as a prefix, so the parser's own
    // explanation is left open.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(a.Error().starts_with(c.error.substr(0, c.error.size() - 3))) << a.Error();
    } else {
      EXPECT_EQ(a.Error(), c.error) << c.body;
    }
  }
  // a_ is new in each test, so an empty list shows that none of the refused bodies stored a
  // schedule.
  EXPECT_EQ(On(a_, "GET", "").body, Json::array());
}

TEST_F(ScheduleRoutesTest, UpdateRecomputesOnlyForANewExpressionOrZone) {
  std::string id =
      Create(a_, {{"cron_expr", "0 9 * * *"}, {"timezone", "Asia/Tokyo"}, {"prompt", "p"}});
  // Gives minutes past midnight UTC, not hours: 1440 minutes make a day, so 09:00 comes out as 540
  // and midnight as 0.
  auto hour_of = [&](const Json& s) {
    auto t = timefmt::ParseRFC3339(s["next_run_at"].get<std::string>());
    EXPECT_TRUE(t.has_value());
    return std::chrono::duration_cast<std::chrono::minutes>(t->time_since_epoch()).count() % 1440;
  };
  // Tokyo is nine hours ahead of UTC all year, so the result does not depend on the date of the
  // test run.
  Json tokyo = Listed(a_, id);
  EXPECT_EQ(hour_of(tokyo), 0);  // 09:00 in Tokyo is 00:00 UTC

  ASSERT_EQ(On(a_, "PATCH", "/" + id, R"({"prompt": "new words"})").status, 200);
  Json s = Listed(a_, id);
  EXPECT_EQ(s["prompt"], "new words");
  EXPECT_EQ(s["next_run_at"], tokyo["next_run_at"]);

  // Only the zone is sent. The stored expression is read again in the new zone, which moves the
  // fire time from minute 0 to minute 540.
  Answer utc = On(a_, "PATCH", "/" + id, R"({"timezone": "UTC"})");
  ASSERT_EQ(utc.status, 200);
  EXPECT_EQ(utc.body, Json({{"status", "updated"}}));
  s = Listed(a_, id);
  EXPECT_EQ(s["timezone"], "UTC");
  EXPECT_EQ(s["cron_expr"], "0 9 * * *");
  EXPECT_EQ(hour_of(s), 9 * 60);

  // An empty zone is stored as given and read as UTC; null leaves a field alone.
  ASSERT_EQ(On(a_, "PATCH", "/" + id, R"({"timezone": "", "name": null, "enabled": false})").status,
            200);
  s = Listed(a_, id);
  EXPECT_EQ(s["timezone"], "");
  // The name was empty before; had null been taken as a value, it would no longer read as an empty
  // string.
  EXPECT_EQ(s["name"], "");
  EXPECT_EQ(s["enabled"], false);

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // A wrong type gets the same answer as text that is not JSON. A bad zone or expression is
  // refused as on creation, and the message names the field and its range.
  const Case refusals[] = {
      {"[1,", 400, "invalid JSON"},
      {R"({"enabled": "no"})", 400, "invalid JSON"},
      {R"({"timezone": "Mars/Olympus"})", 400, "invalid timezone: Mars/Olympus"},
      {R"({"cron_expr": "61 * * * *"})", 400,
       "invalid cron expression \"61 * * * *\": minute field: 61 is out of range 0-59"},
  };
  for (const auto& c : refusals) {
    Answer a = On(a_, "PATCH", "/" + id, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.Error(), c.error) << c.body;
  }
  // The patch to 61 * * * * was refused before anything reached the row.
  EXPECT_EQ(Listed(a_, id)["cron_expr"], "0 9 * * *");
}

// b_ calls its own path with its own valid token and names a schedule of a_. The token check
// therefore passes, and only the pairing of schedule and workspace can stop the call.
TEST_F(ScheduleRoutesTest, AnotherWorkspacesScheduleIsMissing) {
  std::string id = Create(a_, {{"cron_expr", "0 9 * * *"}, {"prompt", "mine"}});
  struct Case {
    std::string method, rest, body;
  };
  // A new expression is tried as well as a new prompt, since it also needs a new fire time. An id
  // that is not a UUID gets the same 404 as a foreign one, not a server error.
  const Case cases[] = {
      {"PATCH", "/" + id, R"({"prompt": "stolen"})"},
      {"PATCH", "/" + id, R"({"cron_expr": "* * * * *"})"},
      {"DELETE", "/" + id, ""},
      {"POST", "/" + id + "/run", ""},
      {"PATCH", "/not-a-uuid", R"({"prompt": "x"})"},
      {"DELETE", "/not-a-uuid", ""},
  };
  for (const auto& c : cases) {
    Answer a = On(b_, c.method, c.rest, c.body);
    EXPECT_EQ(a.status, 404) << c.method << " " << c.rest;
    EXPECT_EQ(a.Error(), "schedule not found");
  }
  // History gives an empty list for a foreign schedule, the same as for one without runs, so it
  // does not tell whether the id exists.
  EXPECT_EQ(On(b_, "GET", "/" + id + "/history").body, Json::array());
  // Finding the row at all shows that the DELETE above had no effect, and the prompt shows the
  // same for the PATCH.
  EXPECT_EQ(Listed(a_, id)["prompt"], "mine");

  Answer del = On(a_, "DELETE", "/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, Json({{"status", "deleted"}}));
  // Deleting twice is not silently accepted: the second call finds no row.
  EXPECT_EQ(On(a_, "DELETE", "/" + id).status, 404);
}

TEST_F(ScheduleRoutesTest, RunNowAnswersThePromptAndHistoryShowsTheTwentyNewestRuns) {
  std::string id = Create(a_, {{"cron_expr", "0 9 * * *"}, {"prompt", "do the thing"}});
  Answer run = On(a_, "POST", "/" + id + "/run");
  ASSERT_EQ(run.status, 200);
  EXPECT_EQ(run.body,
            Json({{"status", "fired"}, {"workspace_id", a_}, {"prompt", "do the thing"}}));
  // The run route hands back the prompt and records nothing: run_count, last_run_at and the
  // history stay as they were.
  Json s = Listed(a_, id);
  EXPECT_EQ(s["run_count"], 0);
  EXPECT_TRUE(s["last_run_at"].is_null());
  EXPECT_EQ(On(a_, "GET", "/" + id + "/history").body, Json::array());

  // 25 runs a minute apart, every fifth skipped, and a run of another schedule.
  for (int i = 0; i < 25; ++i) {
    // Runs 4, 9, 14, 19 and 24 are skipped, so the newest run is a skipped one and the next is ok;
    // the checks below look at both.
    const bool skipped = i % 5 == 4;
    // A run belongs to its schedule through the schedule_id inside request_body. n numbers the
    // runs, so the order and the cut can be read from the answer.
    Json request = {{"schedule_id", id}, {"schedule_name", ""}, {"n", i}};
    auto r = testing::TestPool().Exec(
        Ctx(),
        "INSERT INTO activity_logs (workspace_id, activity_type, method, request_body, status, "
        "error_detail, created_at) VALUES ($1, 'cron_run', 'cron', $2::jsonb, $3, $4, "
        "'2030-01-07T08:00:00Z'::timestamptz + make_interval(mins => $5))",
        a_, request.dump(), skipped ? "skipped" : "ok", skipped ? "skipped: workspace busy" : "",
        i);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  Exec(
      "INSERT INTO activity_logs (workspace_id, activity_type, request_body) VALUES ($1, "
      "'cron_run', '{\"schedule_id\": \"other\"}')",
      a_);
  Answer h = On(a_, "GET", "/" + id + "/history");
  ASSERT_EQ(h.status, 200);
  // Of 25 runs the newest 20 come back, newest first: n goes from 24 at index 0 down to 5 at index
  // 19.
  ASSERT_EQ(h.body.size(), 20u);
  EXPECT_EQ(h.body[0]["request"]["n"], 24);
  // Run 24 was stored 24 minutes after 08:00.
  EXPECT_EQ(h.body[0]["timestamp"], "2030-01-07T08:24:00Z");
  EXPECT_EQ(h.body[0]["status"], "skipped");
  EXPECT_EQ(h.body[0]["error_detail"], "skipped: workspace busy");
  // The insert gave no duration, and it is answered as null, not as 0.
  EXPECT_TRUE(h.body[0]["duration_ms"].is_null());
  EXPECT_EQ(h.body[1]["status"], "ok");
  EXPECT_EQ(h.body[1]["error_detail"], "");
  EXPECT_EQ(h.body[19]["request"]["n"], 5);
}

TEST_F(ScheduleRoutesTest, TheWorkspaceHealthViewChecksItsCaller) {
  std::string id = Create(a_, {{"name", "daily"}, {"cron_expr", "0 9 * * *"}, {"prompt", "p"}});
  // b_ and a_ are both roots, so the rule lets them reach each other; a
  // child of b_ may not reach a_.
  std::string child = NewWorkspace({.parent = b_});
  // Bypasses NewWorkspace, so no token is ever issued for it.
  std::string never_tokened = a2a::testing::AddWorkspace({});
  struct Case {
    std::string name;
    httpx::ClientHeaders headers;
    int status;
    std::string error;
  };
  auto bearer = [&](const std::string& ws) { return "Bearer " + tokens_[ws]; };
  // The first three cases are settled before a token is looked at; the first even sends a valid
  // one. The unreachable child proves itself with its own token, so its 403 comes from the access
  // rule alone.
  const Case cases[] = {
      {"no caller", {{"Authorization", bearer(a_)}}, 401, "X-Workspace-ID header required"},
      {"system caller", {{"X-Workspace-ID", "system:cron"}}, 403, "invalid caller ID"},
      {"channel caller", {{"X-Workspace-ID", "channel:slack"}}, 403, "invalid caller ID"},
      {"own id, no token", {{"X-Workspace-ID", a_}}, 401, "missing caller auth token"},
      {"own id, another's token",
       {{"X-Workspace-ID", a_}, {"Authorization", bearer(b_)}},
       401,
       "invalid caller auth token"},
      {"unreachable caller",
       {{"X-Workspace-ID", child}, {"Authorization", bearer(child)}},
       403,
       "access denied"},
      {"own id", {{"X-Workspace-ID", a_}, {"Authorization", bearer(a_)}}, 200, ""},
      {"a peer", {{"X-Workspace-ID", b_}, {"Authorization", bearer(b_)}}, 200, ""},
      // A workspace that never held a token predates tokens.
      {"tokenless peer", {{"X-Workspace-ID", never_tokened}}, 200, ""},
  };
  for (const auto& c : cases) {
    Answer a = Health(a_, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name;
    // A refusal carries an error and no list, so the checks on the schedule below apply to status
    // 200 only.
    if (c.status != 200) {
      EXPECT_EQ(a.Error(), c.error) << c.name;
      continue;
    }
    ASSERT_EQ(a.body.size(), 1u) << c.name;
    EXPECT_EQ(a.body[0]["id"], id);
    EXPECT_EQ(a.body[0]["name"], "daily");
    EXPECT_EQ(a.body[0]["enabled"], true);
    EXPECT_EQ(a.body[0]["run_count"], 0);
    EXPECT_EQ(a.body[0]["last_status"], "");
    EXPECT_EQ(a.body[0]["last_error"], "");
    EXPECT_TRUE(a.body[0]["last_run_at"].is_null());
    EXPECT_FALSE(a.body[0]["next_run_at"].is_null());
  }
}

TEST_F(ScheduleRoutesTest, TheAdminReportCoversLiveWorkspacesWithTheirStatus) {
  // a_ is new for each test, so eight characters of its id keep this name apart from those of
  // earlier runs.
  std::string alpha = NewWorkspace({.name = "alpha-" + a_.substr(0, 8)});
  std::string gone = NewWorkspace({.status = "removed"});
  // The schedules are created in the order b, a, c, so the order a, b, c in the report cannot come
  // from creation.
  std::string never =
      Create(alpha, {{"name", "b-never"}, {"cron_expr", "*/30 * * * *"}, {"prompt", "p"}});
  // This one is disabled and is still expected in the report, with its status worked out like the
  // others.
  std::string stale = Create(
      alpha,
      {{"name", "a-stale"}, {"cron_expr", "*/30 * * * *"}, {"prompt", "p"}, {"enabled", false}});
  std::string broken =
      Create(alpha, {{"name", "c-broken"}, {"cron_expr", "0 9 * * *"}, {"prompt", "p"}});
  // A removed workspace's token no longer opens its routes: its row is written here.
  Exec(
      "INSERT INTO workspace_schedules (workspace_id, cron_expr, timezone, prompt) "
      "VALUES ($1, '0 9 * * *', 'UTC', 'p')",
      gone);
  Exec("UPDATE workspace_schedules SET last_run_at = now() - interval '61 minutes' WHERE id = $1",
       stale);
  // The routes refuse such an expression, so it is written straight into the row. No interval can
  // be derived from it, which leaves the threshold at 0, and even a run 400 days old is reported
  // as ok.
  Exec(
      "UPDATE workspace_schedules SET cron_expr = 'nonsense', last_run_at = now() - interval "
      "'400 days' WHERE id = $1",
      broken);

  // Without the admin token the report is refused.
  EXPECT_EQ(Call("GET", "/admin/schedules/health").status, 401);
  Answer a = Call("GET", "/admin/schedules/health", "",
                  {{"Authorization", std::string("Bearer ") + kAdminToken}});
  ASSERT_EQ(a.status, 200);
  std::vector<Json> mine;
  // The report spans workspaces and may hold rows of other tests, so only those of alpha are
  // collected; the removed workspace must not appear anywhere in it.
  for (const Json& row : a.body) {
    EXPECT_NE(row["workspace_id"], gone);
    if (row["workspace_id"] == alpha) mine.push_back(row);
  }
  // Stops the test here if a row is missing, before the rows are indexed.
  ASSERT_EQ(mine.size(), 3u);
  // Ordered by schedule name within the workspace.
  EXPECT_EQ(mine[0]["schedule_id"], stale);
  EXPECT_EQ(mine[0]["status"], "stale");
  EXPECT_EQ(mine[0]["stale_threshold_seconds"], 3600);
  EXPECT_EQ(mine[0]["workspace_name"], "alpha-" + a_.substr(0, 8));
  EXPECT_EQ(mine[0]["schedule_name"], "a-stale");
  EXPECT_EQ(mine[0]["cron_expr"], "*/30 * * * *");
  EXPECT_FALSE(mine[0]["last_run_at"].is_null());
  // The report gives the stored next_run_at under another name and does not compute a time of its
  // own.
  EXPECT_EQ(mine[0]["expected_next_run"], Listed(alpha, stale)["next_run_at"]);
  EXPECT_EQ(mine[1]["schedule_id"], never);
  // A schedule without a last run has a status of its own and is not counted as stale.
  EXPECT_EQ(mine[1]["status"], "never_run");
  EXPECT_TRUE(mine[1]["last_run_at"].is_null());
  EXPECT_EQ(mine[2]["schedule_id"], broken);
  EXPECT_EQ(mine[2]["status"], "ok");
  EXPECT_EQ(mine[2]["stale_threshold_seconds"], 0);
}

}  // namespace
}  // namespace tolvanix::handlers
