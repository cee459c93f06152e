/*
 * Compares the text Marshal produces with the expected envelope as whole strings, so a changed key
 * order or an extra blank fails the test. A second test feeds it payloads that it must refuse.
 */
#include "models/models.h"

#include <gtest/gtest.h>

namespace tolvanix::models {
namespace {

// The text must be a valid timestamp, since the parse result is dereferenced unchecked.
timefmt::SysTime At(std::string_view text) { return *timefmt::ParseRFC3339(text); }

TEST(WSMessageTest, MarshalKeepsKeyOrderAndPayloadBytes) {
  struct Case {
    std::string name;
    WSMessage msg;
    std::string want;
  };
  // The first payload has "b" before "a" and a blank after the comma; parsing and dumping it again
  // could lose both.
  const Case cases[] = {
      {"object payload kept byte for byte",
       {"WORKSPACE_ONLINE", "ws-1", At("2026-03-04T05:06:07.123456789Z"), R"({"b":1, "a":[2]})"},
       R"({"event":"WORKSPACE_ONLINE","workspace_id":"ws-1",)"
       R"("timestamp":"2026-03-04T05:06:07.123456789Z","payload":{"b":1, "a":[2]}})"},
      {"empty workspace id present, trailing zeros dropped",
       {"X", "", At("2026-01-01T00:00:00.500Z"), "{}"},
       R"({"event":"X","workspace_id":"","timestamp":"2026-01-01T00:00:00.5Z","payload":{}})"},
      {"json null payload",
       {"X", "w", At("2026-01-01T00:00:00Z"), "null"},
       R"({"event":"X","workspace_id":"w","timestamp":"2026-01-01T00:00:00Z","payload":null})"},
      {"missing payload counts as null",
       {"X", "w", At("2026-01-01T00:00:00Z"), ""},
       R"({"event":"X","workspace_id":"w","timestamp":"2026-01-01T00:00:00Z","payload":null})"},
      {"texts escaped",
       {"A\"B", "w\n", At("2026-01-01T00:00:00Z"), "1"},
       R"({"event":"A\"B","workspace_id":"w\n","timestamp":"2026-01-01T00:00:00Z","payload":1})"},
  };
  for (const auto& c : cases) {
    auto got = Marshal(c.msg);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(WSMessageTest, MarshalRefusesPayloadThatIsNotOneJsonValue) {
  // "{} {}" holds two values that are each valid, yet inserted verbatim they would break the
  // envelope.
  for (std::string bad : {"{", "{} {}", "nope", "{\"a\":}"}) {
    EXPECT_FALSE(Marshal({"X", "w", {}, bad}).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tolvanix::models
