// GitHub webhook deliveries as A2A messages: the signature check and the
// message built from the three kinds of delivery an agent is told about (a
// new issue comment, a new pull-request review comment, a completed workflow
// run that did not succeed). The HTTP side is handlers/webhooks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tolvanix::githubhook {

// Bytes of a delivery that are read; the rest is cut off unread.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// An event type other than the three.
extern const Sentinel errUnsupportedGitHubEvent;  // "unsupported github event"
// A supported event whose action or conclusion is not wanted.
extern const Sentinel errIgnoredGitHubAction;  // "ignored github action"

// Whether header is "sha256=" and the hexadecimal HMAC-SHA256 of body under
// secret (digits of either case), compared in constant time.
bool verifyGitHubSignature(std::string_view secret, std::string_view body,
                           std::string_view header);

struct Payload {
  std::string workspace_id;  // the delivery's "workspace_id"; "" when absent
  jsonx::Json request;       // {"method": "message/send", "params": {...}}
};

// The A2A request for one delivery. Errors: the two sentinels above, or
// "invalid <event> payload: <decoder's text>" for a body that does not fit
// the event's record.
Result<Payload> buildGitHubA2APayload(std::string_view event, std::string_view delivery_id,
                                      std::string_view body);

}  // namespace tolvanix::githubhook
