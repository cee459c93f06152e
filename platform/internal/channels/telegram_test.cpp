/*
 * Exercises the Telegram adapter from its plain helpers up to the whole path of a chat message.
 * The first tests build an adapter by hand and check validation, chat lists, answer parsing and
 * text splitting; the rest share a fixture that registers one adapter and two fake bots beside a
 * manager, a database and Redis. There a test queues updates or failures on the fake API, starts
 * the manager or calls the adapter directly, then waits for recorded calls, agent requests or log
 * lines. Recorded calls add up over a test, so an expected count includes what its earlier steps
 * sent.
 */
#include "channels/telegram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "channels/manager.h"
#include "channels/secret.h"
#include "httpx/http.h"
#include "testing/agents/agents.h"
#include "testing/chat/fake_hook.h"
#include "testing/chat/fake_telegram.h"
#include "testing/chat/stack.h"
#include "testing/net.h"
#include "testing/stores.h"

namespace tolvanix::channels {
namespace {

using a2a::testing::AddWorkspace;
using a2a::testing::FakeAgent;
using tolvanix::testing::FakeTelegram;
using tolvanix::testing::TelegramCall;
using tolvanix::testing::TestPool;
using tolvanix::testing::TestRedis;

// Digits, a colon and 34 letters satisfy the token pattern, which wants at least 30 characters
// after the colon. Two distinct tokens give two bots, each with its own entry in the adapter's
// cache.
const std::string kToken = "123456:" + std::string(34, 'S');
const std::string kOtherToken = "654321:" + std::string(34, 'T');

// The 20 seconds start anew at each use, so a hung call ends as a failed assertion instead of
// blocking the run.
Context Ctx() { return Context().WithTimeout(std::chrono::seconds(20)); }

// A chat id of this test alone, so Redis history of other runs stays apart.
int64_t UniqueChat() {
  // The modulo is taken on the unsigned hash before the cast, so the subtracted part lies in 0 to
  // 999999999 and the id in -1000999999 to -1000000. The id is therefore always negative, and
  // tests can step to neighbours such as chat + 1 or chat - 5 without changing sign.
  return -1000000 - static_cast<int64_t>(std::hash<std::string>{}(tolvanix::testing::UniqueId()) % 1000000000);
}

// The username is derived from the sender, so 77 becomes "ann_77" and an assertion can tell who
// wrote. The object has no update_id; PushUpdate returns the id that the next poll is expected to
// confirm.
jsonx::Json MessageUpdate(int64_t chat, int64_t from, std::string text, int64_t id = 7) {
  return {{"message",
           {{"message_id", id},
            {"from", {{"id", from}, {"username", "ann_" + std::to_string(from)}, {"first_name", "Ann"},
                      {"last_name", "Lee"}}},
            {"chat", {{"id", chat}, {"type", "group"}, {"title", "Ops"}}},
            {"text", std::move(text)}}}};
}

// The callback id is built from the data, "reject_7" giving "cb-reject_7", so an answer can be
// traced to its press. Message 31 and its text "Deploy?" come back later in the expected message
// id and the edited text.
jsonx::Json ButtonUpdate(int64_t chat, int64_t from, std::string data) {
  return {{"callback_query",
           {{"id", "cb-" + data},
            {"from", {{"id", from}, {"username", "pressers"}}},
            {"data", data},
            {"message", {{"message_id", 31}, {"chat", {{"id", chat}, {"type", "group"}}},
                         {"text", "Deploy?"}}}}}};
}

// The status names the bot's new standing in the chat: the tests use "member" for an added bot and
// "kicked" or "left" for one that is gone.
jsonx::Json MemberUpdate(int64_t chat, std::string status) {
  return {{"my_chat_member",
           {{"chat", {{"id", chat}, {"type", "group"}, {"title", "Ops"}}},
            {"new_chat_member", {{"status", std::move(status)}}}}}};
}

// Keeps the order of the calls and yields "" for a call without a text, so an index here matches
// the same index in the call list.
std::vector<std::string> Texts(const std::vector<TelegramCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.params.value("text", ""));
  return out;
}

TEST(TelegramConfig, TokenPatternAndRequiredKeys) {
  Outbound outbound;
  Registry registry;
  // The adapter keeps references to the outbound object and the registry's hooks. Both are
  // declared before it and so are destroyed after it.
  TelegramAdapter tg(Settings{}, outbound, registry.hooks());
  // Exactly the shortest accepted secret part, 30 characters; the row with 29 shows the other side
  // of that bound.
  const std::string ok30 = "12:" + std::string(30, 'a');
  // An empty chat_id is accepted while an absent one is an error, and a token stored as a number
  // counts as missing. The second row reaches 30 characters with 28 letters plus "_-", the two
  // allowed punctuation marks.
  struct Case {
    jsonx::Json config;
    std::string want;  // "" for success
  } cases[] = {
      {{{"bot_token", ok30}, {"chat_id", ""}}, ""},
      {{{"bot_token", "9:" + std::string(28, 'x') + "_-"}, {"chat_id", "1,2"}}, ""},
      {{{"bot_token", "12:" + std::string(29, 'a')}, {"chat_id", "1"}},
       "bot_token format invalid (expected like '123456789:ABCdefGHIjkl...')"},
      {{{"bot_token", ok30 + "/x"}, {"chat_id", "1"}},
       "bot_token format invalid (expected like '123456789:ABCdefGHIjkl...')"},
      {{{"bot_token", ":" + std::string(30, 'a')}, {"chat_id", "1"}},
       "bot_token format invalid (expected like '123456789:ABCdefGHIjkl...')"},
      {{{"bot_token", ok30}}, "missing required field: chat_id"},
      {{{"bot_token", 5}, {"chat_id", "1"}}, "missing required field: bot_token"},
      {{{"chat_id", "1"}}, "missing required field: bot_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    Status st = tg.ValidateConfig(c.config);
    EXPECT_EQ(st.has_value() ? "" : st.error().message(), c.want);
  }
  // The list is split at commas and each part trimmed: " 5" becomes "5", the blank middle part is
  // dropped, and "-100 " becomes "-100".
  EXPECT_EQ(parseChatIDs({{"chat_id", " 5, ,-100 "}}), (std::vector<std::string>{"5", "-100"}));
  // An empty list admits every chat, and the last check below shows the same for an absent key.
  EXPECT_TRUE(isChatAllowed({{"chat_id", ""}}, "anything"));
  EXPECT_TRUE(isChatAllowed({{"chat_id", "5,-100"}}, "-100"));
  // Ids are compared whole. "-10" is a prefix of the listed "-100" and would pass a plain
  // substring search.
  EXPECT_FALSE(isChatAllowed({{"chat_id", "5,-100"}}, "-10"));
  // A chat id stored as a number still names its one chat, and a list of
  // another type opens the bot to no chat rather than to every chat.
  EXPECT_EQ(parseChatIDs({{"chat_id", -100}}), (std::vector<std::string>{"-100"}));
  EXPECT_TRUE(isChatAllowed({{"chat_id", -100}}, "-100"));
  EXPECT_FALSE(isChatAllowed({{"chat_id", -100}}, "-200"));
  EXPECT_FALSE(isChatAllowed({{"chat_id", jsonx::Json::array({"-100"})}}, "-200"));
  EXPECT_TRUE(isChatAllowed(jsonx::Json::object(), "anything"));
}

// An answer whose "ok" is not a boolean is a failed call, also on the typing
// sender's thread, which has nothing to catch an exception.
TEST(TelegramAnswers, AnAnswerOfAnotherShapeIsAFailedCall) {
  // The hook gives this one body to every request. The getMe that precedes the first send already
  // fails on it, so no message is posted.
  tolvanix::testing::FakeChatHook api({.body = R"({"ok":"yes","result":{"username":"b"}})"});
  Outbound outbound;
  Registry registry;
  TelegramAdapter tg(Settings{.telegram_api_base = api.URL("")}, outbound, registry.hooks());
  const jsonx::Json config = {{"bot_token", kToken}, {"chat_id", "42"}};
  Status st = tg.SendMessage(Ctx(), config, "42", "hi");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "telegram bot init: getMe: answer is not a Bot API answer");
  // This returns nothing, so the request count is the only evidence of what it did. The count is
  // read without waiting, which relies on getMe having been made by the time the call returns.
  tg.SendTyping(config, "42");
  EXPECT_EQ(api.Posts().size(), 2u);  // getMe twice: nothing was cached
}

TEST(TelegramSplit, CutsAtParagraphsThenAtCharacterBoundaries) {
  // 3000 + 2 + 1998 bytes. The expected chunks add up to 4998, since the blank line at the cut
  // goes into neither of them.
  std::string para = std::string(3000, 'a') + "\n\n" + std::string(1998, 'b');  // 5000 bytes
  // The loop stops at 1667 characters, 5001 bytes. The limit of 4096 bytes holds 1365 whole
  // characters, 4095 bytes, with one byte to spare; cutting at 4096 would split a character. The
  // second chunk gets the remaining 906 bytes.
  std::string wide;
  while (wide.size() < 5000) wide += "\xE2\x82\xAC";  // 3-byte characters
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> sizes;
  } cases[] = {
      {"exactly the limit", std::string(4096, 'x'), {4096}},
      {"no white space", std::string(5000, 'x'), {4096, 904}},
      {"paragraph break", para, {3000, 1998}},
      {"multi-byte text", wide, {4095, wide.size() - 4095}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = splitLongMessage(c.text, telegramMaxMessageLen);
    std::vector<size_t> sizes;
    for (const auto& ch : chunks) sizes.push_back(ch.size());
    EXPECT_EQ(sizes, c.sizes);
  }
  // Sizes alone would not show which bytes were dropped; this proves that the second chunk starts
  // after the paragraph break, with no newline left in front.
  EXPECT_EQ(splitLongMessage(para, 4096)[1], std::string(1998, 'b'));
  EXPECT_EQ(splitLongMessage("  short  ", 4096)[0], "  short  ");  // untrimmed when it fits
}

// Gives each test its own fake API, adapter and manager. The manager is built but not started:
// tests that need pollers insert their channels first and then call Start.
class TelegramTest : public tolvanix::testing::ChatStackTest {
 protected:
  void SetUp() override {
    ChatStackTest::SetUp();
    // A fatal assertion in the base only leaves the base's function, so without this check the
    // set-up would go on with a half-built stack.
    if (HasFatalFailure()) return;
    secrets_ = {kToken, kOtherToken};
    // Earlier tests' rows would get pollers too.
    ASSERT_TRUE(TestPool().Exec(Ctx(), "UPDATE workspace_channels SET enabled = false").has_value());
    // The fake knows just these two tokens. Another well-formed token gets Unauthorized from
    // getMe, which later tests use as a refused token.
    fake_.AddBot(kToken);
    fake_.AddBot(kOtherToken, /*can_read_all_group_messages=*/true);
    auto tg = std::make_unique<TelegramAdapter>(Settings{.telegram_api_base = fake_.BaseURL()},
                                                outbound_, registry_.hooks());
    // The raw pointer must be taken before the move, which leaves the local pointer empty.
    tg_ = tg.get();
    registry_.Add(std::move(tg));
    BuildManager();
  }

