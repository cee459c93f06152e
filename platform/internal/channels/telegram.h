// Telegram: the one platform that is long-polled. The poller hands chat
// messages to the manager, answers the bot commands and approval buttons
// itself and follows the bot joining and leaving chats; replies go out in
// chunks, Markdown first; discovery lists the chats that wrote to a bot.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "channels/adapter.h"
#include "channels/outbound.h"

namespace tolvanix::channels {

inline constexpr size_t telegramMaxMessageLen = 4096;
inline constexpr std::chrono::seconds telegramPollInterval{2};
inline constexpr int telegramDiscoverTimeout = 5;  // seconds of the discovery long poll

struct DiscoveredChat {
  std::string chat_id{}, name{}, type{};
};

struct DiscoverResult {
  std::string BotUsername{};
  std::vector<DiscoveredChat> Chats{};  // first-seen order
  bool CanReadAllGroupMessages = false;
};

// "^\d+:[A-Za-z0-9_-]{30,}$". Checked before any request path is built, so
// a stored token can never change which API path is called.
bool ValidTelegramToken(std::string_view token);

class TelegramAdapter : public ChannelAdapter, public TypingSender {
 public:
  // outbound and hooks (the registry's) outlive the adapter.
  TelegramAdapter(const Settings& settings, Outbound& outbound, const Hooks& hooks)
      : api_base_(settings.telegram_api_base), outbound_(outbound), hooks_(hooks) {}
  ~TelegramAdapter() override;

  std::string DisplayName() const override { return "Telegram"; }
  Result<WebhookResult> ParseWebhook(const httpx::Request& req, httpx::Response& res,
                                     const Config& config) const override;
  Status SendMessage(const Context& ctx, const Config& config, const std::string& chat_id,
                     const std::string& text) const override;
  Status StartPolling(const Context& ctx, const Config& config,
                      const MessageHandler& on_message) const override;
  std::string Type() const override { return "telegram"; }
  Status ValidateConfig(const Config& config) const override;
  void SendTyping(const Config& config, const std::string& chat_id) const override;

  // The chats that wrote to the bot (their updates stay unconfirmed). Errors:
  // "invalid bot token format"; "invalid bot token: ..." only when the API
  // refused the token (401, 404); "telegram bot init: ..." when the API
  // could not be reached ("no route to host", "i/o timeout") or failed;
  // "failed to get updates: ...".
  Result<DiscoverResult> DiscoverChats(const Context& ctx, const std::string& bot_token) const;

  // The back-off before the n-th retry of a poller's failed start.
  static std::chrono::milliseconds StartBackoff(int n);

  struct Bot;
  struct ApiAnswer;

 private:
  Result<std::shared_ptr<const Bot>> getBot(const Context& ctx, const std::string& token) const;
  Result<std::shared_ptr<const Bot>> NewBot(const Context& ctx, const std::string& token) const;
  void invalidateBot(const std::string& token) const;
  ApiAnswer Call(const Context& ctx, const std::string& token, const std::string& method,
                 const jsonx::Json& params) const;
  void sendWithFallback(const std::string& token, jsonx::Json message) const;
  // Handles one update of a poll.
  void HandleUpdate(const Context& ctx, const std::string& token, const std::string& channel_id,
                    const Config& config, const jsonx::Json& update,
                    const MessageHandler& on_message) const;
  bool handleCommand(const Context& ctx, const std::string& token, const jsonx::Json& message,
                     const std::string& channel_id) const;
  void handleMyChatMember(const std::string& token, const jsonx::Json& change) const;

  const std::string api_base_;
  Outbound& outbound_;
  const Hooks& hooks_;
  // Never held across a network call.
  mutable std::shared_mutex botCacheMu_;
  mutable std::map<std::string, std::shared_ptr<const Bot>> botCache_;  // guarded by botCacheMu_
};

// The helpers, for tests.
std::vector<std::string> parseChatIDs(const Config& config);
bool isChatAllowed(const Config& config, const std::string& chat_id);
std::vector<std::string> splitLongMessage(const std::string& text, size_t max_len);

}  // namespace tolvanix::channels
