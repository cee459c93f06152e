// Lark and Feishu: replies go to a custom-bot hook as one text message;
// event subscriptions (their URL verification and text messages) come in
// through the webhook route, proven by the channel's verification token.
// Never polled.
#pragma once

#include <string>

#include "channels/adapter.h"
#include "channels/outbound.h"

namespace tolvanix::channels {

class LarkAdapter : public ChannelAdapter {
 public:
  // outbound outlives the adapter.
  LarkAdapter(const Settings& settings, Outbound& outbound)
      : feishu_prefix_(settings.feishu_webhook_prefix),
        lark_prefix_(settings.lark_webhook_prefix),
        outbound_(outbound) {}

  std::string DisplayName() const override { return "Lark / Feishu"; }
  // A URL verification is answered here ({"challenge": ...}); a non-empty
  // "verify_token" of config must match the delivery's token.
  Result<WebhookResult> ParseWebhook(const httpx::Request& req, httpx::Response& res,
                                     const Config& config) const override;
  Status SendMessage(const Context& ctx, const Config& config, const std::string& chat_id,
                     const std::string& text) const override;
  std::string Type() const override { return "lark"; }
  Status ValidateConfig(const Config& config) const override;

 private:
  bool HasPrefix(const std::string& url) const {
    return url.starts_with(feishu_prefix_) || url.starts_with(lark_prefix_);
  }

  const std::string feishu_prefix_;
  const std::string lark_prefix_;
  Outbound& outbound_;
};

}  // namespace tolvanix::channels
