/*
 * Runs the status update behind the sweeps and turns durations into the text of their log lines.
 */
#include <cstdint>

#include "db/postgres.h"
#include "db/redis.h"
#include "monitor/internal.h"
#include "monitor/monitor.h"

namespace tolvanix::monitor {

namespace internal {

// False means that no row met the statement's own condition, which is not an error.
Result<bool> MarkOffline(const Context& ctx, db::Pool& pool, std::string_view sql,
                         const std::string& id) {
  ASSIGN_OR_RETURN(pqxx::result r, pool.Exec(CallContext(ctx), sql, id));
  return r.affected_rows() > 0;
}

}  // namespace internal

namespace {

// v / 10^digits with the fraction's trailing zeros dropped: "1.5", "2".
std::string Scaled(uint64_t v, int digits) {
  uint64_t unit = 1;
  for (int i = 0; i < digits; ++i) unit *= 10;
  std::string out = std::to_string(v / unit);
  if (uint64_t frac = v % unit; frac != 0) {
    std::string f = std::to_string(frac);
    // Restores leading zeros: 1050 with 3 digits leaves 50, padded to "050", then cut to "05",
    // giving "1.05".
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    f.erase(f.find_last_not_of('0') + 1);
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  // Negating after the cast also works for the smallest int64_t, whose magnitude int64_t cannot
  // hold.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli,
                     kMinute = 60 * kSecond;
  std::string out;
  if (u < kMicro) {
    out = std::to_string(u) + "ns";
  } else if (u < kMilli) {
    out = Scaled(u, 3) + "\u00b5s";
  } else if (u < kSecond) {
    out = Scaled(u, 6) + "ms";
  } else {
    // Seconds are printed even when zero: 120 s gives "0s", then "2m0s".
    out = Scaled(u % kMinute, 9) + "s";
    if (uint64_t minutes = u / kMinute; minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
    }
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace tolvanix::monitor
