// The WebSocket endpoint of canvas and agent clients:
//
//   GET /ws  SocketHandler::HandleConnect  (global chain only)
//
// A request without X-Workspace-ID is a canvas client. With it, the client is
// an agent of that workspace, admitted by the workspace token rule
// (wsauth/check.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/postgres.h"
#include "httpx/http.h"
#include "httpx/websocket.h"
#include "ws/hub.h"
#include "wsauth/tokens.h"

namespace tolvanix::handlers {

// Clients only listen, so what they may send is small; pings find peers that
// vanished without closing.
httpx::WebSocketOptions DefaultSocketOptions();

// The upgrade's origin rule over the CORS_ORIGINS entries
// (envx::CorsOrigins): none accepts every origin; otherwise the Origin must
// equal one ignoring case, and an empty entry matches a request without
// Origin ("").
bool SocketOriginAllowed(const std::vector<std::string>& cors_origins, std::string_view origin);

class SocketHandler {
 public:
  // Both outlive the handler.
  SocketHandler(ws::Hub& hub, wsauth::Tokens& tokens,
                httpx::WebSocketOptions opts = DefaultSocketOptions());

  // Authenticates an agent client, upgrades (CORS_ORIGINS read at every
  // upgrade) and hands the connection to the hub, which owns it from then on.
  void HandleConnect(httpx::Request& req, httpx::Response& res) const;

 private:
  ws::Hub& hub_;
  wsauth::Tokens& tokens_;
  const httpx::WebSocketOptions opts_;
};

}  // namespace tolvanix::handlers
