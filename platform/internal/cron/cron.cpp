/*
 * Finds the next instant at which a five-field cron expression fires in a time zone.
 * ComputeNextRun resolves the zone, parses the expression into one bit mask per field, checks the
 * range of the instant and then walks local days, hours and minutes over those masks. Wall times
 * become UTC instants through the zone's offsets, and the earliest one strictly after the given
 * instant wins. A null zone pointer means UTC throughout. Next does not check the range itself, so
 * a direct caller has to keep to it.
 */
#include "cron/cron.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <bit>
#include <optional>
#include <vector>

#include "base/log.h"

namespace tolvanix::cron {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// The position gives the value: "jan" is index 0 plus the field's minimum of 1. Names must be
// three lower-case letters, as ParseValue compares them that way.
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};

// The limits of one field. max and star_max are apart because Sunday may be written as 0 or 7,
// while "*" needs each weekday just once.
struct Field {
  std::string_view label;
  int min;
  int max;                        // highest value accepted (7 for the day of week)
  int star_max;                   // highest value "*" stands for
  const std::string_view* names;  // names[i] stands for min + i; nullptr when none
  size_t name_count;
};

// In the order of the expression's text; Parse uses the same index for the text, this table and
// the resulting bits. No maximum exceeds 59, so a field's values fit in 64 bits.
constexpr Field kFields[5] = {
    {"minute", 0, 59, 59, nullptr, 0},
    {"hour", 0, 23, 23, nullptr, 0},
    {"day of month", 1, 31, 31, nullptr, 0},
    {"month", 1, 12, 12, kMonthNames.data(), kMonthNames.size()},
    {"day of week", 0, 7, 6, kWeekdayNames.data(), kWeekdayNames.size()},
};

tl::unexpected<Error> FieldError(const Field& f, std::string_view what) {
  return InvalidArgument(fmt::format("{} field: {}", f.label, what));
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads a number or a three-letter name, told apart by the first character. Leading zeros are
// accepted, so "07" is 7; names match in either case.
Result<int> ParseValue(const Field& f, std::string_view s) {
  if (s.empty()) return FieldError(f, "missing value");
  if (s[0] >= '0' && s[0] <= '9') {
    int v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return FieldError(f, fmt::format("invalid value {}", logx::Quote(s)));
      // The value stops growing at 10009 at most, so a long run of digits cannot overflow, yet
      // each character is still checked to be a digit.
      if (v <= 1000) v = v * 10 + (c - '0');  // past 1000 it is out of range anyway
    }
    if (v < f.min || v > f.max) {
      return FieldError(f, fmt::format("{} is out of range {}-{}", s, f.min, f.max));
    }
    return v;
  }
  if (s.size() == 3) {
    for (size_t i = 0; i < f.name_count; ++i) {
      const std::string_view name = f.names[i];
      if (Lower(s[0]) == name[0] && Lower(s[1]) == name[1] && Lower(s[2]) == name[2]) {
        return f.min + static_cast<int>(i);
      }
    }
  }
  return FieldError(f, fmt::format("invalid value {}", logx::Quote(s)));
}

