/*
 * Answers the channel routes by checking the request, reading or changing rows of
 * workspace_channels and replying in JSON. Rows are looked up by channel and workspace together,
 * so a channel of another workspace reads as not found. Sensitive values are encrypted before a
 * configuration is written, and opened and then masked before List shows them; Update turns masks
 * that come back into the stored values. Create, Update and Delete call Reload only once their
 * statement has succeeded, so the manager sees the new table. Delivery and polling belong to the
 * manager, which Discover asks to pause pollers around its own fetch.
 */
#include "handlers/channels.h"

#include <chrono>
#include <cstdint>

#include "base/bind.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "base/uuid.h"
#include "channels/secret.h"
#include "channels/telegram.h"

namespace tolvanix::handlers {
namespace {

// Times leave the database as whole microseconds since the epoch.
constexpr char kListSQL[] =
    "SELECT id::text, workspace_id::text, channel_type, channel_config::text, enabled, "
    "allowed_users::text, message_count, (extract(epoch FROM created_at) * 1000000)::bigint, "
    "(extract(epoch FROM updated_at) * 1000000)::bigint, "
    "(extract(epoch FROM last_message_at) * 1000000)::bigint "
    "FROM workspace_channels WHERE workspace_id = $1 ORDER BY created_at";
// Columns not named here, such as message_count and the timestamps, take the table's defaults; the
// new id comes back for the answer.
constexpr char kCreateSQL[] =
    "INSERT INTO workspace_channels (workspace_id, channel_type, channel_config, enabled, "
    "allowed_users) VALUES ($1, $2, $3::jsonb, $4, $5::jsonb) RETURNING id::text";
// The text still holds encrypted values, so Update must open it before comparing any mask with it.
constexpr char kStoredConfigSQL[] =
    "SELECT channel_config::text FROM workspace_channels WHERE id = $1 AND workspace_id = $2";
// A null parameter keeps the column.
constexpr char kUpdateSQL[] =
    "UPDATE workspace_channels SET channel_config = COALESCE($3::jsonb, channel_config), "
    "allowed_users = COALESCE($4::jsonb, allowed_users), enabled = COALESCE($5, enabled), "
    "updated_at = now() WHERE id = $1 AND workspace_id = $2";
// With the workspace in the condition, a channel id of another workspace affects no row, which
// Delete answers with 404.
constexpr char kDeleteSQL[] = "DELETE FROM workspace_channels WHERE id = $1 AND workspace_id = $2";
// Only reads the two numbers Send compares; a null channel_budget means no limit.
constexpr char kBudgetSQL[] =
    "SELECT message_count, channel_budget FROM workspace_channels "
    "WHERE id = $1 AND workspace_id = $2";
// Test needs just the fact that the row belongs to the workspace, so no column is fetched.
constexpr char kExistsSQL[] = "SELECT 1 FROM workspace_channels WHERE id = $1 AND workspace_id = $2";

// Goes out with every successful discovery, also when chats were found.
constexpr char kDiscoverHint[] =
    "For groups: add bot and send a message. For DMs: send /start to the bot. Then retry.";

// The name is inserted as given, without an "@" in front. Discover uses this text only when the
// bot cannot read all group messages.
std::string PrivacyWarning(const std::string& bot_username) {
  return "\u26A0\uFE0F Group privacy mode is ON for this bot \u2014 it only sees commands and "
         "@mentions in groups. To let it see all group messages: open @BotFather \u2192 /mybots "
         "\u2192 " +
         bot_username +
         " \u2192 Bot Settings \u2192 Group Privacy \u2192 Turn off, then re-add the bot to the "
         "group.";
}

// Turns a microsecond column of kListSQL into a time text; 1500000 is one and a half seconds after
// the epoch. The field must not be null, since as() throws on null, so List tests last_message_at
// before calling this.
jsonx::Json Time(const pqxx::field& f) {
  return timefmt::RFC3339Nano(timefmt::SysTime(std::chrono::microseconds(f.as<int64_t>())));
}

// Ids that are not UUIDs name no row; they never reach a statement.
struct RowKey {
  std::string channel, workspace;
};
// Both ids must parse, and the row key carries their canonical form. Callers answer a missing key
// with 404, so a malformed id looks the same to the client as an unknown one.
std::optional<RowKey> KeyOf(const httpx::Request& req) {
  auto channel = CanonicalUUID(req.Param("channelId"));
  auto workspace = CanonicalUUID(req.Param("id"));
  if (!channel.has_value() || !workspace.has_value()) return std::nullopt;
  return RowKey{*channel, *workspace};
}

// The allowed users as listed: an array of texts, else null.
jsonx::Json AllowedUsers(const pqxx::field& f) {
  if (f.is_null()) return nullptr;
  auto users = jsonx::Parse(f.as<std::string>());
  // A channel created without allowed_users holds the JSON value null, not an SQL null; it parses
  // but is no array, so it ends as null here too.
  if (!users.has_value() || !users->is_array()) return nullptr;
  for (const auto& u : *users) {
    // One entry of another type turns the whole list into null rather than into a shorter list
    // that would look complete.
    if (!u.is_string()) return nullptr;
  }
  return *users;
}

// Compares the exact key name. maskConfig and keepMaskedSecrets both decide through this function,
// so they agree on which values are ever masked.
bool IsSensitive(std::string_view key) {
  for (std::string_view k : channels::sensitiveFields) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

std::string maskSecret(const jsonx::Json& value) {
  if (!value.is_string()) return "***";
  const auto& s = value.get_ref<const std::string&>();
  // At 16 bytes the two ends show 8 and 8 stay hidden; at 15 nothing is shown. A change here also
  // changes what keepMaskedSecrets recognises as a mask.
  if (s.size() < 16) return "***";
  return s.substr(0, 4) + "..." + s.substr(s.size() - 4);
}

jsonx::Json maskConfig(jsonx::Json config) {
  // List passes null for a configuration that is absent or cannot be parsed, and it goes through
  // unchanged.
  if (!config.is_object()) return config;
  // Only top-level keys are visited, and the values are replaced in place.
  for (auto& [key, value] : config.items()) {
    if (IsSensitive(key)) value = maskSecret(value);
  }
  return config;
}

// The stored object must already be decrypted, because masks are computed from plain values. Only
// keys the client sent are visited, so a stored key missing from the new configuration is not
// brought back.
jsonx::Json keepMaskedSecrets(jsonx::Json incoming, const jsonx::Json& stored) {
  if (!incoming.is_object() || !stored.is_object()) return incoming;
  for (auto& [key, value] : incoming.items()) {
    if (!IsSensitive(key) || !value.is_string()) continue;
    auto old = stored.find(key);
    if (old == stored.end()) continue;
    const auto& sent = value.get_ref<const std::string&>();
    // With "0123456789abcdef" stored, "0123...cdef" or "***" brings it back, while "9999...cdef"
    // counts as a new value. The name sent refers into value, so it must not be read after the
    // assignment.
    if (sent == "***" || sent == maskSecret(*old)) value = *old;
  }
  return incoming;
}

// Looks for case-sensitive fragments, and the first group that matches wins. A text with none of
// them, such as "getMe: Internal Server Error", gets the general message at the end.
std::string discoverErrorMessage(std::string_view text) {
  auto has = [text](std::string_view part) { return text.find(part) != std::string_view::npos; };
  if (has("invalid bot token") || has("Unauthorized") || has("Not Found")) {
    return "Invalid bot token. Check the token from @BotFather and try again.";
  }
  if (has("Conflict") || has("terminated by other")) {
    return "This bot is already connected to another channel. Disconnect the existing channel "
           "first, or wait 30 seconds and retry.";
  }
  if (has("no route to host") || has("i/o timeout")) {
    return "Cannot reach Telegram API. Check your network connection and try again.";
  }
  return "Failed to connect to Telegram. Check your bot token and try again.";
}

void ChannelHandler::ListAdapters(httpx::Request&, httpx::Response& res) const {
  res.Json(200, manager_.registry().ListAdapters());
}

void ChannelHandler::List(httpx::Request& req, httpx::Response& res) const {
  jsonx::Json out = jsonx::Json::array();
  auto workspace = CanonicalUUID(req.Param("id"));
  // A malformed workspace id gets the same empty list as a workspace without channels.
  if (!workspace.has_value()) return res.Json(200, out);
  auto rows = pool_.Exec(req.ctx, kListSQL, *workspace);
  if (!rows.has_value()) {
    logx::Printf("Channels: list query failed for workspace {}: {}", *workspace,
                 rows.error().message());
    return res.Error(500, "query failed");
  }
  for (const auto& row : *rows) {
    jsonx::Json entry;
    // The guard is set per row: a column that cannot be converted drops that row with a log line,
    // and the others are still listed.
    try {
      std::string id = row[0].as<std::string>();
      jsonx::Json config = nullptr;
      if (!row[3].is_null()) {
        auto parsed = jsonx::Parse(row[3].as<std::string>());
        if (parsed.has_value()) config = *parsed;
      }
      if (config.is_object()) {
        // A failed decryption is only logged. The row stays in the list, and its sensitive keys
        // are masked all the same.
        if (auto st = channels::DecryptSensitiveFields(config); !st.has_value()) {
          logx::Printf("Channels: decrypt config on list for channel {}: {}", id,
                       st.error().message());
        }
      }
      // The indexes follow the column order of kListSQL, so both must change together.
      entry = {{"id", id},
               {"workspace_id", row[1].as<std::string>()},
               {"channel_type", row[2].as<std::string>()},
               {"config", maskConfig(std::move(config))},
               {"enabled", row[4].as<bool>()},
               {"allowed_users", AllowedUsers(row[5])},
               {"message_count", row[6].as<int64_t>()},
               {"created_at", Time(row[7])},
               {"updated_at", Time(row[8])}};
      // The key is left out, not set to null, while the channel has no last message.
      if (!row[9].is_null()) entry["last_message_at"] = Time(row[9]);
    } catch (const std::exception& e) {
      logx::Printf("Channels: list scan error: {}", e.what());
      continue;
    }
    out.push_back(std::move(entry));
  }
  res.Json(200, out);
}

// The order matters: the adapter validates plain values, then they are encrypted, then stored. The
// manager is reloaded last, when the row exists.
void ChannelHandler::Create(httpx::Request& req, httpx::Response& res) const {
  std::string type;
  jsonx::Json config = nullptr;
  std::optional<std::vector<std::string>> allowed;
  bool enabled = true;
  // Each field is optional here so that a missing channel_type gets its own message below; a field
  // of the wrong type is reported as invalid JSON. The config is bound as raw JSON, so its kind is
  // checked separately.
  if (!jsonx::Bind(req.body, jsonx::Optional("channel_type", &type),
                   jsonx::Optional("config", &config), jsonx::Optional("allowed_users", &allowed),
                   jsonx::Optional("enabled", &enabled))
           .has_value() ||
      !(config.is_null() || config.is_object())) {
    return res.Error(400, "invalid JSON");
  }
  if (type.empty()) return res.Error(400, "channel_type is required");
  const channels::ChannelAdapter* adapter = manager_.registry().GetAdapter(type);
  if (adapter == nullptr) return res.Error(400, "unsupported channel_type: " + type);
  // A missing config is validated as an empty object, which lets the adapter name the field it
  // needs.
  if (config.is_null()) config = jsonx::Json::object();
  if (auto st = adapter->ValidateConfig(config); !st.has_value()) {
    return res.Error(400, "invalid config: " + st.error().message());
  }
  const std::string workspace = req.Param("id");
  if (auto st = channels::EncryptSensitiveFields(config); !st.has_value()) {
    logx::Printf("Channels: encrypt config failed for workspace {}: {}", workspace,
                 st.error().message());
    return res.Error(500, "encrypt failed");
  }
  // A missing list is written as the JSON text "null", an empty one as "[]".
  jsonx::Json users = allowed.has_value() ? jsonx::Json(*allowed) : jsonx::Json(nullptr);
  auto rows = pool_.Exec(req.ctx, kCreateSQL, workspace, type, jsonx::Dump(config), enabled,
                         jsonx::Dump(users));
  // A refused insert, such as a second channel of the same type, also ends here as a 500.
  if (!rows.has_value() || rows->empty()) {
    logx::Printf("Channels: create failed for workspace {}: {}", workspace,
                 rows.has_value() ? std::string("no id returned") : rows.error().message());
    return res.Error(500, "failed to create channel");
  }
  std::string id = (*rows)[0][0].as<std::string>();
  manager_.Reload(req.ctx);
  res.Json(201, {{"id", id}, {"channel_type", type}, {"enabled", enabled}});
}

// Changes only the fields that were sent. A sent config replaces the stored object as a whole
// instead of being merged into it.
void ChannelHandler::Update(httpx::Request& req, httpx::Response& res) const {
  jsonx::Json config = nullptr;
  std::optional<std::vector<std::string>> allowed;
  std::optional<bool> enabled;
  if (!jsonx::Bind(req.body, jsonx::Optional("config", &config),
                   jsonx::Optional("allowed_users", &allowed), jsonx::Optional("enabled", &enabled))
           .has_value() ||
      !(config.is_null() || config.is_object())) {
    return res.Error(400, "invalid JSON");
  }
  auto key = KeyOf(req);
  if (!key.has_value()) return res.Error(404, "channel not found");
  // Left unset it is bound as null, and COALESCE in kUpdateSQL then keeps the column; users_text
  // and enabled work the same way.
  std::optional<std::string> config_text;
  if (!config.is_null()) {
    // A sent-back mask keeps the stored secret: the stored row is opened to
    // compare against what List would have shown.
    auto stored = pool_.Exec(req.ctx, kStoredConfigSQL, key->channel, key->workspace);
    if (!stored.has_value()) {
      logx::Printf("Channels: update failed for channel {}: {}", key->channel,
                   stored.error().message());
      return res.Error(500, "update failed");
    }
    if (stored->empty()) return res.Error(404, "channel not found");
    if (!(*stored)[0][0].is_null()) {
      auto old = jsonx::Parse((*stored)[0][0].as<std::string>());
      if (old.has_value() && old->is_object() &&
          channels::DecryptSensitiveFields(*old).has_value()) {
        // Must run before the encryption below, since an encrypted value would no longer equal any
        // mask.
        config = keepMaskedSecrets(std::move(config), *old);
      }
    }
    if (auto st = channels::EncryptSensitiveFields(config); !st.has_value()) {
      logx::Printf("Channels: encrypt update for workspace {}: {}", key->workspace,
                   st.error().message());
      return res.Error(500, "encrypt failed");
    }
    config_text = jsonx::Dump(config);
  }
  std::optional<std::string> users_text;
  // An empty array becomes "[]" and replaces the list; only an absent or null field keeps it.
  if (allowed.has_value()) users_text = jsonx::Dump(jsonx::Json(*allowed));
  auto r = pool_.Exec(req.ctx, kUpdateSQL, key->channel, key->workspace, config_text, users_text,
                      enabled);
  if (!r.has_value()) {
    logx::Printf("Channels: update failed for channel {}: {}", key->channel, r.error().message());
    return res.Error(500, "update failed");
  }
  // The first existence check for requests without a config, and for the others it catches a row
  // deleted since it was read.
  if (r->affected_rows() == 0) return res.Error(404, "channel not found");
  manager_.Reload(req.ctx);
  res.Json(200, {{"status", "updated"}});
}

void ChannelHandler::Delete(httpx::Request& req, httpx::Response& res) const {
  auto key = KeyOf(req);
  if (!key.has_value()) return res.Error(404, "channel not found");
  auto r = pool_.Exec(req.ctx, kDeleteSQL, key->channel, key->workspace);
  if (!r.has_value()) {
    logx::Printf("Channels: delete failed for channel {}: {}", key->channel, r.error().message());
    return res.Error(500, "delete failed");
  }
  if (r->affected_rows() == 0) return res.Error(404, "channel not found");
  manager_.Reload(req.ctx);
  res.Json(200, {{"status", "deleted"}});
}

void ChannelHandler::Send(httpx::Request& req, httpx::Response& res) const {
  std::string text;
  // The text is checked before the ids, so an empty text is a 400 even when the channel does not
  // exist.
  if (!jsonx::Bind(req.body, jsonx::Optional("text", &text)).has_value() || text.empty()) {
    return res.Error(400, "text is required");
  }
  auto key = KeyOf(req);
  if (!key.has_value()) return res.Error(404, "channel not found");
  auto rows = pool_.Exec(req.ctx, kBudgetSQL, key->channel, key->workspace);
  if (!rows.has_value()) {
    logx::Printf("Channels: budget check failed for channel {}: {}", key->channel,
                 rows.error().message());
    return res.Error(500, "query failed");
  }
  if (rows->empty()) return res.Error(404, "channel not found");
  const auto& row = (*rows)[0];
  // The limit is reached when the counter equals it: 9 of 10 still sends, 10 of 10 answers 429.
  // The counter is not changed here.
  if (!row[1].is_null() && row[0].as<int64_t>() >= row[1].as<int64_t>()) {
    return res.Error(429, "channel budget exceeded");
  }
  if (auto st = manager_.SendOutbound(req.ctx, key->channel, text); !st.has_value()) {
    return res.Error(500, st.error().message());
  }
  res.Json(200, {{"status", "sent"}});
}

// Reads neither the enabled flag nor the budget, so a disabled channel or one at its limit can
// still be tried out.
void ChannelHandler::Test(httpx::Request& req, httpx::Response& res) const {
  auto key = KeyOf(req);
  if (!key.has_value()) return res.Error(404, "channel not found");
  auto rows = pool_.Exec(req.ctx, kExistsSQL, key->channel, key->workspace);
  if (!rows.has_value()) return res.Error(500, "query failed");
  if (rows->empty()) return res.Error(404, "channel not found");
  if (auto st = manager_.SendOutbound(req.ctx, key->channel, std::string(kChannelTestMessage));
      !st.has_value()) {
    return res.Error(500, st.error().message());
  }
  res.Json(200, {{"status", "ok"}, {"message", "test message sent"}});
}

void ChannelHandler::Discover(httpx::Request& req, httpx::Response& res) const {
  std::string type, token, workspace;
  // A body that cannot be bound gets the same answer as a missing token. The workspace comes from
  // the body, because this route has no id in its path.
  if (!jsonx::Bind(req.body, jsonx::Optional("channel_type", &type),
                   jsonx::Optional("bot_token", &token), jsonx::Optional("workspace_id", &workspace))
           .has_value() ||
      token.empty()) {
    return res.Error(400, "bot_token is required");
  }
  if (workspace.empty()) return res.Error(400, "workspace_id is required");
  const channels::ChannelAdapter* adapter = manager_.registry().GetAdapter(type);
  if (adapter == nullptr) return res.Error(400, "unsupported channel_type");
  // The cast both finds out whether the adapter supports discovery and gives access to
  // DiscoverChats.
  const auto* telegram = dynamic_cast<const channels::TelegramAdapter*>(adapter);
  if (telegram == nullptr) return res.Error(400, "discovery not supported for " + type);

  // The discovery's own update fetch must not compete with a running long
  // poll of the same bot; the pollers come back a second after the answer.
  std::function<void()> resume = manager_.PausePollersForToken(workspace, token);
  auto found = telegram->DiscoverChats(req.ctx, token);
  if (!found.has_value()) {
    logx::Printf("Channels: discover error: {}", found.error().message());
    // The adapter's own text goes to the log only; the client gets one of four fixed messages.
    res.Error(400, discoverErrorMessage(found.error().message()));
  } else {
    jsonx::Json chats = jsonx::Json::array();
    for (const auto& chat : found->Chats) {
      chats.push_back({{"chat_id", chat.chat_id}, {"name", chat.name}, {"type", chat.type}});
    }
    // The privacy_warning key is present either way, and empty when the bot can read all group
    // messages.
    res.Json(200, {{"bot_username", found->BotUsername},
                   {"chats", std::move(chats)},
                   {"can_read_all_group_messages", found->CanReadAllGroupMessages},
                   {"privacy_warning",
                    found->CanReadAllGroupMessages ? "" : PrivacyWarning(found->BotUsername)},
                   {"hint", kDiscoverHint}});
  }
  // Success and failure both come through here. An early return added after the pause would skip
  // this call and the pollers would not be resumed.
  resume();
}

}  // namespace tolvanix::handlers
