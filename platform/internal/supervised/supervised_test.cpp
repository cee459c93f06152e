/*
 * Exercises restart pauses, heartbeats, periodic ticks, single-flight keys and the two task
 * runners, mostly with real threads and short real pauses. Where the order between threads matters
 * it is set by latches and promises, not sleeps, so a lost wake-up or an ignored cancel shows as a
 * hang rather than a failed expectation. Tests that read the log declare a logx::Capture before
 * starting any task, so it outlives the threads that write to it. The heartbeat tests share one
 * process-wide table and depend on running in file order.
 */
#include "supervised/supervised.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.h"

namespace tolvanix::supervised {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Counts made from the result are of logged messages, not text lines: a panic message carries its
// stack trace inside one element, so it counts once.
std::vector<std::string> LinesWith(const logx::Capture& cap, std::string_view needle) {
  std::vector<std::string> out;
  for (auto& l : cap.Lines()) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Declared first: the heartbeat table is process-wide and never shrinks.
TEST(HeartbeatTest, SnapshotIsEmptyBeforeAnyHeartbeat) { EXPECT_TRUE(Snapshot().empty()); }

TEST(HeartbeatTest, SnapshotIsACopy) {
  Heartbeat("scheduler");
  auto first = Snapshot();
  ASSERT_EQ(first.count("scheduler"), 1u);
  auto t1 = first["scheduler"];

  // Both edits touch the caller's copy only. If they reached the table, the next snapshot would
  // lack "scheduler" and show "bogus".
  first.erase("scheduler");
  first["bogus"] = {};
  auto second = Snapshot();
  EXPECT_EQ(second.count("bogus"), 0u);
  ASSERT_EQ(second.count("scheduler"), 1u);
  EXPECT_EQ(second["scheduler"], t1);

  Heartbeat("scheduler");
  Heartbeat("hibernation-monitor");
  auto third = Snapshot();
  // Not a strict comparison: two heartbeats close together may get the same system_clock value.
  EXPECT_GE(third["scheduler"], t1);
  EXPECT_EQ(third.count("hibernation-monitor"), 1u);
  EXPECT_EQ(second.size(), 1u);  // earlier copies do not follow
}

// Seven runs: the first six throw and the seventh returns, which gives six pauses to compare and
// ends the loop without a cancel.
TEST(RunWithRecoverTest, RestartsAfterPanicsWithGrowingPause) {
  logx::Capture cap;
  std::vector<Context::Clock::time_point> runs;
  RunWithRecover(
      Context::Background(), "flaky",
      [&](const Context&) {
        runs.push_back(Context::Clock::now());
        // An int is not a std::exception and has no what(), so the log line can name only its
        // type.
        if (runs.size() == 1) throw 42;
        // The run number in the text ties a message to its run: panics[1] must say "boom 2".
        if (runs.size() < 7) throw std::runtime_error("boom " + std::to_string(runs.size()));
      },
      Backoff{milliseconds(10), milliseconds(80)});

  ASSERT_EQ(runs.size(), 7u);
  // Waits are at least the pause: 10, 20, 40, 80 (capped), 80, 80.
  const milliseconds pauses[] = {milliseconds(10), milliseconds(20), milliseconds(40),
                                 milliseconds(80), milliseconds(80), milliseconds(80)};
  // Only lower bounds are checked, as a busy machine can stretch a wait. Index 0 compares runs 1
  // and 2 against 10 ms, hence the i + 2 in the message.
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    EXPECT_GE(runs[i + 1] - runs[i], pauses[i]) << "pause before run " << i + 2;
  }

  auto panics = LinesWith(cap, "supervised[flaky]: PANIC recovered: ");
  ASSERT_EQ(panics.size(), 6u);
  EXPECT_THAT(panics[0], HasSubstr("PANIC recovered: exception of type int\n"));
  EXPECT_THAT(panics[1], HasSubstr("PANIC recovered: boom 2\n"));
  // A stack trace of several lines follows the message.
  EXPECT_GE(std::count(panics[1].begin(), panics[1].end(), '\n'), 3);
  EXPECT_THAT(cap.Lines(),
              ::testing::Contains("supervised[flaky]: returned cleanly; not restarting"));
  EXPECT_FALSE(cap.Contains("context done"));
}

// With a pause of an hour, the join can finish in reasonable time only if cancelling wakes the
// waiting supervisor.
TEST(RunWithRecoverTest, CancelDuringPauseStopsWithoutLogLine) {
  logx::Capture cap;
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> runs{0};
  std::promise<void> ran;
  std::jthread sup([&] {
    RunWithRecover(
        ctx, "pausing",
        [&](const Context&) {
          // Only the first run fulfils the promise, since a second set_value would itself throw.
          if (runs++ == 0) ran.set_value();
          throw std::runtime_error("down");
        },
        Backoff{std::chrono::hours(1), std::chrono::hours(1)});
  });
  ran.get_future().wait();
  // The cancel may arrive just before the throw or once the pause has begun; both must end with
  // one run and no further message.
  ctx.Cancel();
  sup.join();  // hangs here if the pause ignores the cancel

  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(LinesWith(cap, "supervised[pausing]").size(), 1u);  // the PANIC line only
  EXPECT_EQ(LinesWith(cap, "PANIC recovered: down").size(), 1u);
}

TEST(RunWithRecoverTest, CleanReturnIsNotRerun) {
  logx::Capture cap;
  Context ctx = Context::Background().WithCancel();
  int runs = 0;
  RunWithRecover(ctx, "once", [&](const Context&) { ++runs; });
  EXPECT_EQ(runs, 1);
  // A task that returns leaves the caller's context alone; the supervisor must not cancel it.
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(LinesWith(cap, "supervised[once]"),
            std::vector<std::string>{"supervised[once]: returned cleanly; not restarting"});
}

// The context is looked at before the first run, so a task started too late is never entered, and
// here the stop is logged.
TEST(RunWithRecoverTest, EndedContextGivesNoRun) {
  logx::Capture cap;
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  int runs = 0;
  RunWithRecover(ctx, "late", [&](const Context&) { ++runs; });
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(LinesWith(cap, "supervised[late]"),
            std::vector<std::string>{"supervised[late]: context done; stopping"});
}

TEST(PeriodicTest, TicksUntilContextEnds) {
  Context ctx = Context::Background().WithCancel();
  int ticks = 0;
  Periodic p("ticker", milliseconds(2), [&](const Context& c) {
    // Cancelling from inside the tick must be noticed before the next one falls due, so the count
    // stops at exactly 3.
    if (++ticks == 3) c.Cancel();
  });
  p.Run(ctx);
  EXPECT_EQ(ticks, 3);
}

TEST(PeriodicTest, RunAtStartTicksWithoutWaitingAPeriod) {
  Context ctx = Context::Background().WithCancel();
  int ticks = 0;
  // With an hour's period only the start tick can happen before the cancel.
  Periodic p(
      "eager", std::chrono::hours(1),
      [&](const Context& c) {
        ++ticks;
        c.Cancel();
      },
      PeriodicOptions{.run_at_start = true});
  p.Run(ctx);
  EXPECT_EQ(ticks, 1);
}

TEST(PeriodicTest, FirstTickWaitsOnePeriod) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> ticks{0};
  Periodic p("lazy", std::chrono::hours(1), [&](const Context&) { ++ticks; });
  std::jthread runner([&] { p.Run(ctx); });
  // Run may not have begun yet or may already be waiting; in both cases it has to return without a
  // tick.
  ctx.Cancel();
  runner.join();
  EXPECT_EQ(ticks.load(), 0);
}

