#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tolvanix {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;        // guarded by mu
  const char* reason = "";  // guarded by mu
  std::optional<Clock::time_point> deadline;  // fixed at creation
  std::vector<std::weak_ptr<State>> children;  // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;  // guarded by mu
  uint64_t running = 0;  // id of the callback being run; guarded by mu
  // Keeps the parent registration alive as long as this state lives.
  std::shared_ptr<State> parent;
};

namespace {

void EndState(const std::shared_ptr<Context::State>& s, const char* reason) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::unique_lock lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->reason = reason;
    children.swap(s->children);
    s->cv.notify_all();
    // Run callbacks one at a time without the lock; a Registration being
    // destroyed meanwhile waits for its own callback to finish.
    while (!s->callbacks.empty()) {
      auto it = s->callbacks.begin();
      s->running = it->first;
      auto fn = std::move(it->second);
      s->callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      s->running = 0;
      s->cv.notify_all();
    }
  }
  for (auto& w : children) {
    if (auto c = w.lock()) EndState(c, reason);
  }
}

// One thread ends contexts whose deadline has passed, so AfterFunc and waits
// see deadlines the same way as cancellation.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }
  void Add(const std::shared_ptr<Context::State>& s) {
    {
      std::lock_guard lock(mu_);
      heap_.push(Entry{*s->deadline, s});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point at;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return at > o.at; }
  };
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();  // process-lifetime service thread
  }
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto top = heap_.top();
      if (Context::Clock::now() < top.at) {
        cv_.wait_until(lock, top.at);
        continue;
      }
      heap_.pop();
      lock.unlock();
      if (auto s = top.state.lock()) EndState(s, kContextDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;  // guarded by mu_
};

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  if (parent && parent->deadline && (!deadline || *parent->deadline < *deadline)) {
    deadline = parent->deadline;
  }
  s->deadline = deadline;
  if (parent) {
    s->parent = parent;
    bool parent_done = false;
    const char* reason = "";
    {
      std::lock_guard lock(parent->mu);
      parent_done = parent->done;
      reason = parent->reason;
      if (!parent_done) {
        // Drop dead entries now and then so long-lived parents do not grow.
        if (parent->children.size() >= 64 && parent->children.size() % 64 == 0) {
          std::erase_if(parent->children, [](auto& w) { return w.expired(); });
        }
        parent->children.push_back(s);
      }
    }
    if (parent_done) {
      std::lock_guard lock(s->mu);
      s->done = true;
      s->reason = reason;
    }
  }
  if (deadline) {
    if (Context::Clock::now() >= *deadline) {
      EndState(s, kContextDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(s);
    }
  }
  return s;
}

}  // namespace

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

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::string Context::Reason() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->reason;
}

Status Context::Err() const {
  if (!state_) return Ok();
  std::lock_guard lock(state_->mu);
  if (!state_->done) return Ok();
  if (std::string_view(state_->reason) == kContextDeadlineExceeded) {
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
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

Context::Registration Context::AfterFunc(std::function<void()> fn) const {
  if (!state_) return Registration();
  {
    std::unique_lock lock(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    this->~Registration();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (state_ && id_ != 0) {
    std::unique_lock lock(state_->mu);
    if (state_->callbacks.erase(id_) == 0) {
      state_->cv.wait(lock, [&] { return state_->running != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

}  // namespace tolvanix
