// The JSON-RPC envelope the proxy forwards, and the usage counts it reads
// back from agents' answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tolvanix::a2a {

// Compact JSON with object members in sorted key order, every number written
// as a double-precision value in its shortest form (integers beyond 2^53 lose
// precision), "<", ">", "&", U+2028 and U+2029 inside strings escaped as
// \u003c, \u003e, \u0026, \u2028 and \u2029.
std::string EncodeCanonical(const jsonx::Json& value);

struct Envelope {
  std::string body;    // what is sent to the agent
  std::string method;  // "method" when it is a string, else ""
};

// The envelope to forward, or nullopt when the body is not a JSON object
// (null counts as an empty object). A body without "jsonrpc" is rebuilt as
// {"jsonrpc": "2.0", "id": a new UUID, "method", "params"} (the last two null
// when absent); a "params"."message" object without "messageId" gets a new
// one. Invalid UTF-8 is read as U+FFFD.
std::optional<Envelope> NormalizeEnvelope(std::string_view body);

struct TokenCounts {
  int64_t input = 0;
  int64_t output = 0;
};

// readUsageMap: the "usage" member of obj as an object of integer
// "input_tokens" and "output_tokens" (absent: 0); nullopt when it does not
// decode (a fraction, a text, a count beyond 64 bits) or both counts are 0.
std::optional<TokenCounts> readUsageMap(const jsonx::Json& obj);

// The usage an answer reports: "result"."usage" when found, else the
// top-level "usage", else zeros (also for an answer that is not a JSON object).
TokenCounts UsageOf(const jsonx::Json& answer);
// parseUsageFromA2AResponse: UsageOf the answer's text; zeros when it is not JSON.
TokenCounts parseUsageFromA2AResponse(std::string_view answer);

}  // namespace tolvanix::a2a