// Bits of one comma-separated field.
Result<uint64_t> ParseField(const Field& f, std::string_view text) {
  uint64_t bits = 0;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    // A trailing comma leaves pos at the end of the text, so "1," yields an empty second item and
    // is refused.
    const std::string_view item =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item.empty()) return FieldError(f, "empty item");

    std::string_view base = item;
    int step = 1;
    bool stepped = false;
    if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      const std::string_view s = item.substr(slash + 1);
      if (s.empty()) return FieldError(f, "missing step");
      int v = 0;
      for (char c : s) {
        if (c < '0' || c > '9')
          return FieldError(f, fmt::format("invalid step {}", logx::Quote(s)));
        if (v <= 1000) v = v * 10 + (c - '0');
      }
      if (v < 1) return FieldError(f, "step must be at least 1");
      step = v;
      stepped = true;
    }

    int lo, hi;
    if (base == "*") {
      lo = f.min;
      hi = f.star_max;
    } else if (const size_t dash = base.find('-'); dash != std::string_view::npos) {
      ASSIGN_OR_RETURN(lo, ParseValue(f, base.substr(0, dash)));
      ASSIGN_OR_RETURN(hi, ParseValue(f, base.substr(dash + 1)));
      // Ranges do not wrap: "fri-mon" is 5-1 and is refused, while "fri-7" covers Friday to
      // Sunday.
      if (lo > hi) {
        return FieldError(f,
                          fmt::format("range {} has its start after its end", logx::Quote(base)));
      }
    } else {
      ASSIGN_OR_RETURN(lo, ParseValue(f, base));
      // "N/S" runs from N to the end of the field.
      hi = stepped ? f.star_max : lo;
    }
    // Items are merged, so duplicates and overlaps do no harm. "1-10/3" sets 1, 4, 7 and 10;
    // "10/15" in the minute field sets 10, 25, 40 and 55. The 64-bit one is needed because minutes
    // shift past bit 31.
    for (int v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;

    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return bits;
}

// The lowest set bit of bits at or above from, or -1.
int NextBit(uint64_t bits, int from) {
  // A shift by 64 or more is undefined. With bits 0, 15, 30 and 45 set, a search from 16 gives 30.
  if (from >= 64) return -1;
  const uint64_t rest = bits & (~uint64_t{0} << from);
  return rest == 0 ? -1 : std::countr_zero(rest);
}

// When both day fields are restricted, either one is enough: "0 0 13 * 5" fires on each 13th and
// on each Friday. When just one is restricted, it alone decides.
bool DayMatches(const Expr& e, const date::year_month_day& ymd, date::weekday wd) {
  const bool day = (e.days >> static_cast<unsigned>(ymd.day())) & 1u;
  const bool weekday = (e.weekdays >> wd.c_encoding()) & 1u;
  if (e.days_any && e.weekdays_any) return true;
  if (e.days_any) return weekday;
  if (e.weekdays_any) return day;
  return day || weekday;
}

// Local time is UTC plus the offset, so 02:00 at +2 h is 00:00 UTC. A larger offset thus gives an
// earlier instant, which is why the bounds in Next use the highest offset.
sys_seconds ToSys(date::local_seconds lt, seconds offset) {
  return sys_seconds{lt.time_since_epoch() - offset};
}

struct OffsetRange {
  seconds min{0};
  seconds max{0};
};

// The lowest and highest UTC offsets in force around a local day: every
// instant of that day's wall times lies within [t - max, t - min].
OffsetRange DayOffsets(const date::time_zone* zone, date::local_days d) {
  if (zone == nullptr) return {};
  // The window reaches from two days before to three days after the date read as UTC, which leaves
  // room for the shift between local time and UTC.
  const sys_seconds from{d.time_since_epoch() - date::days{2}};
  const sys_seconds to = from + date::days{5};
  date::sys_info info = zone->get_info(from);
  OffsetRange r{info.offset, info.offset};
  // Zones change their offset at most a few times a year; the cap only
  // guards against a malformed database.
  for (int i = 0; i < 16 && info.end < to; ++i) {
    // A span's end is the first instant of the following span, so looking it up moves on by one
    // offset change.
    info = zone->get_info(info.end);
    r.min = std::min(r.min, info.offset);
    r.max = std::max(r.max, info.offset);
  }
  return r;
}

}  // namespace

