/*
 * Checks the threshold computation and the status classification, the two functions that need no
 * database. Each case passes a fixed current time, so results do not depend on when the tests run.
 */
#include "schedules/schedules.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace tolvanix::schedules {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The cast brings the parsed time to the system clock's own resolution, as the functions under
// test expect.
Clock::time_point T(std::string_view text) {
  auto t = timefmt::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return std::chrono::time_point_cast<Clock::duration>(*t);
}

TEST(StaleThresholdTest, IsTwiceTheGapBetweenTheNextTwoFires) {
  struct Case {
    const char* expr;
    const char* zone;
    const char* now;
    Clock::duration want;
  };
  // From Thursday 10:00 the next fires are Friday and Monday at 09:00, 72 hours apart, hence 144.
  // In New York they are 17:00 UTC and, after the clock change, 16:00 UTC the next day: 23 hours,
  // hence 46.
  const Case cases[] = {
      {"*/30 * * * *", "", "2030-01-07T10:10:00Z", minutes(60)},
      // Weekdays: Monday's next two fires fall on consecutive days, Thursday's
      // have the weekend between them (2030-01-07 is a Monday).
      {"0 9 * * 1-5", "UTC", "2030-01-07T10:00:00Z", hours(48)},
      {"0 9 * * 1-5", "UTC", "2030-01-10T10:00:00Z", hours(144)},
      // Across a spring-forward night the wall-clock day is 23 hours long.
      {"0 12 * * *", "America/New_York", "2026-03-07T16:00:00Z", hours(46)},
  };
  for (const auto& c : cases) {
    auto got = computeStaleThreshold(c.expr, c.zone, T(c.now));
    ASSERT_TRUE(got.has_value()) << c.expr << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.expr << " at " << c.now;
  }
  // A bad expression and an unknown zone must each surface as an error, not as a zero threshold.
  EXPECT_FALSE(computeStaleThreshold("nonsense", "", T("2030-01-07T10:00:00Z")).has_value());
  EXPECT_FALSE(
      computeStaleThreshold("0 9 * * *", "Mars/Olympus", T("2030-01-07T10:00:00Z")).has_value());
}

TEST(StaleThresholdTest, ClassifiesNeverRunStaleAndOk) {
  const Clock::time_point now = T("2030-01-07T10:00:00Z");
  struct Case {
    std::optional<Clock::time_point> last;
    Clock::duration threshold;
    const char* want;
  };
  // The 61 and 60 minute rows pin the strict comparison at the boundary.
  const Case cases[] = {
      {std::nullopt, minutes(60), "never_run"},
      {std::nullopt, minutes(0), "never_run"},
      {now - minutes(61), minutes(60), "stale"},
      {now - minutes(60), minutes(60), "ok"},
      {now - minutes(1), minutes(60), "ok"},
      {now - hours(24 * 365), minutes(0), "ok"},  // no threshold, never stale
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyScheduleStatus(c.last, c.threshold, now), c.want);
  }
}

}  // namespace
}  // namespace tolvanix::schedules
