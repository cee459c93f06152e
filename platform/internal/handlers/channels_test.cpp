#include "handlers/channels.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "a2a/proxy.h"
#include "channels/outbound.h"
#include "channels/secret.h"
#include "channels/slack.h"
#include "crypto/crypto.h"
#include "testing/chat/fake_slack.h"
#include "testing/events.h"
#include "testing/http.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using jsonx::Json;
using Answer = testing::JsonAnswer;

constexpr char kBotToken[] = "xoxb-1234567890-abcdefghijklmnopqrstuvwxyz-9876";  // 46 bytes

// A platform that is polled: its poller runs until its context ends.
class PolledAdapter : public channels::ChannelAdapter {
 public:
  std::string DisplayName() const override { return "Polled"; }
  Result<channels::WebhookResult> ParseWebhook(const httpx::Request&, httpx::Response&,
                                               const channels::Config&) const override {
    return channels::WebhookResult{};
  }
  Status SendMessage(const Context&, const channels::Config&, const std::string&,
                     const std::string&) const override {
    return Ok();
  }
  Status StartPolling(const Context& ctx, const channels::Config&,
                      const channels::MessageHandler&) const override {
    ctx.Wait();
    return Ok();
  }
  std::string Type() const override { return "polled"; }
  Status ValidateConfig(const channels::Config&) const override { return Ok(); }
};

// The channel routes of the route table over a manager with the Slack
// adapter (against a fake Slack) and a polled platform; secrets are sealed.
class ChannelRoutesTest : public testing::BroadcasterTest {
 protected:
  void SetUp() override {
    testing::BroadcasterTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(crypto::SetKeyForTest(std::string(32, 'c')).has_value());
    proxy_.emplace(a2a::ProxyDeps{.broadcaster = &*broadcaster_,
                                  .pool = testing::TestPool(),
                                  .redis = testing::TestRedis(),
                                  .access = access_,
                                  .in_docker = false});
    adapters_.Add(std::make_unique<channels::SlackAdapter>(
        channels::Settings{.slack_api_base = slack_.BaseURL(),
                           .slack_webhook_prefix = slack_.WebhookPrefix()},
        outbound_));
    adapters_.Add(std::make_unique<PolledAdapter>());
    manager_.emplace(channels::ManagerDeps{.proxy = &*proxy_,
                                           .broadcaster = &*broadcaster_,
                                           .pool = &testing::TestPool(),
                                           .redis = &testing::TestRedis(),
                                           .registry = adapters_});
    manager_->Start(Context::Background());
    ASSERT_NO_FATAL_FAILURE(srv_.Start({.hub = &hub_,
                                        .broadcaster = &*broadcaster_,
                                        .proxy = &*proxy_,
                                        .channels = &*manager_,
                                        .access = &access_,
                                        .admin_token = "channels-admin"}));
    ws_ = wsauth::test::NewWorkspace();
    token_ = wsauth::test::Issue(ws_);
  }
  void TearDown() override {
    srv_.Stop();
    manager_.reset();
    ASSERT_TRUE(crypto::SetKeyForTest("").has_value());
  }

  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
              const std::string& token = "") {
    return testing::CallJson(
        client_, {.method = method,
                  .url = "http://" + srv_.Host() + path,
                  .headers = {{"Authorization", "Bearer " + (token.empty() ? token_ : token)},
                              {"Content-Type", "application/json"}},
                  .body = body.is_null() ? "" : body.dump()});
  }
  std::string Channels() { return "/workspaces/" + ws_ + "/channels"; }
  std::string Create(const Json& body) {
    Answer a = Call("POST", Channels(), body);
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return jsonx::GetString(a.body, "id");
  }
  std::string SlackChannel(const std::string& chat_ids = "C1") {
    return Create({{"channel_type", "slack"},
                   {"config", {{"bot_token", kBotToken}, {"channel_id", "C1"}, {"chat_id", chat_ids}}}});
  }
  // The stored configuration, opened.
  Json StoredConfig(const std::string& id) {
    auto r = testing::TestPool().Exec(
        Context(), "SELECT channel_config::text FROM workspace_channels WHERE id = $1", id);
    EXPECT_TRUE(r.has_value() && r->size() == 1);
    if (!r.has_value() || r->size() != 1) return nullptr;
    Json cfg = Json::parse((*r)[0][0].as<std::string>());
    EXPECT_TRUE(channels::DecryptSensitiveFields(cfg).has_value());
    return cfg;
  }
  void SetCounts(const std::string& id, int count, std::optional<int> budget) {
    auto r = testing::TestPool().Exec(
        Context(),
        "UPDATE workspace_channels SET message_count = $2, channel_budget = $3 WHERE id = $1", id,
        count, budget);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  testing::FakeSlack slack_;
  channels::Outbound outbound_;
  channels::Registry adapters_;
  registry::AccessRule access_{testing::TestPool()};
  std::optional<a2a::Proxy> proxy_;
  std::optional<channels::Manager> manager_;
  testing::RouteTableServer srv_;
  httpx::Client client_;
  std::string ws_, token_;
};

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
  Answer adapters = testing::CallJson(
      client_, {.method = "GET", .url = "http://" + srv_.Host() + "/channels/adapters"});
  ASSERT_EQ(adapters.status, 200);
  EXPECT_EQ(adapters.body, Json::parse(R"([{"type":"polled","display_name":"Polled"},
                                           {"type":"slack","display_name":"Slack"}])"));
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
  for (const auto& c : cases) {
    Answer a = testing::CallJson(client_, {.method = "POST",
                                           .url = "http://" + srv_.Host() + Channels(),
                                           .headers = {{"Authorization", "Bearer " + token_}},
                                           .body = c.body});
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.Error(), c.error) << c.body;
  }

  Answer first = Call("POST", Channels(),
                      {{"channel_type", "slack"},
                       {"config", {{"webhook_url", slack_.WebhookPrefix() + "T/B/X"}}},
                       {"enabled", false}});
  ASSERT_EQ(first.status, 201);
  EXPECT_EQ(first.body["channel_type"], "slack");
  EXPECT_EQ(first.body["enabled"], false);
  Answer second = Call("POST", Channels(),
                       {{"channel_type", "slack"}, {"config", {{"webhook_url", slack_.WebhookPrefix() + "T/B/Y"}}}});
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.Error(), "failed to create channel");
  Answer list = Call("GET", Channels());
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["id"], first.body["id"]);
  EXPECT_TRUE(list.body[0]["allowed_users"].is_null());  // absent at create: stored as null
}

