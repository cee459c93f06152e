// UTF-8 for the whole program: one character decoded or encoded, ill-formed
// text repaired, a cut that does not split a character, and the locale for
// Unicode character classes.
#pragma once

#include <locale.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvanix::utf8 {

// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Rune {
  char32_t cp = 0;  // the code point; meaningful only when valid
  size_t len = 1;   // bytes consumed: the sequence, or 1 for an invalid byte
  bool valid = false;
};

// The character that starts at s[i] (i < s.size()). Truncated sequences,
// over-long forms, surrogates and values past U+10FFFF are invalid, and then
// only the one byte at i is consumed.
Rune Decode(std::string_view s, size_t i);

// Appends the encoding of cp (a valid code point).
void Append(std::string& out, char32_t cp);

// Whether every byte of s belongs to a well-formed sequence.
bool IsValid(std::string_view s);

// s with every byte that does not belong to a well-formed sequence replaced
// by U+FFFD.
std::string Valid(std::string_view s);

// The largest cut position <= n (n < s.size()) that does not fall between a
// lead byte and its continuation bytes.
size_t CutPoint(std::string_view s, size_t n);

// The C.UTF-8 locale, for Unicode character classes and case mappings
// whatever the process's own locale is.
locale_t Locale();

}  // namespace tolvanix::utf8
