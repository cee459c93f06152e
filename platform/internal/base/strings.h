// Small text helpers every package needs.
#pragma once

#include <string>
#include <string_view>

namespace tolvanix {

// Without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

// s with every byte percent-encoded ("%2F", upper-case hex) except ASCII
// letters, digits and the bytes in `keep`.
std::string PercentEncode(std::string_view s, std::string_view keep);

// The characters with a two-character backslash escape in C and Go literals.
inline constexpr std::string_view kShortEscaped = "\"\\\a\b\f\n\r\t\v";

// The two-character backslash escape of c ("\\n" for a newline, "\\\"" for a
// quote) when c is one of `escaped` (a subset of kShortEscaped), else "".
std::string_view ShortEscape(char32_t c, std::string_view escaped = kShortEscaped);

}  // namespace tolvanix
