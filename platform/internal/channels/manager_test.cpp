#include "channels/manager.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "channels/outbound.h"
#include "channels/secret.h"
#include "channels/slack.h"
#include "crypto/crypto.h"
#include "testing/agents/agents.h"
#include "testing/chat/fake_slack.h"
#include "testing/stores.h"
#include "ws/hub.h"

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

// An agent that answers every message with a text part.
std::unique_ptr<FakeAgent> Replying(std::string text) {
  return std::make_unique<FakeAgent>([text](const httpx::Request&, httpx::Response& res) {
    res.Json(200, {{"result", {{"parts", jsonx::Json::array({{{"kind", "text"}, {"text", text}}})}}}});
  });
}

class ManagerTest : public tolvanix::testing::StoresTest {
 protected:
  void SetUp() override {
    tolvanix::testing::StoresTest::SetUp();
    if (HasFatalFailure()) return;
    broadcaster_.emplace(hub_, TestPool(), TestRedis());
    proxy_.emplace(a2a::ProxyDeps{.broadcaster = &*broadcaster_,
                                  .pool = TestPool(),
                                  .redis = TestRedis(),
                                  .in_docker = false});
    registry_.Add(std::make_unique<SlackAdapter>(
        Settings{.slack_api_base = slack_.BaseURL(), .slack_webhook_prefix = slack_.WebhookPrefix()},
        outbound_));
    manager_.emplace(ManagerDeps{.proxy = &*proxy_,
                                 .broadcaster = &*broadcaster_,
                                 .pool = &TestPool(),
                                 .redis = &TestRedis(),
                                 .registry = registry_});
  }
  ~ManagerTest() override {
    manager_.reset();
    proxy_.reset();
    hub_.Close();
    for (const auto& l : log_.Lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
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

  logx::Capture log_;
  ws::Hub hub_;
  std::optional<events::Broadcaster> broadcaster_;
  std::optional<a2a::Proxy> proxy_;
  FakeSlack slack_;
  Outbound outbound_;
  Registry registry_;
  std::optional<Manager> manager_;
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

}  // namespace
}  // namespace tolvanix::channels
