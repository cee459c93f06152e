/*
 * Converts between nanosecond time points and RFC 3339 text. Both writers go through Format and
 * differ only in the offset they pass; the parser checks fixed positions from left to right, then
 * applies the offset to get back to UTC.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <time.h>

#include <cctype>

namespace tolvanix::timefmt {

using namespace std::chrono;

namespace {
std::string Format(SysTime t, long offset_seconds) {
  // Shifting the time by the offset first makes the UTC calendar arithmetic below yield local date
  // and clock fields.
  t += seconds(offset_seconds);
  // floor rounds down for times before 1970 too, so the time of day is not negative: one second
  // before the epoch gives 1969-12-31 and 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto tod = t - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto ns = (tod - h - m - s).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                h.count(), m.count(), s.count());
  if (ns != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000", then "005".
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the division works on a positive value: -5400 gives
    // "-01:30".
    long off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out += fmt::format("{}{:02}:{:02}", offset_seconds < 0 ? '-' : '+', off / 3600,
                       (off % 3600) / 60);
  }
  return out;
}
}  // namespace

std::string RFC3339Nano(SysTime t) { return Format(t, 0); }

std::string RFC3339NanoLocal(SysTime t) {
  time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(t));
  struct tm tm_buf;
  localtime_r(&secs, &tm_buf);
  // tm_gmtoff is the zone's offset at t itself, daylight saving included, not the offset of today.
  return Format(t, tm_buf.tm_gmtoff);
}

namespace {
// Reads exactly n digits at pos; out is written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}
}  // namespace

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return InvalidArgument("cannot parse \"" + std::string(s) + "\" as RFC 3339"); };
  int Y, M, D, hh, mm, ss;
  // The length test must come before the fixed indexes that follow it. The shortest accepted text,
  // "2026-12-26T11:30:08Z", has 20 characters.
  if (!Digits(s, 0, 4, &Y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &M) ||
      s[7] != '-' || !Digits(s, 8, 2, &D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, &hh) || s[13] != ':' || !Digits(s, 14, 2, &mm) || s[16] != ':' ||
      !Digits(s, 17, 2, &ss)) {
    return bad();
  }
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits past the ninth are read but dropped, which truncates the fraction.
      if (digits < 9) {
        frac_ns = frac_ns * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".12345" gives 12345, then four more zeros make
    // 123450000.
    for (; digits < 9; ++digits) frac_ns *= 10;
  }
  int offset_min = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om)) {
      return bad();
    }
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // This type can hold a day that does not exist, such as 30 February, so ok() has to pass before
  // the conversion to sys_days.
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  // Nanosecond time points hold about 1678-2262; outside that the sum overflows.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60 || Y < 1678 || Y > 2261) return bad();
  // A second of 60 rolls over: 23:59:60 becomes 00:00:00 of the next day. The offset is
  // subtracted, so 11:30 at +01:00 is stored as 10:30 UTC.
  SysTime t = sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss) + nanoseconds(frac_ns) -
              minutes(offset_min);
  return t;
}

}  // namespace tolvanix::timefmt
