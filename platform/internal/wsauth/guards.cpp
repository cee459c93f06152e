#include "wsauth/guards.h"

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "envx/envx.h"
#include "httpx/router.h"
#include "wsauth/internal.h"
#include "wsauth/tokens.h"

namespace tolvanix::wsauth {
namespace {

// The canvas dev servers, always allowed whatever CORS_ORIGINS holds.
constexpr std::array<std::string_view, 2> kFixedCanvasOrigins = {"http://localhost:3000",
                                                                 "http://localhost:3001"};

// -1: the environment decides; 0 / 1: forced by a test.
std::atomic<int> g_canvas_proxy_override{-1};

std::string Bearer(const httpx::Request& req) {
  return BearerTokenFromHeader(req.headers.Get("Authorization"));
}

// Whether a live token exists anywhere. On a failed count the request is
// answered with 500 and nullopt returned: authentication fails closed.
std::optional<bool> LiveTokensExist(const httpx::Request& req, httpx::Response& res, db::Pool& pool,
                                    std::string_view guard) {
  auto live = HasAnyLiveTokenGlobal(req.ctx, pool);
  if (!live.has_value()) {
    logx::Printf("wsauth: {}: HasAnyLiveTokenGlobal failed: {}", guard, live.error().message());
    res.Error(500, "auth check failed");
    return std::nullopt;
  }
  return *live;
}

}  // namespace

bool CanvasProxyActive() {
  int forced = g_canvas_proxy_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  static const bool active = envx::Get("CANVAS_PROXY_URL").has_value();
  return active;
}

void SetCanvasProxyActiveForTest(std::optional<bool> active) {
  g_canvas_proxy_override.store(active.has_value() ? (*active ? 1 : 0) : -1,
                                std::memory_order_relaxed);
}

bool CanvasOriginAllowed(std::string_view origin) {
  if (origin.empty()) return false;
  for (std::string_view fixed : kFixedCanvasOrigins) {
    if (origin == fixed) return true;
  }
  std::string configured = envx::GetOr("CORS_ORIGINS", "");
  std::string_view rest = configured;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = TrimSpace(rest.substr(0, comma));
    if (!entry.empty() && entry == origin) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

bool IsSameOriginCanvas(const httpx::Request& req) {
  if (!CanvasProxyActive()) return false;
  const std::string& host = req.host;
  if (host.empty()) return false;
  const std::string https = "https://" + host;
  const std::string http = "http://" + host;
  std::string referer = req.headers.Get("Referer");
  if (!referer.empty()) {
    if (referer.starts_with(https + "/") || referer.starts_with(http + "/") || referer == https ||
        referer == http) {
      return true;
    }
  }
  std::string origin = req.headers.Get("Origin");
  return origin == https || origin == http;
}

httpx::Middleware WorkspaceAuth(db::Pool& pool) {
  return httpx::Named("WorkspaceAuth", [&pool](httpx::Request& req, httpx::Response& res,
                                               const httpx::Handler& next) {
    std::string id = req.Param("id");
    if (id.empty()) return res.Error(401, "missing workspace ID");
    std::string bearer = Bearer(req);
    if (!bearer.empty()) {
      if (!ValidateToken(req.ctx, pool, id, bearer).has_value()) {
        return res.Error(401, "invalid workspace auth token");
      }
      req.data.auth_token = std::move(bearer);
      req.data.auth_workspace_id = std::move(id);
      return next(req, res);
    }
    if (IsSameOriginCanvas(req)) return next(req, res);
    res.Error(401, "missing workspace auth token");
  });
}

httpx::Middleware AdminAuth(db::Pool& pool) {
  return httpx::Named(
      "AdminAuth", [&pool](httpx::Request& req, httpx::Response& res, const httpx::Handler& next) {
        auto live = LiveTokensExist(req, res, pool, "AdminAuth");
        if (!live.has_value()) return;
        std::string admin_token = envx::GetOr("ADMIN_TOKEN", "");
        // A fresh installation: nothing to authenticate against yet.
        if (!*live && admin_token.empty()) return next(req, res);
        std::string bearer = Bearer(req);
        if (bearer.empty()) return res.Error(401, "admin auth required");
        bool ok = admin_token.empty() ? ValidateAnyToken(req.ctx, pool, bearer).has_value()
                                      : internal::ConstantTimeEquals(bearer, admin_token);
        if (!ok) return res.Error(401, "invalid admin auth token");
        next(req, res);
      });
}

httpx::Middleware CanvasOrBearer(db::Pool& pool) {
  return httpx::Named("CanvasOrBearer", [&pool](httpx::Request& req, httpx::Response& res,
                                                const httpx::Handler& next) {
    auto live = LiveTokensExist(req, res, pool, "CanvasOrBearer");
    if (!live.has_value()) return;
    if (!*live) return next(req, res);
    std::string bearer = Bearer(req);
    if (!bearer.empty()) {
      if (!ValidateAnyToken(req.ctx, pool, bearer).has_value()) {
        return res.Error(401, "invalid admin auth token");
      }
      return next(req, res);
    }
    if (CanvasOriginAllowed(req.headers.Get("Origin")) || IsSameOriginCanvas(req)) {
      return next(req, res);
    }
    res.Error(401, "admin auth required");
  });
}

}  // namespace tolvanix::wsauth
