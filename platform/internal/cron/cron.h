// Five-field cron expressions and their next fire time in an IANA time zone.
//
// Fields: minute 0-59, hour 0-23, day of month 1-31, month 1-12 (or jan-dec),
// day of week 0-7 (or sun-sat; 0 and 7 are Sunday). Items are "*", N, N-M,
// each optionally followed by "/S", joined by commas. Fires are at second 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace date {
class time_zone;
}

namespace tolvanix::cron {

// A parsed expression: one bit per allowed value of each field.
struct Expr {
  uint64_t minutes = 0;  // bits 0-59
  uint32_t hours = 0;    // bits 0-23
  uint32_t days = 0;     // bits 1-31
  uint16_t months = 0;   // bits 1-12
  uint8_t weekdays = 0;  // bits 0-6, 0 = Sunday
  // A day field written as "*" does not restrict; when both are restricted a
  // day matches if either does.
  bool days_any = false;
  bool weekdays_any = false;
};

// The parser's own error text (without the "invalid cron expression" prefix).
Result<Expr> Parse(std::string_view text);

// The named zone of the loaded zone database; "" and "UTC" give nullptr (UTC).
// Names are only looked up among the database's names, never opened as paths.
Result<const date::time_zone*> LoadZone(std::string_view name);

// The first fire time of expr strictly after `after`, searched up to eight
// years ahead in `zone` (nullptr = UTC). Fails when there is none.
Result<std::chrono::sys_seconds> Next(const Expr& expr, const date::time_zone* zone,
                                      std::chrono::system_clock::time_point after);

// LoadZone, Parse and Next with the caller-facing error texts:
// `invalid timezone "<name>": ...` (checked first) and
// `invalid cron expression "<expr>": ...`.
Result<std::chrono::system_clock::time_point> ComputeNextRun(
    std::string_view cron_expr, std::string_view timezone,
    std::chrono::system_clock::time_point after);

}  // namespace tolvanix::cron
