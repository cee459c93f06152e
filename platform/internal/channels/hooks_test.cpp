// The webhook-only platforms: Discord and Lark/Feishu.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "channels/discord.h"
#include "channels/lark.h"
#include "httpx/http.h"
#include "testing/chat/fake_hook.h"
#include "testing/net.h"

namespace tolvanix::channels {
namespace {

using tolvanix::testing::FakeChatHook;
using tolvanix::testing::HookAnswer;

// Each call gets its own 20 seconds, so a send that is never answered fails its test instead of
// hanging it.
Context Ctx() { return Context().WithTimeout(std::chrono::seconds(20)); }

// Success becomes "", so a table of cases can hold the wanted error text and use "" for a call
// that must succeed.
std::string Err(const Status& st) { return st.has_value() ? "" : st.error().message(); }

// Comparing sizes keeps a failure readable; the texts themselves run to thousands of bytes.
std::vector<size_t> Sizes(const std::vector<std::string>& pieces) {
  std::vector<size_t> out;
  for (const auto& p : pieces) out.push_back(p.size());
  return out;
}

TEST(DiscordSplit, CutsAfterABlankInTheUpperHalfElseAtACharacter) {
  std::string blanks;
  while (blanks.size() < 4500) blanks += "word ";  // a blank every 5 bytes
  // 4500 is a multiple of 5, so the text is exactly 900 words. Its blanks sit at indexes 4, 9 and
  // so on up to 1999, the last byte of the first window, which makes the first piece a full 2000
  // bytes.
  blanks.resize(4500);
  std::string wide;
  while (wide.size() < 4500) wide += "\xF0\x9F\x98\x80";  // 4-byte characters, no blanks
  // The blank is at index 0 and the search stops at 1001, so the first cut falls at 2000 and
  // leaves 1000 bytes.
  std::string low_blank = " " + std::string(2999, 'x');    // only blank below the searched half
  // In the multi-byte case 2000 is a multiple of 4, so the full window already ends between two
  // characters and no stepping back is needed. The mixed text further down covers the other case.
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> sizes;
  } cases[] = {
      {"fits", std::string(2000, 'x'), {2000}},
      {"blanks everywhere", blanks, {2000, 2000, 500}},
      {"no blanks", std::string(4500, 'x'), {2000, 2000, 500}},
      {"multi-byte", wide, {2000, 2000, 500}},
      {"blank only at the start", low_blank, {2000, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pieces = splitMessage(c.text, kDiscordMaxPieceBytes);
    EXPECT_EQ(Sizes(pieces), c.sizes);
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, c.text);  // nothing dropped or trimmed
  }
  // A newline counts like a blank, and the piece ends just after it.
  std::string lines = std::string(1500, 'a') + "\n" + std::string(1000, 'b');
  // The text has 2501 bytes, so it must be cut. The newline at index 1500 lies in the searched
  // half, which gives a first piece of 1501 bytes.
  EXPECT_EQ(splitMessage(lines, 2000)[0], std::string(1500, 'a') + "\n");
  auto first = splitMessage(blanks, 2000)[0];
  EXPECT_EQ(first.back(), ' ');
  // A UTF-8 text without blanks is never cut inside a character.
  std::string mixed = "a" + wide;
  auto pieces = splitMessage(mixed, 2000);
  // One byte for the "a" plus 499 characters of 4 bytes make 1997. The next character would end at
  // byte 2001, past the limit, so it moves whole to the second piece.
  EXPECT_EQ(pieces[0].size(), 1997u);
}

// Runs both adapters against local fake hooks. The order of the members matters: the settings take
// their prefixes from the fakes' URLs, and the adapters are built from the settings and the
// outbound client, which has to outlive them.
class HookTest : public ::testing::Test {
 protected:
  // The answer given when a test has queued no other; the Discord adapter takes 204 as success.
  FakeChatHook discord_{HookAnswer{.status = 204}};
  FakeChatHook lark_{HookAnswer{.status = 200, .body = R"({"code":0,"msg":"success"})"}};
  // Lark and Feishu share one fake and differ only in the path, so a test can tell from a post's
  // path which prefix was used.
  Settings settings_{.discord_webhook_prefix = discord_.URL("/api/webhooks/"),
                     .lark_webhook_prefix = lark_.URL("/lark/open-apis/bot/v2/hook/"),
                     .feishu_webhook_prefix = lark_.URL("/feishu/open-apis/bot/v2/hook/")};
  Outbound outbound_;
  DiscordAdapter dc_{settings_, outbound_};
  LarkAdapter lk_{settings_, outbound_};
  // Kept after Parse returns, so a test can look at what the adapter wrote to it.
  std::optional<httpx::Response> res_;

