#include "handlers/budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "a2a/token_usage.h"
#include "base/timefmt.h"
#include "testing/http.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"
#include "wsauth/guards.h"

namespace tolvanix::handlers {
namespace {

using jsonx::Json;
using Answer = testing::JsonAnswer;

// The budget, config and metrics routes of the route table; every call carries
// the token of the workspace it addresses (AdminAuth accepts any live token
// while no ADMIN_TOKEN is set).
class BudgetRoutesTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(srv_.Start());
    ws_ = NewWorkspace();
  }

  std::string NewWorkspace() {
    std::string id = wsauth::test::NewWorkspace();
    tokens_[id] = wsauth::test::Issue(id);
    return id;
  }
  Answer Call(const std::string& ws, const std::string& method, const std::string& path,
              std::string body = "") {
    return testing::CallJson(client_, {.method = method,
                                       .url = "http://" + srv_.Host() + "/workspaces/" + ws + path,
                                       .headers = {{"Authorization", "Bearer " + tokens_[ws]},
                                                   {"Content-Type", "application/json"}},
                                       .body = std::move(body)});
  }
  void SetSpend(const std::string& ws, std::optional<int64_t> limit, std::optional<int64_t> spend) {
    auto r = testing::TestPool().Exec(
        Context(), "UPDATE workspaces SET budget_limit = $2, monthly_spend = $3 WHERE id = $1", ws,
        limit, spend);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  testing::RouteTableServer srv_;
  httpx::Client client_;
  std::string ws_;
  std::map<std::string, std::string> tokens_;
};

TEST_F(BudgetRoutesTest, BudgetAnswerFollowsLimitAndSpend) {
  const Json unlimited = {
      {"budget_limit", nullptr}, {"monthly_spend", 0}, {"budget_remaining", nullptr}};
  EXPECT_EQ(Call(ws_, "GET", "/budget").body, unlimited);
  ASSERT_NO_FATAL_FAILURE(SetSpend(ws_, std::nullopt, 0));
  EXPECT_EQ(Call(ws_, "GET", "/budget").body, unlimited);
  ASSERT_NO_FATAL_FAILURE(SetSpend(ws_, 1000, 1500));
  EXPECT_EQ(Call(ws_, "GET", "/budget").body,
            Json({{"budget_limit", 1000}, {"monthly_spend", 1500}, {"budget_remaining", -500}}));
}

TEST_F(BudgetRoutesTest, PatchBudgetChecksTheValueFirst) {
  const std::string not_integer = "budget_limit must be an integer (USD cents) or null";
  struct Case {
    std::string body;
    int status;
    Json limit;  // the stored limit afterwards, or the error text
  };
  const std::vector<Case> cases = {
      {R"({"budget_limit": 12.7})", 200, 12},
      {R"({"budget_limit": -1})", 400, "budget_limit must be >= 0 (USD cents)"},
      {R"({"budget_limit": -0.5})", 400, "budget_limit must be >= 0 (USD cents)"},
      {R"({"budget_limit": "100"})", 400, not_integer},
      {R"({"budget_limit": true})", 400, not_integer},
      {R"({"budget_limit": [1]})", 400, not_integer},
      {R"({"budget_limit": 9223372036854775808})", 400, not_integer},
      {R"({"budget_limit": 1e30})", 400, not_integer},
      {R"({"budget_limit": 9223372036854775807})", 200, 9223372036854775807LL},
      {R"({})", 400, "budget_limit field is required"},
      {R"({"budget_limit": 500})", 200, 500},
      {R"({"budget_limit": null})", 200, nullptr},
  };
  for (const Case& c : cases) {
    Answer a = Call(ws_, "PATCH", "/budget", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(a.body["budget_limit"], c.limit) << c.body;
      EXPECT_EQ(Call(ws_, "GET", "/budget").body["budget_limit"], c.limit) << c.body;
    } else {
      EXPECT_EQ(a.body, Json({{"error", c.limit}})) << c.body;
    }
  }
  EXPECT_EQ(Call(ws_, "PATCH", "/budget", "not json").status, 400);
  EXPECT_EQ(Call(ws_, "PATCH", "/budget", "[1]").status, 400);

  // A removed workspace: 404 for a good value, 400 still for a bad one; its
  // metrics still answer.
  wsauth::test::SetStatus(ws_, "removed");
  std::string other = NewWorkspace();  // AdminAuth: a live token of another workspace
  tokens_[ws_] = tokens_[other];
  EXPECT_EQ(Call(ws_, "PATCH", "/budget", R"({"budget_limit": 5})").body,
            Json({{"error", "workspace not found"}}));
  EXPECT_EQ(Call(ws_, "PATCH", "/budget", R"({"budget_limit": -5})").status, 400);
  EXPECT_EQ(Call(ws_, "PATCH", "/budget", R"({"budget_limit": 5})").status, 404);
}

TEST_F(BudgetRoutesTest, RemovedWorkspaceHasNoBudgetButHasMetrics) {
  // A removed workspace's tokens no longer validate: the same-origin canvas
  // reaches its routes.
  std::string id = wsauth::test::NewWorkspace("removed");
  wsauth::SetCanvasProxyActiveForTest(true);
  auto canvas = [&](const std::string& path) {
    return testing::CallJson(client_, {.method = "GET",
                                       .url = "http://" + srv_.Host() + "/workspaces/" + id + path,
                                       .headers = {{"Origin", "http://" + srv_.Host()}}});
  };
  Answer budget = canvas("/budget");
  Answer metrics = canvas("/metrics");
  wsauth::SetCanvasProxyActiveForTest(std::nullopt);
  EXPECT_EQ(budget.status, 404);
  EXPECT_EQ(budget.body, Json({{"error", "workspace not found"}}));
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.body["total_calls"], 0);
}

