#include "activity/text.h"

#include <utility>

namespace tolvanix::activity {
namespace {

// The length of the well-formed UTF-8 sequence that starts at s[i], or 0.
size_t SequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b == 0xED ? 0x9F : 0xBF;  // no surrogates
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

std::string Repair(std::string_view s, bool replace_nul) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = SequenceLength(s, i);
    if (n == 0 || (replace_nul && s[i] == '\0')) {
      out.append(kReplacementChar);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool NeedsRepair(std::string_view s, bool replace_nul) {
  for (size_t i = 0; i < s.size();) {
    if (replace_nul && s[i] == '\0') return true;
    size_t n = SequenceLength(s, i);
    if (n == 0) return true;
    i += n;
  }
  return false;
}

}  // namespace

std::string ValidUTF8(std::string_view s) {
  if (!NeedsRepair(s, false)) return std::string(s);
  return Repair(s, false);
}

std::string CleanText(std::string_view s) {
  if (!NeedsRepair(s, true)) return std::string(s);
  return Repair(s, true);
}

void ReplaceNul(jsonx::Json& v) {
  if (v.is_string()) {
    auto& str = v.get_ref<std::string&>();
    if (str.find('\0') != std::string::npos) str = CleanText(str);
  } else if (v.is_array()) {
    for (auto& item : v) ReplaceNul(item);
  } else if (v.is_object()) {
    bool key_has_nul = false;
    for (auto& [key, item] : v.items()) {
      key_has_nul = key_has_nul || key.find('\0') != std::string::npos;
      ReplaceNul(item);
    }
    if (!key_has_nul) return;
    jsonx::Json fixed = jsonx::Json::object();
    for (auto& [key, item] : v.items()) fixed[CleanText(key)] = std::move(item);
    v = std::move(fixed);
  }
}

std::optional<std::string> StorableJson(std::string_view raw) {
  std::string text = ValidUTF8(raw);
  if (!jsonx::IsValid(text)) return std::nullopt;
  // Only an escaped NUL needs the re-encoding; everything else PostgreSQL
  // takes as written (and compacts itself), numbers keeping their digits.
  if (text.find("\\u0000") == std::string::npos) return text;
  auto parsed = jsonx::Parse(text);
  if (!parsed.has_value()) return std::nullopt;
  return StorableJsonValue(*parsed);
}

std::string StorableJsonValue(const jsonx::Json& value) {
  jsonx::Json copy = value;
  ReplaceNul(copy);
  return jsonx::Dump(copy);
}

}  // namespace tolvanix::activity
