#include "a2a/task_queue.h"

#include <exception>
#include <utility>

#include "base/log.h"

namespace tolvanix::a2a {

TaskQueue::TaskQueue(size_t workers) {
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Loop(); });
}

TaskQueue::~TaskQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  workers_.clear();  // joins
}

void TaskQueue::Post(std::string name, std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back({std::move(name), std::move(task)});
    // Awake workers take queued tasks until none is left, so a sleeper is
    // woken only for tasks that no awake worker will reach soon: waking one
    // per task would cost a context switch per message.
    size_t awake = workers_.size() - sleeping_;
    wake = sleeping_ > 0 && tasks_.size() > awake * kTasksPerAwakeWorker;
  }
  if (wake) ready_.notify_one();
}

void TaskQueue::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return tasks_.empty() && running_ == 0; });
}

void TaskQueue::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++sleeping_;
    ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --sleeping_;
    if (tasks_.empty()) return;  // stopping, and nothing left to run
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task.fn();
    } catch (const std::exception& e) {
      logx::Printf("background task {} panicked: {}", task.name, e.what());
    } catch (...) {
      logx::Printf("background task {} panicked", task.name);
    }
    task = Task{};  // release what the task held before taking the lock
    lock.lock();
    --running_;
    if (tasks_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace tolvanix::a2a
