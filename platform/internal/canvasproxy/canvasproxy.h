// The canvas reverse proxy: the router's fallback when the browser canvas is
// served under this server's own origin. Every request that no route matches
// is relayed to the canvas server and its answer streamed back; protocol
// upgrades (WebSocket) are relayed byte for byte.
#pragma once

#include <string_view>

#include "base/error.h"
#include "httpx/http.h"

namespace tolvanix::canvasproxy {

// Builds the relay to the canvas server at `target_url`. Only the URL's scheme
// and host (with port) are used; its path, query and fragment are ignored, so
// a request keeps its own path. Fails, with the parser's error text as the
// message, only when the URL does not parse; one that parses but lacks a
// scheme or a host, or has a port out of range, gives a handler that answers
// every request as it would for a canvas that cannot be reached.
//
// The handler drops Authorization and Cookie (neither bearer tokens nor
// cookies reach the canvas), drops hop-by-hop headers, sets Host to the
// target, appends the client address to X-Forwarded-For, and adds the canvas
// server's headers to those already on the Response. When the canvas cannot
// be reached, or fails before its answer began, it logs "canvas_proxy: <error>"
// and answers 502 "canvas unavailable".
// no_proxy is the NO_PROXY setting (httpx::ClientOptions::no_proxy).
Result<httpx::Handler> NewCanvasProxy(std::string_view target_url, std::string no_proxy = "");

}  // namespace tolvanix::canvasproxy
