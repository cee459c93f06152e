#include "httpx/worker_pool.h"

namespace tolvanix::httpx {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() {
  std::list<std::jthread> all;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // Threads may still move themselves to exited_ while we wait; join in rounds.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      all.splice(all.end(), threads_);
      all.splice(all.end(), exited_);
    }
    if (all.empty()) break;
    for (auto& t : all) t.join();
    all.clear();
  }
}

void WorkerPool::ReapExited() {
  for (auto& t : exited_) t.join();  // each has returned from Loop already
  exited_.clear();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  ReapExited();
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    cv_.notify_one();
    return;
  }
  threads_.emplace_back();
  auto it = std::prev(threads_.end());
  *it = std::jthread([this, it] { Loop(it); });
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::Loop(std::list<std::jthread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before waiting again
      lock.lock();
      continue;
    }
    if (stop_) return;
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_exit_, [&] { return stop_ || !queue_.empty(); });
    --idle_;
    if (!woke) {
      // Idle too long: hand our own thread object over to be joined by someone else.
      exited_.splice(exited_.end(), threads_, self);
      return;
    }
  }
}

}  // namespace tolvanix::httpx
