/*
 * Builds the list of allowed origins from a string or the environment and turns it into a
 * middleware that judges each request by exact comparison of its Origin header. Both ways of
 * building go through ConfigFromEntries, so the built-in local origins are lower-cased and checked
 * like configured ones. The middleware first lets through requests without a foreign origin, then
 * refuses unlisted ones, then sets the answer headers, and last either answers an OPTIONS request
 * itself or calls next.
 */
#include "middleware/cors.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "envx/envx.h"

namespace tolvanix::middleware {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, which a plain char can hold,
  // hence the unsigned parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool IsSameOrigin(const httpx::Request& req, std::string_view origin) {
  if (req.host.empty()) return false;
  return origin == "http://" + req.host || origin == "https://" + req.host;
}

Result<CorsConfig> ConfigFromEntries(const std::vector<std::string>& entries) {
  CorsConfig config;
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    std::string origin = Lower(entry);
    if (!origin.starts_with("http://") && !origin.starts_with("https://") &&
        origin.find('*') == std::string::npos) {
      return InvalidArgument(
          fmt::format("cors: bad origin {}: an origin must start with http:// or https://", entry));
    }
    config.origins.push_back(std::move(origin));
  }
  if (config.origins.empty()) return InvalidArgument("cors: no allowed origin configured");
  return config;
}

}  // namespace

Result<CorsConfig> ParseCorsOrigins(std::string_view value) {
  return ConfigFromEntries(envx::SplitCorsOrigins(value));
}

Result<CorsConfig> CorsConfigFromEnv() {
  std::vector<std::string> entries = envx::CorsOrigins();
  if (entries.empty()) {
    entries.assign(envx::kLocalCanvasOrigins.begin(), envx::kLocalCanvasOrigins.end());
  }
  auto config = ConfigFromEntries(entries);
  if (!config.has_value()) return WrapErr("CORS_ORIGINS", config.error());
  return config;
}

httpx::Middleware Cors(CorsConfig config) {
  const bool allow_all =
      std::find(config.origins.begin(), config.origins.end(), "*") != config.origins.end();
  const std::string methods = fmt::format("{}", fmt::join(config.methods, ","));
  const std::string headers = fmt::format("{}", fmt::join(config.headers, ","));
  // Moving config is possible here because allow_all, methods and headers were already derived
  // from it.
  return [config = std::move(config), allow_all, methods, headers](
             httpx::Request& req, httpx::Response& res, const httpx::Handler& next) {
    const std::string origin = req.headers.Get("Origin");
    if (origin.empty() || IsSameOrigin(req, origin)) {
      next(req, res);
      return;
    }
    const bool listed =
        std::find(config.origins.begin(), config.origins.end(), origin) != config.origins.end();
    if (!listed && !allow_all) {
      res.Empty(403);
      return;
    }
    // Tested before the wildcard, so a listed origin keeps its credentials even when "*" is
    // configured too. Its own name is echoed because browsers refuse "*" together with
    // credentials.
    if (listed) {
      res.headers.Set("Access-Control-Allow-Origin", origin);
      res.headers.Set("Access-Control-Allow-Credentials", "true");
    } else {
      // Admitted only through "*": a wildcard answer, which browsers never
      // pair with credentials, so "*" cannot open credentialed reads to any site.
      res.headers.Set("Access-Control-Allow-Origin", "*");
    }
    // Tells caches that the answer depends on Origin. It is added rather than set, so Vary entries
    // already present remain.
    res.headers.Add("Vary", "Origin");
    if (req.method == "OPTIONS") {
      res.headers.Set("Access-Control-Allow-Methods", methods);
      res.headers.Set("Access-Control-Allow-Headers", headers);
      res.headers.Add("Vary", "Access-Control-Request-Method");
      res.headers.Add("Vary", "Access-Control-Request-Headers");
      res.Empty(204);
      return;
    }
    next(req, res);
  };
}

}  // namespace tolvanix::middleware
