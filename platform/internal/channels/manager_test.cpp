#include "channels/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "base/log.h"
#include "channels/outbound.h"
#include "channels/secret.h"
#include "channels/slack.h"
#include "crypto/crypto.h"
#include "testing/agents/agents.h"
#include "testing/chat/fake_slack.h"
#include "testing/chat/stack.h"
#include "testing/stores.h"

namespace tolvanix::channels {
namespace {

using a2a::testing::AddWorkspace;
using a2a::testing::EventLog;
using a2a::testing::FakeAgent;
using tolvanix::testing::FakeSlack;
using tolvanix::testing::TestPool;
using tolvanix::testing::TestRedis;

constexpr char kToken[] = "xoxb-manager-secret";

Context Ctx() { return Context().WithTimeout(std::chrono::seconds(20)); }

// A platform that polls: each poller runs until its context ends. It
// records starts, sends and their texts; chats listed in fail are refused.
class FakePoller : public ChannelAdapter {
 public:
  explicit FakePoller(std::string type) : type_(std::move(type)) {}
  std::string DisplayName() const override { return "Fake " + type_; }
  Result<WebhookResult> ParseWebhook(const httpx::Request&, httpx::Response&,
                                     const Config&) const override {
    return WebhookResult{};
  }
  Status SendMessage(const Context&, const Config&, const std::string& chat_id,
                     const std::string& text) const override {
    std::lock_guard lock(mu_);
    sends_.emplace_back(chat_id, text);
    if (fail_.contains(chat_id)) return Unavailable("fake: refused " + chat_id);
    return Ok();
  }
  Status StartPolling(const Context& ctx, const Config& config,
                      const MessageHandler&) const override {
    {
      std::lock_guard lock(mu_);
      starts_.push_back(config);
      ++running_;
    }
    cv_.notify_all();
    if (ConfigString(config, "bot_token") == "refused") {
      std::lock_guard lock(mu_);
      --running_;
      cv_.notify_all();
      return Unauthenticated("fake: token refused");
    }
    ctx.Wait();
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    cv_.notify_all();
    return Ok();
  }
  std::string Type() const override { return type_; }
  Status ValidateConfig(const Config&) const override { return Ok(); }

  void Fail(std::string chat) {
    std::lock_guard lock(mu_);
    fail_.insert(std::move(chat));
  }
  // Blocks until starts and running poller counts satisfy pred.
  bool WaitFor(const std::function<bool(size_t starts, int running)>& pred) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20),
                        [&] { return pred(starts_.size(), running_); });
  }
  std::vector<Config> Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<std::pair<std::string, std::string>> Sends() const {
    std::lock_guard lock(mu_);
    return sends_;
  }

 private:
  const std::string type_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Config> starts_;                               // guarded by mu_
  mutable std::vector<std::pair<std::string, std::string>> sends_;  // guarded by mu_
  mutable int running_ = 0;                                          // guarded by mu_
  std::set<std::string> fail_;                                       // guarded by mu_
};

class ManagerTest : public tolvanix::testing::ChatStackTest {
 protected:
  void SetUp() override {
    ChatStackTest::SetUp();
    if (HasFatalFailure()) return;
    secrets_ = {kToken};
    registry_.Add(std::make_unique<SlackAdapter>(
        Settings{.slack_api_base = slack_.BaseURL(), .slack_webhook_prefix = slack_.WebhookPrefix()},
        outbound_));
    auto telegram = std::make_unique<FakePoller>("telegram");
    auto discord = std::make_unique<FakePoller>("discord");
    telegram_ = telegram.get();
    discord_ = discord.get();
    registry_.Add(std::move(telegram));
    registry_.Add(std::move(discord));
    BuildManager();
  }

