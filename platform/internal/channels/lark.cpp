/*
 * Turns chat text into a POST to a configured Lark or Feishu webhook, and turns webhook deliveries
 * into InboundMessage values. ParseWebhook either answers a URL verification itself, returns a
 * message, returns an empty result for a delivery it has no use for, or fails. The two directions
 * share no mutable state: what they need comes from the config passed in, beside the URL prefixes
 * and outbound client held by the adapter.
 */
#include "channels/lark.h"

#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "crypto/equal.h"

namespace tolvanix::channels {
namespace {

constexpr std::chrono::seconds kLarkTimeout{10};
constexpr size_t kAnswerBytes = 1 << 20;

}  // namespace

Status LarkAdapter::ValidateConfig(const Config& config) const {
  std::string hook = ConfigString(config, "webhook_url");
  if (hook.empty()) return InvalidArgument("missing required field: webhook_url");
  if (!HasPrefix(hook)) {
    return InvalidArgument(fmt::format("invalid Lark/Feishu webhook URL — must start with {} or {}",
                                       feishu_prefix_, lark_prefix_));
  }
  return Ok();
}

// The chat ID parameter is unnamed because the hook URL alone fixes where the text lands. The
// prefix is tested again here, so a config that skipped ValidateConfig is still refused.
Status LarkAdapter::SendMessage(const Context& ctx, const Config& config, const std::string&,
                                const std::string& text) const {
  std::string hook = ConfigString(config, "webhook_url");
  if (hook.empty()) return FailedPrecondition("webhook_url not configured");
  if (!HasPrefix(hook)) return InvalidArgument("invalid Lark/Feishu webhook URL");
  httpx::ClientRequest req{
      .method = "POST",
      .url = hook,
      .headers = {{"Content-Type", "application/json"}},
      .body = jsonx::Dump({{"msg_type", "text"}, {"content", {{"text", text}}}})};
  auto res = outbound_.Do(ctx, std::move(req), kLarkTimeout, kAnswerBytes);
  if (!res.has_value()) return WrapErr("lark: send", res.error());
  if (res->status != 200) {
    return Unavailable(
        fmt::format("lark: webhook returned {}: {}", res->status, TrimSpace(res->body)));
  }
  // A 200 that is not the hook's JSON record counts as delivered.
  auto answer = jsonx::Parse(res->body);
  if (!answer.has_value() || !answer->is_object()) return Ok();
  const jsonx::Json& code = JsonMember(*answer, "code");
  // A refusal can come with status 200, so the body decides: {"code":5,"msg":"x"} becomes
  // Unavailable with "code=5 msg=x", while code 0 or a code that is not an integer counts as
  // delivered.
  if (code.is_number_integer() && code.get<int64_t>() != 0) {
    return Unavailable(fmt::format("lark: api error code={} msg={}", code.get<int64_t>(),
                                   jsonx::GetString(*answer, "msg")));
  }
  return Ok();
}

Result<WebhookResult> LarkAdapter::ParseWebhook(const httpx::Request& req, httpx::Response& res,
                                                const Config& config) const {
  WebhookResult out;
  const std::string want = ConfigString(config, "verify_token");
  auto doc = jsonx::Parse(req.body);
  // A verification carries its token at the top level and an event carries it under header, so
  // this shape is handled first; with a verify_token set, the header check below would reject it.
  if (doc.has_value() && doc->is_object() &&
      jsonx::GetString(*doc, "type") == "url_verification") {
    if (!want.empty() && !crypto::ConstantTimeEqual(want, jsonx::GetString(*doc, "token"))) {
      return PermissionDenied("lark: url_verification token mismatch");
    }
    res.Json(200, {{"challenge", jsonx::GetString(*doc, "challenge")}});
    out.answered = true;
    return out;
  }
  if (!doc.has_value()) return WrapErr("lark: parse event", doc.error());
  if (!doc->is_object()) return InvalidArgument("lark: parse event: not an object");
  const jsonx::Json& header = JsonMember(*doc, "header");
  // The token is checked before the event type is looked at.
  if (!want.empty() && !crypto::ConstantTimeEqual(want, jsonx::GetString(header, "token"))) {
    return PermissionDenied("lark: event token mismatch");
  }
  const jsonx::Json& event = JsonMember(*doc, "event");
  const jsonx::Json& message = JsonMember(event, "message");
  // Other events and message types are not errors: the result goes back with neither a message nor
  // the answered flag set.
  if (jsonx::GetString(header, "event_type") != "im.message.receive_v1" ||
      jsonx::GetString(message, "message_type") != "text") {
    return out;
  }
  // content is a string that holds JSON of its own, so it needs a second parse: the string
  // {"text":"hi"} yields hi.
  auto content = jsonx::Parse(jsonx::GetString(message, "content"));
  if (!content.has_value()) return WrapErr("lark: parse message content", content.error());
  std::string text = jsonx::GetString(*content, "text");
  if (text.empty()) return out;
  const jsonx::Json& sender = JsonMember(JsonMember(event, "sender"), "sender_id");
  std::string user = jsonx::GetString(sender, "user_id");
  // A sender without user_id is known by open_id, and that value is then what the allow-list is
  // compared with.
  if (user.empty()) user = jsonx::GetString(sender, "open_id");
  out.message = InboundMessage{
      .ChatID = jsonx::GetString(message, "chat_id"),
      .UserID = std::move(user),
      .Text = std::move(text),
      .MessageID = jsonx::GetString(message, "message_id"),
      .Metadata = std::map<std::string, std::string>{
          {"platform", "lark"}, {"chat_type", jsonx::GetString(message, "chat_type")}}};
  return out;
}

}  // namespace tolvanix::channels