TEST_F(ChannelRoutesTest, ListMasksOpenedSecretsAndUpdateKeepsThemWhenTheMaskComesBack) {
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
  EXPECT_FALSE(entry.contains("last_message_at"));
  EXPECT_FALSE(entry.contains("channel_budget"));
  EXPECT_TRUE(timefmt::ParseRFC3339(entry["created_at"].get<std::string>()).has_value());

  // The client sends back what it was shown, with one real change.
  Json sent_back = entry["config"];
  sent_back["chat_id"] = "C1,C2";
  Answer upd = Call("PATCH", Channels() + "/" + id, {{"config", sent_back}});
  ASSERT_EQ(upd.status, 200) << upd.body.dump();
  EXPECT_EQ(upd.body, Json({{"status", "updated"}}));
  Json stored = StoredConfig(id);
  EXPECT_EQ(stored["bot_token"], kBotToken);
  EXPECT_EQ(stored["signing_secret"], "shh-short");
  EXPECT_EQ(stored["chat_id"], "C1,C2");

  // A configuration without the token replaces the whole object; no adapter check.
  upd = Call("PATCH", Channels() + "/" + id, {{"config", {{"chat_id", "C9"}}}});
  ASSERT_EQ(upd.status, 200);
  EXPECT_EQ(StoredConfig(id), Json({{"chat_id", "C9"}}));
  // allowed_users: an empty array is stored as one; null keeps.
  ASSERT_EQ(Call("PATCH", Channels() + "/" + id, {{"allowed_users", Json::array()}}).status, 200);
  ASSERT_EQ(Call("PATCH", Channels() + "/" + id, {{"allowed_users", nullptr}}).status, 200);
  EXPECT_EQ(Call("GET", Channels()).body[0]["allowed_users"], Json::array());
}

