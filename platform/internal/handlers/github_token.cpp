/*
 * Serves the installation token of the first token provider in the registry. Each condition is
 * checked in turn and ends the request with its own error: no registry, no provider, a failed
 * refresh, an empty token. The log gets the expiry and the remaining time, not the token.
 */
#include "handlers/github_token.h"

#include <chrono>

#include "base/log.h"
#include "base/timefmt.h"

namespace tolvanix::handlers {

void GitHubTokenHandler::GetInstallationToken(httpx::Request& req, httpx::Response& res) const {
  if (!registry_) {
    res.Error(404, "no GitHub App configured");
    return;
  }
  auto provider = registry_->FirstTokenProvider();
  if (!provider) {
    res.Error(404, "no token provider registered");
    return;
  }
  auto issued = provider->Token(req.ctx);
  if (!issued.has_value()) {
    logx::Printf("[github] token refresh failed: {}", issued.error().message());
    res.Error(500, "token refresh failed");
    return;
  }
  if (issued->token.empty()) {
    logx::Line("[github] token provider returned empty token");
    res.Error(500, "token refresh failed: empty token");
    return;
  }
  // Rounded down, so the reported expiry has no fraction and is never later than the real one.
  auto expires = timefmt::RFC3339Nano(std::chrono::floor<std::chrono::seconds>(issued->expires_at));
  std::chrono::duration<double> ttl = issued->expires_at - std::chrono::system_clock::now();
  logx::Printf("[github] served fresh installation token (expires {}, TTL {:.0f}s)", expires,
               ttl.count());
  res.Json(200, {{"token", issued->token}, {"expires_at", expires}});
}

}  // namespace tolvanix::handlers
