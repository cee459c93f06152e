/*
 * Checks repair and validation against a table of good and ill-formed strings, then encodes code
 * points and decodes them back.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvanix::utf8 {
namespace {

TEST(UTF8Test, EveryIllFormedByteBecomesOneReplacementCharacter) {
  struct Case {
    std::string in, valid;
  };
  // One replacement stands for one bad byte, so E2 82 with its third byte cut off yields two.
  std::string r(kReplacement);
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"é ✓ 😀", "é ✓ 😀"},
           {std::string("a\0b", 3), std::string("a\0b", 3)},
           {"a\xff"
            "b",
            "a" + r + "b"},
           {"\xc3", r},                          // cut sequence
           {"\xe2\x82", r + r},                  // cut 3-byte sequence
           {"\x80z", r + "z"},                   // stray continuation byte
           {"\xc0\xaf", r + r},                  // over-long form
           {"\xe0\x80\xaf", r + r + r},          // over-long 3-byte form
           {"\xed\xa0\x80", r + r + r},          // surrogate
           {"\xf4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
           {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF itself
       }) {
    EXPECT_EQ(Valid(c.in), c.valid) << c.in;
    // Text is valid exactly when repair leaves it unchanged, so one expectation covers both
    // functions.
    EXPECT_EQ(IsValid(c.in), c.in == c.valid) << c.in;
  }
}

TEST(UTF8Test, DecodeAndAppendAgree) {
  // The values sit on both sides of the length changes, such as 0x7f and 0x80, where a wrong bound
  // in Append or Decode would show.
  for (char32_t cp : {U'\0', U'a', U'\x7f', U'\x80', U'é', U'\x7ff', U'\x800', U'€', U'\xfffd',
                      U'\x10000', U'😀', U'\x10ffff'}) {
    std::string s;
    Append(s, cp);
    Rune r = Decode(s, 0);
    EXPECT_TRUE(r.valid) << static_cast<uint32_t>(cp);
    EXPECT_EQ(r.cp, cp);
    EXPECT_EQ(r.len, s.size());
  }
}

}  // namespace
}  // namespace tolvanix::utf8