// Run as the monitors are: inside the start-up's RunWithRecover under the
// same name, which alone says how the task ended, so each line appears once.
TEST(PeriodicTest, ThrowingTickIsRestartedUnderSupervision) {
  logx::Capture cap;
  Context ctx = Context::Background().WithCancel();
  int ticks = 0;
  Periodic p(
      "sweeper", milliseconds(1),
      [&](const Context& c) {
        // The first throw is caught and logged by the loop inside Periodic, which restarts. The
        // second tick cancels, Run returns normally, and the outer RunWithRecover therefore logs a
        // clean return.
        if (++ticks == 1) throw std::runtime_error("sweep failed");
        c.Cancel();
      },
      PeriodicOptions{.backoff = {milliseconds(1), milliseconds(1)}});
  RunWithRecover(ctx, "sweeper", [&](const Context& c) { p.Run(c); });
  EXPECT_EQ(ticks, 2);
  auto lines = LinesWith(cap, "supervised[sweeper]");
  // Two messages exactly: a third would mean that both layers reported the same panic or the same
  // ending. The assertion also guards the indexing below.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], HasSubstr("supervised[sweeper]: PANIC recovered: sweep failed\n"));
  EXPECT_EQ(lines[1], "supervised[sweeper]: returned cleanly; not restarting");
}

