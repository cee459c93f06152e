#include "db/change_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "db/row_cache.h"
#include "testing/stores.h"

namespace tolvanix::db {
namespace {

using namespace std::chrono_literals;
using Clock = ChangeFeed::Clock;

constexpr auto kWait = 30s;
// A busy machine may take long for a round trip; a test must not read that
// as a feed that is down.
const ChangeFeedOptions kPatient{.catch_up_wait = kWait, .round_trip_limit = kWait};

// Polls for a condition (not for a time): true once it holds.
template <typename F>
bool Eventually(F cond) {
  for (auto until = Clock::now() + kWait; Clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// The changes a feed publishes for the given ids (and every forget-all), as
// "<kind letter> <id>" or "*".
class Recorder {
 public:
  Recorder(const ChangeFeed& feed, std::vector<std::string> ids)
      : ids_(std::move(ids)), sub_(feed.Subscribe([this](const Change& c) { Seen(c); })) {}

  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  void Seen(const Change& c) {
    static constexpr char kLetters[] = {'r', 's', 'h', 't'};
    std::lock_guard lock(mu_);
    if (c.kind == Change::Kind::kAll) {
      seen_.push_back("*");
    } else if (std::find(ids_.begin(), ids_.end(), c.id) != ids_.end()) {
      seen_.push_back(std::string(1, kLetters[static_cast<int>(c.kind)]) + " " + c.id);
    }
  }

  const std::vector<std::string> ids_;
  std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
  ChangeSubscription sub_;         // last
};

std::string NewWorkspace() {
  std::string id = testing::UniqueId();
  auto r = testing::TestPool().Exec(
      Context(), "INSERT INTO workspaces (id, name, status) VALUES ($1, $2, 'online')", id,
      "cf-" + id.substr(0, 8));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return id;
}

class ChangeFeedTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    StoresTest::SetUp();
    if (HasFatalFailure()) return;
    feed_.emplace(testing::TestPool(), testing::Stores()->database_url, kPatient);
    ASSERT_TRUE(feed_->WaitUpForTest(kWait));
  }

  // Whatever was committed before this call has been published.
  static void CatchUp() {
    ASSERT_TRUE(ChangeFeed::CaughtUp(testing::TestPool(), Clock::now(), Context()));
  }

  static void Exec(const std::string& sql, const std::string& a, const std::string& b) {
    auto r = sql.find("$2") != std::string::npos   ? testing::TestPool().Exec(Context(), sql, a, b)
             : sql.find("$1") != std::string::npos ? testing::TestPool().Exec(Context(), sql, a)
                                                   : testing::TestPool().Exec(Context(), sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }

  std::optional<ChangeFeed> feed_;
};

TEST_F(ChangeFeedTest, ChangesToTheColumnsAnswersAreReadFromAreAnnouncedInOrder) {
  std::string a = NewWorkspace(), b = NewWorkspace();
  CatchUp();  // their insertion is behind us
  Recorder rec(*feed_, {a, b});

  struct Case {
    const char* name;
    std::string sql;  // $1 = a, $2 = b
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"heartbeat counters",
       "UPDATE workspaces SET last_heartbeat_at = now(), active_tasks = 2, current_task = 'x', "
       "uptime_seconds = 9, last_error_rate = 0.2, updated_at = now() WHERE id = $1",
       {}},
      {"spend", "UPDATE workspaces SET monthly_spend = 7 WHERE id = $1", {"r " + a}},
      {"the same spend again", "UPDATE workspaces SET monthly_spend = 7 WHERE id = $1", {}},
      {"budget", "UPDATE workspaces SET budget_limit = 7 WHERE id = $1", {"r " + a}},
      {"name", "UPDATE workspaces SET name = 'renamed' WHERE id = $1", {"r " + a}},
      {"url", "UPDATE workspaces SET url = 'http://x' WHERE id = $1", {"r " + a}},
      {"runtime", "UPDATE workspaces SET runtime = 'external' WHERE id = $1", {"r " + a}},
      {"status", "UPDATE workspaces SET status = 'paused' WHERE id = $1", {"s " + a}},
      {"parent", "UPDATE workspaces SET parent_id = $2 WHERE id = $1", {"h " + a}},
      {"two rows in one statement",
       "UPDATE workspaces SET status = 'degraded' WHERE id IN ($1, $2)",
       {"s " + a, "s " + b}},
      {"a new token",
       "INSERT INTO workspace_auth_tokens (workspace_id, token_hash, prefix) "
       "VALUES ($1, '\\x00', 'p')",
       {}},
      {"a token's use",
       "UPDATE workspace_auth_tokens SET last_used_at = now() WHERE workspace_id = $1",
       {}},
      {"a revocation",
       "UPDATE workspace_auth_tokens SET revoked_at = now() WHERE workspace_id = $1",
       {"t " + a}},
      {"a token deleted", "DELETE FROM workspace_auth_tokens WHERE workspace_id = $1", {"t " + a}},
      {"a row deleted", "DELETE FROM workspaces WHERE id = $1", {"h " + a}},
      {"tokens truncated", "TRUNCATE workspace_auth_tokens", {"*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(c.sql, a, b);
    CatchUp();
    std::vector<std::string> seen = rec.Take(), want = c.seen;
    std::sort(seen.begin(), seen.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
  }
}

TEST_F(ChangeFeedTest, ALostConnectionForgetsEverythingAndListensAgain) {
  auto other = Pool::Open(testing::Stores()->database_url);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(ChangeFeed::CaughtUp(**other, Clock::now(), Context())) << "a pool without a feed";

  Recorder rec(*feed_, {});
  int pid = feed_->BackendPidForTest();
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(
      testing::TestPool().Exec(Context(), "SELECT pg_terminate_backend($1)", pid).has_value());
  EXPECT_TRUE(Eventually([&] {
    int now = feed_->BackendPidForTest();
    return now != 0 && now != pid;
  }));
  // Told to forget when the connection went and again once it listened anew.
  EXPECT_TRUE(Eventually([&] { return rec.Take().size() >= 1; }));

  std::string id = NewWorkspace();
  CatchUp();
  Recorder after(*feed_, {id});
  Exec("UPDATE workspaces SET status = 'paused' WHERE id = $1", id, "");
  CatchUp();
  EXPECT_EQ(after.Take(), std::vector<std::string>{"s " + id});
}

TEST(ChangeFeedSetUpTest, WithoutTheTriggersTheFeedStaysDown) {
  ASSERT_NO_FATAL_FAILURE(testing::RequireStores());
  // The server's maintenance database has none of the tables.
  const auto& s = *testing::Stores();
  std::string url = s.database_url;
  url.replace(url.find("/" + s.database_name), s.database_name.size() + 1, "/postgres");
  auto pool = Pool::Open(url);
  ASSERT_TRUE(pool.has_value());
  logx::Capture logs;
  ChangeFeed feed(**pool, url, kPatient);
  EXPECT_TRUE(Eventually([&] { return logs.Contains("0 of the 6 change triggers found"); }));
  EXPECT_FALSE(feed.Up());
  EXPECT_FALSE(ChangeFeed::CaughtUp(**pool, Clock::now(), Context()));
}

TEST_F(ChangeFeedTest, RowCacheKeepsAnswersUntilTheirRowChanges) {
  RowCache<std::string> cache(1h, 16,
                              [](RowCache<std::string>& c, const Change& ch) { c.Forget(ch.id); });
  std::string id = NewWorkspace();
  auto find = [&] { return cache.Find(Context(), testing::TestPool(), id); };

  auto miss = find();
  EXPECT_TRUE(miss.usable);
  EXPECT_FALSE(miss.hit.has_value());
  cache.Keep(miss, id, "v1");
  EXPECT_EQ(find().hit, "v1");

  // Writes that change nothing an answer is read from keep it.
  Exec("UPDATE workspaces SET last_heartbeat_at = now() WHERE id = $1", id, "");
  EXPECT_EQ(find().hit, "v1");

  // The lookup right after a change, made by hand, does not see the old answer.
  Exec("UPDATE workspaces SET name = 'second' WHERE id = $1", id, "");
  miss = find();
  EXPECT_FALSE(miss.hit.has_value());

  // An answer read before a change is not kept after it.
  Exec("UPDATE workspaces SET name = 'third' WHERE id = $1", id, "");
  CatchUp();
  cache.Keep(miss, id, "second");
  EXPECT_FALSE(find().hit.has_value());

  // Without a feed nothing is used or kept.
  cache.Keep(find(), id, "v3");
  feed_.reset();
  auto off = find();
  EXPECT_FALSE(off.usable);
  EXPECT_FALSE(off.hit.has_value());
}

// Many callers at once, each changing its own row by hand and then looking
// it up: none is ever handed the answer from before its own change.
TEST_F(ChangeFeedTest, ConcurrentCallersNeverSeeAnAnswerOlderThanTheirOwnChange) {
  RowCache<std::string> cache(1h, 64,
                              [](RowCache<std::string>& c, const Change& ch) { c.Forget(ch.id); });
  constexpr int kThreads = 6, kRounds = 40;
  std::vector<std::string> ids;
  for (int t = 0; t < kThreads; ++t) ids.push_back(NewWorkspace());
  std::atomic<int> stale{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, id = ids[t]] {
      for (int i = 0; i < kRounds; ++i) {
        std::string name = "n" + std::to_string(i);
        if (!testing::TestPool()
                 .Exec(Context(), "UPDATE workspaces SET name = $2 WHERE id = $1", id, name)
                 .has_value()) {
          ++stale;
          return;
        }
        for (int look = 0; look < 2; ++look) {
          auto l = cache.Find(Context(), testing::TestPool(), id);
          if (l.hit.has_value()) {
            if (*l.hit != name) ++stale;
            continue;
          }
          auto rows =
              testing::TestPool().Exec(Context(), "SELECT name FROM workspaces WHERE id = $1", id);
          if (rows.has_value()) cache.Keep(l, id, (*rows)[0][0].as<std::string>());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale.load(), 0);
}

TEST(ChangeTest, PayloadsAndAnythingUnreadableForgetsAll) {
  struct Case {
    const char* payload;
    Change::Kind kind;
    const char* id;
  } cases[] = {
      {"r 1", Change::Kind::kRow, "1"},  {"s 2", Change::Kind::kStatus, "2"},
      {"h 3", Change::Kind::kTree, "3"}, {"t 4", Change::Kind::kTokens, "4"},
      {"*", Change::Kind::kAll, ""},     {"x 5", Change::Kind::kAll, ""},
      {"r", Change::Kind::kAll, ""},     {"", Change::Kind::kAll, ""},
      {"r5", Change::Kind::kAll, ""},
  };
  for (const auto& c : cases) {
    Change got = Change::Parse(c.payload);
    EXPECT_EQ(got.kind, c.kind) << c.payload;
    EXPECT_EQ(got.id, c.id) << c.payload;
  }
}

}  // namespace
}  // namespace tolvanix::db