  // Inserts an enabled channel row and returns its id, or "" when the insert failed. The config is
  // taken by value because its sensitive fields are encrypted in place, so the row holds the
  // encrypted token. The default empty sender list admits everyone; a list such as ["77"] admits
  // just the users it names.
  std::string AddChannel(const std::string& workspace, jsonx::Json config,
                         jsonx::Json allowed = jsonx::Json::array()) {
    EXPECT_TRUE(EncryptSensitiveFields(config).has_value());
    auto r = TestPool().Exec(Ctx(),
                             "INSERT INTO workspace_channels (workspace_id, channel_type, "
                             "channel_config, enabled, allowed_users) VALUES ($1, 'telegram', "
                             "$2::jsonb, true, $3::jsonb) RETURNING id::text",
                             workspace, config.dump(), allowed.dump());
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.has_value() ? (*r)[0][0].as<std::string>() : "";
  }
  // A failed query or a missing row reads as false, the same as a disabled channel.
  bool Enabled(const std::string& channel) {
    auto r = TestPool().Exec(Ctx(), "SELECT enabled FROM workspace_channels WHERE id = $1", channel);
    return r.has_value() && r->size() == 1 && (*r)[0][0].as<bool>();
  }
  // One matching line is enough to end the wait; tests that care about repetition compare Lines
  // with an exact number afterwards.
  bool WaitForLine(std::string_view prefix) {
    return WaitUntil([&] { return Lines(prefix) > 0; });
  }

