// Internal to httpx: the state shared by the handles of a deferred answer
// (Deferred) and the connection that writes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "httpx/http.h"

namespace tolvanix::httpx::detail {

// What an owner asked for, in order; the connection carries it out.
struct DeferredOp {
  enum class Kind { kFinish, kBegin, kWrite, kEnd, kAbort, kDropped, kHijack };
  Kind kind = Kind::kFinish;
  int status = 0;
  Headers headers{};
  std::string bytes{};
  AsyncConnDone hijacked{};  // kHijack: told the outcome exactly once
  bool bounded = false;      // kBegin: the stream ends by itself
};

// Tells the hijacks among ops that they will not happen.
void FailHijacks(std::deque<DeferredOp>& ops);

class DeferredState;

// The connection's side: told that ops are waiting (from any thread).
class DeferredSink {
 public:
  virtual ~DeferredSink() = default;
  virtual void Kick(std::shared_ptr<DeferredState> state) = 0;
  // Runs fn on a worker thread; false when the server no longer takes work.
  virtual bool RunOnWorker(std::function<void()> fn) = 0;
};

class DeferredState : public std::enable_shared_from_this<DeferredState> {
 public:
  DeferredState(std::weak_ptr<DeferredSink> sink, Context ctx, Headers base)
      : sink_(std::move(sink)), ctx_(std::move(ctx)), base_(std::move(base)) {}

  const Context& ctx() const { return ctx_; }

  // Owner side, any thread. False when the op does not fit what was done
  // before (a second Finish, a Write before Begin) or the answer has ended.
  bool Push(DeferredOp op);
  // The last handle went away.
  void Dropped();
  size_t Queued() const { return queued_.load(std::memory_order_relaxed); }
  bool Closed() const;
  void OnClose(std::function<void()> fn);
  void Post(std::function<void()> fn);
  // fn(status) runs once the answer ended, with the status it was given (0
  // when none); at once when it already has.
  void OnAnswered(std::function<void(int)> fn);

  // Server side. The handler chain returned: ops start to flow.
  void HandlerReturned();
  // I/O side: takes what is waiting; the next Push kicks again.
  std::deque<DeferredOp> Take();
  void Wrote(size_t n);
  void OnWritten(std::function<void()> fn);
  // The answer ended: later pushes are refused, ctx is cancelled and the
  // OnClose callbacks run (on this thread).
  void Close();
  // base headers with `given` over them.
  Headers Merged(const Headers& given) const;

 private:
  enum class Phase { kOpen, kStreaming, kFinished };
  // Under mu_: whether the sink must be told now.
  bool NeedKick();
  void KickNow();

  const std::weak_ptr<DeferredSink> sink_;
  const Context ctx_;
  const Headers base_;
  std::atomic<size_t> queued_{0};
  mutable std::mutex mu_;
  Phase phase_ = Phase::kOpen;                     // guarded by mu_: what the owner did
  std::deque<DeferredOp> ops_;                     // guarded by mu_
  bool returned_ = false;                          // guarded by mu_: handler chain is over
  bool kicked_ = false;                            // guarded by mu_: a Take is on its way
  bool closed_ = false;                            // guarded by mu_
  std::vector<std::function<void()>> on_close_;    // guarded by mu_
  std::vector<std::function<void(int)>> on_answered_;  // guarded by mu_
  int status_ = 0;                                 // guarded by mu_: of Finish or Begin
  std::shared_ptr<std::function<void()>> on_written_;  // guarded by mu_
};

// What the handles share: the last one going away tells the state.
struct DeferredOwner {
  explicit DeferredOwner(std::shared_ptr<DeferredState> s) : state(std::move(s)) {}
  ~DeferredOwner() { state->Dropped(); }
  DeferredOwner(const DeferredOwner&) = delete;
  DeferredOwner& operator=(const DeferredOwner&) = delete;
  const std::shared_ptr<DeferredState> state;
};

}  // namespace tolvanix::httpx::detail
