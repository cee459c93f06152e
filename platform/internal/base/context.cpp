#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tolvanix {

namespace {
constexpr size_t kNoSlot = std::numeric_limits<size_t>::max();
}  // namespace

// Lock order: a state's mu before the deadline timer's mu; a parent's mu is
// never taken while a child's is held.
struct Context::State : std::enable_shared_from_this<State> {
  State(std::optional<Clock::time_point> d, std::shared_ptr<State> p)
      : deadline(d), parent(std::move(p)) {}
  ~State();

  // The earlier of its own and its parent's deadline; fixed at creation.
  const std::optional<Clock::time_point> deadline;
  // Keeps the parent, and so its children list, alive as long as this state.
  const std::shared_ptr<State> parent;

  // Null while alive, the reason text once ended; written once, under mu.
  std::atomic<const char*> reason{nullptr};

  std::mutex mu;
  std::condition_variable cv;  // the end, or a callback finished
  // In registration order; guarded by mu.
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t next_id = 1;   // guarded by mu
  uint64_t running = 0;   // id of the callback being run; guarded by mu
  bool draining = false;  // a thread is running the callbacks; guarded by mu
  bool armed = false;     // handed to the deadline timer; guarded by mu

  // Live children as an intrusive list, so a long-lived parent (the server's
  // root) costs O(1) per child made or dropped. The head is guarded by mu; a
  // child's sibling links and `linked` are guarded by its parent's mu.
  State* first_child = nullptr;
  State* prev_sibling = nullptr;
  State* next_sibling = nullptr;
  bool linked = false;

  size_t timer_slot = kNoSlot;  // index in the timer's heap; guarded by the timer's mu
};

namespace {

using State = Context::State;
using Clock = Context::Clock;

// Ends contexts that have AfterFunc callbacks when their deadline passes. Only
// those are queued: everything else sees the deadline by reading the clock.
// Entries leave the heap when their last callback is unregistered or the
// context ends, so the heap holds only contexts someone is still waiting on.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  void Arm(State* s) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (s->timer_slot != kNoSlot) return;
      heap_.push_back(s);
      s->timer_slot = heap_.size() - 1;
      SiftUp(s->timer_slot);
      // The loop is asleep until wake_at_ at the latest; only an earlier
      // entry needs to wake it.
      if (*s->deadline < wake_at_) {
        wake_at_ = *s->deadline;
        wake = true;
      }
    }
    if (wake) cv_.notify_one();
  }

  // No wake-up: the loop finds out when it next looks at the heap.
  void Disarm(State* s) {
    std::lock_guard lock(mu_);
    if (s->timer_slot != kNoSlot) RemoveAt(s->timer_slot);
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return heap_.size();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();  // process-lifetime service thread
  }

  void Loop();

  static bool Before(const State* a, const State* b) { return *a->deadline < *b->deadline; }
  void Put(size_t i, State* s) {
    heap_[i] = s;
    s->timer_slot = i;
  }
  void SiftUp(size_t i) {
    State* s = heap_[i];
    while (i > 0) {
      size_t up = (i - 1) / 2;
      if (!Before(s, heap_[up])) break;
      Put(i, heap_[up]);
      i = up;
    }
    Put(i, s);
  }
  void SiftDown(size_t i) {
    State* s = heap_[i];
    for (;;) {
      size_t c = 2 * i + 1;
      if (c >= heap_.size()) break;
      if (c + 1 < heap_.size() && Before(heap_[c + 1], heap_[c])) ++c;
      if (!Before(heap_[c], s)) break;
      Put(i, heap_[c]);
      i = c;
    }
    Put(i, s);
  }
  void RemoveAt(size_t i) {
    heap_[i]->timer_slot = kNoSlot;
    State* last = heap_.back();
    heap_.pop_back();
    if (i == heap_.size()) return;
    Put(i, last);
    SiftUp(i);
    SiftDown(last->timer_slot);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<State*> heap_;  // min-heap on deadline; guarded by mu_
  // When the loop next looks at the heap on its own; guarded by mu_.
  Clock::time_point wake_at_ = Clock::time_point::max();
};

