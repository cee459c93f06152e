/*
 * Checks the activity log from its pure helpers up to its batch writer, by comparing what went in
 * with the rows PostgreSQL holds, the lines logged and the events a subscriber receives. The plain
 * tests call text cleaning, JSON repair, filter parsing and report parsing directly and need no
 * database. The fixtures build on each other: the first supplies a broadcaster and a fresh
 * workspace id, the next can hold back inserts with a table lock, and the last puts a breakable
 * relay between the writer and the database. Subscriptions and log captures are opened before the
 * rows are logged, because their results are read afterwards.
 */
#include "activity/activity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity/text.h"
#include "activity/writer.h"
#include "base/log.h"
#include "base/utf8.h"
#include "testing/relay.h"
#include "testing/stores.h"
#include "ws/hub.h"

namespace tolvanix::activity {
namespace {

using jsonx::Json;

constexpr std::string_view kFFFD = utf8::kReplacement;

// Replacement goes byte by byte: the three bytes of an encoded surrogate give three replacement
// characters, not one, and a lead byte cut off at the end of the text gives one.
TEST(TextTest, IllFormedUTF8AndNulBecomeTheReplacementCharacter) {
  // The fields are std::string so that inputs can hold NUL bytes; those cases pass an explicit
  // length, since a plain literal would end at its first NUL.
  struct Case {
    std::string in, clean;
  };
  std::string r(kFFFD);
  for (const Case& c : std::vector<Case>{
           {"é ✓ 😀", "é ✓ 😀"},
           {"a\xff"
            "b",
            "a" + r + "b"},
           {"\xed\xa0\x80", r + r + r},  // surrogate
           {std::string("a\0b\0", 4), "a" + r + "b" + r},
           {std::string("\0\xc3", 2), r + r},
       }) {
    EXPECT_EQ(CleanText(c.in), c.clean) << c.in;
  }
}

// Two results are told apart by their spacing: text that passes untouched comes back byte for
// byte, while text that had to be parsed and written again loses the space after its colons.
TEST(TextTest, StorableJsonKeepsValidTextAndRepairsWhatJsonbRefuses) {
  // The 23-digit integer would lose digits if it went through a double, so valid text has to come
  // back as it was.
  EXPECT_EQ(StorableJson(R"({"n": 12345678901234567890123})"), R"({"n": 12345678901234567890123})");
  EXPECT_EQ(StorableJson(R"({"a\u0000": "x\u0000y"})"),
            "{\"a" + std::string(kFFFD) + "\":\"x" + std::string(kFFFD) + "y\"}");
  EXPECT_EQ(StorableJson("{\"k\":\"\xff\"}"), "{\"k\":\"" + std::string(kFFFD) + "\"}");
  // The JSON text holds an escaped backslash followed by u0000, which is no NUL. The value stays
  // the same, though the missing space shows that the text was written again.
  EXPECT_EQ(StorableJson(R"({"k": "\\u0000"})"), R"({"k":"\\u0000"})");  // a literal backslash
  // numeric holds 16383 digits after the point: a number beyond is read as
  // the double it is (0); one within, and the same text in a string, stay.
  EXPECT_EQ(StorableJson(R"({"n": 1e-16384, "s": "1e-16384"})"), R"({"n":0.0,"s":"1e-16384"})");
  // After the point come 16383 zeros and then the 1, which is therefore digit 16384, one past what
  // numeric holds.
  EXPECT_EQ(StorableJson("[0." + std::string(16383, '0') + "1]"), "[0.0]");
  // The exact edge: 1.5e-16382 has one digit after the point plus 16382 from the exponent, 16383
  // in all, so the text is kept, spaces and exponent spelling included.
  EXPECT_EQ(StorableJson(R"([1.5e-16382, -2E+3])"), R"([1.5e-16382, -2E+3])");
  // Empty text, an unclosed object, a bare word and text after a complete value all give no
  // result, which leaves the fallback to the caller.
  for (const char* bad : {"", "{", "nope", "{\"a\":1} x"}) {
    EXPECT_FALSE(StorableJson(bad).has_value()) << bad;
  }
}

TEST(ListFilterTest, LimitsAndSources) {
  struct Case {
    std::string limit;
    int64_t want;
  };
  // A number too large for int64 is still treated as a number: the positive one is cut to 500 and
  // the negative one falls back to 100, like -1. Trailing letters, as in "12x", void the whole
  // value instead of giving 12.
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
  // Comparing the optional with false also proves that it is set, because an empty optional is not
  // equal to false. "canvas" and no source at all are thus different filters.
  EXPECT_EQ(ParseListFilter("", "canvas", "")->from_agent, false);
  EXPECT_EQ(ParseListFilter("", "agent", "")->from_agent, true);
  EXPECT_FALSE(ParseListFilter("", "", "")->from_agent.has_value());
  // The source is matched with its case, so "Canvas" is refused.
  auto bad = ParseListFilter("", "Canvas", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "source must be 'canvas' or 'agent'");
}

// Gives each test real stores, a broadcaster and a workspace id of its own, so that queries by id_
// see just the rows of that test.
class LogActivityTest : public tolvanix::testing::StoresTest {
 protected:
  void SetUp() override {
    tolvanix::testing::StoresTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so the failure has to
    // be checked here before the stores are used.
    if (HasFatalFailure()) return;
    broadcaster_.emplace(hub_, testing::TestPool(), testing::TestRedis());
    id_ = tolvanix::testing::UniqueId();
  }
  // The destructor body runs before the members are destroyed, so the hub is closed while the
  // broadcaster built on it still exists.
  ~LogActivityTest() override { hub_.Close(); }

