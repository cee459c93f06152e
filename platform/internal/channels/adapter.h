// What every chat platform implements, the platform-neutral inbound message,
// and the registry of adapters (filled once at start-up, read-only after).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "httpx/http.h"

namespace tolvanix::channels {

// A decoded channel_config object after DecryptSensitiveFields.
using Config = jsonx::Json;

struct InboundMessage {
  std::string ChatID{};
  std::string UserID{};  // "" when the platform names no sender
  std::string Username{};
  std::string Text{};
  std::string MessageID{};
  std::optional<std::map<std::string, std::string>> Metadata{};
};

// What ParseWebhook found: a message to hand on (or none), and whether the
// adapter already answered the request itself.
struct WebhookResult {
  std::optional<InboundMessage> message;
  bool answered = false;
};

// (ctx, channel id, message): handed to StartPolling.
using MessageHandler =
    std::function<Status(const Context&, const std::string&, const InboundMessage&)>;

class ChannelAdapter {
 public:
  virtual ~ChannelAdapter() = default;
  virtual std::string DisplayName() const = 0;
  virtual Result<WebhookResult> ParseWebhook(const httpx::Request& req, httpx::Response& res,
                                             const Config& config) const = 0;
  virtual Status SendMessage(const Context& ctx, const Config& config, const std::string& chat_id,
                             const std::string& text) const = 0;
  // Returns when ctx ends (ok) or on a fatal condition. Webhook platforms
  // keep this default, which returns at once.
  virtual Status StartPolling(const Context& /*ctx*/, const Config& /*config*/,
                              const MessageHandler& /*on_message*/) const {
    return Ok();
  }
  virtual std::string Type() const = 0;
  // The error text is shown to API callers.
  virtual Status ValidateConfig(const Config& config) const = 0;
};

// The optional capability the manager discovers with dynamic_cast.
class TypingSender {
 public:
  virtual ~TypingSender() = default;
  virtual void SendTyping(const Config& config, const std::string& chat_id) const = 0;
};

// Work of the Telegram adapter that needs the manager, Redis or the
// database; they do nothing until the Manager is built.
struct Hooks {
  // (ctx, channel id, chat id): the "/reset" command.
  std::function<void(const Context&, const std::string&, const std::string&)> clearChatHistory;
  // (ctx, chat id, bot token): the bot was removed from the chat.
  std::function<void(const Context&, const std::string&, const std::string&)>
      disableChannelByChatID;
  // (ctx, channel id, user id, chat id): whether the channel's allowed_users
  // admit the sender; checked before a poller answers a command or a button
  // itself. A refusal is logged by the hook.
  std::function<bool(const Context&, const std::string&, const std::string&, const std::string&)>
      senderAllowed;
};

class Registry {
 public:
  Registry();
  void Add(std::unique_ptr<ChannelAdapter> adapter);
  // Null when no adapter serves the type.
  const ChannelAdapter* GetAdapter(std::string_view channel_type) const;
  // [{"type", "display_name"}], one per adapter.
  jsonx::Json ListAdapters() const;
  // Set by the Manager before any poller starts; fixed afterwards.
  Hooks& hooks() { return hooks_; }
  const Hooks& hooks() const { return hooks_; }

 private:
  std::map<std::string, std::unique_ptr<ChannelAdapter>, std::less<>> adapters_;
  Hooks hooks_;
};

// A text member of config, or "" when absent or not a text.
std::string ConfigString(const Config& config, std::string_view key);
// A member of a decoded platform record, or null when absent or when obj is
// not an object.
const jsonx::Json& JsonMember(const jsonx::Json& obj, std::string_view key);

}  // namespace tolvanix::channels
