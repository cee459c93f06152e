/*
 * Tests the masking and error-text functions directly, and the routes through requests to the
 * fixture's server. A route test checks the answer first and then its effect, seen through List,
 * StoredConfig, the manager's pollers or the calls that reached the Slack and Telegram fakes.
 * Steps within a test build on the rows and counters left by earlier ones, so their order matters.
 * Requests use the workspace's own token unless another is passed, as for discovery, which needs
 * an admin token.
 */
#include "handlers/channels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/log.h"

#include "handlers/channel_routes_fixture.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using jsonx::Json;
using Answer = testing::JsonAnswer;
using test::ChannelRoutesTest;
using test::kBotToken;

// Covers both sides of the length limit, 15 and 16 bytes, and values that are not texts. The
// hidden middle is written as three dots, so the mask does not tell how long the secret is.
TEST(ChannelMaskTest, LongTextsKeepFourBytesAtEachEndAndTheRestIsStars) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {kBotToken, "xoxb...9876"},
      {"0123456789abcdef", "0123...cdef"},  // 16 bytes: the shortest that shows anything
      {"0123456789abcde", "***"},
      {"secret123", "***"},
      {"", "***"},
      {42, "***"},
      {Json::object(), "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskSecret(c.value), c.want) << c.value.dump();

  // The webhook address counts as sensitive and is masked like a token, while chat_id stays
  // readable. The signing secret begins and ends with the same four bytes, hence "0123" twice.
  Json masked = maskConfig({{"bot_token", kBotToken},
                            {"webhook_secret", "short"},
                            {"verify_token", "verify-token-of-lark"},
                            {"signing_secret", "0123456789abcdef0123"},
                            {"webhook_url", "https://hooks.example/services/T0/B0/XYZ"},
                            {"chat_id", "C1,C2"}});
  EXPECT_EQ(masked, Json({{"bot_token", "xoxb...9876"},
                          {"webhook_secret", "***"},
                          {"verify_token", "veri...lark"},
                          {"signing_secret", "0123...0123"},
                          {"webhook_url", "http.../XYZ"},
                          {"chat_id", "C1,C2"}}));
}

TEST_F(ChannelRoutesTest, AdaptersNeedNoTokenAndAnEmptyWorkspaceListsNothing) {
  // Sent without an Authorization header, since this route has no guard.
  Answer adapters = testing::CallJson(
      client_, {.method = "GET", .url = "http://" + srv_.Host() + "/channels/adapters"});
  ASSERT_EQ(adapters.status, 200);
  // JSON arrays compare in order, so the order of the adapters is part of what is checked.
  EXPECT_EQ(adapters.body, Json::parse(R"([{"type":"discord","display_name":"Discord"},
                                           {"type":"lark","display_name":"Lark / Feishu"},
                                           {"type":"polled","display_name":"Polled"},
                                           {"type":"slack","display_name":"Slack"},
                                           {"type":"telegram","display_name":"Telegram"}])"));
  Answer list = Call("GET", Channels());
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, Json::array());
}

TEST_F(ChannelRoutesTest, CreateRefusesBadRequestsAndASecondChannelOfOneType) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"not json", "invalid JSON"},
      {R"({"channel_type": 5})", "invalid JSON"},
      {R"({"channel_type": "slack", "config": "x"})", "invalid JSON"},
      {R"({"config": {}})", "channel_type is required"},
      {R"({"channel_type": "whatsapp"})", "unsupported channel_type: whatsapp"},
      {R"({"channel_type": "slack", "config": {}})",
       "invalid config: missing required field: bot_token or webhook_url"},
      {R"({"channel_type": "slack", "config": {"bot_token": "xoxb-1"}})",
       "invalid config: bot_token mode requires channel_id"},
  };
  // The cases follow the order of the checks in Create: binding, a missing type, an unknown type,
  // then the adapter's own rules. The last two show that the adapter's message is passed on after
  // "invalid config: ".
  for (const auto& c : cases) {
    // Bypasses Call, because the first body is not JSON and has to be sent as raw text.
    Answer a = testing::CallJson(client_, {.method = "POST",
                                           .url = "http://" + srv_.Host() + Channels(),
                                           .headers = {{"Authorization", "Bearer " + token_}},
                                           .body = c.body});
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.Error(), c.error) << c.body;
  }

  // Sets enabled to false explicitly, as it would be true by default.
  Answer first = Call("POST", Channels(),
                      {{"channel_type", "slack"},
                       {"config", {{"webhook_url", slack_.WebhookPrefix() + "T/B/X"}}},
                       {"enabled", false}});
  ASSERT_EQ(first.status, 201);
  EXPECT_EQ(first.body["channel_type"], "slack");
  EXPECT_EQ(first.body["enabled"], false);
  // The address differs, so it is the repeated type that is refused. Create's own checks pass and
  // the insert fails, which makes this a 500 and not a 400.
  Answer second = Call("POST", Channels(),
                       {{"channel_type", "slack"}, {"config", {{"webhook_url", slack_.WebhookPrefix() + "T/B/Y"}}}});
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.Error(), "failed to create channel");
  Answer list = Call("GET", Channels());
  // A single entry with the first id shows that the refused insert left nothing behind.
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["id"], first.body["id"]);
  EXPECT_TRUE(list.body[0]["allowed_users"].is_null());  // absent at create: stored as null
}

