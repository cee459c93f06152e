#include "plugins/name.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvanix::plugins {
namespace {

TEST(ValidatePluginNameTest, RefusesEmptySeparatorsDotDotAndDot) {
  const std::string kRequired = "plugin name is required";
  const std::string kInvalid = "invalid plugin name: must not contain path separators or '..'";
  struct Case {
    std::string name, want;  // want empty: passes
  } cases[] = {
      {"", kRequired},
      {"a/b", kInvalid},
      {"/", kInvalid},
      {"a\\b", kInvalid},
      {"..", kInvalid},
      {"x..y", kInvalid},
      {"../etc", kInvalid},
      {".", kInvalid},
      // Only the rule's characters count: case, length, dots and shell
      // characters are the callers' concern.
      {"My-Plugin", ""},
      {".hidden", ""},
      {"a.b", ""},
      {"it's $x `y`", ""},
      {std::string(300, 'a'), ""},
  };
  for (const auto& c : cases) {
    Status s = validatePluginName(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(s.has_value()) << c.name;
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().message(), c.want) << c.name;
      EXPECT_TRUE(IsInvalidArgument(s.error())) << c.name;
    }
  }
}

}  // namespace
}  // namespace tolvanix::plugins
