// The tenant guard: on a server that serves one organisation
// (TOLVANIX_ORG_ID set) a request must show it belongs there, else it gets a
// bare 404, as if nothing were served here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "httpx/http.h"

namespace tolvanix::middleware {

// Whether the request comes from the canvas served through this server's
// canvas proxy; the router passes the auth package's recogniser.
using SameOriginCanvasFn = std::function<bool(const httpx::Request&)>;

// Reads TOLVANIX_ORG_ID (trimmed) now; empty: every request passes.
httpx::Middleware TenantGuard(SameOriginCanvasFn same_origin_canvas);
// The same with the organisation id given.
httpx::Middleware TenantGuardFor(std::string org_id, SameOriginCanvasFn same_origin_canvas);

// What follows "state=" in the first ";"-separated part (trimmed) that begins
// with it; "" when no part does.
std::string OrgIDFromReplaySrc(std::string_view value);

}  // namespace tolvanix::middleware
