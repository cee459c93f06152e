/*
 * Decodes one UTF-8 sequence strictly and supplies a shared locale for character classes.
 */
#include "registry/utf8.h"

namespace tolvanix::registry {

Rune DecodeRune(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {};
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) return {};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point allowed for each length, indexed by len: bytes C0 80 have length 2 but
  // decode to 0, below 0x80, so they are refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len, true};
}

locale_t Utf8Locale() {
  // Created on the first call and kept for the life of the process; callers must not free it.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace tolvanix::registry
