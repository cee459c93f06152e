#include "handlers/audit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit/testdata/ledger_vectors.h"
#include "base/log.h"
#include "testing/http.h"
#include "testing/routes/routes.h"
#include "testing/stores.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using jsonx::Json;
using Answer = testing::JsonAnswer;

// The audit route of the route table over ledgers seeded with the reference
// writer's events; the server holds the writer's secret unless a test says
// otherwise.
class AuditRouteTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(
        srv_.Start({.audit_ledger_salt = std::string(audit::testdata::kSecret)}));
    id_ = wsauth::test::NewWorkspace();
    token_ = wsauth::test::Issue(id_);
  }

  // Adds the events (a JSON array of them) to the workspace's ledger, in
  // reverse so that the answer's order cannot come from insertion.
  void Seed(std::string_view events, const std::string& workspace_id) {
    Json list = jsonx::ParseOrThrow(events);
    std::reverse(list.begin(), list.end());
    auto r = testing::TestPool().Exec(
        Context(),
        "INSERT INTO audit_events (id, \"timestamp\", agent_id, session_id, operation, "
        "input_hash, output_hash, model_used, human_oversight_flag, risk_flag, prev_hmac, hmac, "
        "workspace_id) SELECT id, \"timestamp\", agent_id, session_id, operation, input_hash, "
        "output_hash, model_used, human_oversight_flag, risk_flag, prev_hmac, hmac, $2 "
        "FROM json_populate_recordset(NULL::audit_events, $1::json)",
        list.dump(), workspace_id);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void Exec(const std::string& sql) {
    auto r = testing::TestPool().Exec(Context(), sql, id_);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  Answer Get(const std::string& query) {
    return testing::CallJson(
        client_, {.method = "GET",
                  .url = "http://" + srv_.Host() + "/workspaces/" + id_ + "/audit" + query,
                  .headers = {{"Authorization", "Bearer " + token_}}});
  }
  static std::vector<std::string> Ids(const Answer& a) {
    std::vector<std::string> ids;
    if (a.body["events"].is_array()) {
      for (const Json& e : a.body["events"]) ids.push_back(e["id"]);
    }
    return ids;
  }

  testing::RouteTableServer srv_;
  httpx::Client client_;
  std::string id_, token_;
};

TEST_F(AuditRouteTest, EmptyFirstPageIsAnIntactChain) {
  Answer a = Get("");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.response.body, R"({"events":null,"total":0,"chain_valid":true})");
}

TEST_F(AuditRouteTest, WithoutTheSecretTheChainIsNotChecked) {
  ASSERT_NO_FATAL_FAILURE(srv_.Start());
  ASSERT_NO_FATAL_FAILURE(Seed(audit::testdata::kChain, id_));
  Answer a = Get("");
  EXPECT_EQ(Ids(a).size(), 5u);
  EXPECT_TRUE(a.body.contains("chain_valid") && a.body["chain_valid"].is_null()) << a.body.dump();
}

