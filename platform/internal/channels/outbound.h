// Settings of the chat platforms' addresses, and the one outbound client of
// every adapter. Its error texts never hold the request URL, since Telegram
// paths carry the bot token.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpx/client.h"

namespace tolvanix::channels {

struct Settings {
  std::string telegram_api_base = "https://api.telegram.org";
  std::string slack_api_base = "https://slack.com";
  std::string slack_webhook_prefix = "https://hooks.slack.com/";
  std::string discord_webhook_prefix = "https://discord.com/api/webhooks/";
  std::string lark_webhook_prefix = "https://open.larksuite.com/open-apis/bot/v2/hook/";
  std::string feishu_webhook_prefix = "https://open.feishu.cn/open-apis/bot/v2/hook/";
};

// TELEGRAM_API_BASE_URL, SLACK_API_BASE_URL, SLACK_WEBHOOK_URL_PREFIX,
// DISCORD_WEBHOOK_URL_PREFIX, LARK_WEBHOOK_URL_PREFIX and
// FEISHU_WEBHOOK_URL_PREFIX, read once at start-up. Plain http is accepted only for a loopback host, so
// a token never travels in clear to a real host; another value fails with
// "invalid <SETTING>: plain http is allowed only for a loopback host".
Result<Settings> ReadSettings();

struct OutboundResponse {
  int status = 0;
  std::string body;  // at most the read limit, cut there
};

class Outbound {
 public:
  Outbound();
  // Bounded by ctx and by timeout (connecting alone by kConnectTimeout);
  // reads at most max_body bytes of the answer. Errors: "<what>: no route to
  // host", "<what>: i/o timeout", or another short text of the failure kind;
  // never the URL. what defaults to the request's method.
  Result<OutboundResponse> Do(const Context& ctx, httpx::ClientRequest req,
                              std::chrono::milliseconds timeout, size_t max_body,
                              std::string_view what = {});

  static constexpr std::chrono::seconds kConnectTimeout{10};

 private:
  httpx::Client client_;
};

}  // namespace tolvanix::channels
