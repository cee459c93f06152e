/*
 * Builds one envelope for an event and hands it to the WebSocket hub and to the bounded queue of
 * each subscriber of its workspace. The recording path first inserts a row and then publishes to
 * Redis; a failed insert stops everything after it, a failed publish does not. The subscriber list
 * and each queue have their own lock, and ready callbacks run with neither held, so a stream may
 * read or unsubscribe from inside one. The Subscribe loop stands apart from this path and only
 * drains the Redis channel.
 */
#include "events/broadcaster.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"

namespace tolvanix::events {
namespace {

// An empty id is stored as NULL: an event about no workspace is kept rather
// than failing the uuid cast and being lost.
constexpr char kInsertEventSQL[] =
    "INSERT INTO structure_events (event_type, workspace_id, payload) "
    "VALUES ($1, NULLIF($2, '')::uuid, $3::jsonb)";

// A Redis that stops answering must not hold every publisher forever.
constexpr std::chrono::seconds kPublishTimeout{5};

// Nothing arrives on the channel for this long: the subscription is set up
// afresh, which finds a connection that died without notice.
constexpr std::chrono::seconds kSubscriptionHealthCheck{30};

// Subscribe doubles its pause after each failure, 500 ms, 1 s and so on to 16 s, then stays at 30
// s; a subscription that succeeds sets it back to the minimum.
constexpr std::chrono::milliseconds kResubscribeMin{500};
constexpr std::chrono::milliseconds kResubscribeMax{30000};

// Turns an exception from Dump into an error value, which RecordAndBroadcast returns and
// BroadcastOnly logs before dropping the event.
Result<std::string> SerializePayload(const jsonx::Json& payload) {
  try {
    return jsonx::Dump(payload);
  } catch (const std::exception& e) {
    return InvalidArgument(e.what());
  }
}

timefmt::SysTime SystemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::optional<models::WSMessage> SSEQueue::Next(const Context& ctx) {
  // Registered before taking mu_: the callback takes mu_ itself.
  auto wake = ctx.AfterFunc([this] {
    // Taking mu_ before notifying keeps the wake-up from falling between a waiter's test of its
    // condition and its sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
  // A queued item wins over an ended context and is still returned; a closed queue gives nothing.
  if (closed_ || items_.empty()) return std::nullopt;
  models::WSMessage m = std::move(items_.front());
  items_.pop_front();
  return m;
}

// An empty result does not tell an idle queue from a closed one; a reader that needs to know asks
// Closed().
std::optional<models::WSMessage> SSEQueue::TryNext() {
  std::lock_guard lock(mu_);
  if (closed_ || items_.empty()) return std::nullopt;
  models::WSMessage m = std::move(items_.front());
  items_.pop_front();
  return m;
}

bool SSEQueue::TryPush(const models::WSMessage& msg) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(msg);
  }
  cv_.notify_one();
  Ready();
  return true;
}

void SSEQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
  }
  cv_.notify_all();
  // A stream that reads through TryNext sleeps on no condition variable, so the callback is how it
  // learns of the end.
  Ready();
}

bool SSEQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void SSEQueue::OnReady(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_ready_ = std::make_shared<std::function<void()>>(std::move(fn));
}

// Copies the pointer under the lock and calls the function after releasing it, since the callback
// may call TryNext, which takes mu_. The copy also keeps the function alive if OnReady replaces it
// meanwhile.
void SSEQueue::Ready() {
  std::shared_ptr<std::function<void()>> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_ready_;
  }
  if (fn) (*fn)();
}

size_t SSEQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

Broadcaster::Broadcaster(ws::Hub& hub, db::Pool& pool, db::Redis& redis)
    : hub_(hub), pool_(pool), redis_(redis), now_(SystemNow) {}

models::WSMessage Broadcaster::Envelope(std::string_view event_type, std::string_view workspace_id,
                                        std::string payload) const {
  return models::WSMessage{std::string(event_type), std::string(workspace_id), now_(),
                           std::move(payload)};
}

Status Broadcaster::RecordAndBroadcast(const Context& ctx, std::string_view event_type,
                                       std::string_view workspace_id, const jsonx::Json& payload) {
  // Serialised before the insert, so a payload that cannot be written out stores nothing. The same
  // text goes into the row and into the envelope.
  ASSIGN_OR_RETURN(std::string payload_json, SerializePayload(payload));
  auto inserted = pool_.Exec(ctx, kInsertEventSQL, event_type, workspace_id, payload_json);
  if (!inserted.has_value()) {
    logx::Printf("RecordAndBroadcast: insert event error: {}", inserted.error().message());
    return Fail(inserted.error());
  }
  models::WSMessage msg = Envelope(event_type, workspace_id, std::move(payload_json));
  // The row is stored by now: an error from Marshal returns with the event kept but neither
  // published nor delivered.
  ASSIGN_OR_RETURN(std::string bytes, models::Marshal(msg));
  auto published =
      redis_.Do(ctx.WithTimeout(kPublishTimeout), {"PUBLISH", kBroadcastChannel, bytes});
  if (!published.has_value()) {
    logx::Printf("Warning: Redis publish failed: {}", published.error().message());
  }
  Deliver(msg, std::move(bytes));
  return Ok();
}