  FakeTelegram fake_;
  TelegramAdapter* tg_ = nullptr;  // owned by registry_
};

TEST_F(TelegramTest, SendFallsBackToPlainTextAndMapsRefusals) {
  const jsonx::Json cfg = {{"bot_token", kToken}, {"chat_id", "42"}};
  // Fetches the record afresh at each use, so the sizes below form one running total: 2, 3, 5, 8
  // and 10.
  auto sends = [&] { return fake_.Calls("sendMessage"); };

  // Unbalanced Markdown is refused and resent plain; previews stay off.
  ASSERT_TRUE(tg_->SendMessage(Ctx(), cfg, "42", "a *b").has_value());
  ASSERT_EQ(sends().size(), 2u);
  EXPECT_EQ(sends()[0].params["parse_mode"], "Markdown");
  // The chat id comes in as the string "42" but goes out as a JSON number.
  EXPECT_EQ(sends()[0].params["chat_id"], 42);
  EXPECT_FALSE(sends()[1].params.contains("parse_mode"));
  EXPECT_EQ(sends()[1].params["disable_web_page_preview"], true);
  // Two sends share one getMe, because the bot is cached after its first use.
  EXPECT_EQ(fake_.Calls("getMe").size(), 1u);

  // Two chunks, the first forbidden: the error, and no second chunk.
  std::string two = std::string(3000, 'a') + "\n\n" + std::string(3000, 'b');
  fake_.QueueFailures("sendMessage", {{.code = 403, .description = "Forbidden: bot was kicked"}});
  Status st = tg_->SendMessage(Ctx(), cfg, "42", two);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "forbidden: bot was blocked or kicked from chat 42");
  // The total rises by one, from 2 to 3. A 403 is thus not tried again as plain text, and the
  // chunk of b's is never sent.
  EXPECT_EQ(sends().size(), 3u);

  // The first chunk failing in both modes returns that error as it is.
  fake_.QueueFailures("sendMessage", {{}, {}});
  st = tg_->SendMessage(Ctx(), cfg, "42", two);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "sendMessage: Internal Server Error");
  // The two queued failures meet the Markdown try and the plain try of the first chunk, 3 + 2 = 5.
  // The second chunk is not attempted, since nothing has reached the chat yet.
  EXPECT_EQ(sends().size(), 5u);
  // A later chunk failing in both modes is logged and skipped.
  fake_.RefuseText("bbbb");
  ASSERT_TRUE(tg_->SendMessage(Ctx(), cfg, "42", two).has_value());
  // The chunk of a's is accepted at once and the chunk of b's is refused in both modes: 5 + 1 + 2
  // = 8. The call still succeeds because part of the text was delivered.
  EXPECT_EQ(sends().size(), 8u);
  EXPECT_EQ(Lines("Channels: Telegram chunk 2/2 send failed: sendMessage: Bad Request: message refused"), 1u);

  // 429: one wait of retry_after and one resend of the same chunk.
  fake_.QueueFailures("sendMessage", {{.code = 429, .description = "Too Many Requests", .retry_after = 1}});
  ASSERT_TRUE(tg_->SendMessage(Ctx(), cfg, "42", "again").has_value());
  EXPECT_EQ(Lines("Channels: Telegram rate-limited, retry after 1s"), 1u);
  // The refused try and its resend bring 8 to 10. The resend keeps Markdown, so waiting out a rate
  // limit does not use up the plain-text fallback.
  ASSERT_EQ(sends().size(), 10u);
  EXPECT_EQ(Texts(sends())[8], "again");
  EXPECT_EQ(Texts(sends())[9], "again");
  EXPECT_EQ(sends().back().params["parse_mode"], "Markdown");

  // 401 drops the cached bot: the next send asks getMe again.
  fake_.QueueFailures("sendMessage", {{.code = 401, .description = "Unauthorized"}});
  st = tg_->SendMessage(Ctx(), cfg, "42", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "unauthorized: bot token revoked");
  ASSERT_TRUE(tg_->SendMessage(Ctx(), cfg, "42", "x").has_value());
  // One getMe from the first send and one after the 401. Had any of the earlier failures dropped
  // the cached bot as well, the total would be higher.
  EXPECT_EQ(fake_.Calls("getMe").size(), 2u);
}

