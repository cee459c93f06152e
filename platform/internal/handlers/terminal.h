// A shell in a workspace's container for a canvas user:
//
//   GET /workspaces/:id/terminal  TerminalHandler::HandleConnect  (WorkspaceAuth)
//
// The request is upgraded to a WebSocket and relayed both ways to an exec
// with a terminal in the running container. The checks, the upgrade and
// starting the shell are blocking code; the relay itself runs on the I/O
// side, so an idle terminal holds no thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "docker/client.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

// The terminal upgrade's origin rule: no Origin, any port of localhost over
// http or https, or an exact (case-sensitive) match of a CORS_ORIGINS entry;
// without entries every other origin is refused.
bool TerminalOriginAllowed(const std::vector<std::string>& cors_origins, std::string_view origin);

struct TerminalOptions {
  // The session ends this long after the client's last message (no deadline
  // before its first).
  std::chrono::milliseconds session_timeout = std::chrono::minutes(30);
  // Dead-peer detection of the socket.
  std::chrono::milliseconds ping_interval = std::chrono::seconds(30);
  std::chrono::milliseconds read_deadline = std::chrono::seconds(60);
};

class TerminalHandler {
 public:
  // docker: the Docker provisioner's client, or null without one (every
  // request then answers 503).
  explicit TerminalHandler(std::shared_ptr<docker::Client> docker, TerminalOptions opts = {});

  // 503 {"error": "Docker not available"}, 404 {"error": "container not
  // running"}, the WebSocket layer's refusal, or the session.
  void HandleConnect(httpx::Request& req, httpx::Response& res) const;

 private:
  const std::shared_ptr<docker::Client> docker_;
  const TerminalOptions opts_;
};

}  // namespace tolvanix::handlers