  // Calls the adapter directly with nothing but a body, so the signature check of the webhook
  // route plays no part here.
  Result<WebhookResult> Parse(const ChannelAdapter& a, std::string body, const Config& cfg = {}) {
    httpx::Request req;
    req.body = std::move(body);
    // A new response for every call; otherwise an answer written by an earlier call would still
    // show in the checks.
    res_.emplace();
    return a.ParseWebhook(req, *res_, cfg);
  }
};

// The refusals must quote the prefixes from the settings, here those of the fakes, not fixed
// public addresses.
TEST_F(HookTest, ConfigsNameTheConfiguredPrefixes) {
  const std::string dp = settings_.discord_webhook_prefix;
  // An empty want means the config is valid. A webhook_url that is a number reads as "", so it
  // gets the same error as a missing one.
  struct Case {
    const ChannelAdapter* adapter;
    jsonx::Json config;
    std::string want;
  } cases[] = {
      {&dc_, {{"webhook_url", dp + "1/abc"}}, ""},
      {&dc_, {{"webhook_url", "https://evil.example/api/webhooks/1/abc"}},
       "invalid Discord webhook URL (must start with " + dp + ")"},
      {&dc_, {{"webhook_url", 7}}, "missing required field: webhook_url"},
      {&dc_, jsonx::Json::object(), "missing required field: webhook_url"},
      {&lk_, {{"webhook_url", settings_.lark_webhook_prefix + "x"}}, ""},
      {&lk_, {{"webhook_url", settings_.feishu_webhook_prefix + "x"}, {"verify_token", 5}}, ""},
      {&lk_, {{"webhook_url", dp + "x"}},
       "invalid Lark/Feishu webhook URL — must start with " + settings_.feishu_webhook_prefix +
           " or " + settings_.lark_webhook_prefix},
      {&lk_, {{"webhook_url", ""}}, "missing required field: webhook_url"},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the config itself marks which one failed.
    SCOPED_TRACE(c.config.dump());
    EXPECT_EQ(Err(c.adapter->ValidateConfig(c.config)), c.want);
  }
  EXPECT_EQ(dc_.Type(), "discord");
  EXPECT_EQ(dc_.DisplayName(), "Discord");
  EXPECT_EQ(lk_.Type(), "lark");
  EXPECT_EQ(lk_.DisplayName(), "Lark / Feishu");
  // Webhook platforms have nothing to poll: the call returns ok at once, and an empty handler is
  // enough because no message is handed to it.
  EXPECT_TRUE(dc_.StartPolling(Ctx(), {}, nullptr).has_value());
  EXPECT_TRUE(lk_.StartPolling(Ctx(), {}, nullptr).has_value());
}

// Follows the pieces of one long text through success and refusal, then the failures that happen
// before the fake receives anything. The post counts build on each other, since the fake keeps its
// posts for the whole test.
TEST_F(HookTest, DiscordPostsPiecesAndStopsAtTheFirstRefusal) {
  const Config cfg = {{"webhook_url", discord_.URL("/api/webhooks/1/tok")}};
  std::string long_text(4500, 'x');
  // The chat id has no effect: the webhook URL alone decides where the text goes.
  ASSERT_TRUE(dc_.SendMessage(Ctx(), cfg, "ignored", long_text).has_value());
  auto posts = discord_.Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].path, "/api/webhooks/1/tok");
  EXPECT_EQ(posts[0].content_type, "application/json");
  // Compares the whole object, so a further field beside content would fail the test.
  EXPECT_EQ(posts[0].json, jsonx::Json({{"content", std::string(2000, 'x')}}));
  EXPECT_EQ(posts[2].json["content"], std::string(500, 'x'));