// Works on made-up time points, so no clock or thread is involved and the results are exact.
TEST(PeriodicTest, ATickMissedDuringASlowOneRunsOnceRightAfterIt) {
  using TP = Context::Clock::time_point;
  const auto p = milliseconds(100);
  const TP t0{};
  struct Case {
    milliseconds ended;  // when the tick due at t0 ended
    bool run_now;
    milliseconds next;
  } cases[] = {
      {milliseconds(10), false, milliseconds(100)},  // quick: next grid point
      {milliseconds(100), true, milliseconds(100)},  // ended as the next fell due
      {milliseconds(150), true, milliseconds(100)},  // one missed: run it now
      {milliseconds(350), true, milliseconds(300)},  // three missed: one runs, two dropped
  };
  for (const Case& c : cases) {
    // For a tick ended at 350, the points 100, 200 and 300 have passed. The latest, 300, comes
    // back with run_now set, and the other two are dropped.
    Periodic::AfterTick a = Periodic::Advance(t0, t0 + c.ended, p);
    EXPECT_EQ(a.run_now, c.run_now) << c.ended.count();
    EXPECT_EQ(a.next - t0, c.next) << c.ended.count();
  }
  // The missed tick run at once keeps the grid: the one after it is due at
  // the next grid point, not a period later.
  Periodic::AfterTick missed = Periodic::Advance(t0, t0 + milliseconds(150), p);
  // missed.next is 100, so a run ended at 160 leads to 200. Counting a period from the late start
  // at 150 would give 250 and shift the grid.
  Periodic::AfterTick after = Periodic::Advance(missed.next, t0 + milliseconds(160), p);
  EXPECT_FALSE(after.run_now);
  EXPECT_EQ(after.next - t0, milliseconds(200));
}

// The hour's period shows that no waiting is involved, and the second call shows that no
// supervision catches the exception.
TEST(PeriodicTest, RunOnceForTestTicksNowAndPassesExceptions) {
  int ticks = 0;
  Periodic p("manual", std::chrono::hours(1), [&](const Context&) {
    if (++ticks == 2) throw std::runtime_error("second");
  });
  p.RunOnceForTest(Context::Background());
  EXPECT_EQ(ticks, 1);
  EXPECT_THROW(p.RunOnceForTest(Context::Background()), std::runtime_error);
}

TEST(KeyedSingleFlightTest, OneHolderPerKey) {
  KeyedSingleFlight sf;
  EXPECT_TRUE(sf.TryAcquire("ws-1"));
  EXPECT_FALSE(sf.TryAcquire("ws-1"));
  EXPECT_TRUE(sf.TryAcquire("ws-2"));
  // TryLock and TryAcquire work on the same set of held keys, so a key taken through one is
  // refused by the other.
  EXPECT_FALSE(sf.TryLock("ws-1").has_value());
  sf.Release("ws-1");
  {
    auto g = sf.TryLock("ws-1");
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->key(), "ws-1");
    EXPECT_FALSE(sf.TryAcquire("ws-1"));
    // Moving the guard keeps the key held; only the last owner releases it.
    auto moved = std::move(*g);
    // Destroys the moved-from guard, whose owner is null, so it must not free the key that `moved`
    // now holds.
    g.reset();
    EXPECT_FALSE(sf.TryAcquire("ws-1"));
  }
  // The key is free again because `moved` was destroyed at the end of the block.
  EXPECT_TRUE(sf.TryAcquire("ws-1"));
}

TEST(KeyedSingleFlightTest, ConcurrentCallersNeverOverlap) {
  KeyedSingleFlight sf;
  constexpr int kThreads = 8;
  std::atomic<int> inside{0}, max_inside{0}, wins{0};
  std::latch start(kThreads);
  {
    // The threads are joined when the vector leaves this block, so the counters checked after it
    // are final.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int round = 0; round < 200; ++round) {
          auto g = sf.TryLock("ws");
          // A refused attempt uses up its round, so the number of wins depends on timing and only
          // has to be above zero.
          if (!g) continue;
          ++wins;
          // The counter goes up after the key is taken and down before g is destroyed, so it
          // covers only time spent holding the key; a value of 2 would prove an overlap.
          int now = ++inside;
          int seen = max_inside.load();
          // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop
          // stops once the stored maximum is at least `now`.
          while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
          }
          --inside;
        }
      });
    }
  }
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_GT(wins.load(), 0);
}

TEST(TaskSetTest, WaitsForChainsAndContainsPanics) {
  std::atomic<int> ran{0};
  logx::Capture logs;
  {
    TaskSet tasks;
    tasks.Start("outer", [&] {
      ran++;
      // The inner tasks are started before the outer one ends, so WaitIdle cannot find the set
      // idle in between: 1 outer and 5 inner runs make 6.
      for (int i = 0; i < 5; ++i) tasks.Start("inner", [&] { ran++; });
    });
    tasks.Start("panics", [] { throw std::runtime_error("boom"); });
    tasks.WaitIdle();
    EXPECT_EQ(ran.load(), 6);
    // Later starts reap the finished threads; destruction joins the rest.
    for (int i = 0; i < 20; ++i) tasks.Start("more", [&] { ran++; });
  }
  // The 20 later tasks are certain to have run only after the destructor: 6 + 20 = 26.
  EXPECT_EQ(ran.load(), 26);
  EXPECT_TRUE(logs.Contains("background task panics panicked: boom"));
}