TEST_F(TelegramTest, UnusableTokensAndChatsCallNothing) {
  // The starting total covers every method, so the comparison after the loop also rules out a
  // getMe.
  size_t calls = fake_.Calls().size();
  struct Case {
    jsonx::Json config;
    std::string chat, want;
  } cases[] = {
      {{{"chat_id", "1"}}, "1", "bot_token not configured"},
      // A stored token that would change the API path is refused like a missing one.
      {{{"bot_token", kToken + "/../getMe?x=#"}}, "1", "bot_token not configured"},
      {{{"bot_token", kToken}}, "12a", "invalid chat_id \"12a\": invalid syntax"},
      {{{"bot_token", kToken}}, "99999999999999999999", "invalid chat_id \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Status st = tg_->SendMessage(Ctx(), c.config, c.chat, "hi");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    // Typing reports no error, so only the unchanged call total shows that it gave up on these
    // configs too.
    tg_->SendTyping(c.config, c.chat);
    if (c.want == "bot_token not configured") {
      // The null handler is harmless here because polling refuses the token before any update
      // could be handled.
      st = tg_->StartPolling(Ctx(), c.config, nullptr);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // The last two rows carry a good token and still cause no call, so the chat id is parsed before
  // getMe. "12a" is not wholly a number, and twenty nines exceed the 64-bit maximum of about
  // 9.22e18.
  EXPECT_EQ(fake_.Calls().size(), calls);
  // A token the API refuses: not cached, so every use asks again.
  jsonx::Json stranger = {{"bot_token", "777:" + std::string(30, 'z')}};
  for (int i = 0; i < 2; ++i) {
    Status st = tg_->SendMessage(Ctx(), stranger, "1", "hi");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "telegram bot init: getMe: Unauthorized");
  }
  EXPECT_EQ(fake_.Calls("getMe").size(), 2u);
}

TEST_F(TelegramTest, ASilentGetMeStallsNoOtherBot) {
  const jsonx::Json known = {{"bot_token", kOtherToken}};
  ASSERT_TRUE(tg_->SendMessage(Ctx(), known, "5", "cached").has_value());
  // The other bot has to be cached before this point; otherwise its own send would wait on the
  // stalled getMe as well.
  fake_.Stall("getMe");
  // A first use of another token waits on its getMe...
  std::atomic<bool> first_done{false};
  // The thread writes to first_done, which is declared earlier and therefore outlives it: at the
  // end of the scope the jthread is destroyed, and joined, first.
  std::jthread first([&] {
    (void)tg_->SendMessage(Ctx(), {{"bot_token", kToken}}, "5", "new");
    first_done = true;
  });
  // The second getMe is the new token's, the first having cached the other bot. Waiting for it
  // ensures the thread is inside its network call before the cached bot is tried.
  ASSERT_TRUE(fake_.WaitForCalls("getMe", 2));
  // ...while a cached bot still sends: the cache lock is not held across it.
  ASSERT_TRUE(tg_->SendMessage(Ctx(), known, "5", "still here").has_value());
  EXPECT_EQ(Texts(fake_.Calls("sendMessage")).back(), "still here");
  EXPECT_FALSE(first_done);  // it did not have to give up first
  // Must come before the scope ends, or the join would last until the thread's 20-second context
  // expires.
  fake_.Release();
}

TEST_F(TelegramTest, PolledMessageReachesTheAgentAndTheReplyComesBack) {
  // The lone asterisk is unbalanced Markdown, so the agent's reply also goes through the
  // plain-text fallback.
  auto agent = Replying("done *now");
  std::string ws = AddWorkspace({.url = agent->URL()});
  int64_t chat = UniqueChat();
  std::string channel = AddChannel(ws, {{"bot_token", kToken}, {"chat_id", std::to_string(chat)}});
  manager_->Start(Context::Background());
  ASSERT_TRUE(fake_.WaitForCalls("getUpdates", 1));
  // Polling is preceded by removing any webhook, as the Bot API serves getUpdates only while none
  // is set. Keeping pending updates means messages sent before the start are still delivered.
  EXPECT_EQ(fake_.Calls("deleteWebhook")[0].params["drop_pending_updates"], false);
  auto first_poll = fake_.Calls("getUpdates")[0].params;
  // No update has been handled yet, so there is nothing to confirm.
  EXPECT_FALSE(first_poll.contains("offset"));
  EXPECT_EQ(first_poll["timeout"], 30);
  EXPECT_EQ(first_poll["allowed_updates"],
            jsonx::Json({"message", "channel_post", "my_chat_member", "callback_query"}));

  int64_t id = fake_.PushUpdate(kToken, MessageUpdate(chat, 77, "hello", 555));
  ASSERT_TRUE(agent->WaitForRequests(1));
  auto params = jsonx::Json::parse(agent->Requests()[0].body)["params"];
  // The id is made of "channel-", the platform type and Telegram's own message id, here 555.
  EXPECT_EQ(params["message"]["messageId"], "channel-telegram-555");
  EXPECT_EQ(params["message"]["parts"][0]["text"], "hello");
  EXPECT_EQ(params["metadata"]["source"], "telegram");
  EXPECT_EQ(params["metadata"]["channel_id"], channel);
  EXPECT_EQ(params["metadata"]["chat_id"], std::to_string(chat));
  EXPECT_EQ(params["metadata"]["user_id"], "77");
  EXPECT_EQ(params["metadata"]["username"], "ann_77");
  // The chat id is unique to this run, so Redis holds nothing for it, and the message being
  // delivered is not counted as its own history.
  EXPECT_EQ(params["metadata"]["history"], jsonx::Json::array());
  EXPECT_EQ(params["metadata"]["extra"],
            jsonx::Json({{"chat_type", "group"}, {"first_name", "Ann"}, {"last_name", "Lee"}}));

  // The next poll confirms the update; by then the reply went out, Markdown
  // first and plain once refused, and the typing action was shown.
  ASSERT_TRUE(fake_.WaitFor([&](const std::vector<TelegramCall>& calls) {
    for (const auto& c : calls) {
      // An offset of id + 1 tells the API that everything up to id is done. A poll without an
      // offset reads as 0 here and cannot match by accident.
      if (c.method == "getUpdates" && c.params.value("offset", int64_t{0}) == id + 1) return true;
    }
    return false;
  }));
  ASSERT_TRUE(fake_.WaitForCalls("sendMessage", 2));
  auto sends = fake_.Calls("sendMessage");
  EXPECT_EQ(Texts(sends), (std::vector<std::string>{"done *now", "done *now"}));
  EXPECT_EQ(sends[0].params["parse_mode"], "Markdown");
  EXPECT_FALSE(sends[1].params.contains("parse_mode"));
  EXPECT_EQ(sends[0].params["chat_id"], chat);
  // Typing is shown independently of the reply, so its call gets a wait of its own instead of
  // being assumed to precede the sends.
  ASSERT_TRUE(fake_.WaitForCalls("sendChatAction", 1));
  EXPECT_EQ(fake_.Calls("sendChatAction")[0].params,
            jsonx::Json({{"chat_id", chat}, {"action", "typing"}}));
  // The exchange is in the chat's history.
  auto history = TestRedis().Do(Ctx(), {"LRANGE", HistoryKey("telegram", std::to_string(chat)), "0", "-1"});
  ASSERT_TRUE(history.has_value());
  // A question and its answer share one list element, so a single exchange leaves a length of 1.
  ASSERT_EQ(history->elements.size(), 1u);
  EXPECT_EQ(jsonx::Json::parse(history->elements[0].str)["reply"], "done *now");
  EXPECT_EQ(Lines("Channels: Telegram polling started for chats [" + std::to_string(chat) +
                  "] (bot: @tolvanix_test_bot)"),
            1u);
}

TEST_F(TelegramTest, CommandsButtonsAndTheSenderGate) {
  auto agent = Replying("ok");
  std::string ws = AddWorkspace({.url = agent->URL()});
  int64_t chat = UniqueChat();
  std::string channel = AddChannel(ws, {{"bot_token", kToken}, {"chat_id", std::to_string(chat)}},
                                   jsonx::Json::array({"77"}));
  std::string key = HistoryKey("telegram", std::to_string(chat));
  // Seeded before the start so that "/reset" has something to clear; the last check looks for
  // exactly this entry.
  ASSERT_TRUE(TestRedis().Do(Ctx(), {"LPUSH", key, R"({"user":"x"})"}).has_value());
  manager_->Start(Context::Background());

  // The updates below show how commands are matched: a suffix such as "@some_bot", surrounding
  // blanks and trailing words, as in "/start now", are accepted, but the case must match, so
  // "/Help" goes to the agent as ordinary text.
  fake_.PushUpdate(kToken, MessageUpdate(chat, 77, "/help@some_bot"));
  fake_.PushUpdate(kToken, MessageUpdate(chat, 77, " /reset "));
  fake_.PushUpdate(kToken, MessageUpdate(chat, 77, "/Help"));            // not a command of the bot
  fake_.PushUpdate(kToken, MessageUpdate(chat, 88, "/start"));           // sender not admitted
  fake_.PushUpdate(kToken, MessageUpdate(chat, 88, "/reset"));           // clears nothing
  fake_.PushUpdate(kToken, ButtonUpdate(chat, 88, "approve_9"));         // not answered
  fake_.PushUpdate(kToken, MessageUpdate(chat, 88, "let me in"));        // agent sees nothing
  fake_.PushUpdate(kToken, MessageUpdate(chat + 1, 77, "other chat"));   // outside the chat list
  fake_.PushUpdate(kToken, ButtonUpdate(chat + 1, 77, "approve_1"));     // outside the chat list
  fake_.PushUpdate(kToken, ButtonUpdate(chat, 77, "reject_7"));
  fake_.PushUpdate(kToken, MessageUpdate(chat, 77, "/start now"));
  fake_.PushUpdate(kToken, MessageUpdate(chat, 77, "last"));
  // Of the twelve updates only "/Help", the admitted button press and "last" reach the agent.
  // "last" is pushed at the end, so its arrival means the updates before it have been dealt with
  // and the checks for absent effects are meaningful.
  ASSERT_TRUE(agent->WaitForRequests(3));

  std::vector<std::string> texts;
  for (const auto& r : agent->Requests()) {
    texts.push_back(jsonx::Json::parse(r.body)["params"]["message"]["parts"][0]["text"]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"/Help", "CEO_DECISION: reject_7", "last"}));
  auto decision = jsonx::Json::parse(agent->Requests()[1].body)["params"];
  // A press is identified by the message that carries the buttons, 31, and not by the callback id.
  EXPECT_EQ(decision["message"]["messageId"], "channel-telegram-31");
  EXPECT_EQ(decision["metadata"]["username"], "pressers");
  EXPECT_EQ(decision["metadata"]["extra"],
            jsonx::Json({{"callback_data", "reject_7"}, {"decision", "rejected"}}));

  // Only the admitted sender's button was answered and edited.
  ASSERT_TRUE(fake_.WaitForCalls("sendMessage", 6));
  auto answers = fake_.Calls("answerCallbackQuery");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].params, jsonx::Json({{"callback_query_id", "cb-reject_7"}, {"text", "Received"}}));
  auto edits = fake_.Calls("editMessageText");
  ASSERT_EQ(edits.size(), 1u);
  // The outcome is appended to the original text, so the chat keeps the question beside the
  // decision.
  EXPECT_EQ(edits[0].params["text"], "Deploy?\n\n✅ CEO rejected");
  EXPECT_EQ(edits[0].params["message_id"], 31);

  auto sends = fake_.Calls("sendMessage");
  std::vector<std::string> replies = Texts(sends);
  // Six sends: help, the reset notice, the agent's answers to "/Help" and to the decision, the
  // start notice and the answer to "last".
  ASSERT_GE(replies.size(), 6u);
  EXPECT_TRUE(replies[0].starts_with("*Tolvanix AI Bot Commands*\n\n/help — Show this help"));
  EXPECT_EQ(sends[0].params["parse_mode"], "Markdown");
  EXPECT_EQ(replies[1], "🧹 Conversation history cleared.");
  EXPECT_EQ(replies[2], "ok");  // the agent's answer to "/Help"
  EXPECT_EQ(replies[3], "ok");  // and to the decision
  EXPECT_EQ(replies[4], "✅ Connected to Tolvanix AI agent. Send a message and I'll forward it.");
  EXPECT_EQ(replies[5], "ok");
  // User 88 sent "/start", "/reset", a button press and a text, which makes four lines. The two
  // updates from chat + 1 are dropped by the chat list and log no such line.
  EXPECT_EQ(Lines("Channels: blocked message from unauthorized user 88 (chat " + std::to_string(chat) + ")"),
            4u);
  // "/reset" cleared what came before; the later exchanges were added.
  auto history = TestRedis().Do(Ctx(), {"LRANGE", key, "0", "-1"});
  ASSERT_TRUE(history.has_value());
  for (const auto& e : history->elements) EXPECT_NE(e.str, R"({"user":"x"})");
}

