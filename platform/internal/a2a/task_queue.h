// A few worker threads that drain one queue of short tasks. The proxy's work
// after an answer (activity rows, events, token usage) leaves the request
// path this way without a thread per message, and the number of database
// connections that logging can take at once stays at the number of workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvanix::a2a {

class TaskQueue {
 public:
  explicit TaskQueue(size_t workers);
  // Runs what is still queued, then joins the workers.
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Queues the task; an exception escaping it is logged under the name.
  void Post(std::string name, std::function<void()> task);
  // Blocks until the queue is empty and no task runs.
  void WaitIdle();

 private:
  struct Task {
    std::string name;
    std::function<void()> fn;
  };
  void Loop();

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<Task> tasks_;             // guarded by mu_
  // Queued tasks an awake worker is left to reach before a sleeper is woken.
  static constexpr size_t kTasksPerAwakeWorker = 8;
  size_t running_ = 0;                 // guarded by mu_
  size_t sleeping_ = 0;                // workers waiting for tasks; guarded by mu_
  bool stopping_ = false;              // guarded by mu_
  std::vector<std::jthread> workers_;  // last: started once the members above exist
};

}  // namespace tolvanix::a2a