void Broadcaster::BroadcastOnly(std::string_view workspace_id, std::string_view event_type,
                                const jsonx::Json& payload) {
  auto payload_json = SerializePayload(payload);
  if (!payload_json.has_value()) {
    logx::Printf("BroadcastOnly: marshal error: {}", payload_json.error().message());
    return;
  }
  models::WSMessage msg = Envelope(event_type, workspace_id, std::move(*payload_json));
  auto bytes = models::Marshal(msg);
  if (!bytes.has_value()) {
    logx::Printf("BroadcastOnly: marshal error: {}", bytes.error().message());
    return;
  }
  Deliver(msg, std::move(*bytes));
}

void Broadcaster::Deliver(const models::WSMessage& msg, std::string bytes) {
  hub_.BroadcastSerialized(msg.workspace_id, std::make_shared<const std::string>(std::move(bytes)));
  DeliverToSSE(msg);
}

void Broadcaster::DeliverToSSE(const models::WSMessage& msg) {
  if (msg.workspace_id.empty()) return;  // every subscription names a workspace
  // Pushed outside the lock: a push runs the stream's callback, and a stream
  // that ends from there unsubscribes.
  std::vector<std::shared_ptr<Sub>> targets;
  {
    // The copied pointers keep each Sub alive if its cancel runs before the push; such a
    // subscriber may still be given this one message.
    std::shared_lock lock(sses_mu_);
    for (const auto& s : sses_) {
      if (s->workspace_id == msg.workspace_id) targets.push_back(s);
    }
  }
  for (const auto& s : targets) {
    // A closed queue also refuses the push, but that is the normal end of a stream, so only a full
    // one is logged.
    if (!s->queue->TryPush(msg) && !s->queue->Closed()) {
      logx::Printf("SSE: subscriber buffer full for workspace {}, dropping event {}",
                   msg.workspace_id, msg.event);
    }
  }
}

SSESubscription Broadcaster::SubscribeSSE(std::string workspace_id) {
  auto sub = std::make_shared<Sub>(
      Sub{std::move(workspace_id), std::make_shared<SSEQueue>(kSSEQueueCapacity)});
  {
    std::unique_lock lock(sses_mu_);
    // Tested under the same exclusive lock in which CloseStreams sets the flag, so a new
    // subscription is either in the list being closed or sees the flag here. Otherwise one could
    // slip in between and stay open through shutdown.
    if (sses_closed_) {
      sub->queue->Close();
      return SSESubscription{sub->queue, [] {}};
    }
    sses_.push_back(sub);
  }
  // The weak pointer keeps cancel from holding the Sub alive, and a repeated call finds it gone or
  // no longer listed. The search compares pointers, so two subscriptions to one workspace stay
  // distinct.
  std::weak_ptr<Sub> weak = sub;
  auto cancel = [this, weak] {
    auto self = weak.lock();
    if (!self) return;
    std::unique_lock lock(sses_mu_);
    auto it = std::find(sses_.begin(), sses_.end(), self);
    if (it != sses_.end()) sses_.erase(it);
  };
  return SSESubscription{sub->queue, std::move(cancel)};
}

void Broadcaster::CloseStreams() {
  std::vector<std::shared_ptr<Sub>> closing;
  {
    std::unique_lock lock(sses_mu_);
    sses_closed_ = true;
    closing.swap(sses_);
  }
  for (const auto& s : closing) s->queue->Close();  // outside the lock, as in DeliverToSSE
}

size_t Broadcaster::SubscriberCount() const {
  std::shared_lock lock(sses_mu_);
  return sses_.size();
}

void Broadcaster::Subscribe(const Context& ctx) {
  std::chrono::milliseconds pause = kResubscribeMin;
  bool announced = false;
  while (!ctx.Done()) {
    auto sub = redis_.Subscribe(ctx, {kBroadcastChannel}, {});
    if (!sub.has_value()) {
      // Redis unreachable: try again later, quietly, until shutdown.
      ctx.WaitFor(pause);
      pause = std::min(pause * 2, kResubscribeMax);
      continue;
    }
    pause = kResubscribeMin;
    // The loop sets up a new subscription after every idle 30 seconds, so the line is logged once
    // per call instead of each time.
    if (!announced) {
      logx::Line("Subscribed to Redis broadcast channel");
      announced = true;
    }
    for (;;) {
      // A new deadline for each message, so the 30 seconds count from the last arrival and not
      // from the subscription.
      Context wait = ctx.WithTimeout(kSubscriptionHealthCheck);
      auto msg = (*sub)->Next(wait);
      if (msg.has_value()) continue;  // never relayed to local clients
      // Idle past the health check, or a broken connection: set up afresh.
      break;
    }
    (*sub)->Close();
  }
}

}  // namespace tolvanix::events