TEST_F(TelegramTest, RemovedBotDisablesOnlyItsChannelAndAddedBotGreets) {
  int64_t chat = UniqueChat();
  // Both channels name the same chat and differ only in their bot, so disabling by chat id alone
  // would hit both.
  std::string mine = AddChannel(AddWorkspace({}), {{"bot_token", kToken}, {"chat_id", std::to_string(chat)}});
  std::string other = AddChannel(AddWorkspace({}), {{"bot_token", kOtherToken}, {"chat_id", std::to_string(chat)}});
  manager_->Start(Context::Background());
  ASSERT_TRUE(fake_.WaitFor([](const std::vector<TelegramCall>& calls) {
    // A set of tokens, so one bot polling twice is not mistaken for two running pollers.
    std::set<std::string> polling;
    for (const auto& c : calls) {
      if (c.method == "getUpdates") polling.insert(c.token);
    }
    return polling.size() == 2;
  }));

  // Added anywhere, even to a chat outside the list: a greeting with the chat id.
  fake_.PushUpdate(kToken, MemberUpdate(chat - 5, "member"));
  ASSERT_TRUE(fake_.WaitForCalls("sendMessage", 1));
  EXPECT_EQ(fake_.Calls("sendMessage")[0].params["text"],
            "👋 Hi! I'm a Tolvanix AI agent bot.\n\nThis chat ID is `" + std::to_string(chat - 5) +
                "`. An admin should add me to a workspace in Tolvanix AI to start chatting.");

  fake_.PushUpdate(kToken, MemberUpdate(chat, "kicked"));
  // The disabling logs before its reload runs: wait for the reload's effect.
  ASSERT_TRUE(WaitUntil([&] { return !manager_->HasPoller(mine); }));
  EXPECT_EQ(Lines("Channels: stopped poller for " + mine.substr(0, 12)), 1u);
  EXPECT_EQ(Lines("Channels: disabled 1 telegram channel(s) for chat_id=" + std::to_string(chat)), 1u);
  // Still one start line after the reload: the disabled channel's poller was stopped and not
  // started again.
  EXPECT_EQ(Lines("Channels: started poller for telegram/" + mine.substr(0, 12) + " (workspace "), 1u);
  EXPECT_FALSE(Enabled(mine));
  EXPECT_TRUE(Enabled(other));
  EXPECT_TRUE(manager_->HasPoller(other));
  ASSERT_TRUE(WaitForLine("Channels: Telegram polling stopped for chats [" + std::to_string(chat) + "]"));
}

