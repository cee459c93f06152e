// A pool of threads that grows on demand up to a cap: a task starts at once
// on an idle thread or a new one; at the cap it waits in a queue. Threads idle
// for longer than idle_exit end.
//
// A task goes straight to one parked worker (the one parked last, whose stack
// and caches are warm) and wakes only that worker; a thread is spawned only
// when none is parked. A worker that just finished spins briefly before it
// sleeps, and a spinning worker is picked first, so under load the next task
// reaches a worker without a wake-up call on the submitting thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvanix::httpx {

class WorkerPool {
 public:
  WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit);
  // Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once Stop() has begun; the task is then dropped unrun.
  bool Submit(std::function<void()> task);
  // Refuses new tasks, runs what is queued, then joins every thread.
  // Idempotent; safe to call while other threads still Submit.
  void Stop();
  size_t threads() const;
  // Threads parked for a task (spinning or asleep).
  size_t idle_threads() const;

 private:
  // A thread's slot. Slots live as long as the pool and are reused by later
  // threads, so a Submit that hands over a task may still notify a slot whose
  // thread has meanwhile ended.
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> task;       // guarded by mu; handed over by Submit
    std::atomic<bool> handed{false};  // task or stop set; read without mu while spinning
    bool stop = false;                // guarded by mu
    bool parked = false;              // guarded by the pool's mu_: in spinners_ or idle_
    bool spinning = false;            // guarded by the pool's mu_: in spinners_
    std::jthread thread;              // guarded by the pool's mu_
  };

  void Loop(Worker* w);
  // Waits for a task handed to w; false when the thread should end.
  bool Park(Worker* w, std::function<void()>& task);
  // Looks for a task for a while without sleeping; then joins idle_ unless picked.
  void Spin(Worker* w);

  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_; only at the cap
  std::vector<Worker*> spinners_;            // guarded by mu_; parked and still spinning
  std::vector<Worker*> idle_;                // guarded by mu_; parked asleep, the last parked last
  std::list<Worker> slots_;                  // guarded by mu_; every slot ever made
  std::vector<Worker*> free_;                // guarded by mu_; slots without a thread
  std::vector<Worker*> exited_;              // guarded by mu_; threads ended, not yet joined
  size_t live_ = 0;                          // guarded by mu_; threads not ended
  bool stop_ = false;                        // guarded by mu_
};

}  // namespace tolvanix::httpx
