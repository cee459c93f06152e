/*
 * Receives GitHub webhooks and forwards them as A2A requests to a workspace's agent. The steps run
 * in a fixed order: the secret must be configured, the signature must match the raw body, and then
 * the payload is built and its target chosen. The reply comes later through a deferred response,
 * completed by the proxy's callback.
 */
#include "handlers/webhooks.h"

#include <string>

#include "base/strings.h"
#include "envx/envx.h"
#include "githubhook/githubhook.h"

namespace tolvanix::handlers {

void WebhookHandler::GitHub(httpx::Request& req, httpx::Response& res) const {
  std::string path_id = req.Param("id");
  // Read afresh each time, so a rotated secret takes effect at once.
  std::string secret(TrimSpace(envx::GetOr("GITHUB_WEBHOOK_SECRET", "")));
  // Without a secret there is nothing to check a signature against, so the request is refused
  // before that step.
  if (secret.empty()) return res.Error(503, "github webhook secret is not configured");
  std::string_view body = req.body;
  // The signature is checked over the shortened body, so a longer one signed as a whole ends in
  // 401.
  if (body.size() > githubhook::kMaxBodyBytes) body = body.substr(0, githubhook::kMaxBodyBytes);
  if (!githubhook::verifyGitHubSignature(secret, body, req.headers.Get("X-Hub-Signature-256"))) {
    return res.Error(401, "invalid webhook signature");
  }
  auto payload = githubhook::buildGitHubA2APayload(
      req.headers.Get("X-GitHub-Event"), req.headers.Get("X-GitHub-Delivery"), body);
  if (!payload.has_value()) {
    // Events and actions that are not handled get a 202, so they do not count as failed
    // deliveries.
    if (payload.error().Is(githubhook::errUnsupportedGitHubEvent) ||
        payload.error().Is(githubhook::errIgnoredGitHubAction)) {
      return res.Json(202, {{"status", "ignored"}, {"reason", "unsupported event type"}});
    }
    return res.Error(400, payload.error().message());
  }
  // An id in the path takes precedence over the one found in the payload.
  std::string target = path_id.empty() ? payload->workspace_id : path_id;
  if (target.empty()) return res.Error(400, "missing workspace id");
  std::string a2a_body = jsonx::Dump(payload->request);

  // GitHub waits for the agent's reply; the wait holds no worker.
  httpx::Deferred answer = res.Defer();
  // This function returns before the reply arrives, so both callbacks keep their own copy of
  // answer.
  proxy_.ProxyA2ARequestAsync(
      req.ctx, target, a2a_body, "webhook:github", /*log_activity=*/true, std::nullopt,
      [answer](std::function<void()> fn) mutable { answer.Post(std::move(fn)); },
      [answer](a2a::ProxyResult r) mutable {
        // A refusal's extra headers (Retry-After) are not passed on to GitHub.
        if (!r.has_value()) {
          (void)answer.Json(r.error().status, r.error().response);
          // Without this return the code below would read a reply that does not exist.
          return;
        }
        (void)answer.Finish(r->status, {{"Content-Type", "application/json"}}, std::move(r->body));
      });
}

}  // namespace tolvanix::handlers
