#include "activity/activity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "activity/text.h"
#include "base/log.h"
#include "testing/stores.h"
#include "ws/hub.h"

namespace tolvanix::activity {
namespace {

using jsonx::Json;

constexpr std::string_view kFFFD = kReplacementChar;

TEST(TextTest, IllFormedUTF8AndNulBecomeTheReplacementCharacter) {
  struct Case {
    std::string in, valid, clean;
  };
  std::string r(kFFFD);
  for (const Case& c : std::vector<Case>{
           {"plain", "plain", "plain"},
           {"é ✓ 😀", "é ✓ 😀", "é ✓ 😀"},
           {"a\xff"
            "b",
            "a" + r + "b", "a" + r + "b"},
           {"\xc3", r, r},                                      // cut sequence
           {"\xc0\xaf", r + r, r + r},                          // over-long form
           {"\xed\xa0\x80", r + r + r, r + r + r},              // surrogate
           {"\xf4\x90\x80\x80", r + r + r + r, r + r + r + r},  // beyond U+10FFFF
           {std::string("a\0b", 3), std::string("a\0b", 3), "a" + r + "b"},
       }) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(CleanText(c.in), c.clean) << c.in;
  }
}

TEST(TextTest, StorableJsonKeepsValidTextAndRepairsWhatJsonbRefuses) {
  EXPECT_EQ(StorableJson(R"({"n": 12345678901234567890123})"), R"({"n": 12345678901234567890123})");
  EXPECT_EQ(StorableJson(R"({"a\u0000": "x\u0000y"})"),
            "{\"a" + std::string(kFFFD) + "\":\"x" + std::string(kFFFD) + "y\"}");
  EXPECT_EQ(StorableJson("{\"k\":\"\xff\"}"), "{\"k\":\"" + std::string(kFFFD) + "\"}");
  EXPECT_EQ(StorableJson(R"({"k": "\\u0000"})"), R"({"k":"\\u0000"})");  // a literal backslash
  for (const char* bad : {"", "{", "nope", "{\"a\":1} x"}) {
    EXPECT_FALSE(StorableJson(bad).has_value()) << bad;
  }
}

TEST(ListFilterTest, LimitsAndSources) {
  struct Case {
    std::string limit;
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{"", 100},
                                         {"0", 100},
                                         {"-1", 100},
                                         {"abc", 100},
                                         {"12x", 100},
                                         {"1", 1},
                                         {"500", 500},
                                         {"501", 500},
                                         {"1000", 500},
                                         {"99999999999999999999", 500},
                                         {"-99999999999999999999", 100}}) {
    auto f = ParseListFilter("", "", c.limit);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->limit, c.want) << c.limit;
  }
  EXPECT_EQ(ParseListFilter("", "canvas", "")->from_agent, false);
  EXPECT_EQ(ParseListFilter("", "agent", "")->from_agent, true);
  EXPECT_FALSE(ParseListFilter("", "", "")->from_agent.has_value());
  auto bad = ParseListFilter("", "Canvas", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "source must be 'canvas' or 'agent'");
}

class LogActivityTest : public tolvanix::testing::StoresTest {
 protected:
  void SetUp() override {
    tolvanix::testing::StoresTest::SetUp();
    if (HasFatalFailure()) return;
    broadcaster_.emplace(hub_);
    id_ = tolvanix::testing::UniqueId();
  }
  ~LogActivityTest() override { hub_.Close(); }

  // The one stored row of the workspace, its columns as text ("NULL" for NULL).
  std::vector<std::string> StoredRow() {
    auto r = db::DB().Exec(Context(),
                           "SELECT COALESCE(source_id, 'NULL'), COALESCE(method, 'NULL'), "
                           "COALESCE(summary, 'NULL'), COALESCE(request_body::text, 'NULL'), "
                           "COALESCE(response_body::text, 'NULL'), COALESCE(error_detail, 'NULL'), "
                           "status FROM activity_logs WHERE workspace_id = $1",
                           id_);
    EXPECT_TRUE(r.has_value() && r->size() == 1);
    std::vector<std::string> out;
    if (r.has_value() && r->size() == 1) {
      for (const auto& f : (*r)[0]) out.push_back(f.as<std::string>());
    }
    return out;
  }

