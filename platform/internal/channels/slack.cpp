/*
 * Connects Slack to the channel layer in both directions. Outgoing text goes either through the
 * Web API with a bot token, after conversion from Markdown to Slack's mrkdwn and a split into
 * pieces, or to an incoming webhook. Incoming requests, JSON events or form-encoded slash
 * commands, are reduced to one InboundMessage, or to an empty result when there is nothing to
 * handle. Channel history is fetched separately and returned oldest first. Requests go through
 * outbound_, which limits their time and the bytes read.
 */
#include "channels/slack.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace tolvanix::channels {
namespace {

constexpr std::chrono::seconds kSlackTimeout{10};
constexpr size_t kPostAnswerBytes = 4096;
// A longer history answer is cut by Outbound::Do, no longer parses as JSON and makes
// FetchChannelHistory fail, so this limit must grow with the amount of history asked for.
constexpr size_t kHistoryAnswerBytes = 65536;

// Gives at least one line, and a final newline yields an empty last one ("a\n" becomes "a" and
// ""), so JoinLines restores the text exactly.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Pairs of `mark` become `single` around the same inner text, from the start
// of the line until no pair is left.
void ReplacePairs(std::string& line, std::string_view mark, std::string_view single) {
  // Each pass shortens the line and searches again from its start, so the loop ends and nested
  // marks shrink too: "***x***" becomes "**x**" and then "*x*". A mark without a partner stays as
  // it is.
  while (true) {
    size_t a = line.find(mark);
    if (a == std::string::npos) return;
    size_t b = line.find(mark, a + mark.size());
    if (b == std::string::npos) return;
    line = line.substr(0, a) + std::string(single) + line.substr(a + mark.size(), b - a - mark.size()) +
           std::string(single) + line.substr(b + mark.size());
  }
}

// Turns "[label](url)" into Slack's "<url|label>", leftmost first. Each pass makes the line one
// character shorter, so the loop ends even when a label holds another bracket.
void ReplaceLinks(std::string& line) {
  while (true) {
    size_t a = line.find('[');
    if (a == std::string::npos) return;
    size_t b = line.find("](", a + 1);
    if (b == std::string::npos) return;
    size_t c = line.find(')', b + 2);
    if (c == std::string::npos) return;
    std::string label = line.substr(a + 1, b - a - 1);
    std::string url = line.substr(b + 2, c - b - 2);
    line = line.substr(0, a) + "<" + url + "|" + label + ">" + line.substr(c + 1);
  }
}

std::string RightTrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// A loose test: one bar and one "---" anywhere are enough. "| --- | :---: |" passes, while
// "|--|--|" does not.
bool isTableSeparator(std::string_view line) {
  std::string_view t = TrimSpace(line);
  return t.find('|') != std::string_view::npos && t.find("---") != std::string_view::npos;
}

// Outer bars are stripped first, so "| a | b |" gives "a" and "b" and not empty cells at the ends.
// The result has at least one cell, which is empty for a blank line.
std::vector<std::string> parseTableRow(std::string_view line) {
  std::string_view t = TrimSpace(line);
  while (!t.empty() && t.front() == '|') t.remove_prefix(1);
  while (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::vector<std::string> cells;
  size_t start = 0;
  while (true) {
    size_t bar = t.find('|', start);
    cells.emplace_back(TrimSpace(t.substr(start, bar == std::string_view::npos ? bar : bar - start)));
    if (bar == std::string_view::npos) return cells;
    start = bar + 1;
  }
}

// Redraws Markdown tables as aligned plain text inside a code fence, where Slack uses a
// fixed-width font. A table starts only where a line with a bar is followed by a separator; other
// lines pass through unchanged.
std::string convertTables(const std::string& text) {
  std::vector<std::string> lines = SplitLines(text);
  std::vector<std::string> out;
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& line = lines[i];
    if (line.find('|') == std::string::npos || i + 1 >= lines.size() ||
        !isTableSeparator(lines[i + 1])) {
      out.push_back(line);
      ++i;
      continue;
    }
    std::vector<std::string> header = parseTableRow(line);
    std::vector<std::vector<std::string>> rows;
    // Skips the header and the separator. Rows then run up to the first line without a bar or the
    // next separator.
    i += 2;
    while (i < lines.size() && lines[i].find('|') != std::string::npos &&
           !isTableSeparator(lines[i])) {
      auto cells = parseTableRow(lines[i]);
      // No row may be wider than the header, since width has one entry for each header cell and is
      // indexed by column below. Shorter rows stay short.
      if (cells.size() > header.size()) cells.resize(header.size());
      rows.push_back(std::move(cells));
      ++i;
    }
    std::vector<size_t> width(header.size());
    // Widths count bytes, not characters. For the header "Name | Qty" and the row "Pear | 10" they
    // are 4 and 3, so the rule line is "----  ---".
    for (size_t c = 0; c < header.size(); ++c) width[c] = header[c].size();
    for (const auto& r : rows) {
      for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
    }
    auto format_row = [&](const std::vector<std::string>& cells) {
      std::string s;
      for (size_t c = 0; c < cells.size(); ++c) {
        // width[c] is the largest size in its column, so the subtraction can't go below zero.
        s += cells[c] + std::string(width[c] - cells[c].size(), ' ') + "  ";
      }
      return RightTrim(s);
    };
    std::string rule;
    for (size_t w : width) rule += std::string(w, '-') + "  ";
    out.push_back("```");
    out.push_back(format_row(header));
    out.push_back(RightTrim(rule));
    for (const auto& r : rows) out.push_back(format_row(r));
    out.push_back("```");
  }
  return JoinLines(out);
}

// Tables are converted first because they span several lines, while the other rules look at one
// line at a time.
std::string markdownToMrkdwn(const std::string& text) {
  std::vector<std::string> lines = SplitLines(convertTables(text));
  for (std::string& line : lines) {
    std::string_view t = TrimSpace(line);
    if (t.starts_with("#")) {
      // "## Title" becomes "*Title*", as mrkdwn has no headings. A line of nothing but # signs
      // finds no text here and is left alone.
      size_t k = t.find_first_not_of("# \t");
      if (k != std::string_view::npos) {
        line = "*" + std::string(t.substr(k)) + "*";
        // t views the old contents of line, so it must not be used once line is replaced.
        continue;
      }
    }
    if (t == "---" || t == "***" || t == "___") {
      line = "----------";
      continue;
    }
    ReplacePairs(line, "~~", "~");
    ReplaceLinks(line);
    ReplacePairs(line, "**", "*");
  }
  return JoinLines(lines);
}

// Cuts text into pieces of at most max bytes whose concatenation is the text again. max must be
// above zero, or cut stays 0 and the loop never ends.
std::vector<std::string> slackSplitMessage(const std::string& text, size_t max) {
  std::vector<std::string> pieces;
  std::string_view rest = text;
  while (rest.size() > max) {
    std::string_view window = rest.substr(0, max);
    size_t nl = window.rfind('\n');
    size_t cut;
    if (nl != std::string_view::npos && nl >= 1) {
      // The newline stays with the earlier piece: with max 10, "hello\nworld!!" becomes "hello\n"
      // and "world!!". A newline at index 0 is not used, since it would make a piece of its own.
      cut = nl + 1;
    } else {
      cut = utf8::CutPoint(rest, max);
      // Forces progress when no cut point is found within the limit.
      if (cut == 0) cut = max;
    }
    pieces.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
  }
  // After the loop, rest is empty only for an empty text, which still gives one empty piece.
  if (!rest.empty() || pieces.empty()) pieces.emplace_back(rest);
  return pieces;
}

// Either credential is enough, but each one present is checked: a token needs a channel_id, and a
// webhook must start with the configured prefix even when a token is set too.
Status SlackAdapter::ValidateConfig(const Config& config) const {
  std::string token = ConfigString(config, "bot_token");
  std::string hook = ConfigString(config, "webhook_url");
  if (token.empty() && hook.empty()) {
    return InvalidArgument("missing required field: bot_token or webhook_url");
  }
  if (!token.empty() && ConfigString(config, "channel_id").empty()) {
    return InvalidArgument("bot_token mode requires channel_id");
  }
  if (!hook.empty() && !hook.starts_with(webhook_prefix_)) {
    return InvalidArgument("invalid Slack webhook URL");
  }
  return Ok();
}

// The bot token wins when both are configured. chat_id is not passed on to the webhook, because a
// Slack webhook is bound to its own channel.
Status SlackAdapter::SendMessage(const Context& ctx, const Config& config,
                                 const std::string& chat_id, const std::string& text) const {
  if (!ConfigString(config, "bot_token").empty()) return PostWebAPI(ctx, config, chat_id, text);
  return PostWebhook(ctx, config, text);
}

Status SlackAdapter::PostWebAPI(const Context& ctx, const Config& config,
                                const std::string& chat_id, const std::string& text) const {
  std::string channel = chat_id.empty() ? ConfigString(config, "channel_id") : chat_id;
  if (channel.empty()) return InvalidArgument("slack: no channel_id");
  std::string username = ConfigString(config, "username");
  std::string icon = ConfigString(config, "icon_emoji");
  // Splitting comes after conversion, so the limit applies to the text really sent. Pieces go out
  // in order and the first failure ends the loop; those already posted stay posted, and a retry of
  // the whole message would repeat them.
  for (const std::string& piece : slackSplitMessage(markdownToMrkdwn(text), kSlackMaxPieceBytes)) {
    jsonx::Json body = {
        {"channel", channel},
        {"text", piece},
        {"blocks", jsonx::Json::array({{{"type", "section"},
                                        {"text", {{"type", "mrkdwn"}, {"text", piece}}}}})}};
    if (!username.empty()) body["username"] = username;
    if (!icon.empty()) body["icon_emoji"] = icon;
    httpx::ClientRequest req{
        .method = "POST",
        .url = api_base_ + "/api/chat.postMessage",
        .headers = {{"Content-Type", "application/json; charset=utf-8"},
                    {"Authorization", "Bearer " + ConfigString(config, "bot_token")}},
        .body = jsonx::Dump(body)};
    auto res = outbound_.Do(ctx, std::move(req), kSlackTimeout, kPostAnswerBytes);
    if (!res.has_value()) return WrapErr("slack: send", res.error());
    if (res->status < 200 || res->status > 299) {
      return Unavailable(fmt::format("slack: API error: HTTP {}", res->status));
    }
    auto answer = jsonx::Parse(res->body);
    // Slack reports many failures with HTTP 200 and "ok": false, so the status alone does not
    // decide. An answer that does not parse or has no boolean "ok" counts as sent.
    if (answer.has_value() && answer->is_object()) {
      auto ok = answer->find("ok");
      if (ok != answer->end() && ok->is_boolean() && !ok->get<bool>()) {
        return Unavailable("slack: API error: " + jsonx::GetString(*answer, "error"));
      }
    }
  }
  return Ok();
}

Status SlackAdapter::PostWebhook(const Context& ctx, const Config& config,
                                 const std::string& text) const {
  std::string hook = ConfigString(config, "webhook_url");
  if (hook.empty()) return InvalidArgument("webhook_url not configured");
  // Checked again here, so that posting does not depend on an earlier ValidateConfig call.
  if (!hook.starts_with(webhook_prefix_)) return InvalidArgument("invalid Slack webhook URL");
  httpx::ClientRequest req{.method = "POST",
                           .url = hook,
                           .headers = {{"Content-Type", "application/json"}},
                           .body = jsonx::Dump({{"text", text}})};
  auto res = outbound_.Do(ctx, std::move(req), kSlackTimeout, kPostAnswerBytes);
  if (!res.has_value()) return WrapErr("slack: send", res.error());
  if (res->status != 200) {
    return Unavailable(
        fmt::format("slack: webhook returned {}: {}", res->status, TrimSpace(res->body)));
  }
  return Ok();
}

// Returns up to limit messages, oldest first. An empty token or channel gives an empty list, not
// an error.
Result<std::vector<SlackHistoryMessage>> SlackAdapter::FetchChannelHistory(
    const Context& ctx, const std::string& bot_token, const std::string& channel_id,
    int limit) const {
  std::vector<SlackHistoryMessage> kept;
  if (bot_token.empty() || channel_id.empty()) return kept;
  // Asks for twice the limit, since some bot messages are dropped below: a limit of 20 requests
  // 40. The id is percent-encoded so that it can't add query parameters.
  httpx::ClientRequest req{.method = "GET",
                           .url = api_base_ + "/api/conversations.history?channel=" +
                                  PercentEncode(channel_id, "-_.~") +
                                  "&limit=" + std::to_string(limit * 2),
                           .headers = {{"Authorization", "Bearer " + bot_token}}};
  ASSIGN_OR_RETURN(OutboundResponse res,
                   outbound_.Do(ctx, std::move(req), kSlackTimeout, kHistoryAnswerBytes));
  auto answer = jsonx::Parse(res.body);
  // Also rejects an answer that is not an object, because JsonMember then gives null; the find
  // below relies on that.
  if (!answer.has_value() || JsonMember(*answer, "ok") != true) {
    return Unavailable("slack history API error");
  }
  auto messages = answer->find("messages");
  if (messages != answer->end() && messages->is_array()) {
    for (const auto& m : *messages) {
      if (static_cast<int>(kept.size()) >= limit) break;
      SlackHistoryMessage h{.User = jsonx::GetString(m, "user"),
                            .Username = jsonx::GetString(m, "username"),
                            .Text = jsonx::GetString(m, "text"),
                            .TS = jsonx::GetString(m, "ts"),
                            .BotID = jsonx::GetString(m, "bot_id")};
      // Keeps messages from people, and bot messages only when they carry a username.
      if (h.BotID.empty() || !h.Username.empty()) kept.push_back(std::move(h));
    }
  }
  // Slack lists the newest first, so the loop kept the latest messages and this puts them in
  // reading order.
  std::reverse(kept.begin(), kept.end());
  return kept;
}

// The Content-Type picks the format: form bodies are slash commands, anything else must be a JSON
// event. Malformed input is an error, while a valid request with nothing to handle returns a
// result without a message.
Result<WebhookResult> SlackAdapter::ParseWebhook(const httpx::Request& req, httpx::Response& res,
                                                 const Config&) const {
  WebhookResult out;
  InboundMessage msg;
  if (req.headers.Get("Content-Type").find("application/x-www-form-urlencoded") ==
      std::string::npos) {
    auto envelope = jsonx::Parse(req.body);
    if (!envelope.has_value() || !envelope->is_object()) {
      return InvalidArgument("slack: parse event: " +
                             (envelope.has_value() ? std::string("not an object")
                                                   : envelope.error().message()));
    }
    // Slack checks an event address by expecting its challenge back. The reply is written to res
    // here, and answered tells the caller so.
    if (jsonx::GetString(*envelope, "type") == "url_verification") {
      res.Json(200, {{"challenge", jsonx::GetString(*envelope, "challenge")}});
      out.answered = true;
      return out;
    }
    jsonx::Json event = envelope->value("event", jsonx::Json::object());
    // Bot posts are dropped so that the adapter's own messages don't return as input. A missing
    // event became an empty object above and fails the type test.
    if (!event.is_object() || !jsonx::GetString(event, "bot_id").empty() ||
        jsonx::GetString(event, "subtype") == "bot_message" ||
        jsonx::GetString(event, "type") != "message" || jsonx::GetString(event, "text").empty()) {
      return out;
    }
    msg = InboundMessage{.ChatID = jsonx::GetString(event, "channel"),
                         .UserID = jsonx::GetString(event, "user"),
                         .Text = jsonx::GetString(event, "text"),
                         .MessageID = jsonx::GetString(event, "ts")};
  } else {
    std::map<std::string, std::string> form;
    std::string_view body = req.body;
    while (!body.empty()) {
      size_t amp = body.find('&');
      std::string_view pair = body.substr(0, amp);
      size_t eq = pair.find('=');
      auto key = httpx::PercentDecode(pair.substr(0, eq), true);
      // A pair without "=" is a key with an empty value.
      auto value = httpx::PercentDecode(
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
      if (!key.has_value() || !value.has_value()) {
        return InvalidArgument("slack: parse form: invalid escape");
      }
      // try_emplace keeps the first value when a key is repeated.
      form.try_emplace(*key, *value);
      if (amp == std::string_view::npos) break;
      body.remove_prefix(amp + 1);
    }
    std::string command = form["command"];
    // A command is put in front of its arguments: "/ask" with "hello" gives "/ask hello". Fields
    // missing from the form read as empty strings.
    msg = InboundMessage{.ChatID = form["channel_id"],
                         .UserID = form["user_id"],
                         .Username = form["user_name"],
                         .Text = command.empty() ? form["text"] : command + " " + form["text"],
                         .MessageID = form["trigger_id"]};
  }
  // Reached with empty text only by a form that has neither command nor text, since events without
  // text returned earlier.
  if (msg.Text.empty()) return out;
  msg.Metadata = std::map<std::string, std::string>{{"platform", "slack"}};
  out.message = std::move(msg);
  return out;
}

}  // namespace tolvanix::channels
