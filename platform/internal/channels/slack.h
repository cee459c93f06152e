// Slack: replies and outbound posts through the Web API (bot token) or an
// incoming webhook, Events API deliveries and slash commands in, and a
// channel's recent history for the scheduler's preamble. Never polled.
#pragma once

#include <string>
#include <vector>

#include "channels/adapter.h"
#include "channels/outbound.h"

namespace tolvanix::channels {

struct SlackHistoryMessage {
  std::string User, Username, Text, TS, BotID;
};

inline constexpr size_t kSlackMaxPieceBytes = 3000;

class SlackAdapter : public ChannelAdapter {
 public:
  // api_base and webhook_prefix come from Settings; outbound outlives the adapter.
  SlackAdapter(const Settings& settings, Outbound& outbound)
      : api_base_(settings.slack_api_base),
        webhook_prefix_(settings.slack_webhook_prefix),
        outbound_(outbound) {}

  std::string DisplayName() const override { return "Slack"; }
  Result<WebhookResult> ParseWebhook(const httpx::Request& req, httpx::Response& res,
                                     const Config& config) const override;
  Status SendMessage(const Context& ctx, const Config& config, const std::string& chat_id,
                     const std::string& text) const override;
  std::string Type() const override { return "slack"; }
  Status ValidateConfig(const Config& config) const override;

  // Up to limit recent human messages of the channel, oldest first.
  Result<std::vector<SlackHistoryMessage>> FetchChannelHistory(const Context& ctx,
                                                               const std::string& bot_token,
                                                               const std::string& channel_id,
                                                               int limit) const;

 private:
  Status PostWebAPI(const Context& ctx, const Config& config, const std::string& chat_id,
                    const std::string& text) const;
  Status PostWebhook(const Context& ctx, const Config& config, const std::string& text) const;

  const std::string api_base_;
  const std::string webhook_prefix_;
  Outbound& outbound_;
};

// The text helpers, for tests.
std::string markdownToMrkdwn(const std::string& text);
std::string convertTables(const std::string& text);
bool isTableSeparator(std::string_view line);
std::vector<std::string> parseTableRow(std::string_view line);
// Pieces of at most max bytes: at the last newline of the window when there
// is one after its first byte, else at a character boundary.
std::vector<std::string> slackSplitMessage(const std::string& text, size_t max);

}  // namespace tolvanix::channels
