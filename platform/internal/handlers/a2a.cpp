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

// A larger body is normalised on a worker, not on the I/O thread, which
// serves many connections.
constexpr size_t kQuickBodyBytes = 64 << 10;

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

struct A2AHandler::Delivery {
  Context ctx;
  std::string target;
  std::string body;
  std::string caller;
  std::string authorization;
  FreshnessScope::Clock::time_point since;  // the moment the checks must be exact as of
  httpx::Deferred answer;
  httpx::IoLoop loop;  // the request's I/O thread, where the answer is written
};

void A2AHandler::ProxyA2A(httpx::Request& req, httpx::Response& res) const {
  // On the I/O thread: nothing here waits.
  auto since = FreshnessScope::Clock::now();
  std::string target = req.Param("id");
  Context ctx = req.ctx;
  if (auto timeout = ParseTimeout(req.headers.Get("X-Timeout"))) ctx = ctx.WithTimeout(*timeout);

  std::string caller = req.headers.Get("X-Workspace-ID");
  if (a2a::isSystemCaller(caller)) {
    logx::Printf("security: system-caller prefix forge attempt — remote={} header={}",
                 logx::Quote(req.ClientIP()), logx::Quote(caller));
    return res.Error(403, "invalid caller ID");
  }
  // The caller's token, the access rule and the target's row are checked
  // once the caches are known to be exact as of now; that round trip and the
  // URL read in Redis go out together, and the wait for the agent holds no
  // thread either: a caller that goes away ends the forward.
  auto d = std::make_shared<Delivery>(Delivery{ctx, std::move(target), std::move(req.body),
                                               std::move(caller), req.headers.Get("Authorization"),
                                               since, res.Defer(), res.Loop()});
  // The checks go back to this connection's I/O thread: the thread that
  // ends the waits serves every delivery and would do them all in turn.
  // The forward runs there too, next to the answer it is written to.
  proxy_.StartAsync(ctx, d->target, since, [this, d](a2a::Proxy::Head head) mutable {
    auto check = [this, d, head = std::move(head)]() mutable { Check(d, std::move(head)); };
    if (!d->loop.Post(check)) check();
  });
}

void A2AHandler::Check(const std::shared_ptr<Delivery>& d, a2a::Proxy::Head head) const {
  FreshnessScope fresh(d->since);
  a2a::Proxy::Runner run = [answer = d->answer](std::function<void()> fn) mutable {
    answer.Post(std::move(fn));
  };
  a2a::Proxy::Reply done = [answer = d->answer](a2a::ProxyResult r) mutable {
    if (!r.has_value()) {
      httpx::Headers headers;
      for (const auto& [name, value] : r.error().headers) headers.Set(name, value);
      (void)answer.Json(r.error().status, r.error().response, std::move(headers));
      return;
    }
    (void)answer.Finish(r->status, {{"Content-Type", "application/json"}}, std::move(r->body));
  };
  bool checks_caller = !d->caller.empty() && d->caller != d->target;
  // Here on the I/O thread, only what memory answers at once, and only for
  // a body small enough to normalise without holding the thread up.
  if (d->body.size() <= kQuickBodyBytes &&
      (!checks_caller || wsauth::PeekWorkspaceToken(tokens_, d->caller, d->authorization)) &&
      proxy_.TryProxyA2ARequestAsync(d->ctx, d->target, d->body, d->caller, true, head, run, done,
                                     &d->loop)) {
    return;
  }
  d->answer.Post([this, d, checks_caller, head = std::move(head), run = std::move(run),
                  done = std::move(done)]() mutable {
    FreshnessScope fresh(d->since);
    if (checks_caller) {
      Status st = wsauth::RequireWorkspaceToken(d->ctx, tokens_, d->caller, d->authorization,
                                                wsauth::CallerTokenRefusals("A2A caller"));
      if (!st.has_value()) {
        (void)d->answer.Error(httpx::HTTPStatus(st.error()), st.error().message());
        return;
      }
    }
    proxy_.ProxyA2ARequestAsync(d->ctx, d->target, d->body, d->caller, true, std::move(head),
                                std::move(run), std::move(done), &d->loop);
  });
}

}  // namespace tolvanix::handlers
