/*
 * Lets a handler answer an HTTP request after it has returned, by queueing the answer's steps for
 * the connection to write. Calls on a Deferred handle become ops that Push checks against the
 * current phase and appends under mu_. Once the handler has returned, a push wakes the sink, Take
 * hands over the waiting ops and Wrote reports bytes as they leave. Close ends everything once: it
 * discards queued ops, cancels the context and then runs the close and answered callbacks.
 * Callbacks run outside mu_, so they may call back into the state.
 */
#include <utility>

#include "httpx/deferred_internal.h"
#include "httpx/http.h"

namespace tolvanix::httpx {

namespace detail {

void FailHijacks(std::deque<DeferredOp>& ops) {
  for (auto& op : ops) {
    if (op.kind == DeferredOp::Kind::kHijack && op.hijacked) {
      // The callback is emptied before it runs, so a second pass over the same ops cannot call it
      // twice.
      std::exchange(op.hijacked, nullptr)(Unavailable("hijack: the answer has ended"));
    }
  }
}

// Returns false when the op does not fit the phase or the connection has closed. For example,
// Begin(200), Write("abc"), End moves open to streaming to finished and adds 3 to the queued
// count; a further Write is refused.
bool DeferredState::Push(DeferredOp op) {
  using Kind = DeferredOp::Kind;
  bool kick = false;
  {
    std::lock_guard lock(mu_);
    switch (op.kind) {
      case Kind::kFinish:
      case Kind::kBegin:
      case Kind::kHijack:
        if (phase_ != Phase::kOpen) return false;
        phase_ = op.kind == Kind::kBegin ? Phase::kStreaming : Phase::kFinished;
        // After Close the status stays frozen, so late OnAnswered callers get the same value that
        // Close reported.
        if (!closed_) status_ = op.status;
        break;
      case Kind::kWrite:
        if (phase_ != Phase::kStreaming) return false;
        break;
      case Kind::kEnd:
        if (phase_ != Phase::kStreaming) return false;
        phase_ = Phase::kFinished;
        break;
      case Kind::kAbort:
      case Kind::kDropped:
        if (phase_ == Phase::kFinished) return false;
        // Once streaming has begun, the status given to Begin stands; 500 applies only if no
        // answer was started.
        if (op.kind == Kind::kDropped && phase_ == Phase::kOpen && !closed_) status_ = 500;
        phase_ = Phase::kFinished;
        break;
    }
    // Tested after the switch so that the phase still advances on a closed connection, and a later
    // Dropped finds the answer finished.
    if (closed_) return false;
    if (op.kind == Kind::kWrite) {
      // An empty write succeeds but queues nothing and wakes nobody.
      if (op.bytes.empty()) return true;
      queued_.fetch_add(op.bytes.size(), std::memory_order_relaxed);
    }
    ops_.push_back(std::move(op));
    kick = NeedKick();
  }
  // Must wait until mu_ is released, because KickNow can end in Close, which locks it again.
  if (kick) KickNow();
  return true;
}

// The phase may change between this read and the push; Push checks it again under the lock, so a
// stale read only gets the op refused.
void DeferredState::Dropped() {
  Phase phase;
  {
    std::lock_guard lock(mu_);
    phase = phase_;
  }
  // An unfinished buffered answer is the handler's fault (a logged 500); a
  // stream simply ends, as when a streaming handler returns.
  if (phase == Phase::kOpen) (void)Push({.kind = DeferredOp::Kind::kDropped});
  if (phase == Phase::kStreaming) (void)Push({.kind = DeferredOp::Kind::kEnd});
}

bool DeferredState::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void DeferredState::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      on_close_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void DeferredState::Wrote(size_t n) {
  // Saturating: Close may have zeroed the count while a write was out.
  size_t cur = queued_.load(std::memory_order_relaxed);
  // With 100 queued and 30 written this leaves 70; with 0 queued it stays 0 instead of wrapping
  // round.
  while (!queued_.compare_exchange_weak(cur, cur >= n ? cur - n : 0, std::memory_order_relaxed)) {
  }
  std::shared_ptr<std::function<void()>> fn;
  {
    std::lock_guard lock(mu_);
    if (closed_ || n == 0) return;
    // Sharing ownership keeps the callback alive while it runs unlocked, even if Close or
    // OnWritten replaces it meanwhile.
    fn = on_written_;
  }
  if (fn) (*fn)();
}

// Holds a single callback: a new one replaces the last, unlike OnClose and OnAnswered, which
// collect theirs.
void DeferredState::OnWritten(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_written_ = std::make_shared<std::function<void()>>(std::move(fn));
}

void DeferredState::HandlerReturned() {
  std::lock_guard lock(mu_);
  returned_ = true;
  kicked_ = true;  // the server takes what is waiting once it adopts the state
}

std::deque<DeferredOp> DeferredState::Take() {
  std::lock_guard lock(mu_);
  // Cleared under the same lock that empties the queue, so an op pushed right afterwards triggers
  // a new kick and is not stranded.
  kicked_ = false;
  return std::exchange(ops_, {});
}

void DeferredState::Close() {
  std::vector<std::function<void()>> fns;
  std::vector<std::function<void(int)>> answered;
  int status;
  std::deque<DeferredOp> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(ops_);
    fns.swap(on_close_);
    on_written_.reset();  // it may hold what holds this answer
    answered.swap(on_answered_);
    status = status_;
  }
  queued_.store(0, std::memory_order_relaxed);
  FailHijacks(dropped);
  ctx_.Cancel();
  for (auto& fn : fns) fn();
  for (auto& fn : answered) fn(status);
}

// Before Close, fn is stored; afterwards it runs at once on the caller's thread with the final
// status.
void DeferredState::OnAnswered(std::function<void(int)> fn) {
  int status;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      on_answered_.push_back(std::move(fn));
      return;
    }
    status = status_;
  }
  fn(status);
}

