#include "httpx/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace tolvanix::httpx {
namespace {

TEST(WorkerPoolTest, GrowsToCapThenQueues) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch two_running(2);
  std::atomic<int> started{0};
  std::promise<void> third_ran;
  WorkerPool pool(2, std::chrono::milliseconds(60'000));  // joined before the state above goes
  for (int i = 0; i < 2; ++i) {
    pool.Submit([&] {
      ++started;
      two_running.count_down();
      released.wait();
    });
  }
  pool.Submit([&] {
    ++started;
    third_ran.set_value();
  });
  two_running.wait();
  EXPECT_EQ(pool.threads(), 2u);  // the cap: the third task waits in the queue
  EXPECT_EQ(started.load(), 2);
  release.set_value();
  third_ran.get_future().wait();
  EXPECT_EQ(started.load(), 3);
}

TEST(WorkerPoolTest, IdleThreadsEndAndDestructorRunsQueuedTasks) {
  std::atomic<int> ran{0};
  {
    std::promise<void> done;
    WorkerPool pool(4, std::chrono::milliseconds(1));
    pool.Submit([&] { done.set_value(); });
    done.get_future().wait();
    while (pool.threads() != 0) std::this_thread::yield();  // the idle worker ends
    for (int i = 0; i < 20; ++i) pool.Submit([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 20);
}

TEST(WorkerPoolTest, ParkedWorkerTakesTheNextTaskInsteadOfANewThread) {
  std::atomic<int> ran{0};
  WorkerPool pool(8, std::chrono::milliseconds(60'000));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.Submit([&] { ++ran; }));
    while (ran.load() != i + 1 || pool.idle_threads() != 1) std::this_thread::yield();
  }
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(WorkerPoolTest, StopRunsWhatIsQueuedAndRefusesTheRest) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> first_running;
  std::atomic<int> queued_ran{0};
  int accepted = 0;
  WorkerPool pool(1, std::chrono::milliseconds(60'000));
  ASSERT_TRUE(pool.Submit([&] {
    first_running.set_value();
    released.wait();
  }));
  first_running.get_future().wait();
  std::thread stopper([&] { pool.Stop(); });
  // At the cap every accepted task queues; accepting ends once Stop has begun.
  while (pool.Submit([&] { ++queued_ran; })) ++accepted;
  release.set_value();
  stopper.join();
  EXPECT_EQ(queued_ran.load(), accepted);
  EXPECT_EQ(pool.threads(), 1u);  // stopped, not idle-exited
  EXPECT_FALSE(pool.Submit([] {}));
}

// Threads end after 1 ms idle while tasks keep coming: a task handed to a
// worker whose idle wait is just ending must still run, and slots freed by
// ended threads are reused.
TEST(WorkerPoolTest, IdleExitRacingHandOverLosesNoTask) {
  constexpr int kTasks = 1500;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(4, std::chrono::milliseconds(1));
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_TRUE(pool.Submit([&] { ++ran; }));
      while (ran.load() != i + 1) std::this_thread::yield();
      if (i % 5 == 0) {
        while (pool.threads() != 0) std::this_thread::yield();
      }
    }
  }
  EXPECT_EQ(ran.load(), kTasks);
}

}  // namespace
}  // namespace tolvanix::httpx