  // A channel row; its id.
  std::string AddChannel(const std::string& workspace, const std::string& type, jsonx::Json config,
                         jsonx::Json allowed = jsonx::Json::array(), bool enabled = true) {
    EXPECT_TRUE(EncryptSensitiveFields(config).has_value());
    auto r = TestPool().Exec(Ctx(),
                             "INSERT INTO workspace_channels (workspace_id, channel_type, "
                             "channel_config, enabled, allowed_users) VALUES ($1, $2, $3::jsonb, "
                             "$4, $5::jsonb) RETURNING id::text",
                             workspace, type, config.dump(), enabled, allowed.dump());
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.has_value() ? (*r)[0][0].as<std::string>() : "";
  }
  int MessageCount(const std::string& channel) {
    auto r = TestPool().Exec(Ctx(), "SELECT message_count FROM workspace_channels WHERE id = $1",
                             channel);
    return r.has_value() && r->size() == 1 ? (*r)[0][0].as<int>() : -1;
  }
  std::vector<jsonx::Json> History(const std::string& key) {
    auto r = TestRedis().Do(Ctx(), {"LRANGE", key, "0", "-1"});
    std::vector<jsonx::Json> out;
    if (r.has_value()) {
      for (const auto& e : r->elements) out.push_back(jsonx::Json::parse(e.str));
    }
    return out;
  }
  static InboundMessage Msg(std::string chat, std::string user, std::string text, std::string id) {
    return InboundMessage{.ChatID = chat, .UserID = user, .Username = "ann", .Text = text,
                          .MessageID = id};
  }

  FakeSlack slack_;
  FakePoller* telegram_ = nullptr;  // owned by registry_
  FakePoller* discord_ = nullptr;
};

