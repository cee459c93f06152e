/*
 * Byte-wise text helpers that do not depend on the locale. TrimSpace returns a view into its
 * argument, which must outlive it.
 */
#include "base/strings.h"

#include <iterator>

namespace tolvanix {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  // Without this return, text made only of white space would make substr throw.
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

std::string PercentEncode(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up index kHex correctly: 0xC3 gives "%C3".
  for (unsigned char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string_view ShortEscape(char32_t c, std::string_view escaped) {
  // In the order of kShortEscaped.
  static constexpr std::string_view kForms[] = {"\\\"", "\\\\", "\\a", "\\b", "\\f",
                                                "\\n",  "\\r",  "\\t", "\\v"};
  static_assert(std::size(kForms) == kShortEscaped.size());
  // The range check comes before the cast, which would cut U+010A down to 0x0A and take it for a
  // newline.
  if (c >= 0x80 || escaped.find(static_cast<char>(c)) == std::string_view::npos) return {};
  size_t at = kShortEscaped.find(static_cast<char>(c));
  return at == std::string_view::npos ? std::string_view() : kForms[at];
}

}  // namespace tolvanix