  ws::Hub hub_;
  std::optional<events::Broadcaster> broadcaster_;
  std::string id_;
};

TEST_F(LogActivityTest, RowsSurviveBodiesAndTextsThatTheDatabaseWouldRefuse) {
  std::string r(kFFFD);
  ActivityParams p{.workspace_id = id_,
                   .activity_type = kTypeA2AReceive,
                   .source_id = std::string("channel:\xff"),
                   .method = std::string("a\0b", 3),
                   .summary = "",
                   .request_body = RawJson{R"({"text":"nul \u0000 here"})"},
                   .response_body = RawJson{"{\"text\":\"bad \xfe byte\"}"},
                   .status = "ok",
                   .error_detail = std::string("x\0", 2)};
  LogActivity(Context(), db::DB(), nullptr, p);
  EXPECT_EQ(StoredRow(),
            (std::vector<std::string>{"channel:" + r, "a" + r + "b", "",
                                      "{\"text\": \"nul " + r + " here\"}",
                                      "{\"text\": \"bad " + r + " byte\"}", "x" + r, "ok"}));
}

TEST_F(LogActivityTest, BodiesThatAreNotJsonAreStoredAsJsonNull) {
  auto sub = broadcaster_->SubscribeSSE(id_);
  logx::Capture logs;
  LogActivity(Context(), db::DB(), &*broadcaster_,
              {.workspace_id = id_,
               .activity_type = kTypeA2AReceive,
               .request_body = RawJson{""},
               .response_body = Json{{"ok", true}},
               .duration_ms = 5,
               .status = "error"});
  EXPECT_EQ(StoredRow(), (std::vector<std::string>{"NULL", "NULL", "NULL", "null",
                                                   R"({"ok": true})", "NULL", "error"}));
  EXPECT_TRUE(logs.Contains("LogActivity: failed to marshal request_body for " + id_ + ": "));
  auto event = sub.queue->Next(Context().WithTimeout(std::chrono::seconds(10)));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event, "ACTIVITY_LOGGED");
  EXPECT_EQ(Json::parse(event->payload), Json({{"activity_type", "a2a_receive"},
                                               {"method", nullptr},
                                               {"summary", nullptr},
                                               {"status", "error"},
                                               {"source_id", nullptr},
                                               {"target_id", nullptr},
                                               {"duration_ms", 5}}));
  sub.cancel();
}

TEST_F(LogActivityTest, AFailedInsertIsLoggedAndAnnouncesNothing) {
  auto sub = broadcaster_->SubscribeSSE("not-a-uuid");
  logx::Capture logs;
  LogActivity(Context(), db::DB(), &*broadcaster_,
              {.workspace_id = "not-a-uuid", .activity_type = "agent_log", .status = "ok"});
  EXPECT_TRUE(logs.Contains("LogActivity insert error: "));
  EXPECT_EQ(sub.queue->size(), 0u);
  sub.cancel();
}

TEST(ReportTest, TheBodyPicksTheRowsColumns) {
  const std::string id = "3f2c1a9e-0000-4000-8000-000000000001";
  auto p = ParseReport(id, "10.0.0.1",
                       Json{{"activity_type", "memory_write"},
                            {"request_body", nullptr},
                            {"metadata", {{"m", 1}}},
                            {"method", ""}});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->source_id, id);
  EXPECT_FALSE(p->method.has_value());
  EXPECT_FALSE(p->response_body.has_value());
  EXPECT_EQ(std::get<Json>(*p->request_body), Json({{"m", 1}}));
  EXPECT_EQ(p->status, "ok");

  auto none = ParseReport(id, "", Json{{"activity_type", "agent_log"}});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->request_body.has_value());

  auto spoof = ParseReport(id, "", Json{{"activity_type", "agent_log"}, {"source_id", "x"}});
  ASSERT_FALSE(spoof.has_value());
  EXPECT_TRUE(IsPermissionDenied(spoof.error()));
  auto range =
      ParseReport(id, "", Json{{"activity_type", "agent_log"}, {"duration_ms", 1LL << 40}});
  ASSERT_FALSE(range.has_value());
  EXPECT_TRUE(IsInvalidArgument(range.error()));
}

}  // namespace
}  // namespace tolvanix::activity
