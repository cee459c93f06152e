#include "ws/hub.h"

#include <exception>
#include <optional>
#include <unordered_map>

#include "base/freshness.h"
#include "base/log.h"

namespace tolvanix::ws {
namespace {

// The close code of a server that is going away.
constexpr int kCloseGoingAway = 1001;
// Each connection ends within its own close time-out; this only guards Close
// against one that never reports its end.
constexpr std::chrono::seconds kCloseWaitLimit{15};

}  // namespace

SendQueue::Put SendQueue::TryPush(Bytes b) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= capacity_) return Put::kRefused;
  items_.push_back(std::move(b));
  if (busy_ || wake_asked_) return Put::kQueued;
  wake_asked_ = true;
  return Put::kQueuedWakeNeeded;
}

std::vector<Bytes> SendQueue::Take(size_t max) {
  std::lock_guard lock(mu_);
  wake_asked_ = false;
  std::vector<Bytes> out;
  while (!items_.empty() && out.size() < max) {
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  busy_ = !out.empty();
  return out;
}

void SendQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  items_.clear();  // nothing is handed on after the close frame
}

size_t SendQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

Hub::Hub(AccessChecker checker)
    : checker_(std::move(checker)), waker_([this](std::stop_token st) { WakeLoop(st); }) {}

Hub::~Hub() {
  Close();
  waker_.request_stop();
  if (waker_.joinable()) waker_.join();
}

void Hub::WakeLoop(std::stop_token stop) {
  std::vector<std::shared_ptr<Client>> batch;
  for (;;) {
    {
      std::unique_lock lock(wake_mu_);
      if (!wake_cv_.wait(lock, stop, [&] { return !to_wake_.empty(); })) return;
      batch.swap(to_wake_);
    }
    for (const auto& c : batch) Flush(c);
    batch.clear();
  }
}

void Hub::Flush(const std::shared_ptr<Client>& c) {
  // Whatever queued up while the last batch was written goes out in one
  // hand-off.
  std::vector<Bytes> batch = c->send().Take(kSendQueueCapacity);
  if (batch.empty()) return;
  std::vector<httpx::Message> msgs;
  msgs.reserve(batch.size());
  for (const Bytes& b : batch) msgs.push_back(httpx::Message::Text(*b));
  c->conn().Send(std::move(msgs), [c](Status st) {
    if (!st.has_value()) {
      c->conn().Close();  // its end unregisters the client
      return;
    }
    Flush(c);
  });
}

bool Hub::Offer(const std::shared_ptr<Client>& c, const Bytes& bytes,
                std::vector<std::shared_ptr<Client>>* to_wake) {
  switch (c->send().TryPush(bytes)) {
    case SendQueue::Put::kRefused:
      return false;
    case SendQueue::Put::kQueuedWakeNeeded:
      to_wake->push_back(c);
      return true;
    case SendQueue::Put::kQueued:
      return true;
  }
  return true;
}

void Hub::SetAccessChecker(AccessChecker checker) { checker_ = std::move(checker); }

void Hub::Run() {
  std::unique_lock lock(run_mu_);
  run_cv_.wait(lock, [&] { return done_; });
}

void Hub::Unregister(Clients& clients, const std::shared_ptr<Client>& c) {
  std::unique_lock lock(clients.mu);
  if (clients.set.erase(c) > 0) c->send().Close();
}

bool Hub::Attach(std::shared_ptr<httpx::WebSocket> conn, std::string workspace_id,
                 std::function<void()> on_end) {
  auto c = std::make_shared<Client>(conn, std::move(workspace_id));
  {
    std::unique_lock lock(clients_->mu);
    if (clients_->closed) {
      lock.unlock();
      conn->Close(kCloseGoingAway);
      return false;
    }
    clients_->set.insert(c);
  }
  logx::Printf("WebSocket client connected (workspace={})", logx::Quote(c->workspace_id()));
  // Clients only listen: whatever they send is read and dropped.
  conn->Receive([](httpx::Message) {});
  conn->OnClose([clients = std::weak_ptr<Clients>(clients_), c, on_end = std::move(on_end)] {
    if (auto live = clients.lock()) Unregister(*live, c);
    if (on_end) on_end();
  });
  return true;
}