  // The first piece is accepted and the second refused. The blanks and the newline around the
  // second body must be gone from the error text.
  discord_.Queue({{.status = 200}, {.status = 429, .body = "  {\"retry_after\": 1}\n"}});
  EXPECT_EQ(Err(dc_.SendMessage(Ctx(), cfg, "", long_text)),
            "discord: webhook returned 429: {\"retry_after\": 1}");
  // Three posts from the first send and two from this one.
  EXPECT_EQ(discord_.Posts().size(), 5u);  // the third piece was not sent

  std::string closed = "http://127.0.0.1:" + std::to_string(tolvanix::testing::ClosedLoopbackPort());
  // Needs its own prefix: with the fixture's adapter the URL would be refused by the prefix check,
  // and no connection would be tried.
  DiscordAdapter unreachable(Settings{.discord_webhook_prefix = closed + "/api/webhooks/"}, outbound_);
  struct Case {
    const DiscordAdapter* adapter;
    Config config;
    std::string want;
  } cases[] = {
      {&unreachable, {{"webhook_url", closed + "/api/webhooks/9/secret"}}, "discord: HTTP request failed"},
      {&dc_, {{"webhook_url", "https://elsewhere.example/api/webhooks/9/x"}}, "discord: invalid webhook URL"},
      {&dc_, jsonx::Json::object(), "discord: webhook_url not configured"},
  };
  // The first case has a path ending in "secret", and the exact comparison shows that the error
  // repeats no part of the URL.
  for (const auto& c : cases) EXPECT_EQ(Err(c.adapter->SendMessage(Ctx(), c.config, "", "hi")), c.want);
  // Still five, so none of these sends reached the fake.
  EXPECT_EQ(discord_.Posts().size(), 5u);
}

TEST_F(HookTest, DiscordInteractions) {
  // A case without a wanted message must still parse without error. The first body names both a
  // member's user and a plain user, and the member's wins; in the second the member's id is empty,
  // so the plain user is taken. The second also has no command name, so its text is the values
  // alone, with 4.0 written as "4".
  struct Case {
    const char* name;
    std::string body;
    std::optional<InboundMessage> want;
  } cases[] = {
      {"slash command from a server",
       R"({"type":2,"id":"i1","channel_id":"c9","token":"itok",
           "data":{"name":"ask","options":[{"name":"q","value":"hi"},{"name":"n","value":3}]},
           "member":{"user":{"id":"u1","username":"ann"}},"user":{"id":"u2","username":"bob"}})",
       InboundMessage{.ChatID = "c9", .UserID = "u1", .Username = "ann", .Text = "/ask hi 3",
                      .MessageID = "i1",
                      .Metadata = std::map<std::string, std::string>{{"platform", "discord"},
                                                                     {"interaction_token", "itok"}}}},
      {"component in a direct message, values of every kind",
       R"({"type":3,"id":"i2","channel_id":"d1","token":"t",
           "data":{"options":[{"value":true},{"value":2.5},{"value":4.0}]},
           "member":{"user":{"id":""}},"user":{"id":"u2","username":"bob"}})",
       InboundMessage{.ChatID = "d1", .UserID = "u2", .Username = "bob", .Text = "true 2.5 4",
                      .MessageID = "i2",
                      .Metadata = std::map<std::string, std::string>{{"platform", "discord"},
                                                                     {"interaction_token", "t"}}}},
      {"ping", R"({"type":1,"id":"p"})", std::nullopt},
      {"other type", R"({"type":4,"data":{"name":"ask"}})", std::nullopt},
      {"no text", R"({"type":2,"data":{"name":""}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(dc_, c.body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Holds for the ping too: the adapter leaves the answer to its caller.
    EXPECT_FALSE(r->answered);
    // Has to stop the case on a mismatch, because the lines below read both messages.
    ASSERT_EQ(r->message.has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ(r->message->ChatID, c.want->ChatID);
    EXPECT_EQ(r->message->UserID, c.want->UserID);
    EXPECT_EQ(r->message->Username, c.want->Username);
    EXPECT_EQ(r->message->Text, c.want->Text);
    EXPECT_EQ(r->message->MessageID, c.want->MessageID);
    EXPECT_EQ(r->message->Metadata, c.want->Metadata);
  }
  auto bad = Parse(dc_, "[1,");
  ASSERT_FALSE(bad.has_value());
  // Only the start is compared; what follows is the JSON parser's own wording.
  EXPECT_TRUE(bad.error().message().starts_with("discord: parse interaction: "));
}

