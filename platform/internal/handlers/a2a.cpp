#include "handlers/a2a.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "base/freshness.h"
#include "base/log.h"
#include "wsauth/check.h"

namespace tolvanix::handlers {
namespace {

// Far enough for any real caller, near enough to keep the deadline
// representable.
constexpr int64_t kMaxTimeoutSeconds = int64_t{10} * 365 * 24 * 3600;

// X-Timeout: a decimal integer of at least 1 (an optional sign as well);
// anything else sets no deadline.
std::optional<std::chrono::seconds> ParseTimeout(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1) return std::nullopt;
  return std::chrono::seconds(std::min(n, kMaxTimeoutSeconds));
}

}  // namespace

void A2AHandler::ProxyA2A(httpx::Request& req, httpx::Response& res) const {
  // The caller's token, the access rule and the target's row share one wait
  // for the caches to be exact.
  FreshnessScope fresh;
  std::string target = req.Param("id");
  Context ctx = req.ctx;
  if (auto timeout = ParseTimeout(req.headers.Get("X-Timeout"))) ctx = ctx.WithTimeout(*timeout);

  std::string caller = req.headers.Get("X-Workspace-ID");
  if (a2a::isSystemCaller(caller)) {
    logx::Printf("security: system-caller prefix forge attempt — remote={} header={}",
                 logx::Quote(req.ClientIP()), logx::Quote(caller));
    return res.Error(403, "invalid caller ID");
  }
  // The round trip that makes the caches usable and the URL read in Redis
  // go on while the caller's token is checked.
  a2a::Proxy::Head head = proxy_.Start(ctx, target);
  if (!caller.empty() && caller != target &&
      !wsauth::RequireWorkspaceToken(req, res, proxy_.pool(), caller,
                                     wsauth::CallerTokenRefusals("A2A caller"))) {
    return;  // answered
  }

  auto answer = proxy_.ProxyA2ARequest(ctx, target, req.body, caller, true, std::move(head));
  if (!answer.has_value()) {
    for (const auto& [name, value] : answer.error().headers) res.headers.Set(name, value);
    return res.Json(answer.error().status, answer.error().response);
  }
  res.Text(answer->status, answer->body, "application/json");
}

}  // namespace tolvanix::handlers
