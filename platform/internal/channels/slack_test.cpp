/*
 * Exercises the Slack text helpers directly and the adapter against a fake Slack server. A fixture
 * test sets or queues the server's answers, calls the adapter, then checks both the returned
 * status and the requests the fake recorded. The recorded list grows for as long as a test runs,
 * so later checks count the earlier requests too. After each fixture test the captured log is
 * searched for credentials.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "channels/outbound.h"
#include "channels/slack.h"
#include "testing/chat/fake_slack.h"

namespace tolvanix::channels {
namespace {

using tolvanix::testing::FakeSlack;

// The limit runs from each call of this helper, so a test with several adapter calls gives each
// its own 20 seconds.
Context Ctx() { return Context().WithTimeout(std::chrono::seconds(20)); }

// Declaration order matters: the initializer of slack reads the URLs of fake and keeps a reference
// to outbound, so both must be built before it and destroyed after it.
struct SlackFixture : ::testing::Test {
  FakeSlack fake;
  Outbound outbound;
  SlackAdapter slack{Settings{.slack_api_base = fake.BaseURL(),
                              .slack_webhook_prefix = fake.WebhookPrefix()},
                     outbound};
  logx::Capture log;

  // No token or webhook URL reached a log line.
  void TearDown() override {
    // The second text is the start of the webhook path, so a logged URL is caught whatever host
    // and port stand before it.
    for (const auto& l : log.Lines()) {
      EXPECT_EQ(l.find("xoxb-secret"), std::string::npos) << l;
      EXPECT_EQ(l.find("/services/T0"), std::string::npos) << l;
    }
  }
};

TEST(SlackText, MarkdownBecomesMrkdwn) {
  // In the table row each column is as wide as its longest cell: "ccc" makes the first one 3, so
  // "a" gets two padding spaces and two more as the column gap. The last cell of a row is not
  // padded. Markers without a partner, and a "#" without a title, stay as they are.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"## Title here", "*Title here*"},
      {"  ---  ", "----------"},
      {"a **bold** and [site](https://x.test/a) ~~old~~", "a *bold* and <https://x.test/a|site> ~old~"},
      {"keep **unpaired and [x](y)", "keep **unpaired and <y|x>"},
      {"_it_ `code` * one", "_it_ `code` * one"},
      {"#", "#"},
      {"| a | bb |\n|---|---|\n| ccc | d |\n| e | f |\nafter",
       "```\na    bb\n---  --\nccc  d\ne    f\n```\nafter"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdownToMrkdwn(c.in), c.want) << c.in;
}

TEST(SlackText, SplitsAtLineEndsThenAtCharacterBoundaries) {
  std::string lines;
  // 70 lines of 100 bytes are 7000 bytes. Byte 3000 is just behind a newline, so the pieces are
  // 3000, 3000 and 1000 bytes, and each newline stays with the line it ends.
  for (int i = 0; i < 70; ++i) lines += std::string(99, 'x') + "\n";
  auto p = slackSplitMessage(lines, 3000);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].size(), 3000u);
  EXPECT_EQ(p[2].size(), 1000u);
  for (const auto& piece : p) EXPECT_EQ(piece.back(), '\n');

  auto flat = slackSplitMessage(std::string(7000, 'y'), 3000);
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[0].size(), 3000u);
  EXPECT_EQ(flat[1].size(), 3000u);
  EXPECT_EQ(flat[2].size(), 1000u);

  // "a" then two-byte characters: byte 3000 falls inside one, so the cut steps back.
  std::string wide = "a";
  // The text has 4001 bytes and its two-byte characters start at odd offsets. Offset 3000 is the
  // second byte of the one at 2999, so the first piece ends at 2999 and 1002 bytes remain.
  for (int i = 0; i < 2000; ++i) wide += "\xC3\xA9";
  auto w = slackSplitMessage(wide, 3000);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].size(), 2999u);
  EXPECT_EQ(w[0] + w[1], wide);
  EXPECT_EQ(slackSplitMessage("short", 3000), std::vector<std::string>{"short"});
}

TEST_F(SlackFixture, ValidateConfig) {
  // A token that is a number counts as missing, as the last row shows. A webhook URL must begin
  // with the prefix from the settings.
  struct Case {
    jsonx::Json config;
    std::string error;  // "" for valid
  } cases[] = {
      {{}, "missing required field: bot_token or webhook_url"},
      {{{"bot_token", "xoxb-secret"}}, "bot_token mode requires channel_id"},
      {{{"bot_token", "xoxb-secret"}, {"channel_id", "C1"}}, ""},
      {{{"webhook_url", fake.WebhookPrefix() + "T0/B0/x"}}, ""},
      {{{"webhook_url", "https://elsewhere.test/hook"}}, "invalid Slack webhook URL"},
      {{{"bot_token", 12}, {"webhook_url", ""}}, "missing required field: bot_token or webhook_url"},
  };
  for (const auto& c : cases) {
    auto st = slack.ValidateConfig(c.config);
    // A valid configuration compares as "", which lets one table hold both outcomes.
    EXPECT_EQ(st.has_value() ? "" : st.error().message(), c.error) << c.config.dump();
  }
}

TEST_F(SlackFixture, WebAPIPostsEachPieceWithTheTokenAndStopsAtARefusal) {
  jsonx::Json cfg = {{"bot_token", "xoxb-secret"}, {"channel_id", "C9"}, {"username", "bot"}};
  std::string text;
  // These 7000 bytes and the short first line need three pieces of at most 3000 bytes, hence three
  // posts.
  for (int i = 0; i < 70; ++i) text += std::string(99, 'x') + "\n";
  ASSERT_TRUE(slack.SendMessage(Ctx(), cfg, "C1", "**hi**\n" + text).has_value());
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].authorization, "Bearer xoxb-secret");
  EXPECT_EQ(calls[0].content_type, "application/json; charset=utf-8");
  EXPECT_EQ(calls[0].json["channel"], "C1");
  EXPECT_EQ(calls[0].json["username"], "bot");
  EXPECT_FALSE(calls[0].json.contains("icon_emoji"));
  EXPECT_TRUE(calls[0].json["text"].get<std::string>().starts_with("*hi*\n"));
  EXPECT_EQ(calls[0].json["blocks"][0]["text"]["type"], "mrkdwn");
  EXPECT_EQ(calls[0].json["blocks"][0]["text"]["text"], calls[0].json["text"]);

  // No chat id: the configured channel; a refusal stops the later pieces.
  fake.QueuePostAnswers({{200, R"({"ok":false,"error":"channel_not_found"})"}});
  // The doubled text would take five posts. One new recorded call, the fourth in total, shows that
  // sending ended at the refusal.
  auto st = slack.SendMessage(Ctx(), cfg, "", text + text);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "slack: API error: channel_not_found");
  calls = fake.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].json["channel"], "C9");

  // The 500 fails although its body says ok, so the HTTP status outranks the body. The second
  // answer is left for the next SendMessage, which also shows that the failed post was not
  // retried.
  fake.QueuePostAnswers({{500, R"({"ok":true})"}, {200, "not json"}});
  st = slack.SendMessage(Ctx(), cfg, "C1", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "slack: API error: HTTP 500");
  EXPECT_TRUE(slack.SendMessage(Ctx(), cfg, "C1", "x").has_value());  // 2xx, not JSON

  // Neither the argument nor the configuration names a channel here.
  st = slack.SendMessage(Ctx(), {{"bot_token", "xoxb-secret"}}, "", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "slack: no channel_id");
}

TEST_F(SlackFixture, IncomingWebhookPostsOnceUnchanged) {
  const std::string hook = fake.WebhookPrefix() + "T0/B0/x";
  // This is 7009 bytes, well over the Web API piece limit, yet one post must carry it with its
  // Markdown unconverted.
  std::string text = "**bold**\n" + std::string(7000, 'z');
  ASSERT_TRUE(slack.SendMessage(Ctx(), {{"webhook_url", hook}}, "C1", text).has_value());
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/services/T0/B0/x");
  EXPECT_EQ(calls[0].content_type, "application/json");
  // Comparing the whole body also proves that the chat id passed in is not sent.
  EXPECT_EQ(calls[0].json, jsonx::Json({{"text", text}}));

  fake.SetWebhookAnswer(500, "  boom \n");
  auto st = slack.SendMessage(Ctx(), {{"webhook_url", hook}}, "", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "slack: webhook returned 500: boom");

  // SendMessage checks the prefix itself, so a configuration that skipped ValidateConfig is still
  // refused.
  st = slack.SendMessage(Ctx(), {{"webhook_url", "https://elsewhere.test/services/T0"}}, "", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "invalid Slack webhook URL");

  // A dead server: the error names the failure, never the URL.
  Outbound out;
  SlackAdapter dead(Settings{.slack_webhook_prefix = "http://127.0.0.1:1/services/"}, out);
  st = dead.SendMessage(Ctx(), {{"webhook_url", "http://127.0.0.1:1/services/T0/B0/x"}}, "", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "slack: send: POST: no route to host");
}

TEST_F(SlackFixture, HistoryKeepsHumanMessagesOldestFirst) {
  jsonx::Json messages = jsonx::Json::array();
  // Twenty messages alternate between ten humans (even numbers) and ten bots. The human added
  // after them is the oldest and must fall outside the limit of 10.
  for (int i = 19; i >= 0; --i) {  // newest first, humans and bots interleaved
    if (i % 2 == 0) {
      messages.push_back({{"user", "U" + std::to_string(i)}, {"text", "h" + std::to_string(i)}});
    } else {
      messages.push_back({{"bot_id", "B1"}, {"text", "bot"}});
    }
  }
  messages.push_back({{"user", "U99"}, {"text", "too old"}});
  fake.SetHistory({{"ok", true}, {"messages", messages}});
  auto got = slack.FetchChannelHistory(Ctx(), "xoxb-secret", "C 1", 10);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 10u);
  EXPECT_EQ(got->front().Text, "h0");
  EXPECT_EQ(got->back().Text, "h18");
  // The request asks for 20 messages, twice the 10 wanted, which leaves room for the bot messages
  // dropped afterwards. The space in the channel id must be escaped.
  EXPECT_EQ(fake.Calls()[0].query, "channel=C%201&limit=20");
  EXPECT_EQ(fake.Calls()[0].authorization, "Bearer xoxb-secret");

  fake.SetHistory({{"ok", false}, {"error", "not_in_channel"}});
  auto refused = slack.FetchChannelHistory(Ctx(), "xoxb-secret", "C1", 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "slack history API error");
  fake.SetHistory({{"ok", "yes"}, {"messages", messages}});  // not Slack's shape: no exception
  auto odd = slack.FetchChannelHistory(Ctx(), "xoxb-secret", "C1", 10);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message(), "slack history API error");
  // An empty token yields an empty history and no error.
  auto none = slack.FetchChannelHistory(Ctx(), "", "C1", 10);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(SlackFixture, ParseWebhook) {
  // The configuration is an empty object: parsing needs nothing from it.
  auto parse = [&](std::string content_type, std::string body, httpx::Response& res) {
    httpx::Request req;
    req.method = "POST";
    req.headers.Set("Content-Type", content_type);
    req.body = std::move(body);
    return slack.ParseWebhook(req, res, jsonx::Json::object());
  };
  httpx::Response res;
  auto challenge = parse("application/json", R"({"type":"url_verification","challenge":"c1"})", res);
  ASSERT_TRUE(challenge.has_value());
  // The adapter answers the URL check itself, and no message is passed on.
  EXPECT_TRUE(challenge->answered);
  EXPECT_FALSE(challenge->message.has_value());

  // A text of nullopt marks a delivery that is accepted but carries nothing for the agent. In the
  // form rows "%2Fask" with an empty text becomes "/ask ", the command, a space and the text,
  // while "plain+words" decodes to "plain words".
  struct Case {
    std::string content_type, body;
    std::optional<std::string> text;
  } cases[] = {
      {"application/json",
       R"({"event":{"type":"message","user":"U1","text":"hi","channel":"C1","ts":"1.5"}})", "hi"},
      {"application/json", R"({"event":{"type":"message","bot_id":"B","text":"hi"}})", std::nullopt},
      {"application/json", R"({"event":{"type":"message","subtype":"bot_message","text":"x"}})",
       std::nullopt},
      {"application/json", R"({"event":{"type":"app_mention","text":"x"}})", std::nullopt},
      {"application/x-www-form-urlencoded",
       "command=%2Fask&text=&user_id=U2&user_name=ann&channel_id=C2&trigger_id=t1", "/ask "},
      {"application/x-www-form-urlencoded", "text=plain+words&channel_id=C2", "plain words"},
      {"application/x-www-form-urlencoded", "text=&channel_id=C2", std::nullopt},
  };
  for (const auto& c : cases) {
    httpx::Response r;
    auto got = parse(c.content_type, c.body, r);
    ASSERT_TRUE(got.has_value()) << c.body;
    EXPECT_FALSE(got->answered);
    ASSERT_EQ(got->message.has_value(), c.text.has_value()) << c.body;
    if (!c.text) continue;
    EXPECT_EQ(got->message->Text, *c.text);
    EXPECT_EQ(got->message->Metadata->at("platform"), "slack");
  }
  httpx::Response r;
  auto event = parse("application/json",
                     R"({"event":{"type":"message","user":"U1","text":"hi","channel":"C1","ts":"1.5"}})", r);
  EXPECT_EQ(event->message->ChatID, "C1");
  EXPECT_EQ(event->message->UserID, "U1");
  EXPECT_EQ(event->message->MessageID, "1.5");
  // Unreadable JSON is an error, unlike the ignored events above, which succeed without a message.
  auto bad = parse("application/json", "{", r);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("slack: parse event: "));
}

}  // namespace
}  // namespace tolvanix::channels
