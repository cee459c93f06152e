/*
 * Drives ComputeNextRun with literal cron texts, zone names and RFC 3339 instants, and compares
 * either the rendered next instant or the error text. One table holds expressions that must give a
 * time and another holds refusals; a third test feeds each result back in as the next starting
 * point to measure spacing across clock changes. T and Text convert between text and system_clock
 * so that the tables stay readable. The zoned rows need a zone database that knows New York,
 * Berlin and Tokyo.
 */
#include "cron/cron.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timefmt.h"

namespace tolvanix::cron {
namespace {

using std::chrono::system_clock;

// The cast brings the parser's time point to system_clock's own tick, the type that ComputeNextRun
// takes and returns. Literals must be valid, because EXPECT_TRUE records a failure without
// returning.
system_clock::time_point T(std::string_view rfc3339) {
  auto t = timefmt::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return std::chrono::time_point_cast<system_clock::duration>(*t);
}

// Comparing text lets a failed row print both instants readably. The expected strings have no
// fraction, so a result that is not on a whole second fails as well.
std::string Text(system_clock::time_point t) { return timefmt::RFC3339Nano(t); }

// Only expr is read in the zone; after and want are UTC instants. That is why 09:00 in Tokyo, nine
// hours ahead, is wanted as 00:00Z.
struct NextCase {
  const char* expr;
  const char* zone;
  const char* after;
  const char* want;
};

// Each row is one independent call. Rows that start exactly on a fire time check that the search
// is strict, and rows that start between fire times check that it does not skip one.
TEST(ComputeNextRunTest, FindsTheFirstFireStrictlyAfterTheInstant) {
  // A start with a step but no end runs to the top of the field: 5/20 means 5, 25 and 45, so after
  // 10:46 the next fire is 11:05. The range 5-7 ends on Sunday's second number, so Saturday noon
  // leads to Sunday noon. The 2097 row has to look almost seven years ahead, which the eight-year
  // search limit must allow.
  const NextCase cases[] = {
      // Syntax of each field.
      {"*/15 * * * *", "", "2026-01-05T10:07:30Z", "2026-01-05T10:15:00Z"},
      {"* * * * *", "", "2026-01-05T09:00:00Z", "2026-01-05T09:01:00Z"},
      {"* * * * *", "", "2026-01-05T09:00:59.5Z", "2026-01-05T09:01:00Z"},
      {"5/20 * * * *", "", "2026-01-05T10:46:00Z", "2026-01-05T11:05:00Z"},
      {"0 1-5 * * *", "", "2026-01-05T05:00:00Z", "2026-01-06T01:00:00Z"},
      {"0 0 1,15 * *", "UTC", "2026-01-01T00:00:00Z", "2026-01-15T00:00:00Z"},
      {"0 0 1 jan,JUL *", "", "2026-01-01T00:00:00Z", "2026-07-01T00:00:00Z"},
      {"0 9 * * MON-FRI", "", "2026-01-09T09:00:00Z", "2026-01-12T09:00:00Z"},
      {"0 12 * * 7", "", "2026-01-05T00:00:00Z", "2026-01-11T12:00:00Z"},
      {"0 12 * * 5-7", "", "2026-01-10T12:00:00Z", "2026-01-11T12:00:00Z"},
      {"  0\t9  * *   * ", "", "2026-01-05T08:00:00Z", "2026-01-05T09:00:00Z"},
      // Both day fields restricted: either matches (the 13th, a Monday; then a Friday).
      {"0 0 13 * 5", "", "2026-04-10T00:00:00Z", "2026-04-13T00:00:00Z"},
      {"0 0 13 * 5", "", "2026-04-13T00:00:00Z", "2026-04-17T00:00:00Z"},
      // One day field "*": only the other counts.
      {"0 0 13 * *", "", "2026-04-10T00:00:00Z", "2026-04-13T00:00:00Z"},
      {"0 0 * * 5", "", "2026-04-10T00:00:00Z", "2026-04-17T00:00:00Z"},
      // Exactly on a fire minute gives the next one.
      {"0 9 * * *", "", "2026-01-05T09:00:00Z", "2026-01-06T09:00:00Z"},
      {"0 9 * * *", "Asia/Tokyo", "2026-01-05T00:00:00Z", "2026-01-06T00:00:00Z"},
      {"0 9 * * *", "Asia/Tokyo", "2026-01-05T12:00:00Z", "2026-01-06T00:00:00Z"},
      // Leap days, past a century year that is not one.
      {"0 0 29 2 *", "", "2026-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 29 2 *", "", "2097-03-01T00:00:00Z", "2104-02-29T00:00:00Z"},
      // Spring forward in New York (2026-03-08 02:00 EST -> 03:00 EDT): 02:30 does not exist.
      {"30 2 * * *", "America/New_York", "2026-03-07T07:30:00Z", "2026-03-09T06:30:00Z"},
      // Fall back (2026-11-01 02:00 EDT -> 01:00 EST): 01:30 fires twice.
      {"30 1 * * *", "America/New_York", "2026-10-31T05:30:00Z", "2026-11-01T05:30:00Z"},
      {"30 1 * * *", "America/New_York", "2026-11-01T05:30:00Z", "2026-11-01T06:30:00Z"},
      {"30 1 * * *", "America/New_York", "2026-11-01T06:30:00Z", "2026-11-02T06:30:00Z"},
      {"0,30 1 * * *", "America/New_York", "2026-11-01T05:30:00Z", "2026-11-01T06:00:00Z"},
      // Berlin: 2026-03-29 02:00 CET -> 03:00 CEST, 2026-10-25 03:00 CEST -> 02:00 CET.
      {"30 2 * * *", "Europe/Berlin", "2026-03-28T01:30:00Z", "2026-03-30T00:30:00Z"},
      {"30 2 * * *", "Europe/Berlin", "2026-10-25T00:30:00Z", "2026-10-25T01:30:00Z"},
      {"30 2 * * *", "Europe/Berlin", "2026-10-25T01:30:00Z", "2026-10-26T01:30:00Z"},
  };
  for (const auto& c : cases) {
    auto got = ComputeNextRun(c.expr, c.zone, T(c.after));
    // An error ends the whole table here because there is no value to compare, while a wrong time
    // below fails its own row and the loop goes on.
    ASSERT_TRUE(got.has_value()) << c.expr << " " << c.zone << ": " << got.error().message();
    EXPECT_EQ(Text(*got), c.want) << c.expr << " in " << c.zone << " after " << c.after;
  }
}

// A fixed list of instants would not show a lost or doubled hour between its rows, so this walks
// every hour across both New York changes.
TEST(ComputeNextRunTest, HourlyStaysHourlyInRealTimeThroughBothChanges) {
  // The changes come at 2026-03-08 07:00Z and 2026-11-01 06:00Z, which are 19 and 18 hours after
  // these starts, so 36 steps pass well beyond each of them.
  for (const char* start : {"2026-03-07T12:00:00Z", "2026-10-31T12:00:00Z"}) {
    system_clock::time_point t = T(start);
    for (int i = 0; i < 36; ++i) {
      auto next = ComputeNextRun("0 * * * *", "America/New_York", t);
      ASSERT_TRUE(next.has_value()) << next.error().message();
      // Both values are real instants, so the skipped local 02:00 in spring must leave no gap.
      // Missing the second 01:00 in autumn would show up here as two hours.
      EXPECT_EQ(*next - t, std::chrono::hours{1}) << "after " << Text(t);
      t = *next;
    }
  }
}

// The start instant is the same for all rows because it plays no part in the refusal, except that
// the 30 February row searches onward from it.
TEST(ComputeNextRunTest, RefusesBadExpressionsAndZones) {
  const auto after = T("2026-01-05T00:00:00Z");
  struct Bad {
    const char* expr;
    const char* zone;
    const char* want;  // the whole text, or its beginning followed by "..."
  };
  // Most rows fail while parsing, but "0 0 30 2 *" has valid fields and fails only once the search
  // finds no such day. The row with a line break shows that it does not separate fields, unlike
  // the tab accepted in the other table, and that the error text quotes it in escaped form.
  const Bad cases[] = {
      {"* * * *", "", "invalid cron expression \"* * * *\": expected exactly 5 fields, found 4"},
      {"0 * * * * *", "", "invalid cron expression \"0 * * * * *\": expected exactly 5..."},
      {"@daily", "", "invalid cron expression \"@daily\": \"@\" shorthands are not supported"},
      {"", "", "invalid cron expression \"\": expected exactly 5 fields, found 0"},
      {"61 * * * *", "", "invalid cron expression \"61 * * * *\": minute field: 61 is out of..."},
      {"0 24 * * *", "", "invalid cron expression \"0 24 * * *\": hour field: 24 is out of..."},
      {"0 0 0 * *", "", "invalid cron expression \"0 0 0 * *\": day of month field: 0 is..."},
      {"0 0 * 13 *", "", "invalid cron expression \"0 0 * 13 *\": month field: 13 is..."},
      {"0 0 * * 8", "", "invalid cron expression \"0 0 * * 8\": day of week field: 8 is..."},
      {"5-1 * * * *", "", "invalid cron expression \"5-1 * * * *\": minute field: range..."},
      {"*/0 * * * *", "", "invalid cron expression \"*/0 * * * *\": minute field: step must..."},
      {"*/ * * * *", "", "invalid cron expression \"*/ * * * *\": minute field: missing step"},
      {"1,,2 * * * *", "", "invalid cron expression \"1,,2 * * * *\": minute field: empty item"},
      {"1x * * * *", "", "invalid cron expression \"1x * * * *\": minute field: invalid value..."},
      {"0 0 * mon *", "", "invalid cron expression \"0 0 * mon *\": month field: invalid..."},
      {"0 0 * * 1-", "", "invalid cron expression \"0 0 * * 1-\": day of week field: missing..."},
      {"0 0\n* * *", "", "invalid cron expression \"0 0\\n* * *\": expected exactly 5 fields..."},
      {"0 0 30 2 *", "", "invalid cron expression \"0 0 30 2 *\": no matching time within 8 years"},
      {"0 9 * * *", "Mars/Olympus", "invalid timezone \"Mars/Olympus\": unknown time zone..."},
      {"0 9 * * *", "../../etc/passwd", "invalid timezone \"../../etc/passwd\": unknown..."},
      {"0 9 * * *", "/usr/share/zoneinfo/UTC", "invalid timezone \"/usr/share/zoneinfo/UTC\"..."},
      // The zone is checked first.
      {"bad", "Mars/Olympus", "invalid timezone \"Mars/Olympus\": ..."},
  };
  for (const auto& c : cases) {
    auto got = ComputeNextRun(c.expr, c.zone, after);
    // The message is built only when the assertion fails, which is exactly when got holds a value
    // to print.
    ASSERT_FALSE(got.has_value()) << c.expr << " gave " << Text(*got);
    std::string want = c.want;
    // Rows ending in three dots pin only the start of the text. Cutting the dots turns "61 is out
    // of..." into the prefix "61 is out of", and the rest of the wording stays free.
    if (want.ends_with("...")) {
      want.resize(want.size() - 3);
      EXPECT_TRUE(got.error().message().starts_with(want)) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), want);
    }
  }
}

}  // namespace
}  // namespace tolvanix::cron