TEST_F(HookTest, LarkPostsOnceAndReadsTheHooksAnswer) {
  const Config cfg = {{"webhook_url", settings_.feishu_webhook_prefix + "hook-id"}};
  // More than twice the Discord piece limit, so a split shared by both adapters would show up as
  // several posts.
  std::string long_text(5000, 'y');
  ASSERT_TRUE(lk_.SendMessage(Ctx(), cfg, "oc_1", long_text).has_value());
  auto posts = lark_.Posts();
  ASSERT_EQ(posts.size(), 1u);  // no cutting
  EXPECT_EQ(posts[0].path, "/feishu/open-apis/bot/v2/hook/hook-id");
  EXPECT_EQ(posts[0].content_type, "application/json");
  EXPECT_EQ(posts[0].json, jsonx::Json({{"msg_type", "text"}, {"content", {{"text", long_text}}}}));

  // A status of 200 is not enough for success: a JSON body with a code other than 0 is an error. A
  // 200 whose body is not JSON passes, and another status is reported with its trimmed body.
  lark_.Queue({{.status = 200, .body = R"({"code":19021,"msg":"sign match fail"})"},
               {.status = 200, .body = "ok", .content_type = "text/plain"},
               {.status = 500, .body = " boom \n", .content_type = "text/plain"}});
  EXPECT_EQ(Err(lk_.SendMessage(Ctx(), cfg, "", "a")), "lark: api error code=19021 msg=sign match fail");
  EXPECT_EQ(Err(lk_.SendMessage(Ctx(), cfg, "", "b")), "");
  EXPECT_EQ(Err(lk_.SendMessage(Ctx(), cfg, "", "c")), "lark: webhook returned 500: boom");
  EXPECT_EQ(Err(lk_.SendMessage(Ctx(), {{"webhook_url", "https://open.example/x"}}, "", "d")),
            "invalid Lark/Feishu webhook URL");
  EXPECT_EQ(Err(lk_.SendMessage(Ctx(), {}, "", "e")), "webhook_url not configured");
  // One post from the start and three for the queued answers; the wrong URL and the empty config
  // were refused before sending.
  EXPECT_EQ(lark_.Posts().size(), 4u);
}

