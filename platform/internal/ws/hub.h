// The WebSocket hub: the set of connected clients and the fan-out of every
// event to them. Canvas clients (no workspace id) receive every event; an
// agent client receives an event only when it names a workspace and the access
// checker lets the client's workspace reach it. Each client has a bounded send
// queue; a full queue drops the event for that client only, so a publisher is
// never held up by a slow client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "httpx/websocket.h"
#include "models/models.h"

namespace tolvanix::ws {

inline constexpr size_t kSendQueueCapacity = 256;
// Budget for all access-rule lookups of one fan-out; once spent, the
// remaining agent clients of that event are refused (fail closed).
inline constexpr std::chrono::milliseconds kAccessCheckBudget{2000};

// (ctx, caller workspace, event workspace) -> may the caller see the event.
// Called outside the hub's lock, with a deadline on ctx.
using AccessChecker =
    std::function<bool(const Context& ctx, const std::string& caller, const std::string& target)>;

// The serialised envelope, shared by every queue it is put in.
using Bytes = std::shared_ptr<const std::string>;

// A bounded queue of serialised envelopes. Puts never wait and never wake
// the consumer themselves: waking a sleeping thread costs far more than the
// put, so a fan-out to many clients leaves that to the hub's waker thread.
class SendQueue {
 public:
  enum class Put { kQueued, kQueuedWakeNeeded, kRefused };

  explicit SendQueue(size_t capacity) : capacity_(capacity) {}
  // kRefused when full or closed; kQueuedWakeNeeded when the consumer sleeps
  // and nobody has asked to wake it yet: the caller must see to Wake().
  Put TryPush(Bytes b);
  void Wake();
  // The next item; null once closed and drained.
  Bytes Pop();
  // Waits like Pop, then takes up to max items at once; empty once closed and
  // drained.
  std::vector<Bytes> PopUpTo(size_t max);
  void Close();
  size_t size() const;
  bool ConsumerSleeping() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> items_;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_
  bool sleeping_ = false;    // consumer waits in Pop; guarded by mu_
  bool wake_asked_ = false;  // a Wake() is on its way; guarded by mu_
};

class Hub;

// One connected client. Owned by the hub from Attach until its pumps ended.
class Client {
 public:
  Client(std::shared_ptr<httpx::WebSocket> conn, std::string workspace_id)
      : conn_(std::move(conn)), workspace_id_(std::move(workspace_id)) {}

  const std::string& workspace_id() const { return workspace_id_; }
  httpx::WebSocket& conn() const { return *conn_; }
  SendQueue& send() { return send_; }

 private:
  friend class Hub;
  std::shared_ptr<httpx::WebSocket> conn_;
  const std::string workspace_id_;  // as sent in X-Workspace-ID; "" for the canvas
  SendQueue send_{kSendQueueCapacity};
  std::function<void()> on_write_pump_end_;
  std::jthread write_pump_;  // both joined by the hub, never by themselves
  std::jthread read_pump_;
  std::atomic<int> pumps_left_{2};
};

class Hub {
 public:
  // Without a checker agent clients receive nothing until SetAccessChecker.
  explicit Hub(AccessChecker checker = nullptr);
  // Closes (when not done yet) and joins every pump.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Installs the access rule; call once at start-up, before clients connect.
  void SetAccessChecker(AccessChecker checker);

  // The hub loop: joins the pumps of departed clients until Close.
  void Run();

  // Registers a client for an upgraded connection and starts its write and
  // read pumps; on_write_pump_end runs once the write pump has ended. False
  // after Close (the connection is then closed at once and the hook not run).
  bool Attach(std::shared_ptr<httpx::WebSocket> conn, std::string workspace_id,
              std::function<void()> on_write_pump_end = nullptr);

  // Adds a client to the set; false after Close.
  bool Register(const std::shared_ptr<Client>& c);
  // Removes a client still in the set and closes its queue, which ends its
  // write pump.
  void Unregister(const std::shared_ptr<Client>& c);

  // Serialises the envelope once and queues it for every client allowed to
  // see it. Never fails; drops are logged.
  void Broadcast(const models::WSMessage& msg);
  // The same with the envelope already serialised (by the broadcaster).
  void BroadcastSerialized(const std::string& workspace_id, Bytes bytes);

  // Once: empties the set, closes every client's queue and sends each client
  // a close frame with code 1001 (going away), then waits until every such
  // connection has ended (each within its close time-out). Later calls do
  // nothing.
  void Close();

  size_t ClientCount() const;

 private:
  // Queues for one client; false when refused. Collects clients to wake.
  bool Offer(const std::shared_ptr<Client>& c, const Bytes& bytes,
             std::vector<std::shared_ptr<Client>>* to_wake);
  void WakeLoop(std::stop_token stop);

  void WritePump(Client* c);
  void ReadPump(const std::shared_ptr<Client>& c);
  void PumpEnded(Client* c);
  // Joins and drops the clients in `done` (their pumps have ended).
  static void Join(std::vector<std::shared_ptr<Client>>& done);

  AccessChecker checker_;                              // set before Run; read-only afterwards
  Context life_ = Context::Background().WithCancel();  // ends at Close

  mutable std::shared_mutex mu_;
  std::unordered_set<std::shared_ptr<Client>> clients_;  // guarded by mu_
  bool closed_ = false;                                  // guarded by mu_

  std::mutex pumps_mu_;
  std::condition_variable pumps_cv_;
  // Every client whose pumps started, until its pumps are joined.
  std::unordered_map<Client*, std::shared_ptr<Client>> attached_;  // guarded by pumps_mu_
  std::vector<Client*> finished_;  // pumps both ended; guarded by pumps_mu_
  bool done_ = false;              // guarded by pumps_mu_

  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  std::vector<std::shared_ptr<Client>> to_wake_;  // guarded by wake_mu_
  std::jthread waker_;                            // last: started once the members above exist
};

}  // namespace tolvanix::ws
