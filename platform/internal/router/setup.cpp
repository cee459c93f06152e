#include "artifacts/links.h"
#include <chrono>

#include "base/log.h"
#include "canvasproxy/canvasproxy.h"
#include "envx/envx.h"
#include "httpx/middleware.h"
#include "metrics/metrics.h"
#include "middleware/cors.h"
#include "middleware/ratelimit.h"
#include "middleware/security.h"
#include "middleware/tenant.h"
#include "router/router.h"
#include "wsauth/guards.h"

namespace tolvanix::router {

Result<std::unique_ptr<httpx::Engine>> Setup(const Deps& deps) {
  auto engine = std::make_unique<httpx::Engine>();
  // Every request passes, in order: request log, panic recovery, CORS, rate
  // limit, request metrics, tenant guard, security headers.
  engine->Use(httpx::RequestLogger());
  engine->Use(httpx::Recovery());
  auto cors = middleware::CorsConfigFromEnv();
  if (!cors.has_value()) return WrapErr("cors", cors.error());
  engine->Use(middleware::Cors(*cors));
  // The limiter's sweep lives as long as the process: its context never ends.
  middleware::RateLimiter limiter(middleware::RateFromEnv(), std::chrono::seconds(60),
                                  Context::Background());
  engine->Use(limiter.Middleware());
  engine->Use(metrics::Middleware());
  engine->Use(middleware::TenantGuard(wsauth::IsSameOriginCanvas));
  engine->Use(middleware::SecurityHeaders());

  // The artifacts token must never travel in clear.
  if (!deps.artifacts_base_url.empty()) {
    RETURN_IF_ERROR(artifacts::ValidateBaseURL(deps.artifacts_base_url));
  }
  RegisterRoutes(*engine, deps);

  if (auto target = envx::Get("CANVAS_PROXY_URL")) {
    auto proxy = canvasproxy::NewCanvasProxy(*target, deps.no_proxy);
    if (!proxy.has_value()) {
      return Internal("canvas_proxy: invalid CANVAS_PROXY_URL " + logx::Quote(*target) + ": " +
                      proxy.error().message());
    }
    engine->Fallback(std::move(*proxy));
  }
  RETURN_IF_ERROR(engine->Err());
  return engine;
}

}  // namespace tolvanix::router
