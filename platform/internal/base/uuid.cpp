/*
 * Turns accepted UUID spellings into one canonical text. The wrapper is removed first, then a
 * single pass checks the characters, drops the input's hyphens and writes its own.
 */
#include "base/uuid.h"

namespace tolvanix {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char LowerHex(char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> CanonicalUUID(std::string_view id) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // The prefix and the braces are alternatives: after "urn:uuid:" a brace is left in place and
  // fails the hex check.
  if (id.size() > kUrn.size() && EqualFoldASCII(id.substr(0, kUrn.size()), kUrn)) {
    id.remove_prefix(kUrn.size());
  } else if (!id.empty() && id.front() == '{') {
    if (id.size() < 2 || id.back() != '}') return std::nullopt;
    id = id.substr(1, id.size() - 2);
  }
  // 32 hex digits; a single hyphen may follow any group of four.
  std::string out;
  out.reserve(36);
  size_t digits = 0;
  bool after_hyphen = false;
  for (char c : id) {
    if (c == '-') {
      // Refuses a leading, doubled or trailing hyphen and one inside a group of four.
      if (digits == 0 || digits % 4 != 0 || digits == 32 || after_hyphen) return std::nullopt;
      after_hyphen = true;
      continue;
    }
    if (!IsHex(c) || digits == 32) return std::nullopt;
    // Written before digits 9, 13, 17 and 21, giving the 8-4-4-4-12 layout wherever the input had
    // hyphens.
    if (digits == 8 || digits == 12 || digits == 16 || digits == 20) out.push_back('-');
    out.push_back(LowerHex(c));
    ++digits;
    after_hyphen = false;
  }
  if (digits != 32) return std::nullopt;
  return out;
}

}  // namespace tolvanix
