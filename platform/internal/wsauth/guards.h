// The request guards in front of workspace, admin and canvas routes. Each is
// an httpx::Middleware over the token checks, which must outlive it; a refusal answers
// {"error": text} and stops the chain. A token lookup that fails answers 500
// "auth check failed" (logged), never a refusal of the credential. The middleware carry the names
// "WorkspaceAuth", "AdminAuth" and "CanvasOrBearer" (httpx::MiddlewareName).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "httpx/http.h"
#include "wsauth/tokens.h"

namespace tolvanix::wsauth {

// The group "/workspaces/:id": a live token of that very workspace, or (with
// no bearer at all) a request from the canvas served through the canvas
// proxy. ADMIN_TOKEN and other workspaces' tokens are refused. On success
// with a bearer, req.data carries the token and the workspace id.
httpx::Middleware WorkspaceAuth(Tokens& tokens);

// Admin routes: admin_token (ADMIN_TOKEN, read at start-up) as bearer when it
// is set (compared in constant time); otherwise any live workspace token;
// open while no live token exists anywhere and admin_token is empty.
httpx::Middleware AdminAuth(Tokens& tokens, std::string admin_token);

// The canvas viewport write: any live workspace token, or a request from an
// allowed canvas origin or through the canvas proxy; open while no live
// token exists anywhere. ADMIN_TOKEN is not consulted.
httpx::Middleware CanvasOrBearer(Tokens& tokens);

// Whether origin equals (exactly) one of the canvas
// origins: envx::kLocalCanvasOrigins and the entries of CORS_ORIGINS (read
// on every call).
bool CanvasOriginAllowed(std::string_view origin);

// With the canvas proxy active, whether the request's
// Referer or Origin names the request's own Host (exact bytes, http or https).
bool IsSameOriginCanvas(const httpx::Request& req);

// CANVAS_PROXY_URL non-empty, read once per process.
bool CanvasProxyActive();
// Tests: force CanvasProxyActive() to a value; nullopt restores the
// environment's answer.
void SetCanvasProxyActiveForTest(std::optional<bool> active);

}  // namespace tolvanix::wsauth
