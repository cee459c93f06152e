// Time texts: RFC 3339 with up to nine fractional digits, trailing zeros dropped.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvanix::timefmt {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2026-12-26T11:30:08.12345Z" (UTC).
std::string RFC3339Nano(SysTime t);
// The same in the server's local zone: "Z" for UTC, else an offset "+01:00".
std::string RFC3339NanoLocal(SysTime t);
// Parses RFC 3339 ("Z" or a numeric offset, optional fraction).
Result<SysTime> ParseRFC3339(std::string_view s);

}  // namespace tolvanix::timefmt