TEST_F(AuditRouteTest, PagesAndFiltersAnIntactLedger) {
  ASSERT_NO_FATAL_FAILURE(Seed(audit::testdata::kChain, id_));
  // Another workspace's events never show.
  ASSERT_NO_FATAL_FAILURE(Seed(audit::testdata::kSkippedLink, wsauth::test::NewWorkspace()));

  Answer all = Get("");
  ASSERT_EQ(all.status, 200) << all.response.body;
  // Members in column order; the database's fraction of a second kept, UTC.
  std::string first = R"({"events":[{"id":"e01","timestamp":"2026-04-17T10:00:00Z",)"
                      R"("agent_id":"agent-a","session_id":"s1","operation":"tool_call",)"
                      R"("input_hash":"in-1","output_hash":"out-1","model_used":"model-x",)"
                      R"("human_oversight_flag":false,"risk_flag":false,"prev_hmac":null,)"
                      R"("hmac":"e8afa79864d1165f17dce238595a46582d85e0a48bba5e010ca8cce90141462d",)"
                      R"("workspace_id":")" + id_ + R"("},)";
  EXPECT_EQ(all.response.body.substr(0, first.size()), first);
  EXPECT_EQ(all.body["events"][1]["timestamp"], "2026-04-17T10:00:01.987654Z");
  EXPECT_EQ(all.body["events"][2]["timestamp"], "2026-04-17T10:00:02Z");
  EXPECT_EQ(all.body["events"][2]["model_used"], nullptr);

  using V = std::vector<std::string>;
  const V every = {"e01", "e02", "e03", "e04", "e05"};
  const Json null;
  struct Case {
    std::string query;
    V ids;
    Json chain_valid;
    int64_t total = 5;
  } cases[] = {
      {"", every, true},
      {"?offset=1", {"e02", "e03", "e04", "e05"}, null},
      {"?limit=2", {"e01", "e02"}, true},
      {"?limit=2&offset=-5", {"e01", "e02"}, true},
      {"?limit=2&offset=3", {"e04", "e05"}, null},
      {"?agent_id=agent-a", {"e01", "e03", "e05"}, true, 3},
      {"?agent_id=nobody", {}, true, 0},
      // These may start after an agent's first event, so they are not checked.
      {"?session_id=s3", {"e04", "e05"}, null, 2},
      {"?from=2026-04-17T10:00:00Z", every, null},
      {"?from=2026-04-17T10:00:01.5Z", {"e02", "e03", "e04", "e05"}, null, 4},
      {"?from=2026-04-17T12:00:02%2B02:00", {"e03", "e04", "e05"}, null, 3},
      // "to" is exclusive and cuts only the end.
      {"?to=2026-04-17T10:00:03Z", {"e01", "e02", "e03"}, true, 3},
      {"?agent_id=agent-b&to=2026-04-17T10:00:03.000001Z", {"e02", "e04"}, true, 2},
  };
  for (const auto& c : cases) {
    Answer a = Get(c.query);
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(Ids(a), c.ids) << c.query;
    EXPECT_EQ(a.body["total"], c.total) << c.query;
    EXPECT_EQ(a.body["chain_valid"], c.chain_valid) << c.query;
    if (c.ids.empty()) {
      EXPECT_TRUE(a.body["events"].is_null()) << c.query;
    }
  }

  for (auto [query, text] :
       {std::pair{"?from=2026-04-17", "from must be RFC 3339 (e.g. 2026-04-17T00:00:00Z)"},
        std::pair{"?to=tomorrow&from=x", "from must be RFC 3339 (e.g. 2026-04-17T00:00:00Z)"},
        std::pair{"?to=tomorrow", "to must be RFC 3339 (e.g. 2026-04-17T23:59:59Z)"}}) {
    Answer a = Get(query);
    EXPECT_EQ(a.status, 400) << query;
    EXPECT_EQ(a.body, Json({{"error", text}})) << query;
  }
}

TEST_F(AuditRouteTest, ChangedRowsBreakTheChain) {
  ASSERT_NO_FATAL_FAILURE(Seed(audit::testdata::kChain, id_));
  ASSERT_NO_FATAL_FAILURE(
      Exec("UPDATE audit_events SET risk_flag = NOT risk_flag WHERE workspace_id = $1 "
           "AND id = 'e03'"));
  {
    logx::Capture cap;
    Answer a = Get("");
    EXPECT_EQ(a.body["chain_valid"], false);
    EXPECT_EQ(Ids(a).size(), 5u);
    EXPECT_TRUE(cap.Contains(
        "audit: HMAC mismatch at event e03 (agent=agent-a): stored=\"3c6b1981c23d\" computed="));
  }
  // A removed event leaves its successor's link pointing nowhere.
  ASSERT_NO_FATAL_FAILURE(
      Exec("UPDATE audit_events SET risk_flag = NOT risk_flag WHERE workspace_id = $1 "
           "AND id = 'e03'"));
  EXPECT_EQ(Get("").body["chain_valid"], true);
  ASSERT_NO_FATAL_FAILURE(Exec("DELETE FROM audit_events WHERE workspace_id = $1 AND id = 'e03'"));
  logx::Capture cap;
  EXPECT_EQ(Get("").body["chain_valid"], false);
  EXPECT_TRUE(cap.Contains("audit: chain break at event e05 (agent=agent-a)"));
}

TEST_F(AuditRouteTest, LimitIsCappedAndDefaulted) {
  ASSERT_NO_FATAL_FAILURE(srv_.Start());
  ASSERT_NO_FATAL_FAILURE(Exec(
      "INSERT INTO audit_events (id, \"timestamp\", agent_id, session_id, operation, hmac, "
      "workspace_id) SELECT lpad(n::text, 4, '0'), timestamptz '2026-04-17T00:00:00Z' + "
      "n * interval '1 s', 'a', 's', 'op', 'h', $1 FROM generate_series(1, 501) n"));
  struct Case {
    const char* query;
    size_t n;
  } cases[] = {{"", 100},         {"?limit=1000", 500}, {"?limit=0", 100},
               {"?limit=ten", 100}, {"?limit=7", 7},    {"?limit=500&offset=495", 6}};
  for (const auto& c : cases) {
    Answer a = Get(c.query);
    EXPECT_EQ(Ids(a).size(), c.n) << c.query;
    EXPECT_EQ(a.body["total"], 501) << c.query;
  }
}

}  // namespace
}  // namespace tolvanix::handlers
