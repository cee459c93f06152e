// The A2A route, bound without any authentication middleware: the proxy
// checks the caller itself.
//
//   POST /workspaces/:id/a2a   A2AHandler::ProxyA2A
//
// Headers: X-Workspace-ID (the calling workspace; absent for the canvas),
// X-Timeout (a deadline in whole seconds), Authorization ("Bearer " and the
// caller's token). The answer is the agent's status and body as
// "application/json", or a refusal {"error", ...} with its status. The route
// table caps the body at a2a::kMaxRequestBodyBytes (413 beyond).
#pragma once

#include <memory>

#include "a2a/proxy.h"
#include "httpx/http.h"
#include "wsauth/tokens.h"

namespace tolvanix::handlers {

class A2AHandler {
 public:
  // The proxy and the token checks (of the caller) must outlive the handler.
  A2AHandler(a2a::Proxy& proxy, wsauth::Tokens& tokens) : proxy_(proxy), tokens_(tokens) {}

  // The route never blocks (httpx::RouteRef::NeverBlocks): the checks are
  // made from memory once the proxy's waits are over, and only a check that
  // must read the database goes to a worker.
  void ProxyA2A(httpx::Request& req, httpx::Response& res) const;

 private:
  struct Delivery;
  void Check(const std::shared_ptr<Delivery>& d, a2a::Proxy::Head head) const;

  a2a::Proxy& proxy_;
  wsauth::Tokens& tokens_;
};

}  // namespace tolvanix::handlers
