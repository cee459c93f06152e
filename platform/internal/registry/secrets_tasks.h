// The background tasks that follow a secret change (restarts of the
// affected workspaces). Each task runs on a thread of its own, started at
// once; finished threads are joined by the next Start or at destruction, so
// no thread is ever detached.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace tolvanix::registry {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  // Waits for every task, including tasks started by tasks.
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs fn on a new thread. An exception escaping fn is logged with the
  // task's name and goes no further. May be called from inside a task.
  void Start(std::string name, std::function<void()> fn);

  // Blocks until no task is running. A task that starts another before it
  // ends keeps the set busy, so a chain of tasks is waited for as a whole.
  void WaitIdle();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::list<std::jthread> running_;   // guarded by mu_
  std::list<std::jthread> finished_;  // guarded by mu_; ended, waiting to be joined
};

}  // namespace tolvanix::registry