TEST_F(TelegramTest, PollerRetriesUntilTheTokenIsRefused) {
  std::string channel = AddChannel(AddWorkspace({}), {{"bot_token", kToken}, {"chat_id", ""}});
  // A 5xx at getMe is retried; then a rate limit, a conflict, and a revoked token.
  fake_.QueueFailures("getMe", {{.code = 502, .description = "Bad Gateway"}});
  // The failures are used up one per call, in this order, and no poll succeeds before the token is
  // refused.
  fake_.QueueFailures("getUpdates",
                      {{.code = 429, .description = "Too Many Requests: retry after 1", .retry_after = 1},
                       {.code = 409,
                        .description = "Conflict: terminated by other getUpdates request"},
                       {.code = 401, .description = "Unauthorized"}});
  manager_->Start(Context::Background());
  // The 401 makes StartPolling return its error, and the manager logs it. This is the last event
  // of the sequence, so the counts below are final once it appears.
  ASSERT_TRUE(WaitForLine("Channels: polling error for telegram/" + channel.substr(0, 12) +
                          ": unauthorized: bot token revoked"));
  EXPECT_EQ(Lines("Channels: Telegram bot init failed for chats [], retrying in 1s: getMe: Bad Gateway"), 1u);
  // A single start line shows that the rate limit and the conflict are retried within the polling
  // loop, without another bot start.
  EXPECT_EQ(Lines("Channels: Telegram polling started for chats [] (bot: @tolvanix_test_bot)"), 1u);
  EXPECT_EQ(Lines("Channels: Telegram poll rate-limited, sleeping 1s"), 1u);
  EXPECT_EQ(Lines("Channels: Telegram poll error: getUpdates: Conflict: terminated by other getUpdates request"), 1u);
  // One getMe failed with 502 and one succeeded; the empty chat_id shows up as "[]" in the log
  // lines above.
  EXPECT_EQ(fake_.Calls("getMe").size(), 2u);
  EXPECT_EQ(fake_.Calls("getUpdates").size(), 3u);
  // The revoked bot left the cache: a send asks getMe again.
  ASSERT_TRUE(tg_->SendMessage(Ctx(), {{"bot_token", kToken}}, "5", "hi").has_value());
  EXPECT_EQ(fake_.Calls("getMe").size(), 3u);
}