Result<Expr> Parse(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i == text.size()) break;
    size_t j = i;
    while (j < text.size() && !IsBlank(text[j])) ++j;
    if (fields.size() == 5) return InvalidArgument("expected exactly 5 fields, found more");
    fields.push_back(text.substr(i, j - i));
    i = j;
  }
  // Tested before the count, so "@daily" gets this message and not "found 1".
  if (!fields.empty() && fields[0].starts_with('@')) {
    return InvalidArgument("\"@\" shorthands are not supported");
  }
  if (fields.size() != 5) {
    return InvalidArgument(fmt::format("expected exactly 5 fields, found {}", fields.size()));
  }
  uint64_t bits[5];
  for (int f = 0; f < 5; ++f) {
    ASSIGN_OR_RETURN(bits[f], ParseField(kFields[f], fields[f]));
  }
  Expr e;
  e.minutes = bits[0];
  e.hours = static_cast<uint32_t>(bits[1]);
  e.days = static_cast<uint32_t>(bits[2]);
  e.months = static_cast<uint16_t>(bits[3]);
  // 7 is Sunday as well.
  e.weekdays = static_cast<uint8_t>((bits[4] & 0x7f) | ((bits[4] >> 7) & 1));
  e.days_any = fields[2] == "*";
  e.weekdays_any = fields[4] == "*";
  return e;
}

// A null pointer is a successful result that stands for UTC; failure is told by the Result alone.
Result<const date::time_zone*> LoadZone(std::string_view name) {
  if (name.empty() || name == "UTC") return nullptr;
  const auto unknown = [&] { return InvalidArgument(fmt::format("unknown time zone {}", name)); };
  // Only names of the loaded database are zones; anything path-like is not.
  if (name.size() > 128 || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return unknown();
  }
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return unknown();
  }
}

