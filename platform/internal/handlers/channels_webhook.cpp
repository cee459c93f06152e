// POST /webhooks/:type: a delivery is handed on only to a channel whose own
// proof it carries (a Slack signature under the row's signing secret, the
// row's Telegram secret token, the row's Lark verification token, a Discord
// signature under the row's application key), so a secret stored by one
// workspace never lets a platform write into another workspace's channel.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>

#include "base/log.h"
#include "base/strings.h"
#include "channels/manager.h"
#include "crypto/equal.h"
#include "handlers/channels.h"
#include "webhooksig/webhooksig.h"

namespace tolvanix::handlers {
namespace {

using channels::ChannelRow;
using channels::ConfigString;

constexpr int64_t kSlackMaxSkewSeconds = 5 * 60;
constexpr size_t kMaxSlugEnd = 39;  // the last byte position of the "]"

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Replace(std::string s, char from, std::string_view to) {
  std::string out;
  for (char c : s) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

bool SlugChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '_' || c == '-';
}

// Whether the row holds a non-empty secret under key and sent equals it.
bool SecretMatches(const channels::Config& config, std::string_view key, std::string_view sent) {
  std::string want = ConfigString(config, key);
  return !want.empty() && crypto::ConstantTimeEqual(want, sent);
}

// The top-level JSON object of a delivery; null when it is not one.
jsonx::Json BodyObject(const httpx::Request& req) {
  auto doc = jsonx::Parse(req.body);
  return doc.has_value() && doc->is_object() ? *doc : jsonx::Json(nullptr);
}

// The Lark verification token a delivery carries: an event's in its
// header, a URL verification's at the top.
std::string LarkToken(const jsonx::Json& body) {
  if (!body.is_object()) return "";
  auto header = body.find("header");
  if (header != body.end() && header->is_object()) return jsonx::GetString(*header, "token");
  return jsonx::GetString(body, "token");
}

}  // namespace

bool matchesChatID(const channels::Config& config, const std::string& chat_id) {
  std::string list = ConfigString(config, "chat_id");
  if (list.empty()) return false;
  for (const auto& id : channels::splitChatIDs(list)) {
    if (id == chat_id) return true;
  }
  return false;
}

std::optional<Slug> findSlug(std::string_view text) {
  if (text.size() < 3 || text.front() != '[') return std::nullopt;
  size_t close = text.find(']');
  if (close == std::string_view::npos || close < 2 || close > kMaxSlugEnd) return std::nullopt;
  std::string slug = Lower(TrimSpace(text.substr(1, close - 1)));
  if (slug.empty()) return std::nullopt;
  for (char c : slug) {
    if (!SlugChar(c)) return std::nullopt;
  }
  std::string routed(TrimSpace(text.substr(close + 1)));
  if (routed.empty()) routed = std::string(text);
  return Slug{std::move(slug), std::move(routed)};
}

bool verifyDiscordSignature(const httpx::Request& req, std::string_view public_key_hex) {
  std::string signature = req.headers.Get("X-Signature-Ed25519");
  std::string timestamp = req.headers.Get("X-Signature-Timestamp");
  if (signature.empty() || timestamp.empty() || public_key_hex.empty()) return false;
  auto key = webhooksig::HexDecode(public_key_hex);
  if (!key.has_value() || key->size() != 32) return false;
  auto sig = webhooksig::HexDecode(signature);
  if (!sig.has_value()) return false;
  return webhooksig::VerifyEd25519(*key, timestamp + req.body, *sig);
}

bool verifySlackSignature(const httpx::Request& req, std::string_view signing_secret,
                          int64_t now_unix) {
  if (signing_secret.empty()) return false;
  std::string timestamp = req.headers.Get("X-Slack-Request-Timestamp");
  int64_t ts = 0;
  auto [end, ec] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), ts);
  if (timestamp.empty() || ec != std::errc() || end != timestamp.data() + timestamp.size()) {
    return false;
  }
  if (ts < now_unix - kSlackMaxSkewSeconds || ts > now_unix + kSlackMaxSkewSeconds) return false;
  std::string want =
      "v0=" + webhooksig::HexEncode(webhooksig::HMACSHA256(signing_secret, "v0:" + timestamp + ":" + req.body));
  return crypto::ConstantTimeEqual(want, req.headers.Get("X-Slack-Signature"));
}

