#include "handlers/mcp.h"

#include <string>
#include <variant>

namespace tolvanix::handlers {

void MCPHandler::Call(httpx::Request& req, httpx::Response& res) const {
  auto outcome = mcp::Call(req.ctx, tools_, req.Param("id"), req.body);
  if (auto* now = std::get_if<mcp::RPCAnswer>(&outcome)) {
    return res.Json(now->http_status, now->body);
  }
  // The answer is finished when the target's does, and a caller that goes
  // away ends the post.
  httpx::Deferred answer = res.Defer();
  std::get<mcp::LaterAnswer>(outcome)(
      [answer](mcp::RPCAnswer a) mutable { (void)answer.Json(a.http_status, a.body); });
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
