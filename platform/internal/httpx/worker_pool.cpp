#include "httpx/worker_pool.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tolvanix::httpx {
namespace {

// How long a finished worker looks for its next task before it sleeps, and
// how many workers may do so at once (the rest sleep at once).
constexpr auto kSpinTime = std::chrono::microseconds(20);
constexpr size_t kMaxSpinning = 1;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  std::vector<std::jthread> ended;  // joined on return, outside mu_
  Worker* w = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stop_) return false;
    for (Worker* e : exited_) {
      ended.push_back(std::move(e->thread));
      free_.push_back(e);
    }
    exited_.clear();
    if (!spinners_.empty()) {
      w = spinners_.back();
      spinners_.pop_back();
      w->spinning = false;
      w->parked = false;
    } else if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
      w->parked = false;
    } else if (live_ < max_threads_) {
      if (free_.empty()) {
        slots_.emplace_back();
        free_.push_back(&slots_.back());
      }
      w = free_.back();
      free_.pop_back();
      ++live_;
      {
        std::lock_guard wl(w->mu);
        w->task = std::move(task);
        w->stop = false;
        w->handed.store(false, std::memory_order_relaxed);
      }
      w->thread = std::jthread([this, w] { Loop(w); });
      return true;
    } else {
      queue_.push_back(std::move(task));
      return true;
    }
  }
  {
    std::lock_guard wl(w->mu);
    w->task = std::move(task);
    w->handed.store(true, std::memory_order_release);
  }
  // Outside both locks, so the woken worker does not block on either; the
  // slot outlives its thread, so a late notify is harmless.
  w->cv.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::vector<Worker*> parked;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    parked.swap(idle_);
    parked.insert(parked.end(), spinners_.begin(), spinners_.end());
    spinners_.clear();
    for (Worker* w : parked) w->parked = w->spinning = false;
  }
  for (Worker* w : parked) {
    {
      std::lock_guard wl(w->mu);
      w->stop = true;
      w->handed.store(true, std::memory_order_release);
    }
    w->cv.notify_one();
  }
  // No thread starts once stop_ is set, so one round joins them all; busy
  // workers drain the queue before they end.
  std::vector<std::jthread> all;
  {
    std::lock_guard lock(mu_);
    for (Worker& w : slots_) {
      if (w.thread.joinable()) all.push_back(std::move(w.thread));
    }
  }
  all.clear();
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

size_t WorkerPool::idle_threads() const {
  std::lock_guard lock(mu_);
  return spinners_.size() + idle_.size();
}

void WorkerPool::Loop(Worker* w) {
  std::function<void()> task;
  {
    std::lock_guard wl(w->mu);
    task.swap(w->task);
  }
  bool spin = false;
  for (;;) {
    task();
    task = nullptr;  // release what the task holds before waiting again
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
        continue;
      }
      if (stop_) return;
      w->parked = true;
      w->spinning = spinners_.size() < kMaxSpinning;
      (w->spinning ? spinners_ : idle_).push_back(w);
      spin = w->spinning;
    }
    if (spin) Spin(w);
    if (!Park(w, task)) return;
  }
}

void WorkerPool::Spin(Worker* w) {
  auto until = std::chrono::steady_clock::now() + kSpinTime;
  while (!w->handed.load(std::memory_order_acquire)) {
    for (int i = 0; i < 64 && !w->handed.load(std::memory_order_relaxed); ++i) CpuRelax();
    if (std::chrono::steady_clock::now() >= until) break;
  }
  if (w->handed.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  if (w->spinning) {
    // Nothing came: sleep among the idle (on top, as the last parked).
    w->spinning = false;
    std::erase(spinners_, w);
    idle_.push_back(w);
  }
}

bool WorkerPool::Park(Worker* w, std::function<void()>& task) {
  std::unique_lock wl(w->mu);
  auto handed = [&] { return w->task != nullptr || w->stop; };
  if (!w->cv.wait_for(wl, idle_exit_, handed)) {
    wl.unlock();
    {
      std::lock_guard lock(mu_);
      if (w->parked) {
        // Idle too long and nobody picked this slot: end the thread.
        w->parked = false;
        std::erase(idle_, w);
        exited_.push_back(w);
        --live_;
        return false;
      }
    }
    // Picked just as the wait ended: the task (or stop) is on its way.
    wl.lock();
    w->cv.wait(wl, handed);
  }
  w->handed.store(false, std::memory_order_relaxed);
  if (w->task == nullptr) return false;  // stop
  task.swap(w->task);
  return true;
}

}  // namespace tolvanix::httpx
