// The moment that answers kept in memory must be at least as fresh as: every
// change committed before it must show in them.
//
// Outside any scope that is the moment of each lookup. A FreshnessScope makes
// it the moment its outermost instance was opened on this thread, so that the
// checks of one request (or one event's fan-out) share a single wait for the
// caches to catch up instead of waiting once per lookup. Open one only around
// work that may treat changes committed after its start as concurrent with it.
#pragma once

#include <chrono>
#include <optional>

namespace tolvanix {

class FreshnessScope {
 public:
  using Clock = std::chrono::steady_clock;

  FreshnessScope() : FreshnessScope(Clock::now()) {}
  // Opened as of `at`: work that continues on another thread what a request
  // began there keeps the moment of the request.
  explicit FreshnessScope(Clock::time_point at) {
    if (depth_++ == 0) opened_ = at;
  }
  ~FreshnessScope() {
    if (--depth_ == 0) opened_.reset();
  }
  FreshnessScope(const FreshnessScope&) = delete;
  FreshnessScope& operator=(const FreshnessScope&) = delete;

  // The moment a lookup made now must be fresh as of.
  static Clock::time_point Point() { return opened_.value_or(Clock::now()); }

 private:
  static inline thread_local int depth_ = 0;
  static inline thread_local std::optional<Clock::time_point> opened_;
};

}  // namespace tolvanix
