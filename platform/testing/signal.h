// A one-shot flag another thread can wait on, for tests. Header-only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tolvanix::testing {

class Signal {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // Bounded, so a broken test fails instead of hanging; true once notified.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

}  // namespace tolvanix::testing