TEST_F(ChannelRoutesTest, ListMasksOpenedSecretsAndUpdateKeepsThemWhenTheMaskComesBack) {
  // The two secrets cover both forms of the mask: the token is long enough to show its ends, and
  // the nine bytes of signing_secret give "***".
  std::string id = Create({{"channel_type", "slack"},
                           {"config",
                            {{"bot_token", kBotToken},
                             {"channel_id", "C1"},
                             {"signing_secret", "shh-short"},
                             {"chat_id", "C1"}}},
                           {"allowed_users", {"U1"}}});
  Answer list = Call("GET", Channels());
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u);
  Json entry = list.body[0];
  EXPECT_EQ(entry["config"]["bot_token"], "xoxb...9876");
  EXPECT_EQ(entry["config"]["signing_secret"], "***");
  EXPECT_EQ(entry["config"]["chat_id"], "C1");
  EXPECT_EQ(entry["workspace_id"], ws_);
  EXPECT_EQ(entry["allowed_users"], Json::array({"U1"}));
  EXPECT_EQ(entry["message_count"], 0);
  // Nothing has been sent yet, so the key is missing rather than null.
  EXPECT_FALSE(entry.contains("last_message_at"));
  // List does not select the budget, so a client does not see it here.
  EXPECT_FALSE(entry.contains("channel_budget"));
  EXPECT_TRUE(timefmt::ParseRFC3339(entry["created_at"].get<std::string>()).has_value());

  // The client sends back what it was shown, with one real change.
  Json sent_back = entry["config"];
  sent_back["chat_id"] = "C1,C2";
  Answer upd = Call("PATCH", Channels() + "/" + id, {{"config", sent_back}});
  ASSERT_EQ(upd.status, 200) << upd.body.dump();
  EXPECT_EQ(upd.body, Json({{"status", "updated"}}));
  Json stored = StoredConfig(id);
  // Compared with the plain values, so a mask stored in place of a secret would show up here, as
  // would a secret lost in the round trip.
  EXPECT_EQ(stored["bot_token"], kBotToken);
  EXPECT_EQ(stored["signing_secret"], "shh-short");
  EXPECT_EQ(stored["chat_id"], "C1,C2");

  // A configuration without the token replaces the whole object; no adapter check.
  upd = Call("PATCH", Channels() + "/" + id, {{"config", {{"chat_id", "C9"}}}});
  ASSERT_EQ(upd.status, 200);
  EXPECT_EQ(StoredConfig(id), Json({{"chat_id", "C9"}}));
  // allowed_users: an empty array is stored as one; null keeps.
  ASSERT_EQ(Call("PATCH", Channels() + "/" + id, {{"allowed_users", Json::array()}}).status, 200);
  // Sent after the empty array, so the final check can tell keeping from clearing: had null
  // overwritten the column, the list would read null and not [].
  ASSERT_EQ(Call("PATCH", Channels() + "/" + id, {{"allowed_users", nullptr}}).status, 200);
  EXPECT_EQ(Call("GET", Channels()).body[0]["allowed_users"], Json::array());
}

