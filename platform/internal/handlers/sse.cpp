#include "handlers/sse.h"

#include <chrono>

#include "base/json.h"
#include "base/log.h"
#include "registry/lookup.h"

namespace tolvanix::handlers {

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

  events::SSESubscription sub = broadcaster_.SubscribeSSE(id);
  httpx::StreamWriter& out = res.Stream(200);
  // A failed write means the client has gone: stop at once rather than keep
  // the subscription until the request's context notices.
  bool open = out.Write(": ping\n\n").has_value() && out.Flush().has_value();
  while (open) {
    auto msg = sub.queue->Next(req.ctx);
    if (!msg.has_value()) break;  // the request ended
    auto frame = AguiEvent(*msg);
    if (!frame.has_value()) {
      logx::Printf("SSE: marshal error for workspace {} event {}: {}", id, msg->event,
                   frame.error().message());
      continue;
    }
    open = out.Write("data: " + *frame + "\n\n").has_value() && out.Flush().has_value();
  }
  sub.cancel();
}

}  // namespace tolvanix::handlers
