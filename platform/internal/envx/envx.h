// Environment readers. Every call reads the variable afresh; an empty value counts
// as unset.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvanix::envx {

// The variable's value; nullopt when unset or empty.
std::optional<std::string> Get(const char* name);
// The variable's value, or the fallback when unset or empty.
std::string GetOr(const char* name, std::string_view fallback);

// The deployment is production: TOLVANIX_ENV, trimmed and lower-cased, is
// "prod" or "production".
bool IsProduction();

// The canvas's local development servers: the CORS middleware's origins
// while CORS_ORIGINS is unset, and canvas origins whatever it holds.
inline constexpr std::array<std::string_view, 2> kLocalCanvasOrigins = {"http://localhost:3000",
                                                                        "http://localhost:3001"};

// The one reading of a CORS_ORIGINS value: split at every comma, each entry
// without surrounding white space. An entry left empty keeps its place, for
// the readers differ on what it means; an empty value gives no entries.
std::vector<std::string> SplitCorsOrigins(std::string_view value);
// CORS_ORIGINS as it is now, split as above; no entries while it is unset.
std::vector<std::string> CorsOrigins();

// The duration syntax: optional sign, then numbers with optional fraction and a
// unit ("ns", "us"/"µs", "ms", "s", "m", "h"), several parts adding up; bare "0"
// needs no unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The variable as a positive duration; the default when unset, unparsable, zero
// or negative.
std::chrono::nanoseconds Duration(const char* name, std::chrono::nanoseconds def);
// The variable as a positive decimal 64-bit integer; the default otherwise.
int64_t Int64(const char* name, int64_t def);

}  // namespace tolvanix::envx