  // The one stored row of the workspace, its columns as text ("NULL" for NULL).
  std::vector<std::string> StoredRow() {
    // COALESCE lets every column be read as a string. SQL NULL shows as "NULL" in capitals,
    // whereas a stored JSON null shows as "null".
    auto r = testing::TestPool().Exec(
        Context(),
        "SELECT COALESCE(source_id, 'NULL'), COALESCE(method, 'NULL'), "
        "COALESCE(summary, 'NULL'), COALESCE(request_body::text, 'NULL'), "
        "COALESCE(response_body::text, 'NULL'), COALESCE(error_detail, 'NULL'), "
        "status FROM activity_logs WHERE workspace_id = $1",
        id_);
    // With no row or several, the failure is recorded and an empty vector returned, so the
    // caller's comparison fails too instead of indexing a missing row.
    EXPECT_TRUE(r.has_value() && r->size() == 1);
    std::vector<std::string> out;
    if (r.has_value() && r->size() == 1) {
      for (const auto& f : (*r)[0]) out.push_back(f.as<std::string>());
    }
    return out;
  }

  // Declared before broadcaster_, which is constructed on it, and so destroyed after it.
  ws::Hub hub_;
  std::optional<events::Broadcaster> broadcaster_;
  std::string id_;
};

TEST_F(LogActivityTest, RowsSurviveBodiesAndTextsThatTheDatabaseWouldRefuse) {
  std::string r(kFFFD);
  // The NUL bytes need the explicit lengths 3 and 2. The empty summary is present, not absent, and
  // must come back as "" and not as NULL.
  ActivityParams p{.workspace_id = id_,
                   .activity_type = kTypeA2AReceive,
                   .source_id = std::string("channel:\xff"),
                   .method = std::string("a\0b", 3),
                   .summary = "",
                   .request_body = RawJson{R"({"text":"nul \u0000 here"})"},
                   .response_body = RawJson{"{\"text\":\"bad \xfe byte\",\"n\":1e-20000}"},
                   .status = "ok",
                   .error_detail = std::string("x\0", 2)};
  // A null broadcaster is allowed: the row is stored and nothing is announced.
  LogActivity(Context(), testing::TestPool(), nullptr, p);
  // jsonb gives back its own layout, with "n" ahead of the longer key "text" and a space after
  // each colon, so the expected bodies differ from the input in more than the repairs.
  EXPECT_EQ(StoredRow(),
            (std::vector<std::string>{
                "channel:" + r, "a" + r + "b", "", "{\"text\": \"nul " + r + " here\"}",
                "{\"n\": 0.0, \"text\": \"bad " + r + " byte\"}", "x" + r, "ok"}));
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
  // The empty request body was present but is no JSON, so it is stored as JSON null ("null"),
  // while the absent texts are SQL NULL ("NULL").
  EXPECT_EQ(StoredRow(), (std::vector<std::string>{"NULL", "NULL", "NULL", "null",
                                                   R"({"ok": true})", "NULL", "error"}));
  EXPECT_TRUE(logs.Contains("LogActivity: failed to marshal request_body for " + id_ + ": "));
  // The deadline turns an event that never arrives into a failed assertion instead of an endless
  // wait.
  auto event = sub.queue->Next(Context().WithTimeout(std::chrono::seconds(10)));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event, "ACTIVITY_LOGGED");
  // The whole payload is compared, so a body slipping into the event would fail here. Absent texts
  // are sent as null, not left out.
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
  // LogActivity runs in the caller's task and has returned by now, so the queue can be checked
  // without waiting.
  EXPECT_EQ(sub.queue->size(), 0u);
  sub.cancel();
}

// Adds the means to make rows pile up: while inserts are blocked, the rows handed to the writer
// wait together and can share a statement.
class WriterTest : public LogActivityTest {
 protected:
  // Holds a lock that keeps every insert into activity_logs waiting until
  // the returned promise is set; returns once the lock is held.
  std::future<Status> BlockInserts(std::promise<void>& release) {
    std::promise<void> locked;
    // std::launch::async is required: a deferred task would not start until the future is asked
    // for, and the wait for the lock below would never end. The caller's release promise is held
    // by reference and must outlive the returned future.
    auto held = std::async(std::launch::async, [&, &locked = locked] {
      return testing::TestPool().Tx(Context(), [&](pqxx::work& w) -> Status {
        // EXCLUSIVE conflicts with the lock an INSERT takes but still lets plain SELECTs through.
        // It lasts until the transaction ends, which is when the lambda returns.
        w.exec("LOCK TABLE activity_logs IN EXCLUSIVE MODE");
        locked.set_value();
        release.get_future().wait();
        return Ok();
      });
    });
    locked.get_future().wait();
    return held;
  }

