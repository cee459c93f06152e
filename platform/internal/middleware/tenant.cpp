/*
 * Answers 404 with no body to requests that do not show they belong to the configured
 * organisation. Any one proof is enough: an exempt path, a matching header, a matching replay
 * state or the caller's same-origin check.
 */
#include "middleware/tenant.h"

#include <utility>

#include "envx/envx.h"
#include "base/strings.h"

namespace tolvanix::middleware {

httpx::Middleware TenantGuard(SameOriginCanvasFn same_origin_canvas) {
  return TenantGuardFor(std::string(TrimSpace(envx::GetOr("TOLVANIX_ORG_ID", ""))),
                        std::move(same_origin_canvas));
}

httpx::Middleware TenantGuardFor(std::string org_id, SameOriginCanvasFn same_origin_canvas) {
  // An empty org_id admits everything. That test comes first, so in the later comparisons an empty
  // header value cannot match.
  return [org_id = std::move(org_id), same_origin_canvas = std::move(same_origin_canvas)](
             httpx::Request& req, httpx::Response& res, const httpx::Handler& next) {
    // Health probes and the metrics scraper carry no tenant proof.
    const bool admitted = org_id.empty() || req.path == "/health" || req.path == "/metrics" ||
                          req.headers.Get("X-Tolvanix-Org-Id") == org_id ||
                          OrgIDFromReplaySrc(req.headers.Get("Fly-Replay-Src")) == org_id ||
                          (same_origin_canvas && same_origin_canvas(req));
    if (!admitted) {
      res.Empty(404);
      return;
    }
    next(req, res);
  };
}

// Returns the first state entry: "a=1; state=org-1" is split at the semicolon, trimmed and gives
// "org-1".
std::string OrgIDFromReplaySrc(std::string_view value) {
  constexpr std::string_view kState = "state=";
  size_t start = 0;
  while (start <= value.size()) {
    size_t semi = value.find(';', start);
    if (semi == std::string_view::npos) semi = value.size();
    std::string_view part = TrimSpace(value.substr(start, semi - start));
    if (part.starts_with(kState)) return std::string(part.substr(kState.size()));
    // After the last part this is size + 1, which ends the loop.
    start = semi + 1;
  }
  return "";
}

}  // namespace tolvanix::middleware
