#include "activity/activity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity/text.h"
#include "activity/writer.h"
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
    broadcaster_.emplace(hub_, testing::TestPool(), testing::TestRedis());
    id_ = tolvanix::testing::UniqueId();
  }
  ~LogActivityTest() override { hub_.Close(); }

  // The one stored row of the workspace, its columns as text ("NULL" for NULL).
  std::vector<std::string> StoredRow() {
    auto r = testing::TestPool().Exec(
        Context(),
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
  LogActivity(Context(), testing::TestPool(), nullptr, p);
  EXPECT_EQ(StoredRow(),
            (std::vector<std::string>{"channel:" + r, "a" + r + "b", "",
                                      "{\"text\": \"nul " + r + " here\"}",
                                      "{\"text\": \"bad " + r + " byte\"}", "x" + r, "ok"}));
}

TEST_F(LogActivityTest, BodiesThatAreNotJsonAreStoredAsJsonNull) {
  auto sub = broadcaster_->SubscribeSSE(id_);
  logx::Capture logs;
  LogActivity(Context(), testing::TestPool(), &*broadcaster_,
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
  LogActivity(Context(), testing::TestPool(), &*broadcaster_,
              {.workspace_id = "not-a-uuid", .activity_type = "agent_log", .status = "ok"});
  EXPECT_TRUE(logs.Contains("LogActivity insert error: "));
  EXPECT_EQ(sub.queue->size(), 0u);
  sub.cancel();
}

class WriterTest : public LogActivityTest {
 protected:
  // Holds a lock that keeps every insert into activity_logs waiting until
  // the returned promise is set; returns once the lock is held.
  std::future<Status> BlockInserts(std::promise<void>& release) {
    std::promise<void> locked;
    auto held = std::async(std::launch::async, [&, &locked = locked] {
      return testing::TestPool().Tx(Context(), [&](pqxx::work& w) -> Status {
        w.exec("LOCK TABLE activity_logs IN EXCLUSIVE MODE");
        locked.set_value();
        release.get_future().wait();
        return Ok();
      });
    });
    locked.get_future().wait();
    return held;
  }

  std::vector<std::string> Summaries() {
    auto r = testing::TestPool().Exec(Context(),
                                      "SELECT COALESCE(summary, 'NULL') FROM activity_logs "
                                      "WHERE workspace_id = $1 ORDER BY summary",
                                      id_);
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> out;
    if (r.has_value()) {
      for (const auto& row : *r) out.push_back(row[0].as<std::string>());
    }
    return out;
  }
};

TEST_F(WriterTest, RowsWaitingTogetherAreStoredExactlyAndAnnounced) {
  auto sub = broadcaster_->SubscribeSSE(id_);
  std::string r(kFFFD);
  // Texts that an array literal must carry unchanged.
  std::vector<std::optional<std::string>> texts = {
      "plain",     "with \"quotes\"", "back\\slash\\", "{braces},commas", "NULL",
      "",          "é ✓ 😀",           "new\nline\ttab",  " spaced ",        std::nullopt,
      "tail\\"};
  {
    Writer writer(testing::TestPool(), &*broadcaster_, std::chrono::seconds(30));
    std::promise<void> release;
    auto held = BlockInserts(release);
    for (size_t i = 0; i < texts.size(); ++i) {
      writer.Log({.workspace_id = id_,
                  .activity_type = kTypeA2AReceive,
                  .source_id = texts[i],
                  .method = "m",
                  .summary = std::to_string(100 + i),
                  .request_body = RawJson{R"({"q":"a\"b","n":1.50})"},
                  .response_body = texts[i].has_value() ? std::optional<JsonValue>(Json(*texts[i]))
                                                        : std::nullopt,
                  .duration_ms = static_cast<int64_t>(i),
                  .status = "ok",
                  .error_detail = texts[i]});
    }
    release.set_value();
    ASSERT_TRUE(held.get().has_value());
    writer.WaitIdle();
  }
  auto rows = testing::TestPool().Exec(Context(),
                                       "SELECT source_id, error_detail, response_body::text, "
                                       "request_body::text, duration_ms FROM activity_logs "
                                       "WHERE workspace_id = $1 ORDER BY summary",
                                       id_);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& row = (*rows)[i];
    if (texts[i].has_value()) {
      EXPECT_EQ(row[0].as<std::string>(), *texts[i]);
      EXPECT_EQ(row[1].as<std::string>(), *texts[i]);
      EXPECT_EQ(Json::parse(row[2].as<std::string>()), Json(*texts[i]));
    } else {
      EXPECT_TRUE(row[0].is_null());
      EXPECT_TRUE(row[1].is_null());
      EXPECT_TRUE(row[2].is_null());
    }
    EXPECT_EQ(row[3].as<std::string>(), R"({"n": 1.50, "q": "a\"b"})");
    EXPECT_EQ(row[4].as<int>(), static_cast<int>(i));
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    auto event = sub.queue->Next(Context().WithTimeout(std::chrono::seconds(10)));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->event, "ACTIVITY_LOGGED");
  }
  sub.cancel();
}

TEST_F(WriterTest, ABadRowCostsOnlyItself) {
  logx::Capture logs;
  {
    Writer writer(testing::TestPool(), nullptr, std::chrono::seconds(30));
    std::promise<void> release;
    auto held = BlockInserts(release);
    for (std::string ws : {id_, std::string("not-a-uuid"), id_}) {
      writer.Log({.workspace_id = ws,
                  .activity_type = "agent_log",
                  .summary = ws == id_ ? "good" : "bad",
                  .status = "ok"});
    }
    release.set_value();
    ASSERT_TRUE(held.get().has_value());
  }  // the writer stores what is queued before it goes
  EXPECT_EQ(Summaries(), (std::vector<std::string>{"good", "good"}));
  EXPECT_TRUE(logs.Contains("LogActivity insert error: "));
}

TEST_F(WriterTest, RowsNotStoredWithinTheTimeoutAreLoggedAsFailed) {
  logx::Capture logs;
  auto timeout = std::chrono::milliseconds(100);
  Writer writer(testing::TestPool(), nullptr, timeout);
  std::promise<void> release;
  auto held = BlockInserts(release);
  auto queued = std::chrono::steady_clock::now();
  writer.Log({.workspace_id = id_, .activity_type = "agent_log", .summary = "a", .status = "ok"});
  writer.Log({.workspace_id = id_, .activity_type = "agent_log", .summary = "b", .status = "ok"});
  // Both rows' time runs out while the table is locked.
  while (std::chrono::steady_clock::now() < queued + timeout) std::this_thread::yield();
  writer.WaitIdle();
  release.set_value();
  ASSERT_TRUE(held.get().has_value());
  EXPECT_TRUE(Summaries().empty());
  EXPECT_TRUE(logs.Contains("LogActivity insert error: "));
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