TEST_F(TelegramTest, WebhookUpdates) {
  httpx::Response res;
  // Parses with an empty config, since turning a webhook body into a message needs neither the bot
  // token nor the chat list.
  auto parse = [&](std::string body) {
    httpx::Request req;
    req.body = std::move(body);
    return tg_->ParseWebhook(req, res, {});
  };
  auto sent = parse(MessageUpdate(-5, 9, "hi", 3).dump());
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(sent->message.has_value());
  EXPECT_EQ(sent->message->ChatID, "-5");
  EXPECT_EQ(sent->message->UserID, "9");
  EXPECT_EQ(sent->message->Username, "ann_9");
  EXPECT_EQ(sent->message->MessageID, "3");
  EXPECT_EQ(*sent->message->Metadata,
            (std::map<std::string, std::string>{{"chat_type", "group"}, {"first_name", "Ann"}, {"last_name", "Lee"}}));

  // A channel post has no sender: the chat's title names it.
  auto post = parse(R"({"update_id":1,"channel_post":{"message_id":4,"chat":{"id":-9,"type":"channel","title":"News"},"text":"x"}})");
  ASSERT_TRUE(post.has_value() && post->message.has_value());
  EXPECT_EQ(post->message->UserID, "");
  EXPECT_EQ(post->message->Username, "News");

  auto none = parse(MemberUpdate(-5, "left").dump());
  ASSERT_TRUE(none.has_value());
  // A membership change is valid input that holds nothing for the agent, so it gives a result
  // without a message and not an error.
  EXPECT_FALSE(none->message.has_value());
  EXPECT_FALSE(none->answered);

  auto bad = parse("{not json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("parse telegram update: ")) << bad.error().message();
  EXPECT_TRUE(fake_.Calls().empty());
}

// On Linux this directory has one entry per live thread of the process, so the count also includes
// the threads of the fakes' servers.
size_t ThreadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

TEST_F(TelegramTest, WaitingWebhookDeliveriesShareOneTypingSender) {
  // The agent leaves every answer for later, so a waiting request holds no
  // thread of its own here either.
  std::mutex mu;
  // Declared before the agent, like its mutex, so that both outlive the handler that fills it from
  // the server's threads.
  std::vector<httpx::Deferred> held;  // guarded by mu
  FakeAgent agent([&](const httpx::Request&, httpx::Response& res) {
    std::lock_guard lock(mu);
    held.push_back(res.Defer());
  });
  std::string ws = AddWorkspace({.url = agent.URL()});
  std::string channel = AddChannel(ws, {{"bot_token", kToken}, {"chat_id", ""}});
  // The row is loaded and passed to StartInbound directly. The manager is never started here, so
  // no poller threads disturb the count.
  auto row = manager_->loadChannel(Ctx(), channel);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  int64_t base = UniqueChat();
  auto typed = [&](int64_t chat) {
    return fake_.WaitFor([&](const std::vector<TelegramCall>& calls) {
      for (const auto& c : calls) {
        if (c.method == "sendChatAction" && c.params.value("chat_id", int64_t{0}) == chat) return true;
      }
      return false;
    });
  };
  // One delivery at a time reaches the agent and shows typing, so the fakes'
  // own worker pools need not grow.
  auto deliver = [&](int i) {
    manager_->StartInbound(*row, {.ChatID = std::to_string(base - i), .UserID = "77",
                                  .Username = "ann", .Text = "m", .MessageID = std::to_string(i)});
    ASSERT_TRUE(agent.WaitForRequests(static_cast<size_t>(i) + 1));
    ASSERT_TRUE(typed(base - i));
    // The agent has not answered yet, so reaching zero shows that a delivery waiting for its
    // answer no longer occupies a running step.
    ASSERT_TRUE(WaitUntil([&] { return manager_->RunningInboundStepsForTest() == 0; }));
  };
  // A first delivery before the count lets threads that are started on demand and then shared be
  // part of the baseline.
  ASSERT_NO_FATAL_FAILURE(deliver(0));
  size_t before = ThreadCount();
  constexpr int kMore = 32;
  // The fatal assertions in deliver only leave the lambda, so each call is wrapped to stop the
  // test itself.
  for (int i = 1; i <= kMore; ++i) ASSERT_NO_FATAL_FAILURE(deliver(i));
  // A typing thread per delivery would add kMore. The ended steps' threads
  // leave as they exit; a loaded machine may still leave the fakes' servers
  // a few more idle workers.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() < before + kMore / 2; }))
      << ThreadCount() << " threads, " << before << " before";

  // The agent records a request before it defers the answer.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    // All 33 answers, the first delivery and the 32 more, must be held before they are released;
    // one missing from the list would never be answered.
    return held.size() == kMore + 1;
  }));
  {
    std::lock_guard lock(mu);
    for (auto& d : held) {
      d.Json(200, {{"result", {{"parts", jsonx::Json::array({{{"kind", "text"}, {"text", "ok"}}})}}}});
    }
  }
  ASSERT_TRUE(fake_.WaitForCalls("sendMessage", kMore + 1));
}

