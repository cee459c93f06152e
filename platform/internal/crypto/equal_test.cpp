/*
 * Runs one table of equal and unequal pairs, including empty strings and embedded zero bytes.
 */
#include "crypto/equal.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvanix::crypto {
namespace {

TEST(ConstantTimeEqual, SameBytesOnly) {
  // The explicit length keeps all three bytes; without it the string would end at "a" and the last
  // case would compare equal.
  const std::string nul("a\0b", 3);
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},          {"secret", "secret", true}, {nul, nul, true},
      {"secret", "secreT", false}, {"secret", "secrets", false}, {"", "x", false},
      {nul, "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace tolvanix::crypto