void Disarm(State& s) {
  if (!s.armed) return;
  s.armed = false;
  DeadlineTimer::Get().Disarm(&s);
}

// Unlinks every child of s; returns those still alive. Caller holds s.mu.
std::vector<std::shared_ptr<State>> TakeChildren(State& s) {
  std::vector<std::shared_ptr<State>> live;
  for (State* c = s.first_child; c != nullptr;) {
    State* next = c->next_sibling;
    c->linked = false;
    c->prev_sibling = c->next_sibling = nullptr;
    // A child whose last reference is gone waits in ~State for s.mu, so it is
    // still there to look at; lock() skips it.
    if (auto alive = c->weak_from_this().lock()) live.push_back(std::move(alive));
    c = next;
  }
  s.first_child = nullptr;
  return live;
}

// Ends s (keeping an earlier reason), runs its callbacks and ends its children.
void EndState(const std::shared_ptr<State>& s, const char* reason) {
  std::vector<std::shared_ptr<State>> children;
  {
    std::unique_lock lock(s->mu);
    if (s->reason.load(std::memory_order_relaxed) == nullptr) {
      s->reason.store(reason, std::memory_order_release);
      s->cv.notify_all();
    }
    reason = s->reason.load(std::memory_order_relaxed);
    children = TakeChildren(*s);
    // An ended context takes no more callbacks, so it leaves the timer now,
    // before anyone learns of its end through a callback.
    Disarm(*s);
    // One thread runs the callbacks, one at a time and without the lock; a
    // Registration being destroyed meanwhile waits for its own callback.
    if (!s->draining) {
      s->draining = true;
      while (!s->callbacks.empty()) {
        auto fn = std::move(s->callbacks.front().second);
        s->running = s->callbacks.front().first;
        s->callbacks.erase(s->callbacks.begin());
        lock.unlock();
        fn();
        fn = nullptr;  // its captures go without the lock held
        lock.lock();
        s->running = 0;
        s->cv.notify_all();
      }
      s->draining = false;
    }
  }
  for (auto& c : children) EndState(c, reason);
}

// Marks s ended by its deadline and wakes its waiters. Callbacks are left to
// the deadline timer (armed whenever there are any, and due now), so they
// never run inside a Done() check of whoever happened to look; children have
// a deadline no later than this one and see it themselves.
const char* Expire(State& s) {
  std::lock_guard lock(s.mu);
  if (s.reason.load(std::memory_order_relaxed) == nullptr) {
    s.reason.store(kContextDeadlineExceeded, std::memory_order_release);
    s.cv.notify_all();
  }
  return s.reason.load(std::memory_order_relaxed);
}

// The reason once ended, null while alive; a passed deadline counts at once.
const char* EndReason(State& s) {
  if (const char* r = s.reason.load(std::memory_order_acquire)) return r;
  if (!s.deadline || Clock::now() < *s.deadline) return nullptr;
  return Expire(s);
}

void DeadlineTimer::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (heap_.empty()) {
      wake_at_ = Clock::time_point::max();
      cv_.wait(lock);
      continue;
    }
    State* top = heap_.front();
    if (Clock::now() < *top->deadline) {
      wake_at_ = *top->deadline;
      cv_.wait_until(lock, wake_at_);
      continue;
    }
    RemoveAt(0);
    // A state being destroyed waits in ~State for mu_ before it goes.
    std::shared_ptr<State> s = top->weak_from_this().lock();
    lock.unlock();
    if (s) EndState(s, kContextDeadlineExceeded);
    s.reset();
    lock.lock();
  }
}