  // Sorted by the summary text, not by insertion, so tests choose summaries whose text order is
  // the order they expect.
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
      "plain", "with \"quotes\"", "back\\slash\\", "{braces},commas", "NULL",  "",
      "é ✓ 😀", "new\nline\ttab",  " spaced ",      std::nullopt,      "tail\\"};
  {
    Writer writer(testing::TestPool(), &*broadcaster_, std::chrono::seconds(30));
    std::promise<void> release;
    auto held = BlockInserts(release);
    // The summaries run from "100" to "110", all three digits long, so that sorting them as text
    // keeps the index order; a bare "10" would sort before "2".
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
    // Released once all rows are handed over, so that they had to wait behind the lock.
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
    // The text "NULL" and an absent value are both among the inputs and must stay distinct: the
    // first comes back as text, the second as SQL NULL.
    if (texts[i].has_value()) {
      EXPECT_EQ(row[0].as<std::string>(), *texts[i]);
      EXPECT_EQ(row[1].as<std::string>(), *texts[i]);
      EXPECT_EQ(Json::parse(row[2].as<std::string>()), Json(*texts[i]));
    } else {
      EXPECT_TRUE(row[0].is_null());
      EXPECT_TRUE(row[1].is_null());
      EXPECT_TRUE(row[2].is_null());
    }
    // The number keeps its trailing zero as 1.50, which shows that the raw body was not passed
    // through a double; the key order and spacing are jsonb's.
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

// Rows that together pass the byte bound of one statement are split over
// several, none lost or stored twice.
TEST_F(WriterTest, RowsOverTheByteBoundOfAStatementGoInTheNext) {
  const std::string big(3 << 20, 'x');  // three such rows pass the bound
  {
    Writer writer(testing::TestPool(), &*broadcaster_, std::chrono::seconds(60));
    std::promise<void> release;
    auto held = BlockInserts(release);
    // Each body is 3 << 20 = 3,145,728 characters, so the five rows carry about 15.7 million.
    for (int i = 0; i < 5; ++i) {
      writer.Log({.workspace_id = id_,
                  .activity_type = kTypeA2AReceive,
                  .summary = std::to_string(i),
                  .response_body = Json(big),
                  .status = "ok"});
    }
    release.set_value();
    ASSERT_TRUE(held.get().has_value());
    writer.WaitIdle();
  }
  // Comparing the full list catches both a lost row and one stored twice.
  EXPECT_EQ(Summaries(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST_F(WriterTest, ABadRowCostsOnlyItself) {
  logx::Capture logs;
  {
    Writer writer(testing::TestPool(), nullptr, std::chrono::seconds(30));
    std::promise<void> release;
    auto held = BlockInserts(release);
    // The refused row stands between two good ones. A statement holding all three would fail as a
    // whole, so the good rows have to be stored apart from it.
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
  // Waited for before the lock is released; in the other order a late insert could still succeed
  // and the rows would not have to time out.
  writer.WaitIdle();
  release.set_value();
  ASSERT_TRUE(held.get().has_value());
  EXPECT_TRUE(Summaries().empty());
  EXPECT_TRUE(logs.Contains("LogActivity insert error: "));
}

// The database out of reach for a moment: a relay in front of it is cut,
// then restored.
class WriterOutageTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    if (HasFatalFailure()) return;
    // The writer under test gets a pool that goes through this relay, while Summaries and the
    // broadcaster use the test pool, so cutting the relay affects the writer's own connections.
    auto relay = tolvanix::testing::TcpRelay::ForURL(tolvanix::testing::Stores()->database_url);
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    relay_ = std::move(*relay);
    auto pool = db::Pool::Open(relay_->url());
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_ = std::move(*pool);
  }

  void LogRow(Writer& writer, const std::string& summary) {
    writer.Log({.workspace_id = id_,
                .activity_type = kTypeA2AReceive,
                .summary = summary,
                .status = "ok"});
  }

  // Waits until a line with `needle` was logged `times` times.
  static void WaitForLog(const logx::Capture& logs, std::string_view needle, size_t times = 1) {
    // An upper bound on the polling. The assertion below returns from this helper alone, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto count = [&] {
      auto lines = logs.Lines();
      return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find(needle) != std::string::npos;
      }));
    };
    while (count() < times) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no log line " << needle;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::unique_ptr<tolvanix::testing::TcpRelay> relay_;
  // Declared after relay_, so the pool is destroyed before the relay its connections run through.
  std::unique_ptr<db::Pool> pool_;
};

TEST_F(WriterOutageTest, RowsWaitForTheDatabaseToComeBack) {
  auto sub = broadcaster_->SubscribeSSE(id_);
  logx::Capture logs;
  Writer writer(*pool_, &*broadcaster_, std::chrono::seconds(60));
  LogRow(writer, "before");
  // Makes sure that "before" is stored while the connection still works; otherwise it could be
  // caught up in the outage.
  writer.WaitIdle();
  relay_->Break();
  for (const char* s : {"during 1", "during 2", "during 3"}) LogRow(writer, s);
  // Failed twice: the rows were kept after the first failure.
  ASSERT_NO_FATAL_FAILURE(WaitForLog(logs, "LogActivity insert error: ", 2));
  // Taken just before the relay is restored. None of the waiting rows can be inserted earlier, so
  // a created_at below this value must be the hand-over time. Microseconds match the unit the
  // query returns.
  auto restored = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  relay_->Restore();
  writer.WaitIdle();
  EXPECT_EQ(Summaries(), (std::vector<std::string>{"before", "during 1", "during 2", "during 3"}));
  // Each row keeps the time it was handed over, not that of its late insert,
  // and the order of its hand-over.
  auto times = testing::TestPool().Exec(
      Context(),
      "SELECT (extract(epoch FROM created_at) * 1000000)::bigint FROM activity_logs "
      "WHERE workspace_id = $1 AND summary LIKE 'during%' ORDER BY summary",
      id_);
  ASSERT_TRUE(times.has_value()) << times.error().message();
  ASSERT_EQ(times->size(), 3u);
  int64_t last = 0;
  for (const auto& row : *times) {
    auto at = row[0].as<int64_t>();
    EXPECT_LT(at, restored);
    // Equal times are accepted, since two rows can be handed over within one microsecond.
    EXPECT_GE(at, last);
    last = at;
  }
  EXPECT_FALSE(logs.Contains("retry bound reached"));
  // One event for "before" and one for each of the three delayed rows.
  for (int i = 0; i < 4; ++i) {
    auto event = sub.queue->Next(Context().WithTimeout(std::chrono::seconds(10)));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->event, "ACTIVITY_LOGGED");
  }
  sub.cancel();
}

