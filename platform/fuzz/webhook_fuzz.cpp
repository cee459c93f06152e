// Fuzz target over what the webhook routes read from unauthenticated
// bodies: the four chat adapters' ParseWebhook and the GitHub payload
// builder. The first byte picks the reader ('0' Telegram, '1' Slack event,
// '2' Slack slash command, '3' Discord, '4' Lark, '5' Lark with a
// verification token, '6' GitHub, whose second byte picks the event); the
// rest is the body. Whatever the bytes, a reader ends without a crash, an
// error names its platform, a message has text, an answer the adapter wrote
// has a status, and a GitHub request holds one text part.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "channels/discord.h"
#include "channels/lark.h"
#include "channels/outbound.h"
#include "channels/slack.h"
#include "channels/telegram.h"
#include "githubhook/githubhook.h"

namespace {

using namespace tolvanix;

[[noreturn]] void Fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "webhook_fuzz: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct Adapters {
  channels::Settings settings;
  channels::Outbound outbound;  // never used: parsing sends nothing
  channels::Registry registry;
  channels::TelegramAdapter telegram{settings, outbound, registry.hooks()};
  channels::SlackAdapter slack{settings, outbound};
  channels::DiscordAdapter discord{settings, outbound};
  channels::LarkAdapter lark{settings, outbound};
};

Adapters& Shared() {
  static Adapters* adapters = new Adapters();  // lives as long as the process
  return *adapters;
}

void ParseChat(const channels::ChannelAdapter& adapter, std::string_view error_prefix,
               std::string body, std::string content_type, const jsonx::Json& config) {
  httpx::Request req;
  req.method = "POST";
  req.body = std::move(body);
  req.headers.Set("Content-Type", content_type);
  httpx::Response res;
  auto parsed = adapter.ParseWebhook(req, res, config);
  if (!parsed.has_value()) {
    if (!parsed.error().message().starts_with(error_prefix)) Fail("error text", parsed.error().message());
    return;
  }
  if (parsed->answered && !res.Written()) Fail("answered without an answer", adapter.Type());
  // A Telegram message without text (a photo, a sticker) is handed on as the
  // Bot API gives it; the other platforms drop such deliveries.
  if (parsed->message.has_value() && parsed->message->Text.empty() && adapter.Type() != "telegram") {
    Fail("empty message", adapter.Type());
  }
}

void BuildGitHub(char selector, std::string_view body) {
  static constexpr std::string_view kEvents[] = {"issue_comment", "pull_request_review_comment",
                                                 "workflow_run", "ping"};
  std::string_view event = kEvents[static_cast<uint8_t>(selector - '0') % 4];
  auto built = githubhook::buildGitHubA2APayload(event, "delivery", body);
  if (!built.has_value()) {
    const Error& e = built.error();
    if (e.Is(githubhook::errUnsupportedGitHubEvent) || e.Is(githubhook::errIgnoredGitHubAction)) return;
    if (!e.message().starts_with("invalid " + std::string(event) + " payload: ")) Fail("error text", e.message());
    return;
  }
  const jsonx::Json& parts = built->request["params"]["message"]["parts"];
  if (!parts.is_array() || parts.size() != 1 || !parts[0]["text"].is_string()) {
    Fail("request shape", jsonx::Dump(built->request));
  }
  (void)jsonx::Dump(built->request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Adapters& a = Shared();
  const char selector = static_cast<char>(data[0]);
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const jsonx::Json none = jsonx::Json::object();
  switch (static_cast<uint8_t>(selector - '0') % 7) {
    case 0:
      ParseChat(a.telegram, "parse telegram update", std::move(body), "application/json", none);
      break;
    case 1:
      ParseChat(a.slack, "slack: ", std::move(body), "application/json", none);
      break;
    case 2:
      ParseChat(a.slack, "slack: ", std::move(body), "application/x-www-form-urlencoded", none);
      break;
    case 3:
      ParseChat(a.discord, "discord: ", std::move(body), "application/json", none);
      break;
    case 4:
      ParseChat(a.lark, "lark: ", std::move(body), "application/json", none);
      break;
    case 5:
      ParseChat(a.lark, "lark: ", std::move(body), "application/json", {{"verify_token", "vt"}});
      break;
    default:
      if (body.empty()) return 0;
      BuildGitHub(body[0], std::string_view(body).substr(1));
      break;
  }
  return 0;
}
