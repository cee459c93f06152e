#include "handlers/mcp.h"

#include <string>

namespace tolvanix::handlers {

void MCPHandler::Call(httpx::Request& req, httpx::Response& res) const {
  mcp::RPCAnswer answer = mcp::Call(req.ctx, tools_, req.Param("id"), req.body);
  res.Json(answer.http_status, answer.body);
}

void MCPHandler::Stream(httpx::Request& req, httpx::Response& res) const {
  httpx::Deferred stream = res.Defer();
  stream.Begin(200, {{"Content-Type", "text/event-stream"},
                     {"Cache-Control", "no-cache"},
                     {"Connection", "keep-alive"},
                     {"X-Accel-Buffering", "no"}});
  stream.Write("event: endpoint\ndata: /workspaces/" + req.Param("id") + "/mcp\n\n");
  pinger_.Add(std::move(stream));
}

}  // namespace tolvanix::handlers