TEST_F(HookTest, LarkChallengeAndEvents) {
  const Config guarded = {{"verify_token", "vt-123"}};
  // The URL verification is answered by the adapter itself.
  for (const Config& cfg : {guarded, Config::object()}) {
    auto r = Parse(lk_, R"({"type":"url_verification","challenge":"ch-1","token":"vt-123"})", cfg);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->answered);
    EXPECT_FALSE(r->message.has_value());
    EXPECT_EQ(res_->status(), 200);
    // Compared as parsed JSON, so spacing in the answer does not matter.
    EXPECT_EQ(jsonx::Json::parse(res_->body()), jsonx::Json({{"challenge", "ch-1"}}));
  }
  // Differs from the configured token only in its last character.
  auto wrong = Parse(lk_, R"({"type":"url_verification","challenge":"c","token":"vt-124"})", guarded);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "lark: url_verification token mismatch");
  EXPECT_FALSE(res_->Written());  // nothing answered

  // Builds an event body in which content is itself JSON carried as a string. The adapter
  // therefore parses twice, and a broken inner text is a different error from a broken body.
  auto event = [](std::string token, std::string type, std::string msg_type, std::string content,
                  jsonx::Json sender) {
    return jsonx::Json({{"schema", "2.0"},
                        {"header", {{"event_type", type}, {"token", token}}},
                        {"event",
                         {{"sender", {{"sender_id", sender}}},
                          {"message",
                           {{"message_id", "om_1"},
                            {"chat_id", "oc_9"},
                            {"chat_type", "group"},
                            {"message_type", msg_type},
                            {"content", content}}}}}})
        .dump();
  };
  const std::string text = R"({"text":"hello"})";
  // With both ids present the user_id is taken; open_id serves only when it stands alone, as in
  // the next record.
  const jsonx::Json both = {{"user_id", "u-1"}, {"open_id", "ou-1"}};
  const jsonx::Json open_only = {{"open_id", "ou-2"}};

  auto ok = Parse(lk_, event("vt-123", "im.message.receive_v1", "text", text, both), guarded);
  ASSERT_TRUE(ok.has_value() && ok->message.has_value());
  EXPECT_EQ(ok->message->ChatID, "oc_9");
  EXPECT_EQ(ok->message->UserID, "u-1");
  // The event carries ids but no name for the sender.
  EXPECT_EQ(ok->message->Username, "");
  EXPECT_EQ(ok->message->Text, "hello");
  EXPECT_EQ(ok->message->MessageID, "om_1");
  EXPECT_EQ(ok->message->Metadata,
            (std::map<std::string, std::string>{{"platform", "lark"}, {"chat_type", "group"}}));
  // No verify_token is configured here, so an event with an empty token is accepted.
  auto open = Parse(lk_, event("", "im.message.receive_v1", "text", text, open_only));
  ASSERT_TRUE(open.has_value() && open->message.has_value());
  EXPECT_EQ(open->message->UserID, "ou-2");

  struct Case {
    const char* name;
    std::string body;
    std::string error;  // "" for no message and no error
  } cases[] = {
      {"image", event("vt-123", "im.message.receive_v1", "image", "{}", both), ""},
      {"other event", event("vt-123", "im.chat.member.bot.added_v1", "text", text, both), ""},
      {"empty text", event("vt-123", "im.message.receive_v1", "text", R"({"text":""})", both), ""},
      // The token is checked before the event type.
      {"wrong token", event("nope", "im.chat.member.bot.added_v1", "text", text, both),
       "lark: event token mismatch"},
      {"bad content", event("vt-123", "im.message.receive_v1", "text", "{", both),
       "lark: parse message content: "},
      {"not JSON", "{", "lark: parse event: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(lk_, c.body, guarded);
    // Kept apart because starts_with("") is true for every text and would prove nothing.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_FALSE(r->message.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
  }
}

// ReadSettings takes the prefixes from the environment, which the whole process shares, so each
// variable is removed again after use. A leftover value would also break the checks of the
// defaults at the end.
TEST(ChannelSettings, WebhookPrefixesFollowTheLoopbackRule) {
  for (const char* name : {"DISCORD_WEBHOOK_URL_PREFIX", "LARK_WEBHOOK_URL_PREFIX",
                           "FEISHU_WEBHOOK_URL_PREFIX"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::setenv(name, "http://hooks.example/", 1), 0);
    auto bad = ReadSettings();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(),
              std::string("invalid ") + name + ": plain http is allowed only for a loopback host");
    // The same scheme passes once the host is a loopback address, so it is the host that decides,
    // not http as such.
    ASSERT_EQ(::setenv(name, "http://127.0.0.1:9/hook/", 1), 0);
    ASSERT_TRUE(ReadSettings().has_value());
    ASSERT_EQ(::unsetenv(name), 0);
  }
  ::setenv("LARK_WEBHOOK_URL_PREFIX", "http://localhost:1/l/", 1);
  // Read before the variable is removed and checked only afterwards, so a failed check cannot
  // leave it set for other tests.
  auto s = ReadSettings();
  ::unsetenv("LARK_WEBHOOK_URL_PREFIX");
  ASSERT_TRUE(s.has_value());
  // The name localhost counts as loopback too, and the value is kept exactly as given.
  EXPECT_EQ(s->lark_webhook_prefix, "http://localhost:1/l/");
  // The two variables left unset fall back to the public https prefixes, unaffected by the one
  // that was set.
  EXPECT_EQ(s->discord_webhook_prefix, "https://discord.com/api/webhooks/");
  EXPECT_EQ(s->feishu_webhook_prefix, "https://open.feishu.cn/open-apis/bot/v2/hook/");
}

}  // namespace
}  // namespace tolvanix::channels
