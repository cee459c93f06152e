// Cross-origin checks for browser clients (the canvas). Requests without an
// Origin, or from the server's own origin, pass untouched; listed origins get
// the CORS answer headers (a preflight is answered at once with 204); any
// other origin is refused with a bare 403 before the rest of the chain runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpx/http.h"

namespace tolvanix::middleware {

struct CorsConfig {
  // Allowed origins, lower-cased. A "*" entry admits every origin.
  std::vector<std::string> origins;
  std::vector<std::string> methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  std::vector<std::string> headers = {"Origin", "Content-Type", "X-Workspace-ID", "Authorization"};
};

// Parses a CORS_ORIGINS value (envx::SplitCorsOrigins, empty entries
// dropped). Fails when no origin is left or when an entry neither starts
// with "http://" or "https://" nor contains "*".
Result<CorsConfig> ParseCorsOrigins(std::string_view value);
// The configuration from CORS_ORIGINS (envx::kLocalCanvasOrigins when unset).
Result<CorsConfig> CorsConfigFromEnv();

httpx::Middleware Cors(CorsConfig config);

}  // namespace tolvanix::middleware
