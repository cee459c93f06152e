// UTF-8 decoding shared by the package's text rules (case folding of
// template names, the quoting of generated YAML).
#pragma once

#include <locale.h>

#include <cstddef>
#include <string_view>

namespace tolvanix::registry {

struct Rune {
  char32_t cp = 0;  // the code point; meaningful only when valid
  size_t len = 1;   // bytes consumed: the sequence, or 1 for an invalid byte
  bool valid = false;
};

// The code point that starts at s[i] (i < s.size()). Truncated sequences,
// overlong forms, surrogates and values past U+10FFFF are invalid, and then
// only the one byte at i is consumed.
Rune DecodeRune(std::string_view s, size_t i);

// The C.UTF-8 locale, for Unicode character classes and case mappings
// whatever the process's own locale is.
locale_t Utf8Locale();

}  // namespace tolvanix::registry