std::shared_ptr<State> NewChild(const std::shared_ptr<State>& parent,
                                std::optional<Clock::time_point> deadline) {
  if (parent && parent->deadline && (!deadline || *parent->deadline < *deadline)) {
    deadline = parent->deadline;
  }
  auto s = std::make_shared<State>(deadline, parent);
  if (parent) {
    std::lock_guard lock(parent->mu);
    if (const char* r = parent->reason.load(std::memory_order_relaxed)) {
      s->reason.store(r, std::memory_order_relaxed);  // not shared yet
    } else {
      s->linked = true;
      s->next_sibling = parent->first_child;
      if (parent->first_child != nullptr) parent->first_child->prev_sibling = s.get();
      parent->first_child = s.get();
    }
  }
  return s;
}

}  // namespace

Context::State::~State() {
  if (parent) {
    std::lock_guard lock(parent->mu);
    if (linked) {
      if (prev_sibling != nullptr) {
        prev_sibling->next_sibling = next_sibling;
      } else {
        parent->first_child = next_sibling;
      }
      if (next_sibling != nullptr) next_sibling->prev_sibling = prev_sibling;
    }
  }
  // Armed states are held by their Registrations; this only guards the heap.
  Disarm(*this);
}

Context Context::WithCancel() const { return Context(NewChild(state_, std::nullopt)); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  return Context(NewChild(state_, deadline));
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::Detached(std::optional<Clock::duration> timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  return Context(NewChild(nullptr, deadline));
}

void Context::Cancel() const {
  if (state_) EndState(state_, kContextCanceled);
}

bool Context::Done() const { return state_ && EndReason(*state_) != nullptr; }

std::string Context::Reason() const {
  if (!state_) return {};
  const char* r = EndReason(*state_);
  return r != nullptr ? r : "";
}

Status Context::Err() const {
  if (!state_) return Ok();
  const char* r = EndReason(*state_);
  if (r == nullptr) return Ok();
  if (std::string_view(r) == kContextDeadlineExceeded) {
    return DeadlineExceeded(kContextDeadlineExceeded);
  }
  return Canceled(kContextCanceled);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

bool Context::WaitFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  if (EndReason(*state_) != nullptr) return true;
  auto now = Clock::now();
  auto until = state_->deadline && d >= *state_->deadline - now ? *state_->deadline : now + d;
  {
    std::unique_lock lock(state_->mu);
    if (state_->cv.wait_until(lock, until, [&] { return state_->reason.load() != nullptr; })) {
      return true;
    }
  }
  return EndReason(*state_) != nullptr;
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  auto ended = [&] { return state_->reason.load() != nullptr; };
  std::unique_lock lock(state_->mu);
  if (!state_->deadline) {
    state_->cv.wait(lock, ended);
    return;
  }
  if (state_->cv.wait_until(lock, *state_->deadline, ended)) return;
  lock.unlock();
  Expire(*state_);
}

Context::Registration Context::AfterFunc(std::function<void()> fn) const {
  if (!state_) return Registration();
  if (EndReason(*state_) == nullptr) {
    std::lock_guard lock(state_->mu);
    if (state_->reason.load(std::memory_order_relaxed) == nullptr) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      // The deadline needs the timer only while someone waits for it here.
      if (state_->deadline && !state_->armed) {
        state_->armed = true;
        DeadlineTimer::Get().Arm(state_.get());
      }
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

size_t Context::QueuedDeadlinesForTest() { return DeadlineTimer::Get().Size(); }

size_t Context::ChildrenForTest() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  size_t n = 0;
  for (const State* c = state_->first_child; c != nullptr; c = c->next_sibling) ++n;
  return n;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Context::Registration::Release() {
  if (state_ && id_ != 0) {
    std::function<void()> dropped;  // its captures go after the lock
    std::unique_lock lock(state_->mu);
    auto& cbs = state_->callbacks;
    auto it = std::find_if(cbs.begin(), cbs.end(), [&](auto& cb) { return cb.first == id_; });
    if (it != cbs.end()) {
      dropped = std::move(it->second);
      cbs.erase(it);
      if (cbs.empty()) Disarm(*state_);
    } else {
      state_->cv.wait(lock, [&] { return state_->running != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

}  // namespace tolvanix
