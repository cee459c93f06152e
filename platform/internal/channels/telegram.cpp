/*
 * Connects a channel to the Telegram Bot API: it sends texts, receives messages by long polling or
 * webhook, and finds the chats a bot token has seen. Requests to the API go through Call, which
 * checks the token's form and turns each outcome into an ApiAnswer. The poller gets the bot,
 * removes a webhook, then feeds each update to HandleUpdate, which sorts button presses,
 * membership changes, commands and ordinary messages. Webhook deliveries are just converted and
 * returned. Bots are cached by token under botCacheMu_, and a 401 while sending or polling drops
 * the entry.
 */
#include "channels/telegram.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace tolvanix::channels {

// What getMe reported about a token. It is handed out as a shared pointer to const, so a holder
// can go on reading it after invalidateBot has erased the cache entry.
struct TelegramAdapter::Bot {
  std::string username;
  bool can_read_all_group_messages = false;
};

// One Bot API call's outcome. code is the API's error_code (or the HTTP
// status of an answer that is not the API's) when the API refused the call,
// 0 for network and decoding failures.
struct TelegramAdapter::ApiAnswer {
  Result<jsonx::Json> result;
  // It is 0 after a success too, so result has to be checked before code means anything.
  int code = 0;
  int retry_after = 0;  // seconds, with code 429
};

namespace {

constexpr std::chrono::seconds kCallTimeout{15};
constexpr std::chrono::seconds kLongPollSlack{10};  // beyond the long poll's own time-out
constexpr int kPollTimeout = 30;                    // seconds of the poller's long poll
// A batch of updates can be far larger than the answer to one call, so getUpdates gets 8 MiB and
// the other methods 1 MiB.
constexpr size_t kUpdatesAnswerBytes = 8 << 20;
constexpr size_t kCallAnswerBytes = 1 << 20;
constexpr std::chrono::seconds kMaxStartBackoff{60};

// An entry of the command menu that DiscoverChats registers. Listing a command here does not make
// it work: without a branch in handleCommand it reaches the agent as an ordinary message.
struct BotCommand {
  const char* command;
  const char* description;
};
constexpr BotCommand kBotCommands[] = {
    {"start", "Connect this chat to the agent"},
    {"help", "Show available commands"},
    {"reset", "Clear conversation history"},
    {"cancel", "Cancel current request"},
};

// The single asterisks are Telegram's Markdown for bold; handleCommand sends this text with that
// parse mode.
constexpr char kHelpText[] =
    "*Tolvanix AI Bot Commands*\n\n/help — Show this help\n/reset — Clear conversation "
    "history\n/cancel — Cancel current request (best-effort)\n\nJust send any message and I'll "
    "forward it to the agent.";

// Turns an API or HTTP code into an error kind. The kinds for 401 and 404 matter beyond the text,
// because Refused reads them to tell a bad token from an outage. Codes without a case, such as 429
// and 502, become Unavailable.
tl::unexpected<Error> ApiError(int code, std::string text) {
  switch (code) {
    case 400:
      return InvalidArgument(std::move(text));
    case 401:
      return Unauthenticated(std::move(text));
    case 403:
      return PermissionDenied(std::move(text));
    case 404:
      return NotFound(std::move(text));
    case 409:
      return FailedPrecondition(std::move(text));
    default:
      return Unavailable(std::move(text));
  }
}

// A refusal of the token by the API, as against an API that cannot be reached.
bool Refused(const Error& e) { return IsUnauthenticated(e) || IsNotFound(e); }

// An id member in decimal: numbers as they are, texts unchanged, "" otherwise.
std::string IdText(const jsonx::Json& obj, std::string_view key) {
  // This check lets callers pass the result of a JsonMember lookup without testing it first.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  // Group ids are negative and can exceed 32 bits, so the value is read as int64_t: -1001234567890
  // keeps all its digits. A number with a fraction part is not an integer here and gives "".
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_string()) return it->get<std::string>();
  return "";
}

// Accepts a text that is one whole decimal int64_t and sets why only on failure. "-1001" parses,
// "12a" is invalid syntax because parsing stops before the end, and "99999999999999999999" is out
// of range.
std::optional<int64_t> ParseChatID(const std::string& s, std::string* why) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    *why = "value out of range";
    return std::nullopt;
  }
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || s[0] == '+') {
    *why = "invalid syntax";
    return std::nullopt;
  }
  return v;
}

// The message or channel post of an update, or null.
const jsonx::Json& MessageOf(const jsonx::Json& update) {
  // The returned reference can point into update, so update must outlive it.
  const jsonx::Json& m = JsonMember(update, "message");
  return m.is_object() ? m : JsonMember(update, "channel_post");
}

