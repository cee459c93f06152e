// Test-only: the channel routes of the route table over a manager with the
// four chat adapters (against their fakes) and a polled stand-in platform;
// secrets are sealed at rest.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "a2a/proxy.h"
#include "channels/discord.h"
#include "channels/lark.h"
#include "channels/manager.h"
#include "channels/outbound.h"
#include "channels/secret.h"
#include "channels/slack.h"
#include "channels/telegram.h"
#include "crypto/crypto.h"
#include "registry/access.h"
#include "testing/chat/fake_hook.h"
#include "testing/chat/fake_slack.h"
#include "testing/chat/fake_telegram.h"
#include "testing/chat/stack.h"
#include "testing/events.h"
#include "testing/http.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers::test {

using jsonx::Json;
using Answer = testing::JsonAnswer;

inline constexpr char kBotToken[] = "xoxb-1234567890-abcdefghijklmnopqrstuvwxyz-9876";  // 46 bytes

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
class ChannelRoutesTest : public testing::ChatStackTest {
 protected:
  void SetUp() override {
    testing::ChatStackTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(crypto::SetKeyForTest(std::string(32, 'c')).has_value());
    registry_.Add(std::make_unique<channels::SlackAdapter>(
        channels::Settings{.slack_api_base = slack_.BaseURL(),
                           .slack_webhook_prefix = slack_.WebhookPrefix()},
        outbound_));
    registry_.Add(std::make_unique<PolledAdapter>());
    registry_.Add(std::make_unique<channels::TelegramAdapter>(
        channels::Settings{.telegram_api_base = telegram_.BaseURL()}, outbound_, registry_.hooks()));
    const channels::Settings hooks{.discord_webhook_prefix = hook_.URL("/api/webhooks/"),
                                   .lark_webhook_prefix = hook_.URL("/open-apis/bot/v2/hook/")};
    registry_.Add(std::make_unique<channels::DiscordAdapter>(hooks, outbound_));
    registry_.Add(std::make_unique<channels::LarkAdapter>(hooks, outbound_));
    BuildManager();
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
    testing::ChatStackTest::TearDown();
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

  // A channel row written straight to the table (no Reload); its id.
  std::string AddChannel(const std::string& workspace, const std::string& type, Json config,
                         bool enabled = true) {
    EXPECT_TRUE(channels::EncryptSensitiveFields(config).has_value());
    auto r = testing::TestPool().Exec(
        Context(),
        "INSERT INTO workspace_channels (workspace_id, channel_type, channel_config, enabled) "
        "VALUES ($1, $2, $3::jsonb, $4) RETURNING id::text",
        workspace, type, config.dump(), enabled);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.has_value() ? (*r)[0][0].as<std::string>() : "";
  }

  testing::FakeSlack slack_;
  testing::FakeTelegram telegram_;
  testing::FakeChatHook hook_{{.status = 200, .body = R"({"code":0})"}};
  testing::RouteTableServer srv_;
  httpx::Client client_;
  std::string ws_, token_;
};

}  // namespace tolvanix::handlers::test