TEST_F(ManagerTest, InboundRoundTripCarriesHistoryAndCountsTheExchange) {
  auto agent = Replying("**done**");
  std::string ws = AddWorkspace({.url = agent->URL()});
  std::string chat = "C" + tolvanix::testing::UniqueId().substr(0, 8);
  std::string channel = AddChannel(ws, "slack", {{"bot_token", kToken}, {"channel_id", chat}});
  EventLog events(*broadcaster_, ws);

  for (int i = 0; i <= 10; ++i) {
    InboundMessage m = Msg(chat, "U1", "m" + std::to_string(i), std::to_string(40 + i));
    if (i == 0) m.Metadata = std::map<std::string, std::string>{{"platform", "slack"}};
    ASSERT_TRUE(manager_->onInboundMessage(Ctx(), channel, m).has_value());
  }
  ASSERT_TRUE(agent->WaitForRequests(11));
  auto first = jsonx::Json::parse(agent->Requests()[0].body);
  auto params = first["params"];
  EXPECT_EQ(params["message"]["messageId"], "channel-slack-40");
  EXPECT_EQ(params["message"]["role"], "user");
  EXPECT_EQ(params["message"]["parts"][0], jsonx::Json({{"kind", "text"}, {"text", "m0"}}));
  EXPECT_EQ(params["metadata"]["source"], "slack");
  EXPECT_EQ(params["metadata"]["channel_id"], channel);
  EXPECT_EQ(params["metadata"]["chat_id"], chat);
  EXPECT_EQ(params["metadata"]["user_id"], "U1");
  EXPECT_EQ(params["metadata"]["username"], "ann");
  EXPECT_EQ(params["metadata"]["history"], jsonx::Json::array());
  EXPECT_EQ(params["metadata"]["extra"], jsonx::Json({{"platform", "slack"}}));
  auto second = jsonx::Json::parse(agent->Requests()[1].body)["params"]["metadata"];
  EXPECT_TRUE(second["extra"].is_null());
  ASSERT_EQ(second["history"].size(), 1u);
  EXPECT_EQ(second["history"][0]["message"], "m0");
  EXPECT_EQ(second["history"][0]["reply"], "**done**");
  EXPECT_EQ(second["history"][0]["user"], "ann");
  // The eleventh request sees the last ten, newest first.
  auto last = jsonx::Json::parse(agent->Requests()[10].body)["params"]["metadata"]["history"];
  ASSERT_EQ(last.size(), 10u);
  EXPECT_EQ(last[0]["message"], "m9");
  EXPECT_EQ(last[9]["message"], "m0");

  // Redis keeps ten, newest first, for 24 hours.
  std::string key = HistoryKey("slack", chat);
  auto stored = History(key);
  ASSERT_EQ(stored.size(), 10u);
  EXPECT_EQ(stored[0]["message"], "m10");
  EXPECT_EQ(stored[9]["message"], "m1");
  EXPECT_FALSE(stored[0]["time"].get<std::string>().empty());
  auto ttl = TestRedis().Do(Ctx(), {"TTL", key});
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(ttl->integer, 86000);
  EXPECT_LE(ttl->integer, 86400);

  // The reply went back to the chat in mrkdwn, with the opened token.
  auto posts = slack_.Calls();
  ASSERT_EQ(posts.size(), 11u);
  EXPECT_EQ(posts[0].json["channel"], chat);
  EXPECT_EQ(posts[0].json["text"], "*done*");
  EXPECT_EQ(posts[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(MessageCount(channel), 11);
  auto ev = events.Next("CHANNEL_MESSAGE");
  ASSERT_TRUE(ev.has_value());
  auto payload = jsonx::Json::parse(ev->payload);
  EXPECT_EQ(payload["direction"], "inbound");
  EXPECT_EQ(payload["username"], "ann");
  EXPECT_EQ(payload["channel_type"], "slack");
}

TEST_F(ManagerTest, WebhookDeliveriesWaitingOnASlowAgentHoldNoManagerThread) {
  // The agent holds every request until it is let go, then replies.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
  } gate;
  FakeAgent agent([&gate](const httpx::Request&, httpx::Response& res) {
    {
      std::unique_lock lock(gate.mu);
      gate.cv.wait(lock, [&] { return gate.open; });
    }
    res.Json(200, {{"result", {{"parts", jsonx::Json::array({{{"kind", "text"}, {"text", "later"}}})}}}});
  });
  struct OpenOnExit {
    Gate& g;
    ~OpenOnExit() { g.Open(); }  // before the agent stops: it waits for its handlers
  } open_on_exit{gate};
  std::string ws = AddWorkspace({.url = agent.URL()});
  std::string chat = "C" + tolvanix::testing::UniqueId().substr(0, 8);
  std::string channel = AddChannel(ws, "slack", {{"bot_token", kToken}, {"channel_id", chat}});
  auto row = manager_->loadChannel(Ctx(), channel);
  ASSERT_TRUE(row.has_value()) << row.error().message();

  constexpr int kDeliveries = 24;
  for (int i = 0; i < kDeliveries; ++i) {
    manager_->StartInbound(*row, Msg(chat, "U1", "m" + std::to_string(i), std::to_string(i)));
  }
  ASSERT_TRUE(agent.WaitForRequests(kDeliveries));
  // Every delivery now waits on the agent, and none of them on a manager thread.
  EXPECT_TRUE(WaitUntil([&] { return manager_->RunningInboundStepsForTest() == 0; }));
  EXPECT_TRUE(slack_.Calls().empty());

  gate.Open();
  ASSERT_TRUE(slack_.WaitForCalls(kDeliveries));
  EXPECT_EQ(slack_.Calls()[0].json["text"], "later");
  EXPECT_TRUE(WaitUntil([&] { return MessageCount(channel) == kDeliveries; }));
}

TEST_F(ManagerTest, ShutdownEndsTheWebhookDeliveriesStillWaiting) {
  FakeAgent agent;
  agent.Stall();
  std::string ws = AddWorkspace({.url = agent.URL()});
  std::string chat = "C" + tolvanix::testing::UniqueId().substr(0, 8);
  std::string channel = AddChannel(ws, "slack", {{"bot_token", kToken}, {"channel_id", chat}});
  auto row = manager_->loadChannel(Ctx(), channel);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  for (int i = 0; i < 3; ++i) manager_->StartInbound(*row, Msg(chat, "U1", "m", std::to_string(i)));
  ASSERT_TRUE(agent.WaitForRequests(3));
  // The forwards end with the manager, and their last steps run before it is gone.
  manager_.reset();
  EXPECT_TRUE(slack_.Calls().empty());
  EXPECT_EQ(MessageCount(channel), 0);
  size_t ended = 0;
  for (const auto& l : log_.Lines()) {
    ended += l.starts_with("Channels: async HandleInbound error for workspace " + ws.substr(0, 12))
                 ? 1 : 0;
  }
  EXPECT_EQ(ended, 3u);
}

TEST_F(ManagerTest, SenderGateAdmitsTheAllowedUserOrChat) {
  auto agent = Replying("ok");
  std::string ws = AddWorkspace({.url = agent->URL()});
  std::string channel = AddChannel(ws, "slack", {{"bot_token", kToken}, {"channel_id", "C1"}},
                                   jsonx::Json::array({"12345"}));
  struct Case {
    std::string chat, user;
    bool passes;
  } cases[] = {{"12345", "someone", true}, {"C7", "12345", true}, {"C7", "123456", false},
               {"C7", "", false}};
  size_t expected = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(manager_->onInboundMessage(Ctx(), channel, Msg(c.chat, c.user, "hi", "1")).has_value());
    expected += c.passes ? 1 : 0;
  }
  EXPECT_EQ(agent->Requests().size(), expected);
  EXPECT_EQ(slack_.Calls().size(), expected);
  size_t blocked = 0;
  for (const auto& l : log_.Lines()) {
    blocked += l.find("Channels: blocked message from unauthorized user") == 0 ? 1 : 0;
  }
  EXPECT_EQ(blocked, 2u);
  EXPECT_EQ(MessageCount(channel), static_cast<int>(expected));
}

