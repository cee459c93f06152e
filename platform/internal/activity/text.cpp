#include "activity/text.h"

#include <utility>

#include "base/utf8.h"

namespace tolvanix::activity {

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
