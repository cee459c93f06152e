/*
 * Decides who may open a WebSocket and passes accepted connections to the hub. Token refusal comes
 * before the upgrade, while a plain HTTP answer is still possible.
 */
#include "handlers/socket.h"

#include <chrono>

#include "base/log.h"
#include "envx/envx.h"
#include "httpx/http.h"
#include "metrics/metrics.h"
#include "wsauth/check.h"

namespace tolvanix::handlers {
httpx::WebSocketOptions DefaultSocketOptions() {
  httpx::WebSocketOptions o;
  o.read_limit = 32 << 10;
  o.ping_interval = std::chrono::seconds(30);
  // Must stay below the read deadline: a silent listener has only its ping replies to show that it
  // is alive.
  o.read_deadline = std::chrono::seconds(60);
  return o;
}

bool SocketOriginAllowed(const std::vector<std::string>& cors_origins, std::string_view origin) {
  if (cors_origins.empty()) return true;
  for (const std::string& entry : cors_origins) {
    if (httpx::EqualFold(entry, origin)) return true;
  }
  return false;
}

SocketHandler::SocketHandler(ws::Hub& hub, wsauth::Tokens& tokens, httpx::WebSocketOptions opts)
    : hub_(hub), tokens_(tokens), opts_(std::move(opts)) {}

void SocketHandler::HandleConnect(httpx::Request& req, httpx::Response& res) const {
  const std::string workspace_id = req.headers.Get("X-Workspace-ID");
  if (!workspace_id.empty()) {
    // On false the refusal has already been written, so nothing more may be sent.
    if (!wsauth::RequireWorkspaceToken(req, res, tokens_, workspace_id,
                                       wsauth::WorkspaceTokenRefusals("WebSocket"))) {
      return;
    }
  }

  // A per-request copy, because opts_ is const and shared by concurrent requests.
  httpx::WebSocketOptions opts = opts_;
  opts.check_origin = [](std::string_view origin) {
    return SocketOriginAllowed(envx::CorsOrigins(), origin);
  };
  auto conn = res.UpgradeWebSocket(opts);
  if (!conn.has_value()) {
    logx::Printf("WebSocket upgrade error: {}", conn.error().message());
    return;
  }
  // Counted before Attach, since the hub may report the disconnect as soon as it holds the client.
  metrics::TrackWSConnect();
  if (!hub_.Attach(*conn, workspace_id, metrics::TrackWSDisconnect)) {
    metrics::TrackWSDisconnect();  // the hub has closed: nobody is served any more
  }
}

}  // namespace tolvanix::handlers
