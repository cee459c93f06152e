// JSON helpers over nlohmann::json.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tolvanix::jsonx {

using Json = nlohmann::json;

// The deepest nesting of arrays and objects any parse accepts. Copying,
// comparing and dumping a value recurse once per level, so a parse stops
// before a deeper value is built.
inline constexpr int kMaxDepth = 128;

// Parses a whole document; the error text names the parser's complaint, or
// the depth bound.
Result<Json> Parse(std::string_view text);
// The same with a tighter bound, for documents whose readers recurse per level.
Result<Json> Parse(std::string_view text, int max_depth);
// Whether text is one JSON document within the depth bound; builds nothing.
bool IsValid(std::string_view text);
// Parse for scanners that skip an unreadable value by catching: throws
// std::runtime_error with Parse's error text.
Json ParseOrThrow(std::string_view text);
// Compact text; invalid UTF-8 in strings is replaced rather than failing.
std::string Dump(const Json& j);
// Reads a string member, or the fallback when absent or not a string.
std::string GetString(const Json& obj, std::string_view key, std::string_view fallback = "");

}  // namespace tolvanix::jsonx
