#include "activity/text.h"

#include <cctype>
#include <cstdint>
#include <utility>

#include "base/utf8.h"

namespace tolvanix::activity {
namespace {

// jsonb keeps a number as numeric, which holds at most this many digits
// after the decimal point; the parser reads such a number as a double (0 or
// a tiny value) and lets it through.
constexpr int64_t kMaxNumericScale = 16383;

// Whether valid JSON text holds a number, outside its strings, that jsonb
// refuses: one whose digits reach further behind the decimal point than
// numeric holds (0.000...1 with 20,000 zeros, 1e-20000).
bool HasNumberJsonbRefuses(std::string_view text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && !std::isdigit(static_cast<unsigned char>(c))) continue;
    // A number token: digits after the point, then the exponent.
    size_t j = i + (c == '-' ? 1 : 0);
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    int64_t scale = 0;
    if (j < text.size() && text[j] == '.') {
      size_t start = ++j;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      scale = static_cast<int64_t>(j - start);
    }
    if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
      ++j;
      bool negative = j < text.size() && text[j] == '-';
      if (j < text.size() && (text[j] == '-' || text[j] == '+')) ++j;
      int64_t exponent = 0;
      for (; j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])); ++j) {
        if (exponent <= kMaxNumericScale) exponent = exponent * 10 + (text[j] - '0');
      }
      scale += negative ? exponent : -exponent;
    }
    if (scale > kMaxNumericScale) return true;
    i = j - 1;
  }
  return false;
}

}  // namespace

std::string CleanText(std::string_view s) {
  std::string out = utf8::Valid(s);
  for (size_t at = out.find('\0'); at != std::string::npos; at = out.find('\0', at)) {
    out.replace(at, 1, utf8::kReplacement);
    at += utf8::kReplacement.size();
  }
  return out;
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
  std::string text = utf8::Valid(raw);
  if (!jsonx::IsValid(text)) return std::nullopt;
  // Only an escaped NUL or a number numeric cannot hold needs the
  // re-encoding; everything else PostgreSQL takes as written (and compacts
  // itself), numbers keeping their digits.
  if (text.find("\\u0000") == std::string::npos && !HasNumberJsonbRefuses(text)) return text;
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
