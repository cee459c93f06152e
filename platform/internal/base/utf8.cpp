/*
 * Decodes, encodes, checks and repairs UTF-8. Decode alone judges what is well formed, and IsValid
 * and Valid walk a string by adding the length it returns. That length is at least 1 even for a
 * bad byte, so both loops move forward on every step.
 */
#include "base/utf8.h"

namespace tolvanix::utf8 {
namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Rune Decode(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the sequence length. A stray continuation byte, or 0xF8
  // and above, gives 0 and is refused.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {};
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    if (!IsContinuation(s[i + k])) return {};
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  // Smallest code point allowed for each length, indexed by len: C0 AF decodes to 0x2F with len 2,
  // which is below 0x80 and so over-long.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len, true};
}

void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = Decode(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

std::string Valid(std::string_view s) {
  if (IsValid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.len));
    } else {
      out.append(kReplacement);
    }
    i += r.len;
  }
  return out;
}

// Steps back while the byte at the cut is a continuation byte: in "é" (C3 A9), n = 1 becomes 0. An
// n at or past the end is returned unchanged.
size_t CutPoint(std::string_view s, size_t n) {
  while (n > 0 && n < s.size() && IsContinuation(s[n])) --n;
  return n;
}

locale_t Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace tolvanix::utf8