TEST_F(ManagerTest, AgentAnswersWithoutTextOrWithAnErrorStatus) {
  auto failing = FakeAgent::Answering(503, "overloaded");
  std::string ws = AddWorkspace({.url = failing->URL()});
  std::string chat = "C" + tolvanix::testing::UniqueId().substr(0, 8);
  std::string channel = AddChannel(ws, "slack", {{"bot_token", kToken}, {"channel_id", chat}});
  ASSERT_TRUE(manager_->onInboundMessage(Ctx(), channel, Msg(chat, "U", "a", "1")).has_value());
  ASSERT_EQ(slack_.Calls().size(), 1u);
  EXPECT_EQ(slack_.Calls()[0].json["text"], "Error: agent returned HTTP 503");

  auto silent = FakeAgent::Answering(200, R"({"result":{"parts":[{"kind":"data"}]}})");
  std::string ws2 = AddWorkspace({.url = silent->URL()});
  std::string channel2 = AddChannel(ws2, "slack", {{"bot_token", kToken}, {"channel_id", chat}});
  ASSERT_TRUE(manager_->onInboundMessage(Ctx(), channel2, Msg(chat, "U", "b", "2")).has_value());
  EXPECT_EQ(slack_.Calls().size(), 1u);  // nothing sent
  auto stored = History(HistoryKey("slack", chat));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["reply"], "");
  EXPECT_EQ(MessageCount(channel2), 1);
}