void Hub::Broadcast(const models::WSMessage& msg) {
  auto bytes = models::Marshal(msg);
  if (!bytes.has_value()) {
    logx::Printf("WS: marshal error: {}", bytes.error().message());
    return;
  }
  BroadcastSerialized(msg.workspace_id, std::make_shared<const std::string>(std::move(*bytes)));
}

void Hub::BroadcastSerialized(const std::string& workspace_id, Bytes bytes) {
  // A snapshot, so the access-rule lookups below never run under the lock: a slow
  // lookup must not hold up registrations or other fan-outs.
  std::vector<std::shared_ptr<Client>> targets;
  {
    std::shared_lock lock(clients_->mu);
    targets.assign(clients_->set.begin(), clients_->set.end());
  }
  // The access checks of one event share one wait for the caches to be exact.
  FreshnessScope fresh;
  std::optional<Context> check_ctx;               // made on the first lookup
  std::unordered_map<std::string, bool> allowed;  // per caller workspace, for this event
  auto may_see = [&](const std::string& caller) {
    if (workspace_id.empty() || !checker_) return false;
    if (caller == workspace_id) return true;  // the rule always lets a workspace see itself
    auto it = allowed.find(caller);
    if (it != allowed.end()) return it->second;
    if (!check_ctx) check_ctx = Context::Background().WithTimeout(kAccessCheckBudget);
    bool ok = false;
    try {
      ok = checker_(*check_ctx, caller, workspace_id);
    } catch (const std::exception& e) {
      logx::Printf("WS: access check failed for {}: {}", caller, e.what());
    }
    allowed.emplace(caller, ok);
    return ok;
  };
  std::vector<std::shared_ptr<Client>> to_wake;
  for (const auto& c : targets) {
    if (c->workspace_id().empty()) {
      if (!Offer(c, bytes, &to_wake)) {
        logx::Line("WS: dropped message to canvas client (buffer full or closed)");
      }
      continue;
    }
    if (!may_see(c->workspace_id())) continue;
    if (!Offer(c, bytes, &to_wake)) {
      logx::Printf("WS: dropped message to workspace {} (buffer full or closed)",
                   c->workspace_id());
    }
  }
  if (to_wake.empty()) return;
  {
    std::lock_guard lock(wake_mu_);
    to_wake_.insert(to_wake_.end(), std::make_move_iterator(to_wake.begin()),
                    std::make_move_iterator(to_wake.end()));
  }
  wake_cv_.notify_one();
}

void Hub::Close() {
  std::vector<std::shared_ptr<Client>> closing;
  {
    std::unique_lock lock(clients_->mu);
    if (clients_->closed) return;
    clients_->closed = true;
    closing.assign(clients_->set.begin(), clients_->set.end());
    clients_->set.clear();
  }
  // Outside the lock: a connection may report its end, which unregisters,
  // from within Close.
  for (const auto& c : closing) {
    c->send().Close();
    c->conn().Close(kCloseGoingAway);
  }
  {
    std::lock_guard lock(run_mu_);
    done_ = true;
  }
  run_cv_.notify_all();
  // The process may end right after this: wait until each connection has
  // ended, its peer having answered the close frame or its close time-out
  // having passed, so the close frames are out.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;  // guarded by mu
  };
  auto pending = std::make_shared<Pending>();
  pending->left = closing.size();
  for (const auto& c : closing) {
    c->conn().OnClose([pending] {
      std::lock_guard lock(pending->mu);
      if (--pending->left == 0) pending->cv.notify_all();
    });
  }
  {
    std::unique_lock lock(pending->mu);
    pending->cv.wait_for(lock, kCloseWaitLimit, [&] { return pending->left == 0; });
  }
  logx::Printf("WebSocket hub closed ({} clients disconnected)", closing.size());
}

size_t Hub::ClientCount() const {
  std::shared_lock lock(clients_->mu);
  return clients_->set.size();
}

}  // namespace tolvanix::ws
