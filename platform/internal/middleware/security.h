// Fixed security headers and a content security policy on every response
// that reaches this middleware.
#pragma once

#include <string_view>

#include "httpx/http.h"

namespace tolvanix::middleware {

inline constexpr std::string_view kAPIContentSecurityPolicy = "default-src 'self'";
// The canvas pages need inline scripts and styles, data/blob images and
// WebSocket connections back to this server.
inline constexpr std::string_view kCanvasContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; connect-src 'self' ws: wss:; font-src 'self' data:";

httpx::Middleware SecurityHeaders();

// True when the path is one of the API prefixes or lies below one ("/x/...").
bool IsAPIPath(std::string_view path);

}  // namespace tolvanix::middleware
