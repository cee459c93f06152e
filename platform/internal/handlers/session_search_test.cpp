/*
 * Drives the session-search route over HTTP against a real database, checking order, matching and
 * limits. Helpers insert activity and memory rows for the fixture's workspace with a chosen age,
 * then Search fetches the JSON and Contents reduces it to the texts. Order assertions rest on
 * those ages, so rows whose order matters need different ones.
 */
#include "handlers/session_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/http.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using jsonx::Json;

class SessionSearchRoutesTest : public testing::OwnWorkspaceRoutesTest {
 protected:
  // Rows are written with their age in minutes, so the order is known.
  void Exec(const std::string& sql, const std::string& a, const std::string& b, int minutes_ago,
            const std::string& c = "") {
    // The age is bound as $3 and the optional text as $4, whatever order the SQL mentions them in;
    // Memory relies on this for its scope.
    auto r = testing::TestPool().Exec(Context(), sql, a, b, std::to_string(minutes_ago), c);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void Activity(const std::string& type, const std::string& summary, int minutes_ago,
                const std::string& request_body = "") {
    // NULLIF turns an empty request_body into SQL NULL, while the text "null" is cast to a JSON
    // null. The two differ in the answer: only a stored body gives the item a request_body key.
    auto r = testing::TestPool().Exec(
        Context(),
        "INSERT INTO activity_logs (workspace_id, activity_type, summary, request_body, status, "
        "created_at) VALUES ($1, $2, $3, NULLIF($5, '')::jsonb, 'ok', "
        "now() - $4::int * interval '1 minute')",
        id_, type, summary, std::to_string(minutes_ago), request_body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void Memory(const std::string& workspace, const std::string& content, const std::string& scope,
              int minutes_ago) {
    Exec("INSERT INTO agent_memories (workspace_id, content, scope, created_at) "
         "VALUES ($1, $2, NULLIF($4, ''), now() - $3::int * interval '1 minute')",
         workspace, content, minutes_ago, scope);
  }
  Json Search(const std::string& query) {
    auto a = testing::CallJson(
        client_, {.method = "GET",
                  .url = "http://" + srv_.Host() + "/workspaces/" + id_ + "/session-search" + query,
                  .headers = {{"Authorization", "Bearer " + token_}}});
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body;
  }
  std::vector<std::string> Contents(const std::string& query) {
    std::vector<std::string> out;
    // Search returns by value, and the range-for keeps that temporary alive for the whole loop.
    for (const Json& item : Search(query)) out.push_back(item["content"].get<std::string>());
    return out;
  }

  httpx::Client client_;
};

TEST_F(SessionSearchRoutesTest, OwnActivityAndMemoriesNewestFirst) {
  std::string parent = wsauth::test::NewWorkspace();
  auto r = testing::TestPool().Exec(Context(), "UPDATE workspaces SET parent_id = $2 WHERE id = $1",
                                    id_, parent);
  ASSERT_TRUE(r.has_value());
  Activity("a2a_receive", "got 50 apples", 5, R"({"method":"message/send"})");
  Memory(id_, "remember 500 pears", "LOCAL", 4);
  Memory(id_, "team note", "TEAM", 3);
  // JSON null is stored as a body and comes back as one.
  Activity("agent_log", "null body", 2, "null");
  // Both parent rows are newer than every row of the child, so a leak would show at the front of
  // the list as well as in its size.
  Memory(parent, "parent team note", "TEAM", 1);
  Memory(parent, "parent global", "GLOBAL", 1);

  Json all = Search("");
  ASSERT_EQ(all.size(), 4u) << all.dump();  // the parent's memories never appear
  EXPECT_EQ(all[0]["content"], "null body");
  EXPECT_EQ(all[0]["kind"], "activity");
  EXPECT_TRUE(all[0].contains("request_body"));
  EXPECT_TRUE(all[0]["request_body"].is_null());
  EXPECT_FALSE(all[0].contains("response_body"));
  EXPECT_EQ(all[1], Json({{"kind", "memory"},
                          {"id", all[1]["id"]},
                          {"workspace_id", id_},
                          {"label", "TEAM"},
                          {"content", "team note"},
                          {"method", ""},
                          {"status", ""},
                          {"created_at", all[1]["created_at"]}}));
  // Index 3 is the oldest row, written five minutes ago; its body comes back as a JSON object, not
  // as text.
  EXPECT_EQ(all[3]["request_body"], Json({{"method", "message/send"}}));

  // Queries run over the four rows above. "50%25" decodes to "50%" and finds both "500 pears" and
  // "50 apples". Two encoded spaces count as no query and return everything. "parent" finds
  // nothing, since only the other workspace's rows contain it.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"?q=local", {"remember 500 pears"}},              // a memory's scope is its label
      {"?q=A2A_RECEIVE", {"got 50 apples"}},             // an activity's type is its label
      {"?q=50%25", {"remember 500 pears", "got 50 apples"}},  // "%" stays a wildcard
      {"?q=message%2Fsend", {"got 50 apples"}},          // the request body's JSON text
      {"?q=%20%20", {"null body", "team note", "remember 500 pears", "got 50 apples"}},
      {"?q=parent", {}},
      {"?limit=2", {"null body", "team note"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Contents(c.query), c.want) << c.query;
}

TEST_F(SessionSearchRoutesTest, LimitIsFiftyByDefaultAndAtMostTwoHundred) {
  // 210 rows exceed the cap of 200, so a limit of 1000 shows the clamp and not merely the end of
  // the data. All share the default created_at, hence only sizes are compared.
  auto r = testing::TestPool().Exec(
      Context(),
      "INSERT INTO agent_memories (workspace_id, content, scope) "
      "SELECT $1, 'm' || g, 'LOCAL' FROM generate_series(1, 210) g",
      id_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  struct Case {
    const char* query;
    size_t want;
  } cases[] = {{"", 50}, {"?limit=0", 50}, {"?limit=-1", 50}, {"?limit=abc", 50},
               {"?limit=1000", 200}, {"?limit=120", 120}};
  // Zero, negative and non-numeric limits fall back to 50 instead of failing; 120 lies within
  // range and is used as given.
  for (const Case& c : cases) EXPECT_EQ(Search(c.query).size(), c.want) << c.query;
}

}  // namespace
}  // namespace tolvanix::handlers
