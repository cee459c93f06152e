#include "handlers/socket.h"

#include <chrono>

#include "base/log.h"
#include "envx/envx.h"
#include "httpx/http.h"
#include "metrics/metrics.h"
#include "wsauth/check.h"

namespace tolvanix::handlers {
namespace {

std::string_view Trim(std::string_view s) {
  const char* kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

httpx::WebSocketOptions DefaultSocketOptions() {
  httpx::WebSocketOptions o;
  o.read_limit = 32 << 10;
  o.ping_interval = std::chrono::seconds(30);
  o.read_deadline = std::chrono::seconds(60);
  return o;
}

bool SocketOriginAllowed(const std::optional<std::string>& cors_origins, std::string_view origin) {
  if (!cors_origins.has_value() || cors_origins->empty()) return true;
  std::string_view rest = *cors_origins;
  for (;;) {
    size_t comma = rest.find(',');
    if (httpx::EqualFold(Trim(rest.substr(0, comma)), origin)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

SocketHandler::SocketHandler(ws::Hub& hub, httpx::WebSocketOptions opts)
    : SocketHandler(hub, db::DB(), std::move(opts)) {}

SocketHandler::SocketHandler(ws::Hub& hub, db::Pool& pool, httpx::WebSocketOptions opts)
    : hub_(hub), pool_(pool), opts_(std::move(opts)) {}

void SocketHandler::HandleConnect(httpx::Request& req, httpx::Response& res) const {
  const std::string workspace_id = req.headers.Get("X-Workspace-ID");
  if (!workspace_id.empty()) {
    if (!wsauth::RequireWorkspaceToken(req, res, pool_, workspace_id,
                                       wsauth::WorkspaceTokenRefusals("WebSocket"))) {
      return;
    }
  }

  httpx::WebSocketOptions opts = opts_;
  opts.check_origin = [](std::string_view origin) {
    return SocketOriginAllowed(envx::Get("CORS_ORIGINS"), origin);
  };
  auto conn = res.UpgradeWebSocket(opts);
  if (!conn.has_value()) {
    logx::Printf("WebSocket upgrade error: {}", conn.error().message());
    return;
  }
  metrics::TrackWSConnect();
  if (!hub_.Attach(*conn, workspace_id, metrics::TrackWSDisconnect)) {
    metrics::TrackWSDisconnect();  // the hub has closed: nobody is served any more
  }
}

}  // namespace tolvanix::handlers
