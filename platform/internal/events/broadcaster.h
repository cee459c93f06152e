// The event broadcaster: the one way any part of the server announces a
// change. RecordAndBroadcast stores the event in structure_events, publishes
// it on the Redis channel "events:broadcast" and hands it to the WebSocket hub
// and to the server-sent event subscribers of its workspace; BroadcastOnly
// skips the table and Redis. No delivery ever waits for a slow consumer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "db/postgres.h"
#include "db/redis.h"
#include "models/models.h"
#include "ws/hub.h"

namespace tolvanix::events {

inline constexpr char kBroadcastChannel[] = "events:broadcast";
inline constexpr size_t kSSEQueueCapacity = 64;

// For subsystems that hold the broadcaster through an interface.
class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  virtual Status RecordAndBroadcast(const Context& ctx, std::string_view event_type,
                                    std::string_view workspace_id, const jsonx::Json& payload) = 0;
};

// The receiving end of one server-sent event subscription; closed only when
// the broadcaster ends every stream at shutdown. Read either blocking (Next)
// or, by a stream that holds no thread, with TryNext whenever the OnReady
// callback says there is news.
class SSEQueue {
 public:
  explicit SSEQueue(size_t capacity) : capacity_(capacity) {}
  // Waits for the next envelope; nullopt once ctx has ended or the queue was
  // closed (what is still queued then is dropped: the stream ends at once).
  std::optional<models::WSMessage> Next(const Context& ctx);
  // The next envelope without waiting; nullopt when none is queued.
  std::optional<models::WSMessage> TryNext();
  bool TryPush(const models::WSMessage& msg);  // false when full or closed
  void Close();
  bool Closed() const;
  size_t size() const;
  // fn runs after each accepted push and at Close, on the thread doing it and
  // outside the queue's lock; it must not block. Set it once, before use.
  void OnReady(std::function<void()> fn);

 private:
  void Ready();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<models::WSMessage> items_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  std::shared_ptr<std::function<void()>> on_ready_;  // guarded by mu_
};

struct SSESubscription {
  std::shared_ptr<SSEQueue> queue;
  // Removes exactly this subscription; harmless when called again.
  std::function<void()> cancel;
};

class Broadcaster : public EventRecorder {
 public:
  // The hub and the stores outlive the broadcaster.
  Broadcaster(ws::Hub& hub, db::Pool& pool, db::Redis& redis);
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // Stores, publishes and delivers. Fails, and delivers nothing, when the
  // insert fails (logged here, so a caller that goes on either way may drop
  // the result); a failed publish is logged and the call still succeeds. An
  // empty workspace id is stored as NULL.
  Status RecordAndBroadcast(const Context& ctx, std::string_view event_type,
                            std::string_view workspace_id, const jsonx::Json& payload) override;

  // Delivers to the hub and the subscribers only. Note the argument order.
  void BroadcastOnly(std::string_view workspace_id, std::string_view event_type,
                     const jsonx::Json& payload);

  // A subscription to the events of one workspace (exact id match). After
  // CloseStreams its queue is closed from the start.
  SSESubscription SubscribeSSE(std::string workspace_id);

  // At shutdown: closes every subscription's queue, so each event stream ends
  // at once instead of holding the server's graceful wait. Later calls do
  // nothing.
  void CloseStreams();

  // Body of the supervised task "broadcaster": holds a subscription to
  // "events:broadcast" and discards what arrives (events of this or another
  // process are never relayed to local clients). Returns when ctx ends.
  void Subscribe(const Context& ctx);

  size_t SubscriberCount() const;

  // Replaces the clock that stamps envelopes; call before any event.
  void SetClockForTest(std::function<timefmt::SysTime()> now) { now_ = std::move(now); }

 private:
  struct Sub {
    std::string workspace_id;
    std::shared_ptr<SSEQueue> queue;
  };

  models::WSMessage Envelope(std::string_view event_type, std::string_view workspace_id,
                             std::string payload) const;
  // Hands a serialised envelope to the hub, then to the subscribers.
  void Deliver(const models::WSMessage& msg, std::string bytes);
  void DeliverToSSE(const models::WSMessage& msg);

  ws::Hub& hub_;
  db::Pool& pool_;
  db::Redis& redis_;
  std::function<timefmt::SysTime()> now_;  // set before use; read-only afterwards

  mutable std::shared_mutex sses_mu_;
  std::vector<std::shared_ptr<Sub>> sses_;  // in subscription order; guarded by sses_mu_
  bool sses_closed_ = false;                // guarded by sses_mu_
};

}  // namespace tolvanix::events
