#include "handlers/sse.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "registry/lookup.h"

namespace tolvanix::handlers {
namespace {

// Bytes written to a stream and not yet on the socket, past which events wait
// in the subscription's queue, which drops once full (a stalled client).
constexpr size_t kMaxUnsentBytes = 256 << 10;

// One open stream: moves events from its subscription to the answer, called
// by a publisher, by the broadcaster closing the streams, or by the I/O side
// after a write.
class EventStream {
 public:
  EventStream(std::string id, httpx::Deferred out, events::SSESubscription sub)
      : id_(std::move(id)), out_(std::move(out)), sub_(std::move(sub)) {}

  const events::SSESubscription& sub() const { return sub_; }

  void Pump() {
    std::lock_guard lock(mu_);  // one writer at a time keeps the frames in order
    if (ended_) return;
    while (out_.Queued() < kMaxUnsentBytes) {
      auto msg = sub_.queue->TryNext();
      if (!msg.has_value()) break;
      auto frame = AguiEvent(*msg);
      if (!frame.has_value()) {
        logx::Printf("SSE: marshal error for workspace {} event {}: {}", id_, msg->event,
                     frame.error().message());
        continue;
      }
      // A refused write means the answer has ended: its close unsubscribes.
      if (!out_.Write("data: " + *frame + "\n\n")) return;
    }
    if (sub_.queue->Closed()) {  // the server is shutting down
      ended_ = true;
      out_.End();
    }
  }

 private:
  const std::string id_;
  httpx::Deferred out_;
  const events::SSESubscription sub_;
  std::mutex mu_;
  bool ended_ = false;  // guarded by mu_
};

}  // namespace

Result<std::string> AguiEvent(const models::WSMessage& msg) {
  std::string_view data = msg.payload.empty() ? std::string_view("null") : msg.payload;
  if (!jsonx::Json::accept(data)) return InvalidArgument("payload is not valid JSON");
  auto ms = std::chrono::floor<std::chrono::milliseconds>(msg.timestamp.time_since_epoch());
  std::string out = R"({"type":)";
  out += jsonx::Dump(msg.event);
  out += R"(,"timestamp":)";
  out += std::to_string(ms.count());
  out += R"(,"data":)";
  out += data;
  out += '}';
  return out;
}

void SSEHandler::StreamEvents(httpx::Request& req, httpx::Response& res) const {
  const std::string id = req.Param("id");
  // Removed workspaces keep their row and can still be followed.
  auto exists = registry::WorkspaceExists(req.ctx, pool_, id);
  if (!exists.has_value()) {
    logx::Printf("SSE: workspace existence check failed for {}: {}", id, exists.error().message());
    res.Error(500, "failed to verify workspace");
    return;
  }
  if (!*exists) {
    res.Error(404, "workspace not found");
    return;
  }
  res.headers.Set("Content-Type", "text/event-stream");
  res.headers.Set("Cache-Control", "no-cache");
  res.headers.Set("Connection", "keep-alive");
  res.headers.Set("X-Accel-Buffering", "no");

  // The stream holds no worker: it is fed from whichever thread has news.
  httpx::Deferred out = res.Defer();
  out.Begin(200);
  out.Write(": ping\n\n");
  auto stream = std::make_shared<EventStream>(id, out, broadcaster_.SubscribeSSE(id));
  std::weak_ptr<EventStream> weak = stream;
  auto pump = [weak] {
    if (auto s = weak.lock()) s->Pump();
  };
  stream->sub().queue->OnReady(pump);
  out.OnWritten(pump);
  // Holds the stream until the answer ends, however it ends.
  out.OnClose([stream] { stream->sub().cancel(); });
  stream->Pump();  // what arrived before OnReady was set
}

}  // namespace tolvanix::handlers