TEST_F(BudgetRoutesTest, ConfigDocumentMergesShallowly) {
  EXPECT_EQ(Call(ws_, "GET", "/config").body, Json({{"data", Json::object()}}));
  for (const char* patch :
       {R"({"a": 1, "n": {"x": 1}})", R"({"b": 2, "n": {"y": 2}})", R"({"a": null})"}) {
    Answer a = Call(ws_, "PATCH", "/config", patch);
    EXPECT_EQ(a.status, 200) << patch;
    EXPECT_EQ(a.body, Json({{"status", "updated"}}));
  }
  const Json want = {{"data", {{"a", nullptr}, {"b", 2}, {"n", {{"y", 2}}}}}};
  EXPECT_EQ(Call(ws_, "GET", "/config").body, want);
  for (const char* bad : {"not json", "", "{\"a\": 1} x"}) {
    Answer a = Call(ws_, "PATCH", "/config", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, Json({{"error", "invalid JSON"}})) << bad;
  }
  EXPECT_EQ(Call(ws_, "GET", "/config").body, want);

  // Non-objects combine by the operator's rules.
  std::string other = NewWorkspace();
  ASSERT_EQ(Call(other, "PATCH", "/config", "[1]").status, 200);
  ASSERT_EQ(Call(other, "PATCH", "/config", "[2]").status, 200);
  ASSERT_EQ(Call(other, "PATCH", "/config", R"({"k": 3})").status, 200);
  EXPECT_EQ(Call(other, "GET", "/config").body,
            Json({{"data", Json::parse(R"([1, 2, {"k": 3}])")}}));
}

TEST_F(BudgetRoutesTest, MetricsReportTodaysExactTotals) {
  std::string start = timefmt::RFC3339Nano(a2a::todayUTC());
  std::string end = timefmt::RFC3339Nano(a2a::todayUTC() + std::chrono::hours(24));
  EXPECT_EQ(Call(ws_, "GET", "/metrics").body, Json({{"input_tokens", 0},
                                                     {"output_tokens", 0},
                                                     {"total_calls", 0},
                                                     {"estimated_cost_usd", "0.000000"},
                                                     {"period_start", start},
                                                     {"period_end", end}}));
  EXPECT_EQ(start.substr(10), "T00:00:00Z");

  std::string priced = NewWorkspace();
  a2a::upsertTokenUsage(Context(), testing::TestPool(), priced, 1'000'000, 1'000'000);
  Answer p = Call(priced, "GET", "/metrics");
  EXPECT_EQ(p.body["estimated_cost_usd"], "18.000000");
  EXPECT_EQ(p.body["total_calls"], 1);

  // Concurrent additions for one workspace each count.
  constexpr int kThreads = 8, kCalls = 25;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCalls; ++i) {
          a2a::upsertTokenUsage(Context(), testing::TestPool(), ws_, 3, 5);
        }
      });
    }
  }
  Answer m = Call(ws_, "GET", "/metrics");
  EXPECT_EQ(m.body["input_tokens"], 3 * kThreads * kCalls);
  EXPECT_EQ(m.body["output_tokens"], 5 * kThreads * kCalls);
  EXPECT_EQ(m.body["total_calls"], kThreads * kCalls);

  EXPECT_EQ(Call(testing::UniqueId(), "GET", "/metrics").status, 401);  // no token: the guard
}

}  // namespace
}  // namespace tolvanix::handlers
