#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"

namespace tolvanix {
namespace {

TEST(StringsTest, PercentEncodeKeepsLettersDigitsAndTheGivenSet) {
  struct Case {
    std::string in, keep, want;
  } cases[] = {
      {"aZ09-_.~", "", "aZ09%2D%5F%2E%7E"},
      {"a b/c?d%", "/", "a%20b/c%3Fd%25"},
      {"caf\xC3\xA9", "", "caf%C3%A9"},
      {std::string("\0\x7f\xff", 3), "", "%00%7F%FF"},
      {"", "x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in, c.keep), c.want) << c.in;
}

TEST(StringsTest, ShortEscapeOnlyForTheAskedCharacters) {
  EXPECT_EQ(ShortEscape('\n', "\n\""), "\\n");
  EXPECT_EQ(ShortEscape('"', "\n\""), "\\\"");
  EXPECT_EQ(ShortEscape('\t', "\n\""), "");
  EXPECT_EQ(ShortEscape('a', "a"), "");     // no short form
  EXPECT_EQ(ShortEscape(0x10A, "\n"), "");  // '\n' in its low byte
}

// The quoted form stays on one line whatever the text holds.
TEST(LogTest, QuoteEscapesEveryLineEnd) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\a\b\f\r\v\x7f", R"("\a\b\f\r\v\x7f")"},
      {"a\u2028b\u2029c\u0085d", R"("a\u2028b\u2029c\u0085d")"},
      {"\u2027\u0084\u00a0", "\"\u2027\u0084\u00a0\""},  // their neighbours stay
      {"cut\xe2\x80", R"("cut\xe2\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(logx::Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tolvanix
