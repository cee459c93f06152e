// Environment readers. Every call reads the variable afresh; an empty value counts
// as unset.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvanix::envx {

// The variable's value; nullopt when unset or empty.
std::optional<std::string> Get(const char* name);
// The variable's value, or the fallback when unset or empty.
std::string GetOr(const char* name, std::string_view fallback);

// The deployment is production: TOLVANIX_ENV, trimmed and lower-cased, is
// "prod" or "production".
bool IsProduction();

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