TEST_F(ChannelRoutesTest, UpdateOfEnabledOnlyKeepsTheRowAndStopsItsPoller) {
  std::string id = Create({{"channel_type", "polled"},
                           {"config", {{"bot_token", kBotToken}, {"chat_id", "42"}}},
                           {"allowed_users", {"7"}}});
  EXPECT_TRUE(manager_->HasPoller(id));
  Answer upd = Call("PATCH", Channels() + "/" + id, {{"enabled", false}});
  ASSERT_EQ(upd.status, 200);
  EXPECT_FALSE(manager_->HasPoller(id));
  Json entry = Call("GET", Channels()).body[0];
  EXPECT_EQ(entry["enabled"], false);
  EXPECT_EQ(entry["allowed_users"], Json::array({"7"}));
  EXPECT_EQ(StoredConfig(id), Json({{"bot_token", kBotToken}, {"chat_id", "42"}}));

  Answer del = Call("DELETE", Channels() + "/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, Json({{"status", "deleted"}}));
  EXPECT_EQ(Call("GET", Channels()).body, Json::array());
  EXPECT_EQ(Call("DELETE", Channels() + "/" + id).Error(), "channel not found");
}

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
  Json entry = Call("GET", Channels()).body[0];
  EXPECT_EQ(entry["enabled"], true);
  EXPECT_EQ(entry["message_count"], 0);
  EXPECT_TRUE(slack_.Calls().empty());
}

TEST_F(ChannelRoutesTest, SendHonoursTheBudgetAndNeedsAChatAndOneDelivery) {
  std::string id = SlackChannel("C1, C2");
  std::string send = Channels() + "/" + id + "/send";
  EXPECT_EQ(Call("POST", send, {{"text", ""}}).Error(), "text is required");

  Answer ok = Call("POST", send, {{"text", "hello"}});
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body, Json({{"status", "sent"}}));
  ASSERT_EQ(slack_.Calls().size(), 2u);
  EXPECT_EQ(slack_.Calls()[1].json["channel"], "C2");
  EXPECT_EQ(Call("GET", Channels()).body[0]["message_count"], 1);

  SetCounts(id, 10, 10);
  Answer over = Call("POST", send, {{"text", "hello"}});
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.Error(), "channel budget exceeded");
  EXPECT_EQ(slack_.Calls().size(), 2u);
  SetCounts(id, 1000, std::nullopt);
  EXPECT_EQ(Call("POST", send, {{"text", "hello"}}).status, 200);

  // One refused chat of two still answers 200; both refused is a 500.
  slack_.QueuePostAnswers({{200, R"({"ok":false,"error":"channel_not_found"})"}});
  EXPECT_EQ(Call("POST", send, {{"text", "partly"}}).status, 200);
  slack_.QueuePostAnswers({{200, R"({"ok":false,"error":"channel_not_found"})"},
                           {200, R"({"ok":false,"error":"not_in_channel"})"}});
  Answer none = Call("POST", send, {{"text", "nobody"}});
  EXPECT_EQ(none.status, 500);
  EXPECT_NE(none.Error().find("slack: API error: not_in_channel"), std::string::npos) << none.Error();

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
  Answer a = Call("POST", Channels() + "/" + id + "/test");
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body, Json({{"status", "ok"}, {"message", "test message sent"}}));
  ASSERT_EQ(slack_.Calls().size(), 1u);
  EXPECT_EQ(slack_.Calls()[0].json["text"], "🔔 Tolvanix AI channel test — connection successful!");
  Json entry = Call("GET", Channels()).body[0];
  EXPECT_EQ(entry["message_count"], 6);
  EXPECT_TRUE(entry.contains("last_message_at"));
}

}  // namespace
}  // namespace tolvanix::handlers