Headers DeferredState::Merged(const Headers& given) const {
  Headers out = base_;
  // All given names are deleted before any is added. With base X: 1 and given X: 2 and X: 3, both
  // given values survive; deleting and adding in one loop would lose X: 2.
  for (const auto& field : given.All()) out.Del(field.first);
  for (const auto& [name, value] : given.All()) out.Add(name, value);
  return out;
}

// May run fn inline on the calling thread, so don't call it holding a lock that fn needs.
void DeferredState::Post(std::function<void()> fn) {
  if (auto sink = sink_.lock()) {
    // The pool keeps the task even when refusing it: hand over a copy.
    if (sink->RunOnWorker(fn)) return;
  }
  fn();  // no server (tests), or one that is stopping
}

// Call with mu_ held. Setting kicked_ merges wakeups: three pushes before the next Take cause one
// kick.
bool DeferredState::NeedKick() {
  if (!returned_ || kicked_ || ops_.empty()) return false;
  kicked_ = true;
  return true;
}

void DeferredState::KickNow() {
  if (auto sink = sink_.lock()) {
    sink->Kick(shared_from_this());
    return;
  }
  // No connection (a Response without a transport): nothing will write it.
  Close();
}

}  // namespace detail

using detail::DeferredOp;

// Null for an empty handle, which the methods below treat as an answer already closed.
detail::DeferredState* Deferred::state() const { return owner_ ? owner_->state.get() : nullptr; }

const Context& Deferred::ctx() const {
  // Static, so the returned reference stays valid when there is no owner.
  static const Context kBackground;
  return owner_ ? owner_->state->ctx() : kBackground;
}

bool Deferred::Finish(int status, Headers headers, std::string body) {
  auto* s = state();
  return s != nullptr && s->Push({.kind = DeferredOp::Kind::kFinish,
                                  .status = status,
                                  .headers = std::move(headers),
                                  .bytes = std::move(body)});
}

bool Deferred::Json(int status, const jsonx::Json& value, Headers headers) {
  headers.Set("Content-Type", kApplicationJson);
  return Finish(status, std::move(headers), jsonx::Dump(value));
}

bool Deferred::Text(int status, std::string_view body, std::string_view content_type) {
  return Finish(status, Headers{{"Content-Type", std::string(content_type)}}, std::string(body));
}

bool Deferred::Error(int status, std::string_view message) {
  return Json(status, jsonx::Json{{"error", std::string(message)}});
}

bool Deferred::Begin(int status, Headers headers, Stream kind) {
  auto* s = state();
  return s != nullptr && s->Push({.kind = DeferredOp::Kind::kBegin,
                                  .status = status,
                                  .headers = std::move(headers),
                                  .bounded = kind == Stream::kBounded});
}

bool Deferred::Write(std::string bytes) {
  auto* s = state();
  return s != nullptr && s->Push({.kind = DeferredOp::Kind::kWrite, .bytes = std::move(bytes)});
}

bool Deferred::End() {
  auto* s = state();
  return s != nullptr && s->Push({.kind = DeferredOp::Kind::kEnd});
}

void Deferred::Hijack(AsyncConnDone done) {
  auto* s = state();
  // The op gets a copy of done, leaving the original callable if Push refuses. If Push accepts and
  // the op is later discarded by Close, FailHijacks reports the failure instead.
  DeferredOp op{.kind = DeferredOp::Kind::kHijack, .status = 101, .hijacked = done};
  if (s == nullptr || !s->Push(std::move(op))) {
    done(Unavailable("hijack: the answer has ended or was already given"));
  }
}

void Deferred::Abort() {
  if (auto* s = state()) (void)s->Push({.kind = DeferredOp::Kind::kAbort});
}

size_t Deferred::Queued() const {
  auto* s = state();
  return s != nullptr ? s->Queued() : 0;
}

bool Deferred::Closed() const {
  auto* s = state();
  return s == nullptr || s->Closed();
}

void Deferred::Post(std::function<void()> fn) {
  if (auto* s = state()) {
    s->Post(std::move(fn));
  } else {
    fn();
  }
}

void Deferred::OnWritten(std::function<void()> fn) {
  if (auto* s = state()) s->OnWritten(std::move(fn));
}

void Deferred::OnClose(std::function<void()> fn) {
  if (auto* s = state()) {
    s->OnClose(std::move(fn));
  } else {
    // An empty handle counts as closed, so the callback runs at once, as it does after Close.
    fn();
  }
}

}  // namespace tolvanix::httpx