TEST_F(TelegramTest, DiscoveryListsChatsOnceAndWelcomesEachStart) {
  jsonx::Json dm = {{"message",
                     {{"message_id", 1},
                      {"from", {{"id", 9}}},
                      {"chat", {{"id", 9}, {"type", "private"}, {"first_name", "Ann"}, {"last_name", "Lee"}}},
                      {"text", "/start"}}}};
  // Three identical "/start" messages give one listed chat but three welcomes.
  for (int i = 0; i < 3; ++i) fake_.PushUpdate(kOtherToken, dm);
  fake_.PushUpdate(kOtherToken, MemberUpdate(-100, "member"));
  fake_.PushUpdate(kOtherToken, MessageUpdate(-100, 9, "hello"));
  auto found = tg_->DiscoverChats(Ctx(), kOtherToken);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->BotUsername, "tolvanix_test_bot");
  EXPECT_TRUE(found->CanReadAllGroupMessages);
  ASSERT_EQ(found->Chats.size(), 2u);
  EXPECT_EQ(found->Chats[0].chat_id, "9");
  // A private chat has no title, so its name is put together from the first and last name; the
  // group below is named by its title.
  EXPECT_EQ(found->Chats[0].name, "Ann Lee");
  EXPECT_EQ(found->Chats[0].type, "private");
  EXPECT_EQ(found->Chats[1].chat_id, "-100");
  EXPECT_EQ(found->Chats[1].name, "Ops");
  auto welcomes = fake_.Calls("sendMessage");
  // One welcome for each "/start" and no more: neither the membership update nor "hello" in the
  // group is answered during discovery.
  ASSERT_EQ(welcomes.size(), 3u);
  EXPECT_TRUE(Texts(welcomes)[0].starts_with("✅ Bot connected and ready.\n\nYour chat ID: `9`"));
  auto commands = fake_.Calls("setMyCommands");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].params["commands"][0],
            jsonx::Json({{"command", "start"}, {"description", "Connect this chat to the agent"}}));
  EXPECT_EQ(commands[0].params["commands"].size(), 4u);
  auto polled = fake_.Calls("getUpdates")[0].params;
  EXPECT_EQ(polled["limit"], 100);
  EXPECT_EQ(polled["timeout"], 5);
  EXPECT_FALSE(polled.contains("offset"));  // left for the pollers to confirm

  // A refusal, a bad format and an API that cannot be reached read apart.
  TelegramAdapter unreachable(
      Settings{.telegram_api_base =
                   "http://127.0.0.1:" + std::to_string(tolvanix::testing::ClosedLoopbackPort())},
      outbound_, registry_.hooks());
  struct Case {
    // Each row names its adapter because the last one needs an API address where nothing listens.
    // A well-formed but unknown token is refused by getMe, while "1:short" fails the format check.
    const TelegramAdapter* adapter;
    std::string token, want;
  } cases[] = {
      {tg_, "1:" + std::string(30, 'q'), "invalid bot token: getMe: Unauthorized"},
      {tg_, "1:short", "invalid bot token format"},
      {&unreachable, kToken, "telegram bot init: getMe: no route to host"},
  };
  for (const auto& c : cases) {
    auto r = c.adapter->DiscoverChats(Ctx(), c.token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The bot itself is accepted, so the failure falls on getUpdates and the message gets that
  // step's prefix instead of one about the token.
  fake_.QueueFailures("getUpdates", {{.code = 409, .description = "Conflict: terminated by other getUpdates request"}});
  auto conflict = tg_->DiscoverChats(Ctx(), kOtherToken);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message(),
            "failed to get updates: getUpdates: Conflict: terminated by other getUpdates request");
}

}  // namespace
}  // namespace tolvanix::channels