// Follows one channel through disabling and deletion, and checks that the fields not sent keep
// their values.
TEST_F(ChannelRoutesTest, UpdateOfEnabledOnlyKeepsTheRowAndStopsItsPoller) {
  std::string id = Create({{"channel_type", "polled"},
                           {"config", {{"bot_token", kBotToken}, {"chat_id", "42"}}},
                           {"allowed_users", {"7"}}});
  // Checked without waiting, because Create reloads the manager before it answers; the same holds
  // for the update below.
  EXPECT_TRUE(manager_->HasPoller(id));
  Answer upd = Call("PATCH", Channels() + "/" + id, {{"enabled", false}});
  ASSERT_EQ(upd.status, 200);
  EXPECT_FALSE(manager_->HasPoller(id));
  Json entry = Call("GET", Channels()).body[0];
  EXPECT_EQ(entry["enabled"], false);
  EXPECT_EQ(entry["allowed_users"], Json::array({"7"}));
  // The config was not in the request, so COALESCE kept the stored one, token included.
  EXPECT_EQ(StoredConfig(id), Json({{"bot_token", kBotToken}, {"chat_id", "42"}}));

  Answer del = Call("DELETE", Channels() + "/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, Json({{"status", "deleted"}}));
  EXPECT_EQ(Call("GET", Channels()).body, Json::array());
  // The second deletion affects no row and is answered as not found.
  EXPECT_EQ(Call("DELETE", Channels() + "/" + id).Error(), "channel not found");
}

// Each request carries a token that is valid for the workspace in its path, so it passes the
// guard; the 404 must come from the lookup by channel and workspace. The last case has an id that
// is no UUID and gets the same answer.
TEST_F(ChannelRoutesTest, AnotherWorkspacesChannelIsNotFoundAndUntouched) {
  std::string mine = SlackChannel();
  std::string other = wsauth::test::NewWorkspace();
  std::string other_token = wsauth::test::Issue(other);
  std::string base = "/workspaces/" + other + "/channels/";
  struct Case {
    std::string method, path;
    Json body;
  } cases[] = {
      {"PATCH", base + mine, {{"enabled", false}}},
      {"DELETE", base + mine, nullptr},
      {"POST", base + mine + "/send", {{"text", "hi"}}},
      {"POST", base + mine + "/test", nullptr},
      {"PATCH", base + "not-a-uuid", {{"enabled", false}}},
  };
  for (const auto& c : cases) {
    Answer a = Call(c.method, c.path, c.body, other_token);
    EXPECT_EQ(a.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(a.Error(), "channel not found") << c.method << " " << c.path;
  }
  // Read back as the owner: still enabled and with nothing counted, so neither the update nor the
  // deletion took effect.
  Json entry = Call("GET", Channels()).body[0];
  EXPECT_EQ(entry["enabled"], true);
  EXPECT_EQ(entry["message_count"], 0);
  // Both send and test were refused before any delivery was attempted.
  EXPECT_TRUE(slack_.Calls().empty());
}

TEST_F(ChannelRoutesTest, SendHonoursTheBudgetAndNeedsAChatAndOneDelivery) {
  // Two chats in one list, with a space after the comma that must not become part of the second
  // name.
  std::string id = SlackChannel("C1, C2");
  std::string send = Channels() + "/" + id + "/send";
  EXPECT_EQ(Call("POST", send, {{"text", ""}}).Error(), "text is required");

  Answer ok = Call("POST", send, {{"text", "hello"}});
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body, Json({{"status", "sent"}}));
  // One send makes one call per chat, yet message_count below goes up by one: it counts sends and
  // not deliveries.
  ASSERT_EQ(slack_.Calls().size(), 2u);
  EXPECT_EQ(slack_.Calls()[1].json["channel"], "C2");
  EXPECT_EQ(Call("GET", Channels()).body[0]["message_count"], 1);

  // Count and budget are equal, the lowest count that is refused.
  SetCounts(id, 10, 10);
  Answer over = Call("POST", send, {{"text", "hello"}});
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.Error(), "channel budget exceeded");
  // Still the two calls from before, so the refusal came ahead of any delivery.
  EXPECT_EQ(slack_.Calls().size(), 2u);
  // Without a budget even a count of 1000 does not stop a send.
  SetCounts(id, 1000, std::nullopt);
  EXPECT_EQ(Call("POST", send, {{"text", "hello"}}).status, 200);

  // One refused chat of two still answers 200; both refused is a 500.
  slack_.QueuePostAnswers({{200, R"({"ok":false,"error":"channel_not_found"})"}});
  EXPECT_EQ(Call("POST", send, {{"text", "partly"}}).status, 200);
  // Two answers are queued, one for each chat, so that no delivery succeeds; the 500 carries the
  // error of the second.
  slack_.QueuePostAnswers({{200, R"({"ok":false,"error":"channel_not_found"})"},
                           {200, R"({"ok":false,"error":"not_in_channel"})"}});
  Answer none = Call("POST", send, {{"text", "nobody"}});
  EXPECT_EQ(none.status, 500);
  EXPECT_NE(none.Error().find("slack: API error: not_in_channel"), std::string::npos) << none.Error();

  // Replaces the configuration with one that has no chat_id. The channel_id in it is not used as a
  // destination, so the next send fails and names the channel.
  ASSERT_EQ(Call("PATCH", Channels() + "/" + id,
                 {{"config", {{"bot_token", kBotToken}, {"channel_id", "C1"}}}})
                .status,
            200);
  Answer no_chat = Call("POST", send, {{"text", "hello"}});
  EXPECT_EQ(no_chat.status, 500);
  EXPECT_EQ(no_chat.Error(), "no chat_id configured for channel " + id);
}

