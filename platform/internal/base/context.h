// Context carries cancellation, a deadline and the reason it ended. Copies share
// one state; a child ends when its parent ends, when Cancel() is called on it or
// when its deadline passes. The background context never ends.
//
// Contexts are made several times per request, so the common life (made,
// checked, dropped) takes no syscall and no process-wide lock (only a short
// hold of the parent's mutex to link and unlink): a passed deadline is seen by
// comparing the clock with it, and only an AfterFunc callback on a context
// with a deadline queues it in the deadline timer, for as long as a callback
// is registered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace tolvanix {

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kContextDeadlineExceeded = "context deadline exceeded";

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // The background context: never ends, has no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // A child that ends with this context or when Cancel() is called on it.
  Context WithCancel() const;
  // A child that also ends at the deadline (the earlier of its own and the parent's).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A new root that the parent's end does not reach; keeps nothing of the parent.
  static Context Detached(std::optional<Clock::duration> timeout = std::nullopt);

  // Ends this context (and its children) with "context canceled". No effect on
  // the background context or on one that already ended.
  void Cancel() const;

  bool Done() const;
  // The reason text once ended, empty before.
  std::string Reason() const;
  // The end as an error (kCanceled / kDeadlineExceeded); Ok while alive.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (nullopt without one; zero once passed).
  std::optional<Clock::duration> Remaining() const;

  // Blocks until the context ends or the duration passes; true when it ended.
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends. Never returns for the background context.
  void Wait() const;

  // Runs fn once when the context ends (at once if already ended). Destroying the
  // returned handle unregisters fn; after that fn will not start. At a deadline
  // fn runs on the deadline timer's thread, never inside someone's Done() or
  // Err(), so it may take locks its context's users hold while they check;
  // a waiter can see the end a moment before fn has run.
  class Registration {
   public:
    Registration() = default;
    Registration(std::shared_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
    Registration(Registration&& o) noexcept { *this = std::move(o); }
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { Release(); }

   private:
    void Release();
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration AfterFunc(std::function<void()> fn) const;

  // Test-only views of the bookkeeping: contexts queued in the deadline timer
  // (process-wide), and the live children linked to this context.
  static size_t QueuedDeadlinesForTest();
  size_t ChildrenForTest() const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;  // null for the background context
};

}  // namespace tolvanix