TEST_F(ManagerTest, FailuresStopTheExchange) {
  // No such workspace: the proxy refuses, the chat gets nothing.
  ChannelRow ghost{.ID = tolvanix::testing::UniqueId(),
                   .WorkspaceID = tolvanix::testing::UniqueId(),
                   .ChannelType = "slack",
                   .Config = {{"bot_token", kToken}, {"channel_id", "C1"}}};
  auto st = manager_->HandleInbound(Ctx(), ghost, Msg("C1", "U", "hi", "1"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("a2a proxy: ")) << st.error().message();
  EXPECT_TRUE(slack_.Calls().empty());

  // The reply cannot be delivered: no history, no count.
  auto agent = Replying("ok");
  std::string ws = AddWorkspace({.url = agent->URL()});
  std::string chat = "C" + tolvanix::testing::UniqueId().substr(0, 8);
  std::string channel = AddChannel(ws, "slack", {{"bot_token", kToken}, {"channel_id", chat}});
  slack_.QueuePostAnswers({{200, R"({"ok":false,"error":"invalid_auth"})"}});
  st = manager_->onInboundMessage(Ctx(), channel, Msg(chat, "U", "hi", "1"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "send reply: slack: API error: invalid_auth");
  EXPECT_TRUE(History(HistoryKey("slack", chat)).empty());
  EXPECT_EQ(MessageCount(channel), 0);

  std::string missing = tolvanix::testing::UniqueId();
  st = manager_->onInboundMessage(Ctx(), missing, Msg(chat, "U", "hi", "1"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("load channel: channel " + missing + " not found"));
}

TEST(ReplyText, ExtractedFromPartsThenArtifacts) {
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"anything", 503, "Error: agent returned HTTP 503"},
      {R"({"result":{"parts":[{"kind":"file"},{"text":"second"}]}})", 200, "second"},
      {R"({"result":{"parts":[{"kind":"file"}],"artifacts":[{"parts":[{"text":"art"}]}]}})", 200,
       "art"},
      {R"({"error":{"code":-32000,"message":"x"}})", 200, ""},
      {R"({"result":"text"})", 200, ""},
      {"not json", 200, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractReplyText(c.body, c.status), c.want) << c.body;
}

TEST_F(ManagerTest, SensitiveFieldsAreSealedAtRestAndOpenedOnLoad) {
  ASSERT_TRUE(crypto::SetKeyForTest(std::string(32, 'k')).has_value());
  jsonx::Json cfg = {{"bot_token", kToken},   {"webhook_url", "https://hooks.test/x"},
                     {"signing_secret", "s"}, {"webhook_secret", ""},
                     {"verify_token", 42},    {"channel_id", "C1"}};
  ASSERT_TRUE(EncryptSensitiveFields(cfg).has_value());
  for (const char* k : {"bot_token", "webhook_url", "signing_secret"}) {
    EXPECT_TRUE(cfg[k].get<std::string>().starts_with("ec1:")) << k;
  }
  EXPECT_EQ(cfg["webhook_secret"], "");
  EXPECT_EQ(cfg["verify_token"], 42);
  EXPECT_EQ(cfg["channel_id"], "C1");
  jsonx::Json again = cfg;
  ASSERT_TRUE(EncryptSensitiveFields(again).has_value());
  EXPECT_EQ(again, cfg);  // already sealed values stay as they are

  auto agent = Replying("ok");
  std::string ws = AddWorkspace({.url = agent->URL()});
  std::string channel = AddChannel(ws, "slack", {{"bot_token", kToken}, {"channel_id", "C1"}});
  auto stored = TestPool().Exec(
      Ctx(), "SELECT channel_config->>'bot_token' FROM workspace_channels WHERE id = $1", channel);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE((*stored)[0][0].as<std::string>().starts_with("ec1:"));
  auto row = manager_->loadChannel(Ctx(), channel);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(row->Config["bot_token"], kToken);

  // Without a key, sealed values pass through unchanged.
  ASSERT_TRUE(crypto::SetKeyForTest("").has_value());
  jsonx::Json sealed = cfg;
  ASSERT_TRUE(DecryptSensitiveFields(sealed).has_value());
  EXPECT_EQ(sealed, cfg);
  jsonx::Json plain = {{"bot_token", kToken}};
  ASSERT_TRUE(EncryptSensitiveFields(plain).has_value());
  EXPECT_EQ(plain["bot_token"], kToken);
}

// ---- Pollers and outbound ----

class PollerTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    if (HasFatalFailure()) return;
    // Earlier tests' rows would get pollers too.
    ASSERT_TRUE(TestPool().Exec(Ctx(), "UPDATE workspace_channels SET enabled = false").has_value());
  }
  void SetEnabled(const std::string& channel, bool enabled) {
    ASSERT_TRUE(TestPool()
                    .Exec(Ctx(), "UPDATE workspace_channels SET enabled = $2 WHERE id = $1",
                          channel, enabled)
                    .has_value());
  }
};

TEST_F(PollerTest, PollersFollowTheEnabledRows) {
  std::string ws = AddWorkspace({});
  std::string channel = AddChannel(ws, "telegram", {{"bot_token", "t1"}, {"chat_id", "5"}});
  manager_->Start(Context::Background());
  ASSERT_TRUE(telegram_->WaitFor([](size_t starts, int running) { return starts == 1 && running == 1; }));
  EXPECT_EQ(telegram_->Starts()[0]["_channel_id"], channel);
  EXPECT_EQ(telegram_->Starts()[0]["bot_token"], "t1");  // opened before the poller sees it

  // A changed token does not restart a running poller.
  ASSERT_TRUE(TestPool()
                  .Exec(Ctx(),
                        "UPDATE workspace_channels SET channel_config = channel_config || "
                        "'{\"bot_token\":\"t2\"}' WHERE id = $1",
                        channel)
                  .has_value());
  manager_->Reload(Ctx());
  EXPECT_EQ(telegram_->Starts().size(), 1u);

  SetEnabled(channel, false);
  manager_->Reload(Ctx());
  EXPECT_FALSE(manager_->HasPoller(channel));
  ASSERT_TRUE(telegram_->WaitFor([](size_t, int running) { return running == 0; }));

  SetEnabled(channel, true);
  manager_->Reload(Ctx());
  ASSERT_TRUE(telegram_->WaitFor([](size_t starts, int running) { return starts == 2 && running == 1; }));
  EXPECT_EQ(telegram_->Starts()[1]["bot_token"], "t2");
  EXPECT_EQ(Lines("Channels: reload complete — 1 active pollers"), 3u);
  EXPECT_EQ(Lines("Channels: reload complete — 0 active pollers"), 1u);
}