TEST_F(ChannelRoutesTest, TestSendsTheFixedTextEvenWhenDisabledAndCountsIt) {
  std::string id = SlackChannel();
  ASSERT_EQ(Call("PATCH", Channels() + "/" + id, {{"enabled", false}}).status, 200);
  SetCounts(id, 5, 5);  // the budget is not consulted
  // The channel is disabled and at its limit, 5 of 5, where Send would answer 429.
  Answer a = Call("POST", Channels() + "/" + id + "/test");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body, Json({{"status", "ok"}, {"message", "test message sent"}}));
  ASSERT_EQ(slack_.Calls().size(), 1u);
  // The literal characters here and the escapes in kChannelTestMessage are the same bytes, given a
  // UTF-8 source.
  EXPECT_EQ(slack_.Calls()[0].json["text"], "🔔 Tolvanix AI channel test — connection successful!");
  Json entry = Call("GET", Channels()).body[0];
  // The test message counts like an ordinary one, raising 5 to 6 past the budget.
  EXPECT_EQ(entry["message_count"], 6);
  EXPECT_TRUE(entry.contains("last_message_at"));
}

// The texts are adapter errors with their prefixes, since the function searches for fragments and
// not for whole messages. The conflict case contains both fragments of its group, and the last one
// contains none and gets the general answer.
TEST(ChannelDiscoverTest, AdapterErrorsReadAsTheFourAnswers) {
  const std::string invalid = "Invalid bot token. Check the token from @BotFather and try again.";
  const std::string busy =
      "This bot is already connected to another channel. Disconnect the existing channel first, "
      "or wait 30 seconds and retry.";
  const std::string unreachable =
      "Cannot reach Telegram API. Check your network connection and try again.";
  const std::string other = "Failed to connect to Telegram. Check your bot token and try again.";
  struct Case {
    std::string error, want;
  } cases[] = {
      {"invalid bot token: getMe: Unauthorized", invalid},
      {"invalid bot token: getMe: Not Found", invalid},
      {"invalid bot token format", invalid},
      {"failed to get updates: getUpdates: Conflict: terminated by other getUpdates request", busy},
      {"telegram bot init: getMe: no route to host", unreachable},
      {"telegram bot init: getMe: i/o timeout", unreachable},
      {"telegram bot init: getMe: Internal Server Error", other},
  };
  for (const auto& c : cases) EXPECT_EQ(discoverErrorMessage(c.error), c.want) << c.error;
}

