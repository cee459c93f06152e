// GitHub webhook deliveries, bound without authentication middleware: the
// HMAC signature under GITHUB_WEBHOOK_SECRET is the only proof.
//
//   POST /webhooks/github       WebhookHandler::GitHub (workspace from the delivery)
//   POST /webhooks/github/:id   WebhookHandler::GitHub (workspace from the path)
//
// A wanted delivery goes through the A2A proxy as "webhook:github" and the
// answer is the agent's status and body, or the proxy's refusal.
#pragma once

#include "a2a/proxy.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

class WebhookHandler {
 public:
  // The proxy must outlive the handler.
  explicit WebhookHandler(a2a::Proxy& proxy) : proxy_(proxy) {}

  void GitHub(httpx::Request& req, httpx::Response& res) const;

 private:
  a2a::Proxy& proxy_;
};

}  // namespace tolvanix::handlers
