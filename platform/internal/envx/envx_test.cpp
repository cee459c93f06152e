/*
 * Runs the readers against real variables of the test process, setting each one and unsetting it
 * again at the end of its test. The defaults in the tables, 7s and 9, are values that no accepted
 * row yields, so a fallback cannot pass for a parsed value. A null pointer in a row stands for an
 * unset variable, as distinct from an empty one.
 */
#include "envx/envx.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tolvanix::envx {
namespace {

using namespace std::chrono_literals;

void SetOrUnset(const char* name, const char* value) {
  if (value) {
    // The 1 lets setenv replace the value left by the row before; with 0 the first value would
    // stay.
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

TEST(EnvxTest, DurationTable) {
  // "0" and "-5m" do parse, and it is Duration's test for a positive value that turns them into
  // 7s. "9999999999h" is about 3.6e22 ns, beyond the 9.2e18 an int64 holds.
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"90s", 90s},     {"2h45m", 2h + 45min}, {"1.5h", 90min},  {"+1m", 1min},
      {"300ms", 300ms}, {"1us", 1us},          {"2\xC2\xB5s", 2us}, {"0", 7s},
      {"-5m", 7s},      {"5", 7s},             {"", 7s},       {nullptr, 7s},
      {"1h ", 7s},      {"abc", 7s},           {"2hh", 7s},    {"9999999999h", 7s},
      {".5s", 500ms},   {"1.s", 1s},           {".s", 7s},
  };
  for (const auto& c : cases) {
    SetOrUnset("TOLVANIX_TEST_DURATION", c.value);
    EXPECT_EQ(Duration("TOLVANIX_TEST_DURATION", 7s), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("TOLVANIX_TEST_DURATION");
}

TEST(EnvxTest, Int64Table) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {
      {"+42", 42}, {"42", 42}, {"0", 9},   {"-1", 9},    {"1e6", 9},
      {"0x10", 9}, {"12 ", 9}, {" 12", 9}, {"", 9},      {nullptr, 9},
      {"9223372036854775807", INT64_MAX},  {"9223372036854775808", 9}, {"+", 9},
  };
  for (const auto& c : cases) {
    SetOrUnset("TOLVANIX_TEST_INT", c.value);
    EXPECT_EQ(Int64("TOLVANIX_TEST_INT", 9), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("TOLVANIX_TEST_INT");
}

TEST(EnvxTest, GetTreatsEmptyAsUnset) {
  setenv("TOLVANIX_TEST_GET", "", 1);
  EXPECT_FALSE(Get("TOLVANIX_TEST_GET").has_value());
  EXPECT_EQ(GetOr("TOLVANIX_TEST_GET", "dflt"), "dflt");
  setenv("TOLVANIX_TEST_GET", "v", 1);
  EXPECT_EQ(GetOr("TOLVANIX_TEST_GET", "dflt"), "v");
  unsetenv("TOLVANIX_TEST_GET");
}

}  // namespace
}  // namespace tolvanix::envx

namespace tolvanix::envx {
namespace {

// " Production " needs both the trimming and the lower-casing; "prod2" shows that the whole word
// must match.
TEST(EnvxTest, IsProductionTable) {
  struct {
    const char* value;
    bool want;
  } cases[] = {{"prod", true},     {" Production ", true}, {"PRODUCTION", true},
               {"staging", false}, {"", false},            {nullptr, false}, {"prod2", false}};
  for (const auto& c : cases) {
    SetOrUnset("TOLVANIX_ENV", c.value);
    EXPECT_EQ(IsProduction(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("TOLVANIX_ENV");
}

}  // namespace
}  // namespace tolvanix::envx
