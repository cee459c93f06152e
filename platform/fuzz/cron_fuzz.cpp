// Fuzz target over the cron parser and ComputeNextRun. An input is three
// lines: the expression, the zone name, and the instant in seconds from
// 2026-01-01T00:00:00Z (decimal, signed). Whatever the bytes, the call ends
// (libFuzzer's time-out catches a walk that does not), an answer lies strictly
// after the instant and within the eight-year look-ahead, asking again from
// one second before the answer gives the same answer, and a failure carries
// one of the known prefixes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cron/cron.h"

namespace {

using std::chrono::system_clock;

[[noreturn]] void Fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "cron_fuzz: %.*s (input: %.*s)\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(std::min<size_t>(input.size(), 200)), input.data());
  std::abort();
}

std::string_view NextLine(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

// Saturates at ±200 years so the nanosecond clock cannot overflow.
int64_t Seconds(std::string_view s) {
  constexpr int64_t kLimit = int64_t{200} * 366 * 86400;
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    if (v > kLimit) {
      v = kLimit;
      break;
    }
  }
  return negative ? -v : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input;
  const std::string expr(NextLine(rest));
  const std::string zone(NextLine(rest));
  const system_clock::time_point base{std::chrono::seconds{1767225600}};  // 2026-01-01
  const system_clock::time_point after = base + std::chrono::seconds{Seconds(NextLine(rest))};

  auto next = tolvanix::cron::ComputeNextRun(expr, zone, after);
  if (!next.has_value()) {
    const std::string& m = next.error().message();
    if (!m.starts_with("invalid timezone \"") && !m.starts_with("invalid cron expression \"") &&
        m != "instant out of range") {
      Fail("unexpected error text: " + m, input);
    }
    return 0;
  }
  if (*next <= after) Fail("answer not after the instant", input);
  if (*next > after + std::chrono::days{8 * 366 + 2}) Fail("answer beyond the look-ahead", input);
  const auto before = *next - std::chrono::seconds{1};
  if (before >= after) {
    auto again = tolvanix::cron::ComputeNextRun(expr, zone, before);
    if (!again.has_value() || *again != *next) Fail("a second search disagrees", input);
  }
  return 0;
}
