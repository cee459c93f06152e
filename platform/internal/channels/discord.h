// Discord: replies go to a channel webhook in pieces of at most 2000 bytes;
// interactions (slash commands, message components) come in through the
// webhook route, which checks their signature first. Never polled.
#pragma once

#include <string>
#include <vector>

#include "channels/adapter.h"
#include "channels/outbound.h"

namespace tolvanix::channels {

inline constexpr size_t kDiscordMaxPieceBytes = 2000;

class DiscordAdapter : public ChannelAdapter {
 public:
  // outbound outlives the adapter.
  DiscordAdapter(const Settings& settings, Outbound& outbound)
      : webhook_prefix_(settings.discord_webhook_prefix), outbound_(outbound) {}

  std::string DisplayName() const override { return "Discord"; }
  Result<WebhookResult> ParseWebhook(const httpx::Request& req, httpx::Response& res,
                                     const Config& config) const override;
  Status SendMessage(const Context& ctx, const Config& config, const std::string& chat_id,
                     const std::string& text) const override;
  std::string Type() const override { return "discord"; }
  Status ValidateConfig(const Config& config) const override;

 private:
  const std::string webhook_prefix_;
  Outbound& outbound_;
};

// Pieces of at most max bytes: each ends just after the last blank or
// newline in the upper half of its window, else at max bytes stepped back to
// a character boundary.
std::vector<std::string> splitMessage(const std::string& text, size_t max);

}  // namespace tolvanix::channels
