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
  if (!sleeping_ || wake_asked_) return Put::kQueued;
  wake_asked_ = true;
  return Put::kQueuedWakeNeeded;
}

void SendQueue::Wake() {
  {
    std::lock_guard lock(mu_);
    wake_asked_ = false;
  }
  cv_.notify_one();
}

Bytes SendQueue::Pop() {
  std::vector<Bytes> one = PopUpTo(1);
  return one.empty() ? nullptr : std::move(one.front());
}

std::vector<Bytes> SendQueue::PopUpTo(size_t max) {
  std::unique_lock lock(mu_);
  while (items_.empty() && !closed_) {
    sleeping_ = true;
    cv_.wait(lock);
    sleeping_ = false;
  }
  std::vector<Bytes> out;
  while (!items_.empty() && out.size() < max) {
    out.push_back(std::move(items_.front()));
    items_.pop_front();
  }
  return out;
}

void SendQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t SendQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

bool SendQueue::ConsumerSleeping() const {
  std::lock_guard lock(mu_);
  return sleeping_;
}

Hub::Hub(AccessChecker checker)
    : checker_(std::move(checker)), waker_([this](std::stop_token st) { WakeLoop(st); }) {}

Hub::~Hub() {
  Close();
  waker_.request_stop();
  if (waker_.joinable()) waker_.join();
  std::vector<std::shared_ptr<Client>> all;
  {
    std::lock_guard lock(pumps_mu_);
    for (auto& [raw, c] : attached_) all.push_back(std::move(c));
    attached_.clear();
    finished_.clear();
  }
  Join(all);
}

void Hub::WakeLoop(std::stop_token stop) {
  std::vector<std::shared_ptr<Client>> batch;
  for (;;) {
    {
      std::unique_lock lock(wake_mu_);
      if (!wake_cv_.wait(lock, stop, [&] { return !to_wake_.empty(); })) return;
      batch.swap(to_wake_);
    }
    for (const auto& c : batch) c->send().Wake();
    batch.clear();
  }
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

void Hub::Join(std::vector<std::shared_ptr<Client>>& done) {
  for (auto& c : done) {
    if (c->write_pump_.joinable()) c->write_pump_.join();
    if (c->read_pump_.joinable()) c->read_pump_.join();
  }
  done.clear();
}

void Hub::Run() {
  std::vector<std::shared_ptr<Client>> done;
  for (;;) {
    {
      std::unique_lock lock(pumps_mu_);
      pumps_cv_.wait(lock, [&] { return done_ || !finished_.empty(); });
      if (done_) return;  // the destructor joins what is left
      for (Client* raw : finished_) {
        auto it = attached_.find(raw);
        if (it == attached_.end()) continue;
        done.push_back(std::move(it->second));
        attached_.erase(it);
      }
      finished_.clear();
    }
    Join(done);
  }
}

bool Hub::Register(const std::shared_ptr<Client>& c) {
  {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    clients_.insert(c);
  }
  logx::Printf("WebSocket client connected (workspace={})", logx::Quote(c->workspace_id()));
  return true;
}

void Hub::Unregister(const std::shared_ptr<Client>& c) {
  std::unique_lock lock(mu_);
  if (clients_.erase(c) > 0) c->send().Close();
}

bool Hub::Attach(std::shared_ptr<httpx::WebSocket> conn, std::string workspace_id,
                 std::function<void()> on_write_pump_end) {
  auto c = std::make_shared<Client>(conn, std::move(workspace_id));
  c->on_write_pump_end_ = std::move(on_write_pump_end);
  // Under pumps_mu_ so the pumps cannot report their end before the client
  // is known as attached.
  std::lock_guard lock(pumps_mu_);
  if (!Register(c)) {
    conn->Close(kCloseGoingAway);
    return false;
  }
  attached_.emplace(c.get(), c);
  c->write_pump_ = std::jthread([this, raw = c.get()] { WritePump(raw); });
  c->read_pump_ = std::jthread([this, c] { ReadPump(c); });
  return true;
}

void Hub::WritePump(Client* c) {
  // Whatever queued up while the last write ran goes out in one hand-off.
  for (auto batch = c->send().PopUpTo(kSendQueueCapacity); !batch.empty();
       batch = c->send().PopUpTo(kSendQueueCapacity)) {
    std::vector<httpx::Message> msgs;
    msgs.reserve(batch.size());
    for (const Bytes& b : batch) msgs.push_back(httpx::Message::Text(*b));
    if (!c->conn().WriteBatch(std::move(msgs)).has_value()) break;
  }
  c->conn().Close();
  if (c->on_write_pump_end_) c->on_write_pump_end_();
  PumpEnded(c);
}

void Hub::ReadPump(const std::shared_ptr<Client>& c) {
  // Clients only listen: whatever they send is read and dropped.
  while (c->conn().Read(life_).has_value()) {
  }
  Unregister(c);
  c->conn().Close();
  PumpEnded(c.get());
}

void Hub::PumpEnded(Client* c) {
  if (c->pumps_left_.fetch_sub(1) != 1) return;
  {
    std::lock_guard lock(pumps_mu_);
    finished_.push_back(c);
  }
  pumps_cv_.notify_all();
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
  // A snapshot, so the access-rule lookups below never run under mu_: a slow
  // lookup must not hold up registrations or other fan-outs.
  std::vector<std::shared_ptr<Client>> targets;
  {
    std::shared_lock lock(mu_);
    targets.assign(clients_.begin(), clients_.end());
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
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    closing.assign(clients_.begin(), clients_.end());
    for (const auto& c : clients_) {
      // The close frame first: the write pump, woken by the closed queue,
      // must find the connection already closing rather than close it itself.
      c->conn().Close(kCloseGoingAway);
      c->send().Close();
    }
    clients_.clear();
  }
  life_.Cancel();
  {
    std::lock_guard lock(pumps_mu_);
    done_ = true;
  }
  pumps_cv_.notify_all();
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
  std::shared_lock lock(mu_);
  return clients_.size();
}

}  // namespace tolvanix::ws
