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
  for (;;) {
    if (ctx.WaitFor(next - Clock::now())) return;
    tick_(ctx);
    auto now = Clock::now();
    next += period_;
    // Stay on the period grid, dropping ticks missed during a slow one.
    if (next <= now) next += period_ * ((now - next) / period_ + 1);
  }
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

}  // namespace tolvanix::supervised
