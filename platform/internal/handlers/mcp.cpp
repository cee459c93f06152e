#include "handlers/mcp.h"

#include <string>
#include <variant>

namespace tolvanix::handlers {
namespace {

// Every tool acts for the path's workspace, so the bridge serves only a
// caller whose bearer token the workspace guard checked for it. The guard
// also lets the same-origin canvas through without a token, and the limiter
// in front of the bridge takes "bearer" in any letter case, which the guard
// does not read as a token: such a request reaches here unchecked.
bool TokenChecked(const httpx::Request& req, httpx::Response& res) {
  if (!req.data.auth_token.empty() && req.data.auth_workspace_id == req.Param("id")) return true;
  res.Error(401, "missing workspace auth token");
  return false;
}

}  // namespace

void MCPHandler::Call(httpx::Request& req, httpx::Response& res) const {
  if (!TokenChecked(req, res)) return;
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
  if (!TokenChecked(req, res)) return;
  httpx::Deferred stream = res.Defer();
  stream.Begin(200, {{"Content-Type", "text/event-stream"},
                     {"Cache-Control", "no-cache"},
                     {"Connection", "keep-alive"},
                     {"X-Accel-Buffering", "no"}});
  stream.Write("event: endpoint\ndata: /workspaces/" + req.Param("id") + "/mcp\n\n");
  pinger_.Add(std::move(stream));
}

}  // namespace tolvanix::handlers
