/*
 * Turns environment variables into strings, lists, durations and integers, with Get as the one
 * place that reads the environment and treats an empty value as unset. Duration and Int64 fall
 * back to the caller's default without a word when the text is unusable. ParseDuration returns an
 * error instead, so a direct caller can tell a bad value from a zero one.
 */
#include "envx/envx.h"

#include <cctype>
#include <cstdlib>
#include <limits>

#include "base/strings.h"

namespace tolvanix::envx {

std::optional<std::string> Get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string GetOr(const char* name, std::string_view fallback) {
  auto v = Get(name);
  return v ? *v : std::string(fallback);
}

std::vector<std::string> SplitCorsOrigins(std::string_view value) {
  std::vector<std::string> entries;
  if (value.empty()) return entries;
  for (;;) {
    size_t comma = value.find(',');
    // With no comma left, substr takes the whole rest, so the last entry needs no special case:
    // "a,,b" gives "a", "", "b", and "a," gives "a", "".
    entries.emplace_back(TrimSpace(value.substr(0, comma)));
    if (comma == std::string_view::npos) return entries;
    value.remove_prefix(comma + 1);
  }
}

std::vector<std::string> CorsOrigins() { return SplitCorsOrigins(GetOr("CORS_ORIGINS", "")); }

bool IsProduction() {
  std::string_view env;
  std::string raw = GetOr("TOLVANIX_ENV", "");
  env = raw;
  while (!env.empty() && std::isspace(static_cast<unsigned char>(env.front()))) env.remove_prefix(1);
  while (!env.empty() && std::isspace(static_cast<unsigned char>(env.back()))) env.remove_suffix(1);
  std::string lower;
  for (char c : env) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "prod" || lower == "production";
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto bad = [&] { return InvalidArgument("time: invalid duration \"" + std::string(orig) + "\""); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The sign is already gone here, so "-0" and "+0" pass as well.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  // Accumulate in long double nanoseconds, then range-check against int64.
  long double total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return bad();
    long double whole = 0;
    bool any = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      whole = whole * 10 + (s[0] - '0');
      any = true;
      s.remove_prefix(1);
    }
    long double frac = 0, scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        frac = frac * 10 + (s[0] - '0');
        // The fraction is kept as an integer beside its power of ten: "1.5h" gives whole 1, frac 5
        // and scale 10, so 1.5 times 3600e9 ns.
        scale *= 10;
        any = true;
        s.remove_prefix(1);
      }
    }
    if (!any) return bad();
    // The unit runs to the next digit or point, so "2h45m" splits into "h" and "m", while "1h "
    // has the unit "h " and is refused.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return bad();
    total += (whole + frac / scale) * mult;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return bad();
  }
  auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::chrono::nanoseconds Duration(const char* name, std::chrono::nanoseconds def) {
  auto v = Get(name);
  if (!v) return def;
  auto d = ParseDuration(*v);
  if (!d.has_value() || d->count() <= 0) return def;
  return *d;
}

int64_t Int64(const char* name, int64_t def) {
  auto v = Get(name);
  if (!v) return def;
  std::string_view s = *v;
  bool neg = false;
  // Reading s[0] relies on Get never returning an empty string.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return def;
  int64_t out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
    int d = c - '0';
    // The limit is tested by division, so the test cannot overflow itself: with out at
    // 922337203685477580, a next digit 7 still fits and an 8 gives the default.
    if (out > (std::numeric_limits<int64_t>::max() - d) / 10) return def;
    out = out * 10 + d;
  }
  if (neg || out <= 0) return def;
  return out;
}

}  // namespace tolvanix::envx
