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
      !wsauth::RequireWorkspaceToken(req, res, tokens_, caller,
                                     wsauth::CallerTokenRefusals("A2A caller"))) {
    return;  // answered
  }

  // The wait for the agent holds no worker: the answer is finished when the
  // forward completes, and a caller that goes away ends the forward.
  httpx::Deferred answer = res.Defer();
  proxy_.ProxyA2ARequestAsync(
      ctx, target, req.body, caller, true, std::move(head),
      [answer](std::function<void()> fn) mutable { answer.Post(std::move(fn)); },
      [answer](a2a::ProxyResult r) mutable {
        if (!r.has_value()) {
          httpx::Headers headers;
          for (const auto& [name, value] : r.error().headers) headers.Set(name, value);
          (void)answer.Json(r.error().status, r.error().response, std::move(headers));
          return;
        }
        (void)answer.Finish(r->status, {{"Content-Type", "application/json"}}, std::move(r->body));
      });
}

}  // namespace tolvanix::handlers
