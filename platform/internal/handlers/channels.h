// The chat channels of a workspace over HTTP, and the route chat platforms
// push their messages to:
//
//   GET    /channels/adapters                              ListAdapters (no guard)
//   GET    /workspaces/:id/channels                        List
//   POST   /workspaces/:id/channels                        Create
//   PATCH  /workspaces/:id/channels/:channelId             Update
//   DELETE /workspaces/:id/channels/:channelId             Delete
//   POST   /workspaces/:id/channels/:channelId/send        Send
//   POST   /workspaces/:id/channels/:channelId/test        Test
//   POST   /channels/discover                              Discover (admin)
//   POST   /webhooks/:type                                 Webhook (no guard; webhooks.cpp)
//
// Every change of a row is followed by a Reload of the manager, so the
// pollers follow the table at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "channels/manager.h"
#include "db/postgres.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

inline constexpr std::string_view kChannelTestMessage =
    "\U0001F514 Tolvanix AI channel test \u2014 connection successful!";

class ChannelHandler {
 public:
  // Both must outlive the handler.
  ChannelHandler(channels::Manager& manager, db::Pool& pool) : manager_(manager), pool_(pool) {}

  void ListAdapters(httpx::Request& req, httpx::Response& res) const;
  void List(httpx::Request& req, httpx::Response& res) const;
  void Create(httpx::Request& req, httpx::Response& res) const;
  void Update(httpx::Request& req, httpx::Response& res) const;
  void Delete(httpx::Request& req, httpx::Response& res) const;
  void Send(httpx::Request& req, httpx::Response& res) const;
  void Test(httpx::Request& req, httpx::Response& res) const;
  void Discover(httpx::Request& req, httpx::Response& res) const;
  void Webhook(httpx::Request& req, httpx::Response& res) const;

 private:
  channels::Manager& manager_;
  db::Pool& pool_;
};

// How List shows a sensitive value: a text of 16 bytes or more as its first
// 4 bytes, "..." and its last 4; anything shorter, or not a text, as "***".
std::string maskSecret(const jsonx::Json& value);
// config with every sensitive key that is present masked.
jsonx::Json maskConfig(jsonx::Json config);
// A new configuration for Update: each sensitive value that is "***" or the
// masked form of the stored (opened) value takes the stored value back, so
// a client that sends back what List showed keeps the real secret.
jsonx::Json keepMaskedSecrets(jsonx::Json incoming, const jsonx::Json& stored);

// The answer's message for a failed Telegram discovery.
std::string discoverErrorMessage(std::string_view error_text);

// ---- The webhook route's pieces (channels_webhook.cpp) ----

// Whether the configuration's comma-separated "chat_id" list holds chat_id;
// a missing, non-text or empty list never matches.
bool matchesChatID(const channels::Config& config, const std::string& chat_id);

// A leading "[name]" that routes a message to the channel of that agent.
struct Slug {
  std::string slug;    // the name trimmed, in lower case
  std::string routed;  // the text after "]" trimmed; the whole text when that is empty
};
std::optional<Slug> findSlug(std::string_view text);

// Whether the request carries the Ed25519 signature of (X-Signature-Timestamp
// + body) under the hexadecimal public key, in X-Signature-Ed25519.
bool verifyDiscordSignature(const httpx::Request& req, std::string_view public_key_hex);

// Whether the request carries "v0=" + hex HMAC-SHA256(signing_secret,
// "v0:" + timestamp + ":" + body) in X-Slack-Signature, with an
// X-Slack-Request-Timestamp within five minutes of now_unix.
bool verifySlackSignature(const httpx::Request& req, std::string_view signing_secret,
                          int64_t now_unix);

}  // namespace tolvanix::handlers