TEST(TaskSetTest, SupervisedTaskRestartsAfterPanicsUntilTheContextEnds) {
  logx::Capture logs;
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> runs{0};
  std::promise<void> third_run;
  TaskSet tasks;
  tasks.StartSupervised(
      ctx, "monitor",
      [&](const Context& c) {
        // Runs 1 and 2 throw; run 3 signals the test and then stays until the context ends.
        if (++runs < 3) throw std::runtime_error("flaky");
        third_run.set_value();
        c.Wait();
      },
      Backoff{milliseconds(1), milliseconds(1)});
  third_run.get_future().wait();
  // Has to come before WaitIdle, which would otherwise wait forever for the third run.
  ctx.Cancel();
  tasks.WaitIdle();
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(LinesWith(logs, "supervised[monitor]: PANIC recovered: flaky").size(), 2u);
}

// A task that waits for a later task must not stall the queue while another
// worker sleeps: the later task has to wake it.
TEST(WorkQueueTest, ATaskPostedBehindABlockedWorkerWakesASleeper) {
  WorkQueue queue(2);
  std::promise<void> later_ran;
  std::latch waiting(1);
  queue.Post("waits", [&] {
    waiting.count_down();
    later_ran.get_future().wait();
  });
  waiting.wait();  // one worker is inside a task, the other sleeps
  queue.Post("later", [&] { later_ran.set_value(); });
  // The promise and the latch are declared after the queue and so are destroyed before it; waiting
  // here ensures that no task still uses them.
  queue.WaitIdle();
}

TEST(WorkQueueTest, FewWorkersRunEveryTaskAndDestructionDrainsTheQueue) {
  logx::Capture logs;
  constexpr size_t kWorkers = 2;
  std::atomic<int> ran{0}, inside{0}, max_inside{0};
  std::promise<void> release;
  // Shared, because both blockers wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  std::latch blocked(kWorkers);
  auto count = [&] {
    int now = ++inside;
    int seen = max_inside.load();
    while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
    }
    ++ran;
    --inside;
  };
  {
    WorkQueue queue(kWorkers);
    for (size_t i = 0; i < kWorkers; ++i) {
      queue.Post("blocker", [&] {
        blocked.count_down();
        released.wait();
      });
    }
    blocked.wait();  // every worker is busy: what follows stays queued
    for (int i = 0; i < 50; ++i) queue.Post("count", count);
    queue.Post("panics", [] { throw std::runtime_error("boom"); });
    release.set_value();
    queue.WaitIdle();
    EXPECT_EQ(ran.load(), 50);
    // WaitIdle has returned, so no blocker is still reading `released`, which they capture by
    // reference and which is replaced next.
    release = std::promise<void>();
    // Queued behind two fresh blockers, then left to the destructor.
    released = release.get_future().share();
    std::latch blocked_again(kWorkers);
    for (size_t i = 0; i < kWorkers; ++i) {
      queue.Post("blocker", [&] {
        blocked_again.count_down();
        released.wait();
      });
    }
    blocked_again.wait();
    for (int i = 0; i < 30; ++i) queue.Post("count", count);
    // Released before the block closes, as the destructor joins the workers and the blockers must
    // be able to end. Whatever is still queued then is run by the destructor.
    release.set_value();
  }
  EXPECT_EQ(ran.load(), 80);
  // An upper bound only: the two workers need not ever be inside `count` together.
  EXPECT_LE(max_inside.load(), static_cast<int>(kWorkers));
  EXPECT_TRUE(logs.Contains("background task panics panicked: boom"));
}


TEST(WorkQueueTest, ABoundedQueueRunsBesideALongTaskAndRefusesWhenFull) {
  WorkQueue queue(2, /*capacity=*/1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch first_running(1);
  queue.Post("long", [&] {
    first_running.count_down();
    released.wait();
  });
  first_running.wait();
  // The other worker takes this at once, though the first is awake and busy.
  std::promise<void> second_ran;
  ASSERT_TRUE(queue.TryPost("short", [&] { second_ran.set_value(); }));
  second_ran.get_future().wait();

  std::latch both_busy(1);
  // Post rather than TryPost, so the capacity of 1 cannot refuse the task that has to occupy the
  // second worker.
  queue.Post("long", [&] {
    both_busy.count_down();
    released.wait();
  });
  both_busy.wait();
  std::atomic<int> ran{0};
  // Both workers are busy and nothing waits, so this task fills the single place and the next one
  // is refused. Running tasks do not count towards the capacity.
  EXPECT_TRUE(queue.TryPost("queued", [&] { ++ran; }));
  EXPECT_FALSE(queue.TryPost("refused", [&] { ran += 10; }));
  release.set_value();
  queue.WaitIdle();
  // The refused task would have added 10, so 1 shows that it was dropped and not run late.
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace tolvanix::supervised