// A chat message as the manager sees it; without a sender the user name is
// no_sender_name.
InboundMessage Inbound(const jsonx::Json& m, const std::string& no_sender_name) {
  const jsonx::Json& from = JsonMember(m, "from");
  const jsonx::Json& chat = JsonMember(m, "chat");
  InboundMessage out{.ChatID = IdText(chat, "id"),
                     .Text = jsonx::GetString(m, "text"),
                     .MessageID = IdText(m, "message_id")};
  std::string first, last;
  // Channel posts usually come without a sender; UserID then stays empty.
  if (from.is_object()) {
    out.UserID = IdText(from, "id");
    out.Username = jsonx::GetString(from, "username");
    first = jsonx::GetString(from, "first_name");
    last = jsonx::GetString(from, "last_name");
    // A sender without a username is shown by first name. no_sender_name is not used here, even if
    // both are empty.
    if (out.Username.empty()) out.Username = first;
  } else {
    out.Username = no_sender_name;
  }
  // The three keys are present in either case, with an empty text for what Telegram did not send.
  out.Metadata = std::map<std::string, std::string>{
      {"chat_type", jsonx::GetString(chat, "type")}, {"first_name", first}, {"last_name", last}};
  return out;
}

// "[a b]": a list as the log lines print it.
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? " " : "") + items[i];
  return out + "]";
}

// Whole seconds print as "64s", anything else in milliseconds, as "1500ms".
std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

// Accepts digits, a colon and at least 30 letters, digits, underscores or hyphens. Call puts the
// token into the URL path, and this set has no slash, question mark, percent sign or dot that
// could change it. A second colon also fails, since it is not in the set.
bool ValidTelegramToken(std::string_view token) {
  size_t colon = token.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (token[i] < '0' || token[i] > '9') return false;
  }
  std::string_view rest = token.substr(colon + 1);
  if (rest.size() < 30) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

