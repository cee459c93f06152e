#include "supervised/supervised.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <shared_mutex>

#include "base/log.h"
#include "base/stacktrace.h"

namespace tolvanix::supervised {
namespace {

std::shared_mutex livenessMu;
// Task name -> time of its last heartbeat; entries are never removed.
std::map<std::string, std::chrono::system_clock::time_point> lastTicks;  // guarded by livenessMu

// Runs the task once; true when it returned without an exception.
bool RunOnce(const Context& ctx, const std::string& name,
             const std::function<void(const Context&)>& task) {
  try {
    task(ctx);
    return true;
  } catch (...) {
    std::string trace = StackTrace();
    logx::Printf("supervised[{}]: PANIC recovered: {}\n{}", name, CurrentExceptionText(),
                 logx::Raw{trace});
    return false;
  }
}

// Runs a one-off task; an exception is logged and goes no further.
void RunContained(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logx::Printf("background task {} panicked: {}", name, e.what());
  } catch (...) {
    logx::Printf("background task {} panicked", name);
  }
}

// RunWithRecover's loop; with log_end false the two lines that say why it
// stopped are left out (the PANIC lines stay).
void Supervise(const Context& ctx, const std::string& name,
               const std::function<void(const Context&)>& task, Backoff backoff, bool log_end) {
  auto pause = backoff.initial;
  for (;;) {
    if (ctx.Done()) {
      if (log_end) logx::Printf("supervised[{}]: context done; stopping", name);
      return;
    }
    if (RunOnce(ctx, name, task)) {
      if (log_end) logx::Printf("supervised[{}]: returned cleanly; not restarting", name);
      return;
    }
    if (ctx.WaitFor(pause)) return;
    if (pause < backoff.max) pause = std::min(pause * 2, backoff.max);
  }
}

}  // namespace

void RunWithRecover(const Context& ctx, std::string name, std::function<void(const Context&)> task,
                    Backoff backoff) {
  Supervise(ctx, name, task, backoff, /*log_end=*/true);
}

void Heartbeat(const std::string& name) {
  auto now = std::chrono::system_clock::now();
  std::unique_lock lock(livenessMu);
  lastTicks[name] = now;
}

std::map<std::string, std::chrono::system_clock::time_point> Snapshot() {
  std::shared_lock lock(livenessMu);
  return lastTicks;
}

Periodic::Periodic(std::string name, std::chrono::milliseconds period,
                   std::function<void(const Context&)> tick, PeriodicOptions options)
    : name_(std::move(name)),
      // A zero period would spin and break the missed-tick arithmetic.
      period_(std::max(period, std::chrono::milliseconds(1))),
      tick_(std::move(tick)),
      options_(options) {}

void Periodic::Run(const Context& ctx) {
  // Its caller runs under RunWithRecover with the same name, which already
  // logs how the task ended; saying it here too would print each line twice.
  Supervise(
      ctx, name_, [this](const Context& c) { Loop(c); }, options_.backoff, /*log_end=*/false);
}

void Periodic::RunOnceForTest(const Context& ctx) { tick_(ctx); }

void Periodic::Loop(const Context& ctx) {
  using Clock = Context::Clock;
  if (options_.run_at_start) {
    if (ctx.Done()) return;
    tick_(ctx);
  }
  auto next = Clock::now() + period_;
  bool run_now = false;
  for (;;) {
    if (run_now ? ctx.Done() : ctx.WaitFor(next - Clock::now())) return;
    tick_(ctx);
    AfterTick after = Advance(next, Clock::now(), period_);
    run_now = after.run_now;
    next = after.next;
  }
}

Periodic::AfterTick Periodic::Advance(Context::Clock::time_point due,
                                      Context::Clock::time_point now,
                                      std::chrono::milliseconds period) {
  Context::Clock::time_point next = due + period;
  if (next > now) return {false, next};
  // At least one tick fell due meanwhile: the last of them runs now, as if
  // on time, so the tick after it keeps the next grid point after now; every
  // other missed one is dropped.
  return {true, next + period * ((now - next) / period)};
}

KeyedSingleFlight::Guard& KeyedSingleFlight::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    if (owner_) owner_->Release(key_);
    owner_ = o.owner_;
    key_ = std::move(o.key_);
    o.owner_ = nullptr;
  }
  return *this;
}

KeyedSingleFlight::Guard::~Guard() {
  if (owner_) owner_->Release(key_);
}

bool KeyedSingleFlight::TryAcquire(const std::string& key) {
  std::lock_guard lock(mu_);
  return held_.insert(key).second;
}

void KeyedSingleFlight::Release(const std::string& key) {
  std::lock_guard lock(mu_);
  held_.erase(key);
}

std::optional<KeyedSingleFlight::Guard> KeyedSingleFlight::TryLock(const std::string& key) {
  if (!TryAcquire(key)) return std::nullopt;
  return Guard(this, key);
}

TaskSet::~TaskSet() {
  WaitIdle();
  std::list<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    done.splice(done.end(), finished_);
  }
  // done's threads are joined as it goes out of scope.
}

void TaskSet::Start(std::string name, std::function<void()> fn) {
  std::list<std::jthread> done;  // joined after the lock is released
  std::lock_guard lock(mu_);
  done.splice(done.end(), finished_);
  auto self = running_.emplace(running_.end());
  // The thread's final step takes mu_, so it cannot move its node before
  // this assignment (made under mu_) is complete.
  *self = std::jthread([this, self, name = std::move(name), fn = std::move(fn)] {
    RunContained(name, fn);
    std::lock_guard done_lock(mu_);
    finished_.splice(finished_.end(), running_, self);
    if (running_.empty()) idle_.notify_all();
  });
}

void TaskSet::StartSupervised(const Context& ctx, std::string name,
                              std::function<void(const Context&)> task, Backoff backoff) {
  Start(name,
        [ctx, name, task = std::move(task), backoff] { RunWithRecover(ctx, name, task, backoff); });
}

void TaskSet::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_.empty(); });
}

WorkQueue::WorkQueue(size_t workers) : WorkQueue(workers, 0) {}

WorkQueue::WorkQueue(size_t workers, size_t capacity) : capacity_(capacity) {
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Loop(); });
}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  workers_.clear();  // joins
}

void WorkQueue::Post(std::string name, std::function<void()> task) {
  (void)Push(std::move(name), std::move(task), /*bounded=*/false);
}

bool WorkQueue::TryPost(std::string name, std::function<void()> task) {
  return Push(std::move(name), std::move(task), /*bounded=*/true);
}

bool WorkQueue::Push(std::string name, std::function<void()> task, bool bounded) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (bounded && capacity_ > 0 && tasks_.size() >= capacity_) return false;
    tasks_.push_back({std::move(name), std::move(task)});
    // A worker that is awake but not inside a task takes the next queued one,
    // so a sleeper is woken only for tasks beyond those. Workers inside a task
    // count for nothing: the task may block for as long as it likes (even on
    // another queued task), and leaving work behind it would stall the queue.
    size_t free_awake = workers_.size() - sleeping_ - running_;
    wake = sleeping_ > 0 && tasks_.size() > free_awake;
  }
  if (wake) ready_.notify_one();
  return true;
}

void WorkQueue::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return tasks_.empty() && running_ == 0; });
}

void WorkQueue::Loop() {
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
    RunContained(task.name, task.fn);
    task = Task{};  // release what the task held before taking the lock
    lock.lock();
    --running_;
    if (tasks_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace tolvanix::supervised