void ChannelHandler::Webhook(httpx::Request& req, httpx::Response& res) const {
  const std::string type = req.Param("type");
  const channels::ChannelAdapter* adapter = manager_.registry().GetAdapter(type);
  if (adapter == nullptr) return res.Error(404, "unknown channel type");

  // The enabled rows of the type, read once: Discord and Lark need them
  // before the delivery is parsed.
  std::optional<std::vector<ChannelRow>> rows;
  auto load = [&]() -> bool {
    if (rows.has_value()) return true;
    auto r = manager_.EnabledChannels(req.ctx, type);
    if (!r.has_value()) {
      logx::Printf("Channels: webhook channel lookup failed for {}: {}", type, r.error().message());
      return false;
    }
    rows = std::move(*r);
    return true;
  };

  // Discord: the keys that verified the signature, one per row (the
  // setting stands in for a row without its own key, and for no row).
  // Read at every delivery, untrimmed.
  const char* env_key = type == "discord" ? std::getenv("DISCORD_APP_PUBLIC_KEY") : nullptr;
  const std::string fallback_key = env_key == nullptr ? "" : env_key;
  std::map<std::string, bool> verified;
  auto row_key = [&fallback_key](const ChannelRow& row) {
    std::string own = ConfigString(row.Config, "app_public_key");
    return own.empty() ? fallback_key : own;
  };
  if (type == "discord") {
    if (!load()) return res.Error(500, "channel lookup failed");
    std::vector<std::string> keys;
    for (const auto& row : *rows) keys.push_back(row_key(row));
    if (rows->empty()) keys.push_back(fallback_key);
    bool any = false;
    for (const auto& key : keys) {
      auto [it, fresh] = verified.try_emplace(key, false);
      if (fresh) it->second = verifyDiscordSignature(req, key);
      any = any || it->second;
    }
    if (!any) return res.Error(401, "invalid signature");
    // The platform accepts an interactions endpoint only once it answers
    // a signed ping with a pong.
    jsonx::Json body = BodyObject(req);
    if (body.is_object() && body.value("type", jsonx::Json()) == 1) return res.Json(200, {{"type", 1}});
  }

  jsonx::Json lark_body = type == "lark" ? BodyObject(req) : jsonx::Json(nullptr);
  const std::string lark_token = LarkToken(lark_body);
  if (type == "lark" && jsonx::GetString(lark_body, "type") == "url_verification") {
    if (!load()) return res.Error(500, "channel lookup failed");
    bool passes = rows->empty();
    for (const auto& row : *rows) {
      passes = passes || ConfigString(row.Config, "verify_token").empty() ||
               SecretMatches(row.Config, "verify_token", lark_token);
    }
    if (!passes) return res.Error(400, "parse error: lark: url_verification token mismatch");
  }

  auto parsed = adapter->ParseWebhook(req, res, jsonx::Json::object());
  if (!parsed.has_value()) return res.Error(400, "parse error: " + parsed.error().message());
  if (parsed->answered) return;
  if (!parsed->message.has_value()) return res.Json(200, {{"status", "ignored"}});
  channels::InboundMessage msg = std::move(*parsed->message);
  std::optional<Slug> slug = findSlug(msg.Text);

  if (!load()) return res.Error(500, "channel lookup failed");
  const std::string telegram_secret = req.headers.Get("X-Telegram-Bot-Api-Secret-Token");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<const ChannelRow*> candidates;
  for (const auto& row : *rows) {
    const auto& cfg = row.Config;
    if (!ConfigString(cfg, "webhook_secret").empty() &&
        !SecretMatches(cfg, "webhook_secret", telegram_secret)) {
      continue;
    }
    bool proven = true;
    if (type == "telegram") proven = !ConfigString(cfg, "webhook_secret").empty();
    if (type == "lark") proven = SecretMatches(cfg, "verify_token", lark_token);
    if (type == "slack") proven = verifySlackSignature(req, ConfigString(cfg, "signing_secret"), now);
    if (type == "discord") proven = verified[row_key(row)];
    if (proven && matchesChatID(cfg, msg.ChatID)) candidates.push_back(&row);
  }

  if (candidates.empty()) return res.Json(200, {{"status", "no_channel"}});
  const ChannelRow* chosen = candidates.front();
  if (slug.has_value()) {
    chosen = nullptr;
    jsonx::Json available = nullptr;
    for (const ChannelRow* row : candidates) {
      std::string name = Lower(ConfigString(row->Config, "username"));
      if (name.empty()) continue;
      std::string hyphened = Replace(name, ' ', "-");
      if (chosen == nullptr && (name == slug->slug || hyphened.starts_with(slug->slug) ||
                                Replace(name, ' ', "").starts_with(slug->slug))) {
        chosen = row;
      }
      available.push_back("[" + hyphened + "]");
    }
    if (chosen == nullptr) {
      return res.Json(200, {{"status", "unknown_agent"},
                            {"requested_slug", slug->slug},
                            {"available_slugs", available}});
    }
    msg.Text = slug->routed;
  }
  manager_.StartInbound(*chosen, std::move(msg));
  res.Json(200, {{"status", "accepted"}});
}

}  // namespace tolvanix::handlers