std::vector<std::string> parseChatIDs(const Config& config) {
  std::vector<std::string> out;
  // Telegram chat ids are integers: one stored as a JSON number names its chat.
  if (const jsonx::Json& id = JsonMember(config, "chat_id"); id.is_number_integer()) {
    // The number is used whole, without the comma splitting below.
    return {IdText(config, "chat_id")};
  }
  std::string raw = ConfigString(config, "chat_id");
  if (raw.empty()) return out;
  size_t start = 0;
  // Pieces are trimmed and empty ones dropped: "12, ,-34" gives "12" and "-34". Order and
  // duplicates are kept.
  while (true) {
    size_t comma = raw.find(',', start);
    // For the last piece comma is npos, which makes substr take the rest of the text.
    std::string_view part = TrimSpace(
        std::string_view(raw).substr(start, comma == std::string::npos ? comma : comma - start));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

bool isChatAllowed(const Config& config, const std::string& chat_id) {
  // Only a missing list or an empty text opens the bot to every chat; a list
  // of another JSON type must not.
  const jsonx::Json& raw = JsonMember(config, "chat_id");
  std::vector<std::string> chats = parseChatIDs(config);
  if (chats.empty()) return raw.is_null() || raw.is_string();
  // Ids are compared as text, so an entry "007" does not match chat 7.
  return std::find(chats.begin(), chats.end(), chat_id) != chats.end();
}

// Cuts a text into trimmed chunks of at most max_len bytes. With max_len 10, "aaaa\n\nbbbb cccc"
// gives "aaaa" and "bbbb cccc": the blank line at offset 4 ends the first chunk, and the 9 bytes
// left fit. max_len must be positive, because each pass has to take at least one byte.
std::vector<std::string> splitLongMessage(const std::string& text, size_t max_len) {
  // A text that fits is returned untrimmed, and an empty text gives one empty chunk.
  if (text.size() <= max_len) return {text};
  std::vector<std::string> chunks;
  std::string rest = text;
  while (rest.size() > max_len) {
    std::string_view window = std::string_view(rest).substr(0, max_len);
    // The kind of break counts before its position: an early blank line wins over a later newline,
    // and a newline over a later space.
    size_t cut = window.rfind("\n\n");
    if (cut == std::string_view::npos) cut = window.rfind('\n');
    if (cut == std::string_view::npos) cut = window.rfind(' ');
    // A break at offset 0 would give an empty chunk, so it is treated like no break at all.
    if (cut == std::string_view::npos || cut == 0) {
      cut = utf8::CutPoint(rest, max_len);  // never inside a character
      // When no character boundary is found the cut falls back to the byte limit; with a cut of 0
      // the loop would not advance.
      if (cut == 0) cut = max_len;
    }
    chunks.emplace_back(TrimSpace(std::string_view(rest).substr(0, cut)));
    // Trimming removes the separator just cut at, which would otherwise open the next chunk.
    rest = std::string(TrimSpace(std::string_view(rest).substr(cut)));
  }
  if (!rest.empty()) chunks.push_back(std::move(rest));
  return chunks;
}

TelegramAdapter::~TelegramAdapter() = default;

// The wait before retry n doubles from one second: 1s for 0, 2s for 1, 32s for 5, and from 6 on
// 60s, since 64 is cut to the maximum. The loop stops once the maximum is reached, so a large n
// cannot overflow.
std::chrono::milliseconds TelegramAdapter::StartBackoff(int n) {
  std::chrono::milliseconds d = std::chrono::seconds(1);
  for (int i = 0; i < n && d < kMaxStartBackoff; ++i) d *= 2;
  return std::min<std::chrono::milliseconds>(d, kMaxStartBackoff);
}

// Makes one API request and does not retry; waiting and repeating are left to the callers, which
// decide by code. On success result holds the "result" member of the answer, without its envelope.
TelegramAdapter::ApiAnswer TelegramAdapter::Call(const Context& ctx, const std::string& token,
                                                 const std::string& method,
                                                 const jsonx::Json& params) const {
  // The token becomes part of the path: one that could change the path is
  // refused before anything is built.
  if (!ValidTelegramToken(token)) return {InvalidArgument("invalid bot token format")};
  bool long_poll = method == "getUpdates";
  std::chrono::milliseconds limit = kCallTimeout;
  // The request must outlast the server's own wait, or an idle poll would look like a failure: the
  // poller's 30 seconds become a limit of 40, against 15 for the other methods.
  if (long_poll) limit = std::chrono::seconds(params.value("timeout", 0)) + kLongPollSlack;
  httpx::ClientRequest req{.method = "POST",
                           .url = api_base_ + "/bot" + token + "/" + method,
                           .headers = {{"Content-Type", "application/json"}},
                           .body = jsonx::Dump(params)};
  auto res = outbound_.Do(ctx, std::move(req), limit,
                          long_poll ? kUpdatesAnswerBytes : kCallAnswerBytes, method);
  // No code is set, so callers take this for neither a revoked token nor a rate limit.
  if (!res.has_value()) return {tl::unexpected<Error>(res.error())};
  auto doc = jsonx::Parse(res->body);
  bool ok_2xx = res->status >= 200 && res->status <= 299;
  // Read without conversions: an answer of another shape must not throw on
  // the caller's thread (the typing sender's has nothing to catch it).
  static const jsonx::Json kNoAnswer;
  const jsonx::Json& ok = JsonMember(doc.has_value() ? *doc : kNoAnswer, "ok");
  if (!ok.is_boolean()) {
    // A success status without a boolean "ok" did not come from the Bot API, for example a proxy's
    // page. It counts as a failure, so nobody takes the request as done.
    if (ok_2xx) return {Unavailable(method + ": answer is not a Bot API answer")};
    return {ApiError(res->status, fmt::format("{}: HTTP {}", method, res->status)), res->status};
  }
  if (ok.get<bool>()) return {JsonMember(*doc, "result")};
  ApiAnswer out;
  const jsonx::Json& code = JsonMember(*doc, "error_code");
  // The API's own code is preferred to the HTTP status, which stands in when the code is missing
  // or not an integer.
  out.code = code.is_number_integer() ? code.get<int>() : res->status;
  const jsonx::Json& retry = JsonMember(JsonMember(*doc, "parameters"), "retry_after");
  if (retry.is_number_integer()) out.retry_after = retry.get<int>();
  std::string description = jsonx::GetString(*doc, "description");
  // Keeps the error readable without a description, as in "sendMessage: HTTP 400".
  if (description.empty()) description = fmt::format("HTTP {}", out.code);
  out.result = ApiError(out.code, method + ": " + description);
  return out;
}

// Asks getMe each time it is called, so success means the API accepts the token now. getBot adds
// the cache on top.
Result<std::shared_ptr<const TelegramAdapter::Bot>> TelegramAdapter::NewBot(
    const Context& ctx, const std::string& token) const {
  ApiAnswer me = Call(ctx, token, "getMe", jsonx::Json::object());
  if (!me.result.has_value()) return tl::unexpected<Error>(me.result.error());
  auto bot = std::make_shared<Bot>();
  bot->username = jsonx::GetString(*me.result, "username");
  const jsonx::Json& all = JsonMember(*me.result, "can_read_all_group_messages");
  // A missing or non-boolean member counts as false.
  bot->can_read_all_group_messages = all.is_boolean() && all.get<bool>();
  return std::shared_ptr<const Bot>(std::move(bot));
}

// A cached bot is returned without a request, so a token revoked since then is noticed by a later
// call's 401. Failures are not cached: the next call asks again.
Result<std::shared_ptr<const TelegramAdapter::Bot>> TelegramAdapter::getBot(
    const Context& ctx, const std::string& token) const {
  {
    std::shared_lock lock(botCacheMu_);
    if (auto it = botCache_.find(token); it != botCache_.end()) return it->second;
  }
  // getMe runs without the lock: a silent API must not stall every sender.
  // Two first uses of a token may both ask; the first stored wins.
  ASSIGN_OR_RETURN(std::shared_ptr<const Bot> bot, NewBot(ctx, token));
  std::unique_lock lock(botCacheMu_);
  // If another thread stored the token first, try_emplace leaves that entry alone and this caller
  // gets it too, so both share one Bot.
  return botCache_.try_emplace(token, std::move(bot)).first->second;
}

// The next getBot for this token has to ask the API again.
void TelegramAdapter::invalidateBot(const std::string& token) const {
  std::unique_lock lock(botCacheMu_);
  botCache_.erase(token);
}

// Sends with Markdown and, after any failure, once more as plain text: the API refuses text whose
// markup does not parse, such as a lone underscore. The message is taken by value because it is
// edited between the attempts. A double failure is only logged, so callers cannot tell whether the
// text arrived.
void TelegramAdapter::sendWithFallback(const std::string& token, jsonx::Json message) const {
  if (!message.contains("parse_mode")) message["parse_mode"] = "Markdown";
  // The background context keeps a reply from being cut off when the poller stops; kCallTimeout
  // still limits each attempt.
  ApiAnswer md = Call(Context::Background(), token, "sendMessage", message);
  if (md.result.has_value()) return;
  message.erase("parse_mode");
  ApiAnswer plain = Call(Context::Background(), token, "sendMessage", message);
  if (plain.result.has_value()) return;
  logx::Printf("Channels: Telegram send failed (markdown={} plain={})", md.result.error().message(),
               plain.result.error().message());
}

Status TelegramAdapter::ValidateConfig(const Config& config) const {
  std::string token = ConfigString(config, "bot_token");
  if (token.empty()) return InvalidArgument("missing required field: bot_token");
  if (!ValidTelegramToken(token)) {
    return InvalidArgument("bot_token format invalid (expected like '123456789:ABCdefGHIjkl...')");
  }
  // The member only has to be present. An empty text passes, and isChatAllowed reads it as every
  // chat.
  if (!config.is_object() || !config.contains("chat_id")) {
    return InvalidArgument("missing required field: chat_id");
  }
  return Ok();
}

// Sends the chunks in order, each with Markdown first. A 401, a 403 or a failed wait ends the
// whole message, even when earlier chunks have already been delivered; other failures get a
// plain-text attempt.
Status TelegramAdapter::SendMessage(const Context& ctx, const Config& config,
                                    const std::string& chat_id, const std::string& text) const {
  std::string token = ConfigString(config, "bot_token");
  if (!ValidTelegramToken(token)) return FailedPrecondition("bot_token not configured");
  std::string why;
  std::optional<int64_t> chat = ParseChatID(chat_id, &why);
  if (!chat.has_value()) {
    return InvalidArgument(fmt::format("invalid chat_id {}: {}", logx::Quote(chat_id), why));
  }
  // The bot itself is not needed. Fetching it makes a token that getMe does not accept fail here,
  // before a chunk is sent.
  ASSIGN_OR_RETURN(auto bot, getBot(Context::Background(), token), "telegram bot init");
  (void)bot;
  std::vector<std::string> chunks = splitLongMessage(text, telegramMaxMessageLen);
  for (size_t n = 0; n < chunks.size(); ++n) {
    jsonx::Json msg = {{"chat_id", *chat},
                       {"text", chunks[n]},
                       {"parse_mode", "Markdown"},
                       {"disable_web_page_preview", true}};
    // Sends do not follow ctx: a cancelled caller stops this loop only during the rate-limit wait
    // below.
    ApiAnswer sent = Call(Context::Background(), token, "sendMessage", msg);
    if (sent.result.has_value()) continue;
    // Dropping the cached bot makes the next use of the token ask getMe again instead of finding
    // the old entry.
    if (sent.code == 401) {
      invalidateBot(token);
      return Unauthenticated("unauthorized: bot token revoked");
    }
    if (sent.code == 403) {
      return PermissionDenied("forbidden: bot was blocked or kicked from chat " + chat_id);
    }
    if (sent.code == 429) {
      // A 429 without a usable retry_after waits one second.
      std::chrono::seconds wait(std::max(sent.retry_after, 1));
      logx::Printf("Channels: Telegram rate-limited, retry after {}", Seconds(wait));
      if (ctx.WaitFor(wait)) return WrapErr("rate limited", ctx.Err().error());
      // The chunk gets one more try, with its Markdown unchanged. A second failure ends the
      // message.
      ApiAnswer again = Call(Context::Background(), token, "sendMessage", msg);
      if (!again.result.has_value()) return WrapErr("rate limited", again.result.error());
      continue;
    }
    // Reached for markup the API could not parse, but also for network failures, which have code
    // 0.
    msg.erase("parse_mode");
    ApiAnswer plain = Call(Context::Background(), token, "sendMessage", msg);
    if (plain.result.has_value()) continue;
    // With the first chunk lost nothing was delivered, so the caller gets the error. A later loss
    // is logged and sending goes on, so Ok does not prove that each chunk arrived.
    if (n == 0) return tl::unexpected<Error>(plain.result.error());
    logx::Printf("Channels: Telegram chunk {}/{} send failed: {}", n + 1, chunks.size(),
                 plain.result.error().message());
  }
  return Ok();
}

// Does its work on a best-effort basis: a malformed token, an unreadable chat id or a bot that
// cannot be fetched ends it silently, and a failed request is just logged.
void TelegramAdapter::SendTyping(const Config& config, const std::string& chat_id) const {
  std::string token = ConfigString(config, "bot_token");
  std::string why;
  std::optional<int64_t> chat = ParseChatID(chat_id, &why);
  if (!ValidTelegramToken(token) || !chat.has_value()) return;
  if (!getBot(Context::Background(), token).has_value()) return;
  ApiAnswer a = Call(Context::Background(), token, "sendChatAction",
                     {{"chat_id", *chat}, {"action", "typing"}});
  if (!a.result.has_value()) {
    logx::Printf("Channels: Telegram sendChatAction failed for {}: {}", chat_id,
                 a.result.error().message());
  }
}

// Only converts the update. The chat list, commands, buttons and membership changes are handled in
// HandleUpdate, on the polling path.
Result<WebhookResult> TelegramAdapter::ParseWebhook(const httpx::Request& req, httpx::Response&,
                                                    const Config&) const {
  auto update = jsonx::Parse(req.body);
  if (!update.has_value()) return WrapErr("parse telegram update", update.error());
  if (!update->is_object()) return InvalidArgument("parse telegram update: not an object");
  WebhookResult out;
  const jsonx::Json& m = MessageOf(*update);
  // An update without a message or post is accepted and returns a result with no message.
  if (!m.is_object()) return out;
  // A channel post has no sender, so the chat's title serves as the user name.
  out.message = Inbound(m, jsonx::GetString(JsonMember(m, "chat"), "title"));
  return out;
}

// Blocks until ctx ends, which returns Ok, or until the token is refused, which returns an error.
// Other failures are logged and retried.
Status TelegramAdapter::StartPolling(const Context& ctx, const Config& config,
                                     const MessageHandler& on_message) const {
  std::string token = ConfigString(config, "bot_token");
  if (!ValidTelegramToken(token)) return FailedPrecondition("bot_token not configured");
  const std::string channel_id = ConfigString(config, "_channel_id");
  const std::string chats = ListText(parseChatIDs(config));

  // A network blip or a 5xx must not leave the channel deaf: only a refusal
  // of the token ends the poller.
  std::shared_ptr<const Bot> bot;
  // The bot is needed for the log line that names it, and fetching it tests the token before
  // polling begins.
  for (int attempt = 0;; ++attempt) {
    auto b = getBot(ctx, token);
    if (b.has_value()) {
      bot = *b;
      break;
    }
    // Checked before the error is judged: a stop makes the request fail too, and must not be
    // reported as a failure of the bot.
    if (ctx.Done()) return Ok();
    if (Refused(b.error())) return WrapErr("telegram bot init", b.error());
    std::chrono::milliseconds wait = StartBackoff(attempt);
    logx::Printf("Channels: Telegram bot init failed for chats {}, retrying in {}: {}", chats,
                 Seconds(wait), b.error().message());
    if (ctx.WaitFor(wait)) return Ok();
  }

  // Telegram does not serve getUpdates while a webhook is set, so it is removed first. Pending
  // updates are kept, so messages sent while the poller was down still arrive.
  ApiAnswer hook = Call(ctx, token, "deleteWebhook", {{"drop_pending_updates", false}});
  if (!hook.result.has_value()) {
    logx::Printf("Channels: Telegram failed to delete webhook (polling may not work): {}",
                 hook.result.error().message());
  }
  logx::Printf("Channels: Telegram polling started for chats {} (bot: @{})", chats, bot->username);

  int64_t offset = 0;
  while (true) {
    if (ctx.Done()) {
      logx::Printf("Channels: Telegram polling stopped for chats {}", chats);
      return Ok();
    }
    // The update kinds asked for must match the branches of HandleUpdate: one left out here is not
    // delivered.
    jsonx::Json params = {
        {"timeout", kPollTimeout},
        {"allowed_updates", {"message", "channel_post", "my_chat_member", "callback_query"}}};
    // An offset confirms the updates below it. After update_id 500 the next poll sends 501, and
    // Telegram does not deliver 500 again. Before the first update there is none to confirm, so it
    // is left out.
    if (offset != 0) params["offset"] = offset;
    // Bound to the poller's context, so a stopped poller does not wait out
    // its long poll.
    ApiAnswer polled = Call(ctx, token, "getUpdates", params);
    if (!polled.result.has_value()) {
      // The top of the loop then logs the stop and returns Ok.
      if (ctx.Done()) continue;
      if (polled.code == 429) {
        std::chrono::seconds wait(std::max(polled.retry_after, 1));
        logx::Printf("Channels: Telegram poll rate-limited, sleeping {}", Seconds(wait));
        // The result of the wait can be ignored, because the top of the loop checks ctx again.
        ctx.WaitFor(wait);
        continue;
      }
      // Only a 401 ends polling at this point. Other codes, 404 and 409 included, are retried
      // after telegramPollInterval.
      if (polled.code == 401) {
        invalidateBot(token);
        return Unauthenticated("unauthorized: bot token revoked");
      }
      logx::Printf("Channels: Telegram poll error: {}", polled.result.error().message());
      ctx.WaitFor(telegramPollInterval);
      continue;
    }
    if (!polled.result->is_array()) continue;
    for (const auto& update : *polled.result) {
      const jsonx::Json& id = JsonMember(update, "update_id");
      // Set before handling, so the next poll confirms the update whatever
      // its handling does.
      if (id.is_number_integer()) offset = id.get<int64_t>() + 1;
      // Updates are handled one after the other on this thread, so a slow handler delays the next
      // poll.
      HandleUpdate(ctx, token, channel_id, config, update, on_message);
    }
  }
}

// Takes the first branch that fits: a button press, a membership change, then a message or channel
// post. Other updates are dropped. Handler errors are logged and go no further; the poller has
// already moved its offset, so the update does not come back.
void TelegramAdapter::HandleUpdate(const Context& ctx, const std::string& token,
                                   const std::string& channel_id, const Config& config,
                                   const jsonx::Json& update,
                                   const MessageHandler& on_message) const {
  if (const jsonx::Json& query = JsonMember(update, "callback_query"); query.is_object()) {
    const jsonx::Json& carrier = JsonMember(query, "message");
    if (!carrier.is_object()) return;  // a button on a message sent in inline mode
    const jsonx::Json& chat = JsonMember(carrier, "chat");
    std::string chat_id = IdText(chat, "id");
    // The chat and then the sender are checked before the API is called, so a press that is not
    // admitted gets no reaction in the chat.
    if (!isChatAllowed(config, chat_id)) return;
    const jsonx::Json& from = JsonMember(query, "from");
    std::string user_id = IdText(from, "id");
    if (!hooks_.senderAllowed(ctx, channel_id, user_id, chat_id)) return;
    std::string data = jsonx::GetString(query, "data");
    // Data beginning with "reject" is a rejection and anything else an approval: "reject:42" gives
    // "rejected", "approve:42" gives "approved".
    std::string decision = data.starts_with("reject") ? "rejected" : "approved";
    // Both results are ignored: the decision reaches the agent either way.
    (void)Call(ctx, token, "answerCallbackQuery",
               {{"callback_query_id", jsonx::GetString(query, "id")}, {"text", "Received"}});
    (void)Call(ctx, token, "editMessageText",
               {{"chat_id", JsonMember(chat, "id")},
                {"message_id", JsonMember(carrier, "message_id")},
                {"text", jsonx::GetString(carrier, "text") + "\n\n✅ CEO " + decision}});
    // The agent gets the button's data unchanged behind the prefix. MessageID is that of the
    // message that carried the button.
    InboundMessage msg{
        .ChatID = chat_id,
        .UserID = user_id,
        .Username = jsonx::GetString(from, "username"),
        .Text = "CEO_DECISION: " + data,
        .MessageID = IdText(carrier, "message_id"),
        .Metadata = std::map<std::string, std::string>{{"callback_data", data},
                                                       {"decision", decision}}};
    if (auto st = on_message(ctx, channel_id, msg); !st.has_value()) {
      logx::Printf("Channels: Telegram callback handler error: {}", st.error().message());
    }
    return;
  }
  // Comes before the chat list is consulted: a chat the bot has just joined may not be listed yet,
  // and the greeting tells its users the id to enter.
  if (const jsonx::Json& change = JsonMember(update, "my_chat_member"); change.is_object()) {
    handleMyChatMember(token, change);
    return;
  }
  const jsonx::Json& m = MessageOf(update);
  if (!m.is_object()) return;
  if (!isChatAllowed(config, IdText(JsonMember(m, "chat"), "id"))) return;
  // A handled command ends here and does not reach the agent.
  if (handleCommand(ctx, token, m, channel_id)) return;
  if (auto st = on_message(ctx, channel_id, Inbound(m, "")); !st.has_value()) {
    logx::Printf("Channels: Telegram message handler error: {}", st.error().message());
  }
}

// Returns true when the message is dealt with, which includes a command from a sender who is not
// admitted. False passes it on as ordinary text.
bool TelegramAdapter::handleCommand(const Context& ctx, const std::string& token,
                                    const jsonx::Json& message,
                                    const std::string& channel_id) const {
  const std::string raw = jsonx::GetString(message, "text");
  // The view points into raw, which therefore has to stay alive for the whole method.
  std::string_view text = TrimSpace(raw);
  if (!text.starts_with("/")) return false;
  // Arguments are cut off first, then the bot name that group chats append: "/reset@SomeBot now"
  // becomes "/reset@SomeBot" and then "/reset". Without a space or an @ the text stays whole.
  std::string_view command = text.substr(0, text.find(' '));
  command = command.substr(0, command.find('@'));
  std::string reply;
  if (command == "/reset") {
    reply = "🧹 Conversation history cleared.";
  } else if (command == "/start") {
    reply = "✅ Connected to Tolvanix AI agent. Send a message and I'll forward it.";
  } else if (command == "/cancel") {
    reply = "⚠️ Cancellation requested (best-effort).";
  } else if (command == "/help") {
    reply = kHelpText;
  } else {
    return false;  // the agent gets it as an ordinary message
  }
  const jsonx::Json& chat = JsonMember(message, "chat");
  std::string chat_id = IdText(chat, "id");
  // A sender the channel does not admit gets no answer and clears nothing.
  if (!hooks_.senderAllowed(ctx, channel_id, IdText(JsonMember(message, "from"), "id"), chat_id)) {
    return true;
  }
  // Runs before the reply, which tells the user that the history is already cleared.
  if (command == "/reset") hooks_.clearChatHistory(ctx, channel_id, chat_id);
  sendWithFallback(token, {{"chat_id", JsonMember(chat, "id")}, {"text", reply}, {"parse_mode", "Markdown"}});
  return true;
}

void TelegramAdapter::handleMyChatMember(const std::string& token,
                                         const jsonx::Json& change) const {
  std::string status = jsonx::GetString(JsonMember(change, "new_chat_member"), "status");
  const jsonx::Json& chat = JsonMember(change, "chat");
  std::string chat_id = IdText(chat, "id");
  std::string title = jsonx::GetString(chat, "title");
  // Looks at the new status alone, so a member promoted to administrator is greeted again.
  // Statuses not named here, such as "restricted", change nothing.
  if (status == "member" || status == "administrator") {
    sendWithFallback(token, {{"chat_id", JsonMember(chat, "id")},
                             {"text", fmt::format("👋 Hi! I'm a Tolvanix AI agent bot.\n\nThis chat "
                                                  "ID is `{}`. An admin should add me to a "
                                                  "workspace in Tolvanix AI to start chatting.",
                                                  chat_id)},
                             {"parse_mode", "Markdown"}});
    logx::Printf("Channels: Telegram bot added to chat {} ({})", chat_id, title);
  } else if (status == "left" || status == "kicked") {
    logx::Printf("Channels: Telegram bot removed from chat {} ({})", chat_id, title);
    // Uses the background context, so stopping the poller does not cancel the disabling.
    hooks_.disableChannelByChatID(Context::Background(), chat_id, token);
  }
}

// Collects the chats from one batch of pending updates. That request carries no offset, so nothing
// is confirmed and a poller started later still receives the same updates. Telegram allows one
// getUpdates at a time per token, so a poller running on it would conflict.
Result<DiscoverResult> TelegramAdapter::DiscoverChats(const Context& ctx,
                                                      const std::string& bot_token) const {
  if (!ValidTelegramToken(bot_token)) return InvalidArgument("invalid bot token format");
  // NewBot is used instead of getBot, because a cached entry would hide that the token has been
  // revoked since.
  auto made = NewBot(ctx, bot_token);
  if (!made.has_value()) {
    // Only a refusal is the token's fault; an unreachable API keeps its text.
    if (Refused(made.error())) return WrapErr("invalid bot token", made.error());
    return WrapErr("telegram bot init", made.error());
  }
  std::shared_ptr<const Bot> bot = *made;
  {
    std::unique_lock lock(botCacheMu_);
    // Overwrites an existing entry, unlike getBot, since this answer is the newer one.
    botCache_[bot_token] = bot;
  }
  jsonx::Json commands = jsonx::Json::array();
  for (const auto& c : kBotCommands) {
    commands.push_back({{"command", c.command}, {"description", c.description}});
  }
  if (ApiAnswer a = Call(ctx, bot_token, "setMyCommands", {{"commands", commands}});
      !a.result.has_value()) {
    logx::Printf("Channels: Telegram setMyCommands failed (non-fatal): {}",
                 a.result.error().message());
  }
  // Has to come before getUpdates, which fails while a webhook is set. If the removal fails, that
  // later call reports the problem.
  if (ApiAnswer a = Call(ctx, bot_token, "deleteWebhook", {{"drop_pending_updates", false}});
      !a.result.has_value()) {
    logx::Printf("Channels: Telegram discover — delete webhook failed (may be ok): {}",
                 a.result.error().message());
  }
  // One request for at most 100 updates, so a busy bot may have chats that do not show up. Button
  // presses are not asked for.
  ApiAnswer polled = Call(ctx, bot_token, "getUpdates",
                          {{"limit", 100},
                           {"timeout", telegramDiscoverTimeout},
                           {"allowed_updates", {"message", "channel_post", "my_chat_member"}}});
  if (!polled.result.has_value()) return WrapErr("failed to get updates", polled.result.error());

  DiscoverResult out{.BotUsername = bot->username,
                     .CanReadAllGroupMessages = bot->can_read_all_group_messages};
  // Adds a chat once, by id, and keeps the name from its first appearance. Private chats have no
  // title, so their name is built from first and last name: "Ann" and "Lee" give "Ann Lee".
  auto add = [&out](const jsonx::Json& chat) {
    std::string id = IdText(chat, "id");
    for (const auto& c : out.Chats) {
      if (c.chat_id == id) return;
    }
    std::string name = jsonx::GetString(chat, "title");
    if (name.empty()) {
      name = jsonx::GetString(chat, "first_name");
      std::string last = jsonx::GetString(chat, "last_name");
      if (!last.empty()) name += " " + last;
    }
    out.Chats.push_back({.chat_id = id, .name = name, .type = jsonx::GetString(chat, "type")});
  };
  // An answer of another shape still returns the bot's own details, with no chats.
  if (!polled.result->is_array()) return out;
  for (const auto& update : *polled.result) {
    if (const jsonx::Json& change = JsonMember(update, "my_chat_member"); change.is_object()) {
      add(JsonMember(change, "chat"));
      continue;
    }
    const jsonx::Json& m = MessageOf(update);
    if (!m.is_object()) continue;
    const jsonx::Json& chat = JsonMember(m, "chat");
    // The prefix test also matches "/start@SomeBot" and "/start" with a parameter. Each such
    // message gets a reply, even when several come from one chat. The parse mode is left out
    // because sendWithFallback adds Markdown.
    if (jsonx::GetString(m, "text").starts_with("/start")) {
      sendWithFallback(bot_token,
                       {{"chat_id", JsonMember(chat, "id")},
                        {"text", fmt::format("✅ Bot connected and ready.\n\nYour chat ID: "
                                             "`{}`\n\nPaste this ID in Tolvanix AI to link this "
                                             "chat to an agent, or use 'Detect Chats' to "
                                             "auto-fill it.",
                                             IdText(chat, "id"))}});
    }
    add(chat);
  }
  return out;
}

}  // namespace tolvanix::channels
