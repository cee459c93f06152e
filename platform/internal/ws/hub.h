// The WebSocket hub: the set of connected clients and the fan-out of every
// event to them. Canvas clients (no workspace id) receive every event; an
// agent client receives an event only when it names a workspace and the access
// checker lets the client's workspace reach it. Each client has a bounded send
// queue; a full queue drops the event for that client only, so a publisher is
// never held up by a slow client. Clients cost no thread: their sockets are
// driven on the server's I/O side.
#pragma once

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

// A bounded queue of serialised envelopes between the fan-out and one
// connection. Puts never wait and never hand anything to the connection
// themselves: starting a write costs far more than the put, so a fan-out to
// many clients leaves that to the hub's waker thread. While a batch is with
// the connection, its completion takes the next one.
class SendQueue {
 public:
  enum class Put { kQueued, kQueuedWakeNeeded, kRefused };

  explicit SendQueue(size_t capacity) : capacity_(capacity) {}
  // kRefused when full or closed; kQueuedWakeNeeded when no batch is with the
  // connection and nobody has asked for a hand-off yet: the caller must see
  // to one (Take, then the connection's Send).
  Put TryPush(Bytes b);
  // Up to max items for the connection, marking the queue busy until the
  // next Take; empty (and the queue idle) when nothing is queued.
  std::vector<Bytes> Take(size_t max);
  void Close();
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Bytes> items_;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_
  bool busy_ = false;        // a batch is with the connection; guarded by mu_
  bool wake_asked_ = false;  // a hand-off is on its way; guarded by mu_
};

class Hub;

// One connected client, served without a thread: its queue is handed to the
// connection batch by batch and what the peer sends is dropped on the I/O
// side.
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
};

class Hub {
 public:
  // Without a checker agent clients receive nothing until SetAccessChecker.
  explicit Hub(AccessChecker checker = nullptr);
  // Closes (when not done yet) and stops the waker.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Installs the access rule; call once at start-up, before clients connect.
  void SetAccessChecker(AccessChecker checker);

  // The hub loop's thread: returns at Close. Clients need no thread of
  // their own, so it has nothing else to do.
  void Run();

  // Registers a client for an upgraded connection and serves it on the I/O
  // side; on_end runs once the connection has ended. False after Close (the
  // connection is then closed at once and the hook not run).
  bool Attach(std::shared_ptr<httpx::WebSocket> conn, std::string workspace_id,
              std::function<void()> on_end = nullptr);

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
  // The set of clients, shared with the close callbacks of connections,
  // which may run after the hub is gone.
  struct Clients {
    std::shared_mutex mu;
    std::unordered_set<std::shared_ptr<Client>> set;  // guarded by mu
    bool closed = false;                              // guarded by mu
  };

  // Queues for one client; false when refused. Collects clients to wake.
  bool Offer(const std::shared_ptr<Client>& c, const Bytes& bytes,
             std::vector<std::shared_ptr<Client>>* to_wake);
  void WakeLoop(std::stop_token stop);
  // Hands the client's queued envelopes to its connection, the next batch
  // following from the completion of the last.
  static void Flush(const std::shared_ptr<Client>& c);
  // Removes a client still in the set and closes its queue.
  static void Unregister(Clients& clients, const std::shared_ptr<Client>& c);

  AccessChecker checker_;  // set before Run; read-only afterwards
  const std::shared_ptr<Clients> clients_ = std::make_shared<Clients>();

  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool done_ = false;  // guarded by run_mu_

  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  std::vector<std::shared_ptr<Client>> to_wake_;  // guarded by wake_mu_
  std::jthread waker_;                            // last: started once the members above exist
};

}  // namespace tolvanix::ws