// The first three bodies each lack one field, and the fourth names an adapter without discovery.
// The fifth passes these checks and fails in the discovery itself, as this test adds no bot with
// that token to the fake.
TEST_F(ChannelRoutesTest, DiscoverNeedsATelegramTokenAndAWorkspace) {
  struct Case {
    Json body;
    std::string error;
  } cases[] = {
      {{{"channel_type", "telegram"}, {"workspace_id", ws_}}, "bot_token is required"},
      {{{"channel_type", "telegram"}, {"bot_token", "1:x"}}, "workspace_id is required"},
      {{{"bot_token", "1:x"}, {"workspace_id", ws_}}, "unsupported channel_type"},
      {{{"channel_type", "slack"}, {"bot_token", "1:x"}, {"workspace_id", ws_}},
       "discovery not supported for slack"},
      {{{"channel_type", "telegram"}, {"bot_token", "123:" + std::string(32, 'u')}, {"workspace_id", ws_}},
       "Invalid bot token. Check the token from @BotFather and try again."},
  };
  for (const auto& c : cases) {
    // The last argument replaces the workspace token with one that the admin route accepts.
    Answer a = Call("POST", "/channels/discover", c.body, "channels-admin");
    EXPECT_EQ(a.status, 400) << c.body.dump();
    EXPECT_EQ(a.Error(), c.error) << c.body.dump();
  }
  EXPECT_EQ(Call("POST", "/channels/discover", cases[0].body).status, 401);  // a workspace token is not enough
}

// Runs a discovery while a real poller holds the same bot, then checks that the poller was paused,
// that the discovery got the update and that the poller came back.
TEST_F(ChannelRoutesTest, DiscoverPausesThePollerOfTheSameBotAndResumesIt) {
  const std::string token = "4242:" + std::string(32, 'd');
  // A bot that cannot read all group messages is what makes the privacy warning appear in the
  // answer.
  telegram_.AddBot(token, /*can_read_all_group_messages=*/false);
  std::string id = Create({{"channel_type", "telegram"}, {"config", {{"bot_token", token}, {"chat_id", "-100"}}}});
  // Without this wait the discovery could start before the poller has made its first request.
  ASSERT_TRUE(telegram_.WaitForCalls("getUpdates", 1));  // the poller is running
  // Queued once the discovery has paused the poller, which would confirm it.
  telegram_.PushUpdateOnCall("getMe", token, {{"message",
                                {{"message_id", 1},
                                 {"from", {{"id", 9}}},
                                 {"chat", {{"id", -100}, {"type", "group"}, {"title", "Ops"}}},
                                 {"text", "hello"}}}});
  // Opened before the request, because both the pause and the later resume are recognised by their
  // log lines.
  logx::Capture log;
  Answer a = Call("POST", "/channels/discover",
                  {{"channel_type", "telegram"}, {"bot_token", token}, {"workspace_id", ws_}},
                  "channels-admin");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // The log line carries only the first 12 characters of the channel id.
  EXPECT_TRUE(log.Contains("Channels: paused poller " + id.substr(0, 12) + " for discovery"));
  EXPECT_EQ(a.body["bot_username"], testing::FakeTelegram::kBotUsername);
  EXPECT_EQ(a.body["can_read_all_group_messages"], false);
  EXPECT_EQ(a.body["hint"],
            "For groups: add bot and send a message. For DMs: send /start to the bot. Then retry.");
  EXPECT_EQ(a.body["privacy_warning"],
            "⚠️ Group privacy mode is ON for this bot — it only sees commands and @mentions in "
            "groups. To let it see all group messages: open @BotFather → /mybots → "
            "tolvanix_test_bot → Bot Settings → Group Privacy → Turn off, then re-add the bot to "
            "the group.");
  ASSERT_EQ(a.body["chats"].size(), 1u);
  // The numeric id -100 comes back as text, and the group's title as the name.
  EXPECT_EQ(a.body["chats"][0], Json({{"chat_id", "-100"}, {"name", "Ops"}, {"type", "group"}}));

  // The paused poller comes back through a Reload.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The resume happens some time after the answer, so the test polls for it. Both the log line and
  // the poller are awaited, and the deadline keeps a failure from hanging the test.
  while (!(log.Contains("Channels: resumed 1 poller(s) after discovery") && manager_->HasPoller(id)) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checked again after the loop, which also ends when the time is up.
  EXPECT_TRUE(manager_->HasPoller(id));
  EXPECT_TRUE(log.Contains("Channels: resumed 1 poller(s) after discovery"));
}

}  // namespace
}  // namespace tolvanix::handlers
