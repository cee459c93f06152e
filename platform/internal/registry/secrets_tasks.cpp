#include "registry/secrets_tasks.h"

#include <exception>
#include <utility>

#include "base/log.h"

namespace tolvanix::registry {

BackgroundTasks::~BackgroundTasks() {
  WaitIdle();
  std::list<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    done.splice(done.end(), finished_);
  }
  // done's threads are joined as it goes out of scope.
}

void BackgroundTasks::Start(std::string name, std::function<void()> fn) {
  std::list<std::jthread> done;  // joined after the lock is released
  std::lock_guard lock(mu_);
  done.splice(done.end(), finished_);
  auto self = running_.emplace(running_.end());
  // The thread's final step takes mu_, so it cannot move its node before
  // this assignment (made under mu_) is complete.
  *self = std::jthread([this, self, name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      logx::Printf("background task {} panicked: {}", name, e.what());
    } catch (...) {
      logx::Printf("background task {} panicked", name);
    }
    std::lock_guard done_lock(mu_);
    finished_.splice(finished_.end(), running_, self);
    if (running_.empty()) idle_.notify_all();
  });
}

void BackgroundTasks::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_.empty(); });
}

}  // namespace tolvanix::registry
