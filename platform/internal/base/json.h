// JSON helpers over nlohmann::json.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tolvanix::jsonx {

using Json = nlohmann::json;

// Parses a whole document; the error text names the parser's complaint.
Result<Json> Parse(std::string_view text);
// Compact text; invalid UTF-8 in strings is replaced rather than failing.
std::string Dump(const Json& j);
// Reads a string member, or the fallback when absent or not a string.
std::string GetString(const Json& obj, std::string_view key, std::string_view fallback = "");

}  // namespace tolvanix::jsonx
