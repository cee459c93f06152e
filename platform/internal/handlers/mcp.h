// The MCP bridge routes of the "/workspaces/:id" group, behind WorkspaceAuth
// and the MCP rate limiter (a bearer token of the path's workspace, for which
// every tool runs):
//
//   POST /workspaces/:id/mcp         MCPHandler::Call
//   GET  /workspaces/:id/mcp/stream  MCPHandler::Stream
#pragma once

#include <chrono>

#include "httpx/http.h"
#include "mcp/bridge.h"
#include "mcp/tools.h"

namespace tolvanix::handlers {

class MCPHandler {
 public:
  // forwards: the asynchronous client of the A2A forwards.
  MCPHandler(registry::AccessRule& access, db::Redis& redis, events::Broadcaster& broadcaster,
             httpx::AsyncClient& forwards, mcp::Tools::Options opts,
             std::chrono::milliseconds ping_period = mcp::kPingPeriod)
      : tools_(access, redis, broadcaster, forwards, std::move(opts)), pinger_(ping_period) {}

  // 200 with the JSON-RPC response (errors inside it); 400 with -32700 for a
  // body that is not a request; 401 "missing workspace auth token" (also for
  // the stream) unless the workspace guard accepted a bearer token of the
  // path's workspace. A "delegate_task" holds no worker while the
  // target works.
  void Call(httpx::Request& req, httpx::Response& res) const;
  // A server-sent event stream: the "endpoint" event naming the POST path,
  // then a ping comment every period until the client goes. Holds no worker.
  void Stream(httpx::Request& req, httpx::Response& res) const;

 private:
  // The tools and the pinger are safe for concurrent use; the routes only
  // hold the handler as const.
  mutable mcp::Tools tools_;
  mutable mcp::Pinger pinger_;
};

}  // namespace tolvanix::handlers
