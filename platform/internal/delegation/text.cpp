/*
 * Cuts long texts at a byte limit and pulls the readable text out of an agent's JSON answer,
 * trying the result's own parts, then its artifacts, and falling back to the body as received.
 */
#include "delegation/delegation.h"

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"

namespace tolvanix::delegation {
namespace {

// The "text" of the first part that is {"kind": "text", "text": <text>}.
const jsonx::Json* FirstTextPart(const jsonx::Json& parts) {
  // Malformed parts are passed over, so a numeric "text" does not end the search. The returned
  // pointer refers into parts and is valid while the parsed document lives.
  for (const auto& part : parts) {
    if (!part.is_object()) continue;
    auto kind = part.find("kind");
    auto text = part.find("text");
    if (kind != part.end() && *kind == "text" && text != part.end() && text->is_string()) {
      return &*text;
    }
  }
  return nullptr;
}

const jsonx::Json* ArrayMember(const jsonx::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::string CutText(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // The dots come on top of n, so a result can be up to n + 3 bytes long.
  std::string out(s.substr(0, utf8::CutPoint(s, n)));
  out += "...";
  return out;
}

std::string extractResponseText(std::string_view body) {
  // Parsing works on what utf8::Valid returns, while each fallback gives back the original body.
  auto parsed = jsonx::Parse(utf8::Valid(body));
  if (!parsed.has_value() || !parsed->is_object()) return std::string(body);
  auto result = parsed->find("result");
  if (result == parsed->end() || !result->is_object()) return std::string(body);
  if (const jsonx::Json* parts = ArrayMember(*result, "parts")) {
    if (const jsonx::Json* text = FirstTextPart(*parts)) return text->get<std::string>();
  }
  // Without a text part of its own, the first one among its artifacts.
  if (const jsonx::Json* artifacts = ArrayMember(*result, "artifacts")) {
    for (const auto& artifact : *artifacts) {
      if (!artifact.is_object()) continue;
      const jsonx::Json* parts = ArrayMember(artifact, "parts");
      if (parts == nullptr) continue;
      if (const jsonx::Json* text = FirstTextPart(*parts)) return text->get<std::string>();
    }
  }
  return std::string(body);
}

}  // namespace tolvanix::delegation