TEST_F(PollerTest, FailedStartsAndUnknownTypesGetNoWorkingPoller) {
  std::string ws = AddWorkspace({});
  std::string refused = AddChannel(ws, "telegram", {{"bot_token", "refused"}, {"chat_id", "5"}});
  std::string unknown = AddChannel(ws, "pager", {{"chat_id", "5"}});
  manager_->Reload(Ctx());
  ASSERT_TRUE(telegram_->WaitFor([](size_t starts, int running) { return starts == 1 && running == 0; }));
  manager_->Reload(Ctx());
  EXPECT_TRUE(manager_->HasPoller(refused));  // the ended entry stays: no restart
  EXPECT_FALSE(manager_->HasPoller(unknown));
  EXPECT_EQ(telegram_->Starts().size(), 1u);
  EXPECT_EQ(Lines("Channels: unknown adapter type \"pager\" for channel " + unknown.substr(0, 12)), 2u);
  // The polling error is logged by the poller's own task once it ends.
  std::string want = "Channels: polling error for telegram/" + refused.substr(0, 12) +
                     ": fake: token refused";
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       Lines(want) == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Lines(want), 1u);
}

TEST_F(PollerTest, PausingABotTokenStopsOnlyThatWorkspacesPollers) {
  std::string ws = AddWorkspace({});
  std::string other_ws = AddWorkspace({});
  std::string a = AddChannel(ws, "telegram", {{"bot_token", "shared"}, {"chat_id", "1"}});
  std::string b = AddChannel(ws, "discord", {{"bot_token", "shared"}, {"chat_id", "2"}});
  std::string other = AddChannel(other_ws, "telegram", {{"bot_token", "shared"}, {"chat_id", "3"}});
  manager_->Reload(Ctx());
  ASSERT_TRUE(telegram_->WaitFor([](size_t, int running) { return running == 2; }));
  ASSERT_TRUE(discord_->WaitFor([](size_t, int running) { return running == 1; }));

  auto resume = manager_->PausePollersForToken(ws, "shared");
  EXPECT_FALSE(manager_->HasPoller(a));
  EXPECT_FALSE(manager_->HasPoller(b));
  EXPECT_TRUE(manager_->HasPoller(other));
  ASSERT_TRUE(telegram_->WaitFor([](size_t, int running) { return running == 1; }));
  ASSERT_TRUE(discord_->WaitFor([](size_t, int running) { return running == 0; }));
  resume();
  ASSERT_TRUE(telegram_->WaitFor([](size_t, int running) { return running == 2; }));
  ASSERT_TRUE(discord_->WaitFor([](size_t, int running) { return running == 1; }));
  EXPECT_TRUE(manager_->HasPoller(a) && manager_->HasPoller(b));

  // Nothing matched: a resume that does nothing.
  manager_->PausePollersForToken(ws, "other-token")();
  manager_->PausePollersForToken("", "shared")();
  EXPECT_EQ(manager_->PollerCount(), 3u);
}

TEST_F(PollerTest, OutboundTriesEveryChatAndCountsOnce) {
  std::string ws = AddWorkspace({});
  std::string channel = AddChannel(ws, "telegram", {{"bot_token", "t"}, {"chat_id", " 111 , ,222 "}});
  EventLog events(*broadcaster_, ws);
  telegram_->Fail("111");
  ASSERT_TRUE(manager_->SendOutbound(Ctx(), channel, "hello").has_value());
  auto sends = telegram_->Sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].first, "111");
  EXPECT_EQ(sends[1].first, "222");
  EXPECT_EQ(Lines("Channels: outbound send to 111 failed: fake: refused 111"), 1u);
  EXPECT_EQ(MessageCount(channel), 1);
  auto ev = events.Next("CHANNEL_MESSAGE");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(jsonx::Json::parse(ev->payload),
            jsonx::Json({{"channel_id", channel}, {"channel_type", "telegram"}, {"direction", "outbound"}}));

  telegram_->Fail("222");
  auto st = manager_->SendOutbound(Ctx(), channel, "hello");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "all sends failed: fake: refused 222");
  EXPECT_EQ(MessageCount(channel), 1);
  EXPECT_EQ(events.Count("CHANNEL_MESSAGE"), 0u);

  std::string bare = AddChannel(AddWorkspace({}), "telegram", {{"bot_token", "t"}});
  st = manager_->SendOutbound(Ctx(), bare, "hello");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no chat_id configured for channel " + bare);
  EXPECT_EQ(MessageCount(bare), 0);
  EXPECT_EQ(splitChatIDs(" , ,"), std::vector<std::string>{});
}

