/*
 * Puts a fixed set of security headers on the response and picks the content policy by path: the
 * strict one for API paths, the looser one for everything else. IsAPIPath makes that choice.
 */
#include "middleware/security.h"

#include <array>

namespace tolvanix::middleware {
namespace {

constexpr std::array<std::string_view, 16> kAPIPrefixes = {
    "/workspaces", "/registry", "/health", "/admin",     "/metrics", "/settings",
    "/bundles",    "/org",      "/orgs",   "/templates", "/plugins", "/webhooks",
    "/channels",   "/ws",       "/events", "/approvals",
};

}  // namespace

bool IsAPIPath(std::string_view path) {
  for (std::string_view prefix : kAPIPrefixes) {
    // The size test runs first, so the index never passes the end. "/orgs" fails against "/org"
    // because 's' follows, then matches its own entry.
    if (path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/')) {
      return true;
    }
  }
  return false;
}

httpx::Middleware SecurityHeaders() {
  return [](httpx::Request& req, httpx::Response& res, const httpx::Handler& next) {
    // Set before next, so the headers are in place when the handler writes its response.
    res.headers.Set("X-Content-Type-Options", "nosniff");
    res.headers.Set("X-Frame-Options", "DENY");
    res.headers.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    res.headers.Set("Referrer-Policy", "strict-origin-when-cross-origin");
    res.headers.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
    res.headers.Set("Content-Security-Policy",
                    IsAPIPath(req.path) ? kAPIContentSecurityPolicy : kCanvasContentSecurityPolicy);
    next(req, res);
  };
}

}  // namespace tolvanix::middleware
