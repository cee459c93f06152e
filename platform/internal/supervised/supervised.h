// Supervised background tasks: restart after an exception with a growing pause,
// heartbeats for the liveness report, a periodic-task helper, a per-key
// single-flight, and the two runners of one-off tasks (a thread per task, or a
// few workers over one queue).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace tolvanix::supervised {

// The pause after the first exception, doubled after each further one up to max.
struct Backoff {
  std::chrono::milliseconds initial{1000};
  std::chrono::milliseconds max{30000};
};

// Runs task until it returns or ctx ends; an exception escaping it (a "panic")
// is logged with a stack trace and the task runs again after the pause. Blocks
// the caller for the whole time. The pause is never reset.
void RunWithRecover(const Context& ctx, std::string name, std::function<void(const Context&)> task,
                    Backoff backoff = {});

// Records now as the named task's last heartbeat.
void Heartbeat(const std::string& name);
// A copy of the heartbeat table, owned by the caller.
std::map<std::string, std::chrono::system_clock::time_point> Snapshot();

struct PeriodicOptions {
  bool run_at_start = false;  // tick once right away instead of after one period
  Backoff backoff{};          // restart pause after a tick throws
};

// Calls tick every period until the context ends, supervised like
// RunWithRecover: a tick that throws is logged ("supervised[<name>]: PANIC
// recovered: ...") and the loop restarts after the back-off. How the loop ended
// is not logged: the task that runs it sits under RunWithRecover itself, which
// says so once. Like a ticker with a one-slot buffer: a tick that fell due
// while a slow tick ran is run once right after it, further ones are dropped,
// so a slow pass never causes a burst.
class Periodic {
 public:
  Periodic(std::string name, std::chrono::milliseconds period,
           std::function<void(const Context&)> tick, PeriodicOptions options = {});

  // Blocks until ctx ends.
  void Run(const Context& ctx);
  // One tick now, in the caller; exceptions reach the caller.
  void RunOnceForTest(const Context& ctx);

  const std::string& name() const { return name_; }

  // Where the loop goes after a tick that was due at `due` and ended at now:
  // the next tick is due at `next`, which has already passed when run_now is
  // set (one missed tick kept, run at once); the grid stays as it was.
  struct AfterTick {
    bool run_now;
    Context::Clock::time_point next;
  };
  static AfterTick Advance(Context::Clock::time_point due, Context::Clock::time_point now,
                           std::chrono::milliseconds period);

 private:
  void Loop(const Context& ctx);

  std::string name_;
  std::chrono::milliseconds period_;
  std::function<void(const Context&)> tick_;
  PeriodicOptions options_;
};

// At most one holder per key at a time ("one sweep per workspace").
class KeyedSingleFlight {
 public:
  // Releases its key when destroyed.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    const std::string& key() const { return key_; }

   private:
    friend class KeyedSingleFlight;
    Guard(KeyedSingleFlight* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedSingleFlight* owner_;
    std::string key_;
  };

  // True when the key was free and is now held by the caller.
  bool TryAcquire(const std::string& key);
  // Frees a key taken with TryAcquire.
  void Release(const std::string& key);
  // The key held until the guard is destroyed, or nullopt when it is taken.
  std::optional<Guard> TryLock(const std::string& key);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> held_;  // guarded by mu_
};

// One-off tasks, each on a thread of its own started at once. Finished threads
// are joined by the next Start or at destruction, so no thread is ever
// detached. An exception escaping a task is logged ("background task <name>
// panicked: ...") and goes no further.
class TaskSet {
 public:
  TaskSet() = default;
  // Waits for every task, including tasks started by tasks: a task that runs
  // until a context ends needs that context cancelled first.
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Runs fn on a new thread and returns at once. May be called from a task.
  void Start(std::string name, std::function<void()> fn);
  // Runs task under RunWithRecover(ctx, name, task) on a new thread: the
  // long-lived kind (monitors, subscriptions) that restarts after a panic.
  void StartSupervised(const Context& ctx, std::string name,
                       std::function<void(const Context&)> task, Backoff backoff = {});

  // Blocks until no task is running. A task that starts another before it
  // ends keeps the set busy, so a chain of tasks is waited for as a whole.
  void WaitIdle();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::list<std::jthread> running_;   // guarded by mu_
  std::list<std::jthread> finished_;  // guarded by mu_; ended, waiting to be joined
};

// A few worker threads that drain one queue of short tasks: work that leaves
// a request path without a thread per task, with at most `workers` tasks (and
// so database connections) at once. Exceptions are logged like TaskSet's.
class WorkQueue {
 public:
  explicit WorkQueue(size_t workers);
  // A bounded queue, for tasks that may wait on peers for minutes: TryPost
  // refuses once `capacity` tasks wait for a worker.
  WorkQueue(size_t workers, size_t capacity);
  // Runs what is still queued, then joins the workers.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues the task.
  void Post(std::string name, std::function<void()> task);
  // Queues the task unless the queue is bounded and full; false when refused.
  [[nodiscard]] bool TryPost(std::string name, std::function<void()> task);
  // Blocks until the queue is empty and no task runs.
  void WaitIdle();

 private:
  struct Task {
    std::string name;
    std::function<void()> fn;
  };
  bool Push(std::string name, std::function<void()> task, bool bounded);
  void Loop();

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<Task> tasks_;  // guarded by mu_
  const size_t capacity_ = 0;  // 0: unbounded
  size_t running_ = 0;                 // guarded by mu_
  size_t sleeping_ = 0;                // workers waiting for tasks; guarded by mu_
  bool stopping_ = false;              // guarded by mu_
  std::vector<std::jthread> workers_;  // last: started once the members above exist
};

}  // namespace tolvanix::supervised