TEST_F(WriterOutageTest, RowsStillNotStoredAtTheirBoundAreDroppedWithALogLine) {
  logx::Capture logs;
  // Cut before the writer exists, so none of its attempts can reach the database.
  relay_->Break();
  Writer writer(*pool_, nullptr, std::chrono::milliseconds(300));
  LogRow(writer, "a");
  LogRow(writer, "b");
  writer.WaitIdle();  // returns once they are dropped
  EXPECT_TRUE(logs.Contains("LogActivity insert error: "));
  // Both rows are reported in one line that carries their count.
  EXPECT_TRUE(logs.Contains("LogActivity: retry bound reached, 2 row(s) dropped: "));
  relay_->Restore();
  EXPECT_TRUE(Summaries().empty());
}

// At shutdown the writer does not wait out its back-off or the rows' bound:
// what can be stored now is, the rest is dropped and logged.
TEST_F(WriterOutageTest, StoppingTriesOnceMoreAndDoesNotWait) {
  relay_->Break();
  {
    logx::Capture logs;
    // With a bound of one hour, the rows cannot expire during the test, so the quick end must come
    // from the stop itself.
    Writer writer(*pool_, nullptr, std::chrono::hours(1));
    LogRow(writer, "back in time");
    ASSERT_NO_FATAL_FAILURE(WaitForLog(logs, "LogActivity insert error: "));
    // The first attempt has already failed by now. The block then ends and destroys the writer,
    // whose last try finds the database reachable again.
    relay_->Restore();
  }
  EXPECT_EQ(Summaries(), (std::vector<std::string>{"back in time"}));

  relay_->Break();
  {
    logx::Capture logs;
    Writer writer(*pool_, nullptr, std::chrono::hours(1));
    LogRow(writer, "lost");
    ASSERT_NO_FATAL_FAILURE(WaitForLog(logs, "LogActivity insert error: "));
    // Flush is called with the relay still cut, so the last try fails and the row is dropped. The
    // log line is there when Flush returns, long before the hour is up.
    writer.Flush();
    EXPECT_TRUE(logs.Contains("LogActivity: retry bound reached, 1 row(s) dropped: "));
  }
  relay_->Restore();
  EXPECT_EQ(Summaries(), (std::vector<std::string>{"back in time"}));
}

TEST(ReportTest, TheBodyPicksTheRowsColumns) {
  const std::string id = "3f2c1a9e-0000-4000-8000-000000000001";
  // Covers the fallbacks: a null request_body gives way to metadata, an empty method counts as
  // absent, a missing source_id becomes the reporting workspace, and a missing status becomes
  // "ok".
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

  // "x" is not the reporting workspace's id, so the report is refused as a permission error, not
  // as a malformed body.
  auto spoof = ParseReport(id, "", Json{{"activity_type", "agent_log"}, {"source_id", "x"}});
  ASSERT_FALSE(spoof.has_value());
  EXPECT_TRUE(IsPermissionDenied(spoof.error()));
  // 1LL << 40 is 1,099,511,627,776, which fits int64 but not a 32-bit integer, and is refused as
  // an invalid argument instead of being cut down.
  auto range =
      ParseReport(id, "", Json{{"activity_type", "agent_log"}, {"duration_ms", 1LL << 40}});
  ASSERT_FALSE(range.has_value());
  EXPECT_TRUE(IsInvalidArgument(range.error()));
}

}  // namespace
}  // namespace tolvanix::activity
