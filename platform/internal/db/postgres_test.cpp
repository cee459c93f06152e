#include "db/postgres.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdlib.h>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "testing/net.h"
#include "testing/stores.h"

namespace tolvanix::db {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Allocations made while alive are not reported as leaks. The constructor and
// destructor exist in every build so that a guard is never an unused variable.
struct LeakCheckOff {
  LeakCheckOff() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
  }
  ~LeakCheckOff() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
  }
  LeakCheckOff(const LeakCheckOff&) = delete;
  LeakCheckOff& operator=(const LeakCheckOff&) = delete;
};

std::string TableName(std::string_view prefix) {
  std::string id = testing::UniqueId();
  std::erase(id, '-');
  return std::string(prefix) + "_" + id;
}

// Test tables get fresh names: a whole test binary may share one database.
class PoolTest : public testing::StoresTest {
 protected:
  std::unique_ptr<Pool> NewPool(PoolOptions opts) {
    auto p = Pool::Open(testing::Stores()->database_url, opts);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return std::move(*p);
  }
  void Batch(const std::string& sql) {
    auto st = testing::TestPool().ExecBatch(sql);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  int BackendPid(Pool& pool) {
    auto r = pool.Exec(Context(), "SELECT pg_backend_pid()");
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.has_value() ? (*r)[0][0].as<int>() : -1;
  }
};

TEST_F(PoolTest, ErrorsMapToCodesWithTheServerMessage) {
  std::string parent = TableName("parent"), child = TableName("child");
  Batch("CREATE TABLE " + parent + " (id int PRIMARY KEY);" + "CREATE TABLE " + child +
        " (id int PRIMARY KEY, parent int NOT NULL REFERENCES " + parent + "(id));" +
        "INSERT INTO " + parent + " VALUES (1);");
  struct Case {
    std::string sql;
    Code code;
    std::string message;
  } cases[] = {
      {"INSERT INTO " + parent + " VALUES (1)", Code::kAlreadyExists,
       "duplicate key value violates unique constraint \"" + parent + "_pkey\""},
      {"INSERT INTO " + child + " VALUES (1, 2)", Code::kInvalidArgument,
       "violates foreign key constraint"},
      {"INSERT INTO " + child + " (id) VALUES (1)", Code::kInvalidArgument,
       "null value in column \"parent\""},
      {"SELECT 'nope'::uuid", Code::kInvalidArgument,
       "invalid input syntax for type uuid: \"nope\""},
      {"SELECT 1/0", Code::kInvalidArgument, "division by zero"},
      {"SELEKT 1", Code::kInternal, "syntax error at or near \"SELEKT\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = testing::TestPool().Exec(Context(), c.sql);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code) << r.error().message();
    EXPECT_THAT(r.error().message(), HasSubstr(c.message));
    EXPECT_THAT(r.error().message(), Not(HasSubstr("ERROR:")));
    EXPECT_THAT(r.error().message(), Not(HasSubstr("\n")));
  }
}

TEST_F(PoolTest, ParametersBindNullsAndStringViews) {
  std::string_view text = "it's; DROP TABLE x";
  auto r = testing::TestPool().Exec(Context(), "SELECT $1::text IS NULL, $2::text, $3::int + 1",
                                    std::optional<std::string>(), text, 41);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE((*r)[0][0].as<bool>());
  EXPECT_EQ((*r)[0][1].as<std::string>(), text);
  EXPECT_EQ((*r)[0][2].as<int>(), 42);
}

TEST_F(PoolTest, DeadlineBecomesLocalStatementTimeout) {
  // With a deadline the timeout is set for that statement only ...
  auto with = testing::TestPool().Exec(Context().WithTimeout(30s), "SHOW statement_timeout");
  ASSERT_TRUE(with.has_value()) << with.error().message();
  EXPECT_NE((*with)[0][0].as<std::string>(), "0");
  // ... and does not stay on the pooled connection.
  auto pool = NewPool({.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(pool->Exec(Context().WithTimeout(30s), "SELECT 1").has_value());
  auto without = pool->Exec(Context(), "SHOW statement_timeout");
  ASSERT_TRUE(without.has_value()) << without.error().message();
  EXPECT_EQ((*without)[0][0].as<std::string>(), "0");
}

TEST_F(PoolTest, DeadlinesRunUnderAStepOfTheTimeLeft) {
  auto pool = NewPool({.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(pool->Exec(Context(), "SELECT 1").has_value());  // connected beforehand
  // Under a second the time left itself applies: whatever is left by the
  // time the statement runs, never more than the deadline allows.
  auto started = std::chrono::steady_clock::now();
  auto sub_second = pool->Exec(Context().WithTimeout(900ms), "SHOW statement_timeout");
  auto took =
      std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(sub_second.has_value()) << sub_second.error().message();
  std::string shown = (*sub_second)[0][0].as<std::string>();
  ASSERT_TRUE(shown.ends_with("ms")) << shown;
  int shown_ms = std::stoi(shown);
  EXPECT_LE(shown_ms, 900) << shown;
  EXPECT_GE(shown_ms, std::max<int64_t>(1, 900 - took.count())) << shown;

  struct Case {
    std::chrono::milliseconds left;
    std::string shown;
  } cases[] = {{3s, "5s"}, {4500ms, "5s"}, {45s, "1min"}, {0ms, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Context ctx = c.left.count() > 0 ? Context().WithTimeout(c.left) : Context();
    auto r = pool->Exec(ctx, "SHOW statement_timeout");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ((*r)[0][0].as<std::string>(), c.shown);
  }
  // A deadline beyond what the setting can hold still runs the statement.
  auto far = pool->Exec(Context().WithTimeout(std::chrono::hours(24 * 365 * 10)), "SELECT 1");
  EXPECT_TRUE(far.has_value()) << far.error().message();
  // A transaction without a deadline runs without the session's timeout.
  ASSERT_TRUE(pool->Exec(Context().WithTimeout(3s), "SELECT 1").has_value());
  Result<std::string> in_tx = pool->Tx(Context(), [](pqxx::work& w) -> Result<std::string> {
    return w.exec("SHOW statement_timeout")[0][0].as<std::string>();
  });
  ASSERT_TRUE(in_tx.has_value()) << in_tx.error().message();
  EXPECT_EQ(*in_tx, "0");
}

TEST_F(PoolTest, StatementsArePreparedPerConnectionAndSurviveATableChange) {
  auto pool = NewPool({.max_open = 1, .max_idle = 1});
  std::string t = TableName("prep");
  Batch("CREATE TABLE " + t + " (a int); INSERT INTO " + t + " VALUES (1)");
  std::string select = "SELECT * FROM " + t;
  auto once = pool->Exec(Context(), select);
  ASSERT_TRUE(once.has_value()) << once.error().message();
  EXPECT_EQ(once->columns(), 1);
  auto prepared = pool->Exec(
      Context(), "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", select);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ((*prepared)[0][0].as<int>(), 1);

  // The prepared form no longer fits the table: the statement still runs.
  Batch("ALTER TABLE " + t + " ADD COLUMN b int DEFAULT 2");
  for (Context ctx : {Context(), Context().WithTimeout(30s)}) {
    auto again = pool->Exec(ctx, select);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->columns(), 2);
    EXPECT_EQ((*again)[0][1].as<int>(), 2);
  }
}

TEST_F(PoolTest, DeadlineEndsALongStatement) {
  auto pool = NewPool({.max_open = 1, .max_idle = 1});
  // Connected beforehand, so the short deadline falls in the statement.
  ASSERT_TRUE(pool->Exec(Context(), "SELECT 1").has_value());
  auto r = pool->Exec(Context().WithTimeout(200ms), "SELECT pg_sleep(60)");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(r.error())) << r.error().message();
  EXPECT_THAT(r.error().message(), HasSubstr("canceling statement"));
  // The pool goes on working.
  EXPECT_TRUE(pool->Exec(Context(), "SELECT 1").has_value());
  EXPECT_LE(pool->OpenCount(), 1);
}

TEST_F(PoolTest, CancelEndsARunningStatement) {
  auto pool = NewPool({.max_open = 1, .max_idle = 1});
  std::string tag = TableName("sleep");
  Context ctx = Context().WithCancel();
  auto running = std::async(
      std::launch::async, [&] { return pool->Exec(ctx, "SELECT pg_sleep(60) /* " + tag + " */"); });
  // Cancel once the server runs the statement.
  for (;;) {
    auto seen =
        testing::TestPool().Exec(Context(),
                                 "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                                 "strpos(query, $1) > 0 AND pid <> pg_backend_pid()",
                                 tag);
    ASSERT_TRUE(seen.has_value()) << seen.error().message();
    if ((*seen)[0][0].as<int>() > 0) break;
    std::this_thread::yield();
  }
  ctx.Cancel();
  auto r = running.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsCanceled(r.error())) << r.error().message();
  EXPECT_TRUE(pool->Exec(Context(), "SELECT 1").has_value());
}

TEST_F(PoolTest, EndedContextRunsNothing) {
  Context ctx = Context().WithCancel();
  ctx.Cancel();
  auto r = testing::TestPool().Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsCanceled(r.error()));
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST_F(PoolTest, TxCommitsValuesAndRollsBackErrorsAndExceptions) {
  std::string t = TableName("tx");
  Batch("CREATE TABLE " + t + " (v text PRIMARY KEY)");
  auto insert = [&](pqxx::work& w, const std::string& v) {
    w.exec_params("INSERT INTO " + t + " VALUES ($1)", v);
  };

  Result<int> ok = testing::TestPool().Tx(Context(), [&](pqxx::work& w) -> Result<int> {
    insert(w, "kept");
    return 7;
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, 7);

  Status failed = testing::TestPool().Tx(Context(), [&](pqxx::work& w) -> Status {
    insert(w, "by-error");
    return FailedPrecondition("changed my mind");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "changed my mind");

  // A failing statement inside the body: its error, and the earlier insert is undone.
  Status dup = testing::TestPool().Tx(Context(), [&](pqxx::work& w) -> Status {
    insert(w, "by-sql-error");
    insert(w, "kept");
    return Ok();
  });
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(IsAlreadyExists(dup.error())) << dup.error().message();

  EXPECT_THROW(testing::TestPool().Tx(Context(),
                                      [&](pqxx::work& w) -> Status {
                                        insert(w, "by-exception");
                                        throw std::runtime_error("boom");
                                      }),
               std::runtime_error);

  auto rows = testing::TestPool().Exec(Context(), "SELECT string_agg(v, ',' ORDER BY v) FROM " + t);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ((*rows)[0][0].as<std::string>(), "kept");
}

TEST_F(PoolTest, TxIsNotCommittedAfterItsContextEnded) {
  std::string t = TableName("txctx");
  Batch("CREATE TABLE " + t + " (v int)");
  Context ctx = Context().WithCancel();
  Status st = testing::TestPool().Tx(ctx, [&](pqxx::work& w) -> Status {
    w.exec_params("INSERT INTO " + t + " VALUES (1)");
    ctx.Cancel();
    return Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsCanceled(st.error())) << st.error().message();
  auto n = testing::TestPool().Exec(Context(), "SELECT count(*) FROM " + t);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ((*n)[0][0].as<int>(), 0);
}

TEST_F(PoolTest, LimitsOpenAndIdleConnectionsAndBoundsTheWait) {
  auto pool = NewPool({.max_open = 2, .max_idle = 1, .lease_wait = 10s});
  // Two transactions hold both connections until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch holding(2);
  auto hold = [&] {
    return pool->Tx(Context(), [&](pqxx::work& w) -> Status {
      w.exec("SELECT 1");
      holding.count_down();
      released.wait();
      return Ok();
    });
  };
  auto h1 = std::async(std::launch::async, hold);
  auto h2 = std::async(std::launch::async, hold);
  holding.wait();
  EXPECT_EQ(pool->OpenCount(), 2);

  // The wait for a lease ends with the caller's context ...
  auto waited = pool->Exec(Context().WithTimeout(50ms), "SELECT 1");
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(waited.error())) << waited.error().message();
  // ... and a waiter gets a connection once one comes back.
  auto waiter = std::async(std::launch::async, [&] { return pool->Exec(Context(), "SELECT 1"); });
  release.set_value();
  EXPECT_TRUE(h1.get().has_value());
  EXPECT_TRUE(h2.get().has_value());
  EXPECT_TRUE(waiter.get().has_value());
  EXPECT_EQ(pool->OpenCount(), 1);
  EXPECT_EQ(pool->IdleCount(), 1);
}

TEST_F(PoolTest, AReturnedConnectionGoesToAWaiterNotToClose) {
  // No idle connection may be kept, yet a waiter gets the very connection
  // that comes back instead of a new one.
  auto pool = NewPool({.max_open = 1, .max_idle = 0, .lease_wait = 10s});
  std::promise<void> release;
  std::promise<int> holder_pid;
  auto holder = std::async(std::launch::async, [&] {
    return pool->Tx(Context(), [&](pqxx::work& w) -> Status {
      holder_pid.set_value(w.exec("SELECT pg_backend_pid()")[0][0].as<int>());
      release.get_future().wait();
      return Ok();
    });
  });
  int held = holder_pid.get_future().get();
  auto waiter = std::async(std::launch::async, [&] { return BackendPid(*pool); });
  while (pool->WaitingCount() == 0) std::this_thread::yield();
  release.set_value();
  EXPECT_TRUE(holder.get().has_value());
  EXPECT_EQ(waiter.get(), held);
  EXPECT_EQ(pool->OpenCount(), 0);
}

TEST_F(PoolTest, SurplusIdleConnectionsCloseOnlyAfterTheirWait) {
  // The wait is long enough that the second round, however late a busy
  // machine runs it, comes within it.
  auto pool = NewPool({.max_open = 3, .max_idle = 1, .surplus_idle = 3s});
  // Three connections at once, then all idle: the two beyond the limit stay
  // for a moment, so an immediate second round reuses the same backends.
  auto three_at_once = [&] {
    std::latch all_in(3);
    std::set<int> pids;
    std::mutex mu;
    std::vector<std::future<Status>> runs;
    for (int i = 0; i < 3; ++i) {
      runs.push_back(std::async(std::launch::async, [&] {
        return pool->Tx(Context(), [&](pqxx::work& w) -> Status {
          int pid = w.exec("SELECT pg_backend_pid()")[0][0].as<int>();
          {
            std::lock_guard lock(mu);
            pids.insert(pid);
          }
          all_in.arrive_and_wait();
          return Ok();
        });
      }));
    }
    for (auto& r : runs) EXPECT_TRUE(r.get().has_value());
    return pids;
  };
  std::set<int> first = three_at_once();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(pool->OpenCount(), 3);
  std::set<int> second = three_at_once();
  EXPECT_EQ(second, first);
  // Then the surplus goes; the one within the limit stays.
  auto give_up = std::chrono::steady_clock::now() + 60s;
  while (pool->OpenCount() > 1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pool->OpenCount(), 1);
  EXPECT_EQ(pool->IdleCount(), 1);
}

TEST_F(PoolTest, AtCloseRunsBeforeThePoolGoes) {
  std::string t = TableName("atclose");
  Batch("CREATE TABLE " + t + " (v int)");
  {
    auto pool = NewPool({.max_open = 1, .max_idle = 1});
    pool->AtClose([&, p = pool.get()] {
      EXPECT_TRUE(p->Exec(Context(), "INSERT INTO " + t + " VALUES (1)").has_value());
    });
  }
  auto n = testing::TestPool().Exec(Context(), "SELECT count(*) FROM " + t);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ((*n)[0][0].as<int>(), 1);
}

TEST(PoolOptionsTest, FromTheEnvironment) {
  struct Case {
    const char* open;
    const char* idle;
    const char* surplus;
    int want_open, want_idle;
    std::chrono::milliseconds want_surplus;
  } cases[] = {
      {nullptr, nullptr, nullptr, 25, 5, 5s},
      {"40", "10", "250ms", 40, 10, 250ms},
      {"0", "-3", "0", 25, 5, 0ms},
      {"x", "", "soon", 25, 5, 5s},
      {"", "", "-1s", 25, 5, 5s},
  };
  auto set = [](const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  };
  for (const auto& c : cases) {
    set("TOLVANIX_DB_MAX_OPEN_CONNS", c.open);
    set("TOLVANIX_DB_MAX_IDLE_CONNS", c.idle);
    set("TOLVANIX_DB_SURPLUS_IDLE_TIMEOUT", c.surplus);
    PoolOptions o = PoolOptionsFromEnv();
    EXPECT_EQ(o.max_open, c.want_open);
    EXPECT_EQ(o.max_idle, c.want_idle);
    EXPECT_EQ(o.surplus_idle, c.want_surplus);
  }
  for (const char* name : {"TOLVANIX_DB_MAX_OPEN_CONNS", "TOLVANIX_DB_MAX_IDLE_CONNS",
                           "TOLVANIX_DB_SURPLUS_IDLE_TIMEOUT"}) {
    ::unsetenv(name);
  }
}

TEST_F(PoolTest, LeaseWaitIsBoundedByThePoolSetting) {
  auto pool = NewPool({.max_open = 1, .max_idle = 1, .lease_wait = 50ms});
  std::promise<void> release;
  std::promise<void> holding;
  auto h = std::async(std::launch::async, [&] {
    return pool->Tx(Context(), [&](pqxx::work&) -> Status {
      holding.set_value();
      release.get_future().wait();
      return Ok();
    });
  });
  holding.get_future().wait();
  auto r = pool->Exec(Context(), "SELECT 1");
  release.set_value();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsUnavailable(r.error())) << r.error().message();
  EXPECT_TRUE(h.get().has_value());
}

TEST_F(PoolTest, TerminatedIdleConnectionIsReplacedBeforeUse) {
  auto pool = NewPool({.max_open = 1, .max_idle = 1});
  int before = BackendPid(*pool);
  auto killed =
      testing::TestPool().Exec(Context(), "SELECT pg_terminate_backend($1, 5000)", before);
  ASSERT_TRUE(killed.has_value()) << killed.error().message();
  ASSERT_TRUE((*killed)[0][0].as<bool>());
  int after = BackendPid(*pool);
  EXPECT_NE(after, -1);
  EXPECT_NE(after, before);
  EXPECT_EQ(pool->OpenCount(), 1);
}

TEST_F(PoolTest, ConnectionLostMidTransactionIsUnavailableThenReplaced) {
  auto pool = NewPool({.max_open = 1, .max_idle = 1});
  int before = BackendPid(*pool);
  Status st;
  {
    // libpqxx 6.4 drops the result of a statement whose connection died under
    // it (it asks the dead connection for its encoding before taking
    // ownership); that small leak is the library's, not ours.
    LeakCheckOff no_leak_check;
    st = pool->Tx(Context(), [](pqxx::work& w) -> Status {
      w.exec("SELECT pg_terminate_backend(pg_backend_pid())");
      return Ok();
    });
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsUnavailable(st.error())) << st.error().message();
  int after = BackendPid(*pool);
  EXPECT_NE(after, -1);
  EXPECT_NE(after, before);
}

TEST_F(PoolTest, BatchRunsManyStatementsAndLeavesNoSessionStateBehind) {
  auto pool = NewPool({.max_open = 1, .max_idle = 1});
  std::string t = TableName("batch");
  ASSERT_TRUE(pool->ExecBatch("CREATE TABLE " + t + " (v int); INSERT INTO " + t +
                              " VALUES (1); INSERT INTO " + t + " VALUES (2);")
                  .has_value());
  // A batch that fails inside its own transaction block must not hand an
  // aborted transaction to the next user of the connection.
  auto bad = pool->ExecBatch("BEGIN; SET LOCAL search_path TO nowhere; SELECT 1/0;");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(IsInvalidArgument(bad.error())) << bad.error().message();
  auto n = pool->Exec(Context(), "SELECT count(*) FROM " + t);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ((*n)[0][0].as<int>(), 2);
}

TEST(OpenPostgresTest, ErrorsArePrefixedAndHidePasswords) {
  auto open = OpenPostgres("postgresql://user:s3cret@127.0.0.1/db?bogus_option=1");
  ASSERT_FALSE(open.has_value());
  EXPECT_THAT(open.error().message(), ::testing::StartsWith("open postgres: "));
  EXPECT_THAT(open.error().message(), Not(HasSubstr("s3cret")));

  std::string url =
      "postgresql://user:s3cret@127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()) + "/db";
  auto ping = OpenPostgres(url);
  ASSERT_FALSE(ping.has_value());
  EXPECT_THAT(ping.error().message(), ::testing::StartsWith("ping postgres: "));
  EXPECT_THAT(ping.error().message(), Not(HasSubstr("s3cret")));
  EXPECT_TRUE(IsUnavailable(ping.error()));
}

TEST(OpenPostgresTest, ConnectsAndLogs) {
  ASSERT_NO_FATAL_FAILURE(testing::RequireStores());
  logx::Capture cap;
  auto pool = OpenPostgres(testing::Stores()->database_url);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  EXPECT_TRUE(cap.Contains("Connected to Postgres"));
  EXPECT_TRUE((*pool)->Ping(Context()).has_value());
}

}  // namespace
}  // namespace tolvanix::db
