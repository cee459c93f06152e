// Text and JSON that PostgreSQL will store. Its text type refuses NUL bytes
// and invalid UTF-8, and jsonb also refuses the escape "\u0000" and numbers
// with more than 16383 digits after the decimal point, so values
// that come from agents are cleaned before they reach a row: a row with a
// replaced character is better than a lost row.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tolvanix::activity {

// utf8::Valid(s) with NUL characters replaced by U+FFFD as well: storable
// text.
std::string CleanText(std::string_view s);

// Replaces NUL characters in every string and key of v (recursively).
void ReplaceNul(jsonx::Json& v);

// A JSON text jsonb accepts for the raw text: invalid UTF-8 repaired, then,
// when the text is valid JSON, the text itself or (when it escapes NUL or
// holds such a number) a re-encoding without NUL, the number read as a
// double; nullopt when it is not valid JSON (an empty text included) or
// nests deeper than jsonx::kMaxDepth.
std::optional<std::string> StorableJson(std::string_view raw);

// The same for a JSON value.
std::string StorableJsonValue(const jsonx::Json& value);

}  // namespace tolvanix::activity
