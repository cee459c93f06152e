/*
 * Builds the guards that stand before the routes, and the canvas origin checks they fall back on.
 * A guard either calls next or writes an answer and returns, so the handler runs only after a
 * pass. AdminAuth and CanvasOrBearer first ask whether a live token exists anywhere and may open
 * the route on that alone; WorkspaceAuth has no such opening. Past that point a bearer that is
 * present decides the request, and the canvas checks are reached only without one.
 */
#include "wsauth/guards.h"

#include <atomic>
#include <string>
#include <vector>

#include "base/log.h"
#include "crypto/equal.h"
#include "envx/envx.h"
#include "httpx/router.h"
#include "wsauth/tokens.h"

namespace tolvanix::wsauth {
namespace {

// -1: the environment decides; 0 / 1: forced by a test.
std::atomic<int> g_canvas_proxy_override{-1};

// The scheme is matched by case and the rest is trimmed: "Bearer  abc" gives "abc", while "bearer
// abc" and a blank token give an empty string, which the guards treat as no bearer.
std::string Bearer(const httpx::Request& req) {
  return BearerTokenFromHeader(req.headers.Get("Authorization"));
}

// A lookup that failed: authentication fails closed, as a server error and
// never as a refused credential.
void AnswerFailedLookup(httpx::Response& res, std::string_view guard, std::string_view lookup,
                        const Error& e) {
  // The cause goes to the log only; the client gets a fixed text.
  logx::Printf("wsauth: {}: {} failed: {}", guard, lookup, e.message());
  res.Error(500, "auth check failed");
}

// Whether a live token exists anywhere; nullopt after answering a failed count.
std::optional<bool> LiveTokensExist(const httpx::Request& req, httpx::Response& res, db::Pool& pool,
                                    std::string_view guard) {
  auto live = HasAnyLiveTokenGlobal(req.ctx, pool);
  if (!live.has_value()) {
    AnswerFailedLookup(res, guard, "HasAnyLiveTokenGlobal", live.error());
    return std::nullopt;
  }
  return *live;
}

// Answers a validation that did not pass: 401 `refusal` for a token that is
// not valid, 500 for a lookup that failed.
void AnswerNotValidated(httpx::Response& res, std::string_view guard, std::string_view lookup,
                        const Error& e, std::string_view refusal) {
  // Only this sentinel means the token was refused. A wrapped database error does not carry it and
  // falls through to the 500.
  if (e.Is(kErrInvalidToken)) return res.Error(401, refusal);
  AnswerFailedLookup(res, guard, lookup, e);
}

}  // namespace

bool CanvasProxyActive() {
  // Relaxed order is enough, as no other data is published along with this value.
  int forced = g_canvas_proxy_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  // Read on the first call that no override answers; later changes to the environment go unseen.
  static const bool active = envx::Get("CANVAS_PROXY_URL").has_value();
  return active;
}

void SetCanvasProxyActiveForTest(std::optional<bool> active) {
  g_canvas_proxy_override.store(active.has_value() ? (*active ? 1 : 0) : -1,
                                std::memory_order_relaxed);
}

bool CanvasOriginAllowed(std::string_view origin) {
  if (origin.empty()) return false;
  for (std::string_view fixed : envx::kLocalCanvasOrigins) {
    if (origin == fixed) return true;
  }
  // An empty entry never matches: the origin is not empty.
  for (const std::string& entry : envx::CorsOrigins()) {
    if (entry == origin) return true;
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
  // A Referer that does not match is not final; the Origin can still pass. It has no path, so the
  // whole value must be equal.
  std::string origin = req.headers.Get("Origin");
  return origin == https || origin == http;
}

httpx::Middleware WorkspaceAuth(Tokens& tokens) {
  return httpx::Named("WorkspaceAuth", [&tokens](httpx::Request& req, httpx::Response& res,
                                               const httpx::Handler& next) {
    std::string id = req.Param("id");
    if (id.empty()) return res.Error(401, "missing workspace ID");
    std::string bearer = Bearer(req);
    if (!bearer.empty()) {
      Status valid = tokens.ValidateToken(req.ctx, id, bearer);
      if (!valid.has_value()) {
        return AnswerNotValidated(res, "WorkspaceAuth", "ValidateToken", valid.error(),
                                  "invalid workspace auth token");
      }
      // Filled in only after validation, so handlers can take a non-empty workspace id here as
      // proven by its token.
      req.data.auth_token = std::move(bearer);
      req.data.auth_workspace_id = std::move(id);
      return next(req, res);
    }
    // This path leaves the auth fields of req.data unset.
    if (IsSameOriginCanvas(req)) return next(req, res);
    res.Error(401, "missing workspace auth token");
  });
}

httpx::Middleware AdminAuth(Tokens& tokens, std::string admin_token) {
  return httpx::Named(
      "AdminAuth", [&tokens, admin_token = std::move(admin_token)](
                       httpx::Request& req, httpx::Response& res, const httpx::Handler& next) {
        // The count comes first even when admin_token is set, so a failed count answers 500 before
        // the bearer is read.
        auto live = LiveTokensExist(req, res, tokens.pool(), "AdminAuth");
        // The 500 is already written; going on would answer twice.
        if (!live.has_value()) return;
        // A fresh installation: nothing to authenticate against yet.
        if (!*live && admin_token.empty()) return next(req, res);
        std::string bearer = Bearer(req);
        if (bearer.empty()) return res.Error(401, "admin auth required");
        // Once admin_token is set this branch always returns, so workspace tokens never reach the
        // lookup below.
        if (!admin_token.empty()) {
          if (!crypto::ConstantTimeEqual(bearer, admin_token)) {
            return res.Error(401, "invalid admin auth token");
          }
          return next(req, res);
        }
        Status valid = tokens.ValidateAnyToken(req.ctx, bearer);
        if (!valid.has_value()) {
          return AnswerNotValidated(res, "AdminAuth", "ValidateAnyToken", valid.error(),
                                    "invalid admin auth token");
        }
        next(req, res);
      });
}

httpx::Middleware CanvasOrBearer(Tokens& tokens) {
  return httpx::Named("CanvasOrBearer", [&tokens](httpx::Request& req, httpx::Response& res,
                                                const httpx::Handler& next) {
    auto live = LiveTokensExist(req, res, tokens.pool(), "CanvasOrBearer");
    if (!live.has_value()) return;
    // Revoked tokens do not count, so the route opens again when the last live one is revoked.
    if (!*live) return next(req, res);
    std::string bearer = Bearer(req);
    // A bearer that fails is refused here; a good Origin does not rescue it.
    if (!bearer.empty()) {
      Status valid = tokens.ValidateAnyToken(req.ctx, bearer);
      if (!valid.has_value()) {
        return AnswerNotValidated(res, "CanvasOrBearer", "ValidateAnyToken", valid.error(),
                                  "invalid admin auth token");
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
