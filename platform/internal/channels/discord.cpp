/*
 * Turns chat text into Discord webhook posts, and Discord interactions into the platform-neutral
 * inbound message. Outgoing text is split into pieces that are posted one after another to the
 * configured URL; the first failure ends the send, and pieces already posted stay posted. An
 * incoming interaction of a handled kind is flattened into one line of text, the command name
 * first and then the option values. Calls share no state beyond the fixed URL prefix and the
 * outbound client, so the prefix is checked again on every send.
 */
#include "channels/discord.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace tolvanix::channels {
namespace {

// Passed with each post, so the pieces of a long message do not share one limit.
constexpr std::chrono::seconds kDiscordTimeout{10};
constexpr size_t kAnswerBytes = 4096;

// An option value as text: texts unchanged, numbers in their shortest
// decimal form, true or false; anything else as JSON.
std::string OptionText(const jsonx::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Whole values below 1e21 are written out in full without fraction or exponent, so 4.0 becomes
    // "4", while 2.5 falls through and stays "2.5".
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
    return fmt::format("{}", d);
  }
  // An option without a value arrives here as null and adds no text.
  if (v.is_null()) return "";
  return jsonx::Dump(v);
}

}  // namespace

std::vector<std::string> splitMessage(const std::string& text, size_t max) {
  if (text.size() <= max) return {text};
  std::vector<std::string> pieces;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (rest.size() <= max) {
      pieces.emplace_back(rest);
      break;
    }
    size_t cut = 0;
    // With max 2000 this looks at indexes 1999 down to 1001. The cut falls after the blank, so the
    // blank stays in its piece and joining the pieces gives back the text. A blank lower down is
    // ignored, which keeps pieces from getting very short.
    for (size_t i = max - 1; i > max / 2; --i) {
      if (rest[i] == ' ' || rest[i] == '\n') {
        cut = i + 1;
        break;
      }
    }
    if (cut == 0) {
      cut = utf8::CutPoint(rest, max);  // never inside a character
      // A cut of 0 would take nothing off rest, and the loop would never end.
      if (cut == 0) cut = max;
    }
    pieces.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  return pieces;
}

Status DiscordAdapter::ValidateConfig(const Config& config) const {
  std::string hook = ConfigString(config, "webhook_url");
  if (hook.empty()) return InvalidArgument("missing required field: webhook_url");
  if (!hook.starts_with(webhook_prefix_)) {
    return InvalidArgument(
        fmt::format("invalid Discord webhook URL (must start with {})", webhook_prefix_));
  }
  return Ok();
}

Status DiscordAdapter::SendMessage(const Context& ctx, const Config& config, const std::string&,
                                   const std::string& text) const {
  std::string hook = ConfigString(config, "webhook_url");
  if (hook.empty()) return FailedPrecondition("discord: webhook_url not configured");
  if (!hook.starts_with(webhook_prefix_)) return InvalidArgument("discord: invalid webhook URL");
  for (const std::string& piece : splitMessage(text, kDiscordMaxPieceBytes)) {
    httpx::ClientRequest req{.method = "POST",
                             .url = hook,
                             .headers = {{"Content-Type", "application/json"}},
                             .body = jsonx::Dump({{"content", piece}})};
    auto res = outbound_.Do(ctx, std::move(req), kDiscordTimeout, kAnswerBytes);
    // The cause may name the webhook URL, which is a credential.
    if (!res.has_value()) return Unavailable("discord: HTTP request failed");
    if (res->status != 200 && res->status != 204) {
      return Unavailable(
          fmt::format("discord: webhook returned {}: {}", res->status, TrimSpace(res->body)));
    }
  }
  return Ok();
}

Result<WebhookResult> DiscordAdapter::ParseWebhook(const httpx::Request& req, httpx::Response&,
                                                   const Config&) const {
  auto doc = jsonx::Parse(req.body);
  if (!doc.has_value()) return WrapErr("discord: parse interaction", doc.error());
  if (!doc->is_object()) return InvalidArgument("discord: parse interaction: not an object");
  WebhookResult out;
  const jsonx::Json& type = JsonMember(*doc, "type");
  // Other kinds, such as a ping (1), give no message and no error, and answered stays false.
  if (!type.is_number_integer() || (type.get<int>() != 2 && type.get<int>() != 3)) return out;

  const jsonx::Json& data = JsonMember(*doc, "data");
  std::string text;
  if (std::string name = jsonx::GetString(data, "name"); !name.empty()) text = "/" + name;
  if (const jsonx::Json& options = JsonMember(data, "options"); options.is_array()) {
    for (const auto& o : options) text += " " + OptionText(JsonMember(o, "value"));
  }
  // Without a command name the text starts with the blank put before the first value.
  text = std::string(TrimSpace(text));
  if (text.empty()) return out;

  // A server channel names the member's user, a direct message the user.
  const jsonx::Json* user = &JsonMember(JsonMember(*doc, "member"), "user");
  if (jsonx::GetString(*user, "id").empty()) user = &JsonMember(*doc, "user");
  out.message = InboundMessage{
      .ChatID = jsonx::GetString(*doc, "channel_id"),
      .UserID = jsonx::GetString(*user, "id"),
      .Username = jsonx::GetString(*user, "username"),
      .Text = std::move(text),
      .MessageID = jsonx::GetString(*doc, "id"),
      .Metadata = std::map<std::string, std::string>{
          {"platform", "discord"}, {"interaction_token", jsonx::GetString(*doc, "token")}}};
  return out;
}

}  // namespace tolvanix::channels
