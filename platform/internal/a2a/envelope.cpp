/*
 * Turns a request body into the exact bytes sent to an agent, and pulls token counts out of the
 * agent's answer. On the way out, the text is parsed, missing envelope members are filled in, and
 * a recursive encoder appends the tree to one string. On the way back, the answer is parsed and
 * its usage is looked up in two places, the nested one first. Input that cannot be used gives
 * nullopt or zero counts. The functions keep no state between calls.
 */
#include "a2a/envelope.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/strings.h"
#include "base/utf8.h"
#include "crypto/uuid.h"

namespace tolvanix::a2a {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendNumber(double f, std::string& out) {
  // Plain digits in the middle range, exponent form outside it; the
  // exponent loses its leading zero ("1e-07" -> "1e-7").
  double a = std::fabs(f);
  // Zero is kept out of the exponent form, as it would otherwise pass the a < 1e-6 test.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  // Fixed form stays below 1e21 (21 digits) and from 1e-6 up needs about 25 characters, so 64
  // bytes are enough.
  char buf[64];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, f,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) {
    out += "0";
    return;
  }
  std::string_view s(buf, static_cast<size_t>(end - buf));
  size_t n = s.size();
  // Positive exponents start at 21, so only negative ones can carry a leading zero. 1e-10 has '1'
  // in that place and is kept whole.
  if (exponent && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    out.append(s.substr(0, n - 2));
    out += s[n - 1];
    return;
  }
  out.append(s);
}

void AppendString(std::string_view s, std::string& out) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not compare as below 0x20 where char is signed.
    auto c = static_cast<unsigned char>(s[i]);
    if (auto esc = ShortEscape(c, "\"\\\n\r\t"); !esc.empty()) {
      out += esc;
      continue;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask 0xFE above lets A8 and A9 through together; this picks between them. Skipping two
      // here plus the loop's own step passes the whole three-byte sequence.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

void Encode(const jsonx::Json& v, std::string& out) {
  switch (v.type()) {
    case jsonx::Json::value_t::null:
    case jsonx::Json::value_t::discarded:
    case jsonx::Json::value_t::binary:
      out += "null";
      return;
    case jsonx::Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case jsonx::Json::value_t::number_integer:
    case jsonx::Json::value_t::number_unsigned:
    case jsonx::Json::value_t::number_float:
      // Integers take the same path as floats, so 1 and 1.0 both come out as "1".
      AppendNumber(v.get<double>(), out);
      return;
    case jsonx::Json::value_t::string:
      AppendString(v.get_ref<const std::string&>(), out);
      return;
    case jsonx::Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        Encode(item, out);
      }
      out += ']';
      return;
    }
    case jsonx::Json::value_t::object: {
      // The object type is an ordered map: members come out in key order.
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendString(key, out);
        out += ':';
        Encode(item, out);
      }
      out += '}';
      return;
    }
  }
}

// The member moved out of obj, or null.
jsonx::Json TakeMemberOrNull(jsonx::Json& obj, const char* key) {
  // Needs obj to be an object. The key stays in obj with a moved-from value, so obj should be
  // discarded or overwritten afterwards.
  auto it = obj.find(key);
  return it == obj.end() ? jsonx::Json(nullptr) : std::move(*it);
}

// One count of a usage object; false when it does not decode as a 64-bit integer.
bool ReadCount(const jsonx::Json& usage, const char* key, int64_t* out) {
  auto it = usage.find(key);
  // An absent or null count is no failure: *out keeps the caller's 0.
  if (it == usage.end() || it->is_null()) return true;
  // Must come before the is_number_integer test, which also holds for unsigned values;
  // 9223372036854775808 is refused here instead of wrapping to a negative count.
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (!it->is_number_integer()) return false;
  *out = it->get<int64_t>();
  return true;
}

}  // namespace

std::string EncodeCanonical(const jsonx::Json& value) {
  std::string out;
  Encode(value, out);
  return out;
}

std::optional<Envelope> NormalizeEnvelope(std::string_view body) {
  auto parsed = jsonx::Parse(utf8::Valid(body));
  if (!parsed.has_value() || !(parsed->is_object() || parsed->is_null())) return std::nullopt;
  jsonx::Json obj = parsed->is_null() ? jsonx::Json::object() : std::move(*parsed);
  // Only presence counts: a body with "jsonrpc": null is not rebuilt. A rebuilt one loses every
  // member except "method" and "params", including its own "id".
  if (!obj.contains("jsonrpc")) {
    jsonx::Json rebuilt = {{"jsonrpc", "2.0"}, {"id", crypto::NewUUIDv4()}};
    rebuilt["method"] = TakeMemberOrNull(obj, "method");
    rebuilt["params"] = TakeMemberOrNull(obj, "params");
    obj = std::move(rebuilt);
  }
  // Looked up after the rebuild, which replaces obj and would invalidate an earlier iterator.
  auto params = obj.find("params");
  if (params != obj.end() && params->is_object()) {
    auto message = params->find("message");
    if (message != params->end() && message->is_object() && !message->contains("messageId")) {
      (*message)["messageId"] = crypto::NewUUIDv4();
    }
  }
  Envelope env;
  env.body = EncodeCanonical(obj);
  // A method that is not a string is still forwarded in the body; only env.method stays empty.
  auto method = obj.find("method");
  if (method != obj.end() && method->is_string()) env.method = method->get<std::string>();
  return env;
}

std::optional<TokenCounts> readUsageMap(const jsonx::Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  auto usage = obj.find("usage");
  if (usage == obj.end() || !(usage->is_object() || usage->is_null())) return std::nullopt;
  TokenCounts counts;
  if (usage->is_object() && (!ReadCount(*usage, "input_tokens", &counts.input) ||
                             !ReadCount(*usage, "output_tokens", &counts.output))) {
    return std::nullopt;
  }
  // Reporting zeros as nothing found lets UsageOf go on to the top level: a zero "result"."usage"
  // beside a top-level input count of 7 yields 7.
  if (counts.input == 0 && counts.output == 0) return std::nullopt;
  return counts;
}

TokenCounts UsageOf(const jsonx::Json& answer) {
  if (!answer.is_object()) return {};
  auto result = answer.find("result");
  if (result != answer.end() && result->is_object()) {
    if (auto counts = readUsageMap(*result)) return *counts;
  }
  if (auto counts = readUsageMap(answer)) return *counts;
  return {};
}

TokenCounts parseUsageFromA2AResponse(std::string_view answer) {
  if (answer.empty()) return {};
  auto parsed = jsonx::Parse(utf8::Valid(answer));
  if (!parsed.has_value()) return {};
  return UsageOf(*parsed);
}

}  // namespace tolvanix::a2a
