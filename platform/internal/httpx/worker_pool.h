// A pool of threads that grows on demand up to a cap: a task starts at once
// on an idle thread or a new one; at the cap it waits in a queue. Threads idle
// for longer than idle_exit end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tolvanix::httpx {

class WorkerPool {
 public:
  WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit);
  // Runs what is queued, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  size_t threads() const;

 private:
  void Loop(std::list<std::jthread>::iterator self);
  void ReapExited();  // needs mu_

  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::list<std::jthread> threads_;          // guarded by mu_
  std::list<std::jthread> exited_;           // guarded by mu_; ended threads waiting for join
  size_t idle_ = 0;                          // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
};

}  // namespace tolvanix::httpx
