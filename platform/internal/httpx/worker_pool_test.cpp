#include "httpx/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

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

}  // namespace
}  // namespace tolvanix::httpx