Result<sys_seconds> Next(const Expr& e, const date::time_zone* zone,
                         std::chrono::system_clock::time_point after) {
  const sys_seconds after_s = std::chrono::floor<seconds>(after);
  // The walk starts a day early: a fire after `after` may fall on the local
  // day before the one `after` maps to under the offset in force at it.
  const seconds offset_now = zone == nullptr ? seconds{0} : zone->get_info(after_s).offset;
  const auto first_day =
      std::chrono::floor<date::days>(date::local_seconds{after_s.time_since_epoch() + offset_now}) -
      date::days{1};
  date::year_month_day limit_ymd = date::year_month_day{first_day} + date::years{8};
  // Adding years can land on a missing leap day: 29 February 2092 plus 8 years is not a date in
  // 2100, so the limit becomes 28 February.
  if (!limit_ymd.ok()) limit_ymd = limit_ymd.year() / limit_ymd.month() / date::last;
  const date::local_days last_day{limit_ymd};

  // The earliest candidate so far. The first match is not returned at once, because wall-clock
  // order and instant order can differ where the offset changes.
  std::optional<sys_seconds> best;
  for (date::local_days d = first_day; d <= last_day;) {
    const date::year_month_day ymd{d};
    // Skips straight to the first of the next month, carrying into the next year after December.
    if (((e.months >> static_cast<unsigned>(ymd.month())) & 1u) == 0) {
      d = date::local_days{(ymd.year() / ymd.month() + date::months{1}) / 1};
      continue;
    }
    if (e.weekdays_any && !e.days_any) {
      // Only the day of month counts: jump to its next allowed day, or to the
      // next month when none is left in this one.
      const unsigned day = static_cast<unsigned>(ymd.day());
      const int next = NextBit(e.days, static_cast<int>(day));
      const auto last = static_cast<unsigned>((ymd.year() / ymd.month() / date::last).day());
      // Covers days the month lacks: with only 31 set, April has 30 days and the walk goes on to 1
      // May.
      if (next < 0 || static_cast<unsigned>(next) > last) {
        d = date::local_days{(ymd.year() / ymd.month() + date::months{1}) / 1};
        continue;
      }
      if (static_cast<unsigned>(next) != day) {
        d += date::days{static_cast<unsigned>(next) - day};
        continue;
      }
    } else if (!DayMatches(e, ymd, date::weekday{d})) {
      d += date::days{1};
      continue;
    }
    const OffsetRange off = DayOffsets(zone, d);
    // With the highest offset this is the earliest instant the day could hold; if that is no
    // earlier than best, the walk can end.
    if (best && ToSys(d, off.max) >= *best) break;
    // Wall times at or before after + min offset cannot fire after `after`.
    const date::local_seconds lower{
        std::chrono::floor<minutes>(after_s.time_since_epoch() + off.min) + minutes{1}};
    int start_h = 0, start_m = 0;
    if (lower >= d + date::days{1}) {
      d += date::days{1};
      continue;
    }
    if (lower > d) {
      const auto since = std::chrono::duration_cast<minutes>(lower - d).count();
      start_h = static_cast<int>(since / 60);
      start_m = static_cast<int>(since % 60);
    }
    for (int h = NextBit(e.hours, start_h); h >= 0; h = NextBit(e.hours, h + 1)) {
      // start_m applies to the starting hour only. From 10:31, the expression "0 9,12 * * *" goes
      // on to hour 12 and searches its minutes from 0.
      for (int m = NextBit(e.minutes, h == start_h ? start_m : 0); m >= 0;
           m = NextBit(e.minutes, m + 1)) {
        const date::local_seconds lt = d + std::chrono::hours{h} + minutes{m};
        if (best && ToSys(lt, off.max) >= *best) return *best;
        const auto consider = [&](sys_seconds c) {
          // This test is still needed after the lower bound: that bound uses the lowest offset, so
          // on a day with an offset change it can let through times that are already past.
          if (c > after && (!best || c < *best)) best = c;
        };
        if (zone == nullptr) {
          consider(ToSys(lt, seconds{0}));
          continue;
        }
        const date::local_info info = zone->get_info(lt);
        switch (info.result) {
          case date::local_info::unique:
            consider(ToSys(lt, info.first.offset));
            break;
          case date::local_info::ambiguous:  // a fall-back day: both instants fire
            // If 02:30 occurs at +2 h and again at +1 h, the candidates are 00:30 and 01:30 UTC.
            // When after is 00:45 UTC, only the second one counts.
            consider(ToSys(lt, info.first.offset));
            consider(ToSys(lt, info.second.offset));
            break;
          case date::local_info::nonexistent:  // skipped by a spring-forward change
            break;
        }
      }
    }
    d += date::days{1};
  }
  // Reached for dates that never occur, such as 30 February, once the walk has passed its last
  // day.
  if (!best) return InvalidArgument("no matching time within 8 years");
  return *best;
}

Result<std::chrono::system_clock::time_point> ComputeNextRun(
    std::string_view cron_expr, std::string_view timezone,
    std::chrono::system_clock::time_point after) {
  // The zone is resolved first, so when both inputs are bad the caller hears about the time zone.
  auto zone = LoadZone(timezone);
  if (!zone.has_value()) {
    return InvalidArgument(
        fmt::format("invalid timezone {}: {}", logx::Quote(timezone), zone.error().message()));
  }
  // Wraps parse errors and the walk's "no matching time" alike, so both name the expression.
  const auto invalid = [&](const Error& e) {
    return InvalidArgument(
        fmt::format("invalid cron expression {}: {}", logx::Quote(cron_expr), e.message()));
  };
  auto expr = Parse(cron_expr);
  if (!expr.has_value()) return invalid(expr.error());
  // The walk's arithmetic and the nanosecond clock stay well inside their
  // ranges between these years.
  using namespace date::literals;
  if (after < date::sys_days{1900_y / 1 / 1} || after > date::sys_days{2200_y / 1 / 1}) {
    return InvalidArgument("instant out of range");
  }
  auto next = Next(*expr, *zone, after);
  if (!next.has_value()) return invalid(next.error());
  // Next works in whole seconds, so converting to the clock's finer unit loses nothing.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*next);
}

}  // namespace tolvanix::cron