TEST_F(PollerTest, BroadcastCutsLongTextsAtCodePoints) {
  std::string ws = AddWorkspace({});
  AddChannel(ws, "telegram", {{"chat_id", "1"}});
  AddChannel(ws, "discord", {{"chat_id", "2"}});
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";
  std::string exact(500, 'b');
  manager_->BroadcastToWorkspaceChannels(Ctx(), ws, std::string(600, 'a'));
  manager_->BroadcastToWorkspaceChannels(Ctx(), ws, exact);
  manager_->BroadcastToWorkspaceChannels(Ctx(), ws, wide);
  manager_->BroadcastToWorkspaceChannels(Ctx(), ws, "");
  for (FakePoller* p : {telegram_, discord_}) {
    auto sends = p->Sends();
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[0].second, std::string(497, 'a') + "...");
    EXPECT_EQ(sends[1].second, exact);
    EXPECT_EQ(sends[2].second, wide.substr(0, 497 * 2) + "...");
  }
}

TEST_F(PollerTest, SlackContextPreamble) {
  std::string ws = AddWorkspace({});
  EXPECT_EQ(manager_->FetchWorkspaceChannelContext(Ctx(), ws), "");
  AddChannel(ws, "slack", {{"bot_token", kToken}, {"channel_id", "C5"}});
  std::string long_text(150, 'x');
  long_text += std::string(100, 'y');  // 250 bytes
  slack_.SetHistory({{"ok", true},
                     {"messages", jsonx::Json::array({{{"user", "U2"}, {"text", long_text}},
                                                      {{"user", "U1"}, {"username", "ann"}, {"text", "hi"}}})}});
  EXPECT_EQ(manager_->FetchWorkspaceChannelContext(Ctx(), ws),
            "[Slack channel context — recent team messages]\n- ann: hi\n- U2: " +
                long_text.substr(0, 197) + "...\n");
  EXPECT_EQ(slack_.Calls().back().authorization, std::string("Bearer ") + kToken);
  slack_.SetHistory({{"ok", false}});
  EXPECT_EQ(manager_->FetchWorkspaceChannelContext(Ctx(), ws), "");
}

TEST_F(PollerTest, RemovedBotDisablesOnlyItsOwnChannelsForThatChat) {
  std::string mine = AddChannel(AddWorkspace({}), "telegram", {{"bot_token", "bot-a"}, {"chat_id", "-100123"}});
  std::string other_bot = AddChannel(AddWorkspace({}), "telegram", {{"bot_token", "bot-b"}, {"chat_id", "-100123"}});
  std::string list = AddChannel(AddWorkspace({}), "telegram", {{"bot_token", "bot-a"}, {"chat_id", "-100123,555"}});
  manager_->Reload(Ctx());
  ASSERT_TRUE(telegram_->WaitFor([](size_t, int running) { return running == 3; }));
  registry_.hooks().disableChannelByChatID(Ctx(), "-100123", "bot-a");
  auto enabled = [](const std::string& id) {
    auto r = TestPool().Exec(Ctx(), "SELECT enabled FROM workspace_channels WHERE id = $1", id);
    return r.has_value() && (*r)[0][0].as<bool>();
  };
  EXPECT_FALSE(enabled(mine));
  EXPECT_TRUE(enabled(other_bot));
  EXPECT_TRUE(enabled(list));
  EXPECT_FALSE(manager_->HasPoller(mine));
  EXPECT_EQ(Lines("Channels: disabled 1 telegram channel(s) for chat_id=-100123 (bot removed)"), 1u);
  ASSERT_TRUE(telegram_->WaitFor([](size_t, int running) { return running == 2; }));

  // "/reset" clears that chat's history.
  std::string key = HistoryKey("telegram", "-100123");
  ASSERT_TRUE(TestRedis().Do(Ctx(), {"LPUSH", key, "{}"}).has_value());
  registry_.hooks().clearChatHistory(Ctx(), mine, "-100123");
  EXPECT_TRUE(History(key).empty());
}

}  // namespace
}  // namespace tolvanix::channels
