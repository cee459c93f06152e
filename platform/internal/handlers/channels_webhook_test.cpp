/*
 * Checks the webhook handler at two levels. The first tests call the slug, chat list and signature
 * helpers directly with tables of inputs and wanted results. The rest post deliveries to the
 * running route, with a fake agent behind each workspace and fake platforms to take the replies.
 * Such a test adds channel rows that share a chat, signs or marks a delivery for one of them, then
 * checks the answer and which agent got the message. The answer can come before the agent is
 * called, so tests wait for a request count before they read what an agent or platform received.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "handlers/channel_routes_fixture.h"
#include "handlers/channels.h"
#include "testing/agents/agents.h"
#include "webhooksig/webhooksig.h"

namespace tolvanix::handlers {
namespace {

using a2a::testing::AddWorkspace;
using a2a::testing::FakeAgent;
using jsonx::Json;
using Answer = testing::JsonAnswer;

// SetUp registers this token with the fake Telegram and the Telegram rows store it as bot_token,
// so the two have to stay the same for replies to arrive.
const std::string kTgToken = "777:" + std::string(32, 'w');

// Whole seconds since the Unix epoch, the unit in which the handler compares a Slack timestamp
// with its own clock.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An Ed25519 key pair as a Discord application holds it.
class Ed25519Key {
 public:
  // Each object generates a fresh random pair, so two objects in one test stand for two unrelated
  // applications.
  Ed25519Key() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string PublicHex() const {
    unsigned char raw[32];
    // Passed in as the buffer's capacity and set by OpenSSL to the bytes written. An Ed25519
    // public key is 32 bytes, so the result has 64 hex digits.
    size_t len = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw, &len), 1);
    return webhooksig::HexEncode(std::string(reinterpret_cast<char*>(raw), len));
  }
  std::string SignHex(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    // The digest argument stays null because Ed25519 does its own hashing and takes no separate
    // digest.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    // Ed25519 signs in this single call over the whole message; OpenSSL offers no update and final
    // steps for it. The 64-byte buffer is exactly one signature.
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig, &len,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()),
              1);
    return webhooksig::HexEncode(std::string(reinterpret_cast<char*>(sig), len));
  }

 private:
  // Sole owner of the key, which makes the class impossible to copy. The deleter is a plain
  // function pointer, so the constructor has to pass EVP_PKEY_free along with the key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Builds the header value the handler expects: with ts "100" and body "{}" the signed text is
// "v0:100:{}". The HMAC and hex helpers are the handler's own, so the tests pin the layout of the
// signed text and the comparison, not the HMAC arithmetic.
std::string SlackSignature(const std::string& secret, const std::string& ts, const std::string& body) {
  return "v0=" + webhooksig::HexEncode(webhooksig::HMACSHA256(secret, "v0:" + ts + ":" + body));
}

// Fills in just the body and headers, which is all the two signature checks read. Route parameters
// stay unset, so the result does not suit a call to the Webhook method.
httpx::Request Req(std::string body, httpx::Headers headers) {
  httpx::Request r;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(WebhookPartsTest, SlugsAreShortBracketedNamesOfThePattern) {
  // The two sides of the length limit. With 38 letters the "]" stands at position 39, the last one
  // allowed; with 39 it stands at 40 and the text has no slug.
  const std::string name38(38, 'x'), name39(39, 'x');
  struct Case {
    std::string text;
    std::optional<Slug> want;
  } cases[] = {
      {"[ops] deploy now", Slug{"ops", "deploy now"}},
      {"[ Ops Team ]   go \n", Slug{"ops team", "go"}},
      {"[ops]", Slug{"ops", "[ops]"}},
      {"[ops]   ", Slug{"ops", "[ops]   "}},
      {"[a_b-9] x", Slug{"a_b-9", "x"}},
      {"[" + name38 + "] x", Slug{name38, "x"}},
      {"[" + name39 + "] x", std::nullopt},
      {"[a.b] x", std::nullopt},
      {"[] x", std::nullopt},
      {"[  ] x", std::nullopt},
      {"[x", std::nullopt},
      {"ab", std::nullopt},
      {" [ops] x", std::nullopt},
      {"[ops]x]", Slug{"ops", "x]"}},
  };
  // The less obvious rows: "[ops]   " has nothing after the slug once trimmed, so the whole text
  // is routed with its spaces kept. "[ops]x]" ends its slug at the first "]". "[  ] x" trims to an
  // empty name, and " [ops] x" does not begin with "[", so neither has a slug.
  for (const auto& c : cases) {
    auto got = findSlug(c.text);
    // Fatal on purpose: the reads below dereference both optionals after testing just one of them.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got.has_value()) {
      EXPECT_EQ(got->slug, c.want->slug) << c.text;
      EXPECT_EQ(got->routed, c.want->routed) << c.text;
    }
  }
}

TEST(WebhookPartsTest, ChatIdListsAndSlackSignatures) {
  struct ChatCase {
    Json config;
    std::string chat;
    bool match;
  } chats[] = {
      {{{"chat_id", "C1, C2"}}, "C2", true},
      {{{"chat_id", " C1 ,C2"}}, "C1", true},
      {{{"chat_id", "C11"}}, "C1", false},
      {{{"chat_id", ""}}, "", false},
      {{{"chat_id", 5}}, "5", false},
      {Json::object(), "C1", false},
  };
  // Entries are trimmed and compared whole, so "C11" does not match "C1". An empty list matches
  // nothing, not even an empty chat ID, and a number stored under chat_id does not match its own
  // digits.
  for (const auto& c : chats) EXPECT_EQ(matchesChatID(c.config, c.chat), c.match) << c.config.dump();

  const std::string body = R"({"type":"event_callback"})";
  // Read once and handed to the verifier as its clock, so the edge cases cannot drift while the
  // test runs: 301 seconds either way is always one second outside the 300-second window.
  const int64_t now = Now();
  const std::string ts = std::to_string(now - 60);
  // ts and signature go into the headers; secret is the one the row would hold, which can differ
  // from the one that signed.
  struct SlackCase {
    std::string ts, signature, secret;
    bool valid;
  } slack[] = {
      {ts, SlackSignature("sign", ts, body), "sign", true},
      {std::to_string(now - 301), SlackSignature("sign", std::to_string(now - 301), body), "sign", false},
      {std::to_string(now + 301), SlackSignature("sign", std::to_string(now + 301), body), "sign", false},
      {ts, SlackSignature("other", ts, body), "sign", false},
      {ts, SlackSignature("sign", ts, body + " "), "sign", false},
      {ts, "", "sign", false},
      {"", SlackSignature("sign", "", body), "sign", false},
      {ts + "x", SlackSignature("sign", ts + "x", body), "sign", false},
      {ts, SlackSignature("", ts, body), "", false},
  };
  // Several refused rows carry a signature that does match its text, so another rule has to stop
  // them: the age window, the empty timestamp, the trailing "x" that number parsing leaves unread,
  // and the empty signing secret.
  for (const auto& c : slack) {
    auto req = Req(body, {{"X-Slack-Request-Timestamp", c.ts}, {"X-Slack-Signature", c.signature}});
    EXPECT_EQ(verifySlackSignature(req, c.secret, now), c.valid) << c.ts << " " << c.secret;
  }
}

TEST(WebhookPartsTest, DiscordSignaturesCoverTimestampAndBody) {
  Ed25519Key key, other;
  const std::string body = R"({"type":2})";
  // The signed text is the timestamp directly followed by the body, with no separator, so the
  // table can change either one and expect a refusal.
  const std::string sig = key.SignHex("1700000000" + body);
  struct Case {
    std::string body, signature, timestamp, key;
    bool valid;
  } cases[] = {
      {body, sig, "1700000000", key.PublicHex(), true},
      {body + " ", sig, "1700000000", key.PublicHex(), false},
      {body, sig, "1700000001", key.PublicHex(), false},
      {body, sig, "1700000000", other.PublicHex(), false},
      {body, "", "1700000000", key.PublicHex(), false},
      {body, sig, "", key.PublicHex(), false},
      {body, sig, "1700000000", "", false},
      {body, sig, "1700000000", key.PublicHex().substr(2), false},
      {body, sig.substr(1), "1700000000", key.PublicHex(), false},
  };
  // Two rows test malformed hex. Dropping two digits of the key leaves 31 bytes where 32 are
  // required, and dropping one digit of the signature leaves 127, which is no whole number of
  // bytes.
  for (const auto& c : cases) {
    auto req = Req(c.body, {{"X-Signature-Ed25519", c.signature}, {"X-Signature-Timestamp", c.timestamp}});
    EXPECT_EQ(verifyDiscordSignature(req, c.key), c.valid) << c.body << " " << c.timestamp;
  }
}

// The webhook route with agents behind the channels' workspaces.
class ChannelWebhookTest : public test::ChannelRoutesTest {
 protected:
  void SetUp() override {
    test::ChannelRoutesTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the code would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    telegram_.AddBot(kTgToken);
  }
  // An agent that answers every message with reply.
  static std::unique_ptr<FakeAgent> Agent(std::string reply) {
    // The reply is captured by value because the callback runs long after Agent has returned. The
    // answer holds a single text part under result.parts.
    return std::make_unique<FakeAgent>([reply](const httpx::Request&, httpx::Response& res) {
      res.Json(200, {{"result", {{"parts", Json::array({{{"kind", "text"}, {"text", reply}}})}}}});
    });
  }
  Answer Deliver(const std::string& type, const std::string& body, httpx::ClientHeaders headers = {}) {
    // Looks at the first header alone, so a caller that wants its own Content-Type must put it
    // first; in any other place a second one would be added.
    if (headers.empty() || headers[0].first != "Content-Type") {
      headers.emplace_back("Content-Type", "application/json");
    }
    return testing::CallJson(client_, {.method = "POST",
                                       .url = "http://" + srv_.Host() + "/webhooks/" + type,
                                       .headers = std::move(headers),
                                       .body = body});
  }
  // The chat is a JSON number here while the rows store it as text, so -100 must reach the
  // handler's comparison as "-100".
  static std::string TelegramUpdate(int64_t chat, const std::string& text) {
    return Json({{"update_id", 1},
                 {"message",
                  {{"message_id", 55},
                   {"from", {{"id", 9}, {"username", "ann"}}},
                   {"chat", {{"id", chat}, {"type", "group"}, {"title", "Ops"}}},
                   {"text", text}}}})
        .dump();
  }
  static std::string SlackEvent(const std::string& channel, const std::string& text) {
    return Json({{"type", "event_callback"},
                 {"event", {{"type", "message"}, {"user", "U7"}, {"text", text}, {"channel", channel}, {"ts", "171.5"}}}})
        .dump();
  }
  // Sign exactly the string that is sent, since one changed byte breaks the signature. The default
  // time is evaluated at each call, and a test passes an earlier one to get a stale delivery.
  static httpx::ClientHeaders SlackSigned(const std::string& secret, const std::string& body,
                                          int64_t at = Now()) {
    std::string ts = std::to_string(at);
    return {{"X-Slack-Request-Timestamp", ts}, {"X-Slack-Signature", SlackSignature(secret, ts, body)}};
  }
  // The text of the newest message an agent received, or an empty string if there was none. Call
  // it after WaitForRequests, or it may read an older message.
  static std::string LastText(const FakeAgent& agent) {
    auto requests = agent.Requests();
    if (requests.empty()) return "";
    return Json::parse(requests.back().body)["params"]["message"]["parts"][0]["text"];
  }
};

// No rows are added here, so an answer other than "no_channel" shows that the handler stopped
// before it chose among channels.
TEST_F(ChannelWebhookTest, RefusalsBeforeAnyChannelIsLookedAt) {
  Answer unknown = Deliver("whatsapp", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error(), "unknown channel type");

  // The Slack adapter writes this answer itself while parsing, and the handler then returns before
  // it loads rows, so the challenge needs no channel.
  Answer challenge = Deliver("slack", R"({"type":"url_verification","challenge":"c-123"})");
  EXPECT_EQ(challenge.status, 200);
  EXPECT_EQ(challenge.response.body, R"({"challenge":"c-123"})");

  Answer bad = Deliver("slack", "{nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.Error().starts_with("parse error: slack: parse event: ")) << bad.Error();

  // A message with a bot_id parses to no message at all, which ends the delivery as "ignored".
  Answer bot = Deliver("slack", Json({{"event", {{"type", "message"}, {"bot_id", "B1"}, {"text", "x"}}}}).dump());
  EXPECT_EQ(bot.body, Json({{"status", "ignored"}}));
}

TEST_F(ChannelWebhookTest, SlackDeliveriesReachOnlyTheChannelWhoseSigningSecretSignedThem) {
  // The asterisks in b's reply test the conversion on the way out: the double ones must reach
  // Slack as single ones.
  auto agent_a = Agent("from a"), agent_b = Agent("**from b**");
  std::string ws_a = AddWorkspace({.url = agent_a->URL()});
  std::string ws_b = AddWorkspace({.url = agent_b->URL()});
  // This row and the next both list C9, so the chat cannot tell them apart and the signing secret
  // has to decide.
  AddChannel(ws_a, "slack", {{"bot_token", "xoxb-a"}, {"channel_id", "C9"}, {"chat_id", "C9"}, {"signing_secret", "secret-a"}});
  std::string b = AddChannel(ws_b, "slack", {{"bot_token", "xoxb-b"}, {"channel_id", "C9"}, {"chat_id", "C8, C9"}, {"signing_secret", "secret-b"}});
  // A row without a signing secret takes nothing, whatever the delivery carries.
  AddChannel(AddWorkspace({.url = agent_a->URL()}), "slack", {{"bot_token", "xoxb-c"}, {"channel_id", "C9"}, {"chat_id", "C9"}});

  std::string body = SlackEvent("C9", "status please");
  struct Case {
    httpx::ClientHeaders headers;
    std::string why;
  } refused[] = {
      {{}, "unsigned"},
      {SlackSigned("secret-x", body), "unknown secret"},
      {SlackSigned("secret-b", body, Now() - 600), "stale"},
      {SlackSigned("secret-b", body + "\n"), "signed another body"},
  };
  // An unproven row is merely left out of the candidates, so a refused Slack delivery gets status
  // "no_channel" and not an error. The stale one is 600 seconds old, twice the allowed age.
  for (const auto& c : refused) {
    Answer a = Deliver("slack", body, c.headers);
    EXPECT_EQ(a.body, Json({{"status", "no_channel"}})) << c.why;
  }

  Answer ok = Deliver("slack", body, SlackSigned("secret-b", body));
  EXPECT_EQ(ok.body, Json({{"status", "accepted"}}));
  ASSERT_TRUE(agent_b->WaitForRequests(1));
  Json sent = Json::parse(agent_b->Requests()[0].body)["params"];
  EXPECT_EQ(sent["message"]["parts"][0]["text"], "status please");
  // channel_id is the ID of the stored row, while Slack's own channel, C9, travels as chat_id.
  EXPECT_EQ(sent["metadata"]["channel_id"], b);
  EXPECT_EQ(sent["metadata"]["chat_id"], "C9");
  EXPECT_EQ(sent["metadata"]["user_id"], "U7");
  EXPECT_EQ(sent["metadata"]["extra"], Json({{"platform", "slack"}}));
  ASSERT_TRUE(slack_.WaitForCalls(1));
  auto posts = slack_.Calls();
  EXPECT_EQ(posts[0].authorization, "Bearer xoxb-b");
  EXPECT_EQ(posts[0].json["channel"], "C9");
  EXPECT_EQ(posts[0].json["text"], "*from b*");
  // Agent a also stands behind the row without a secret, so its empty list rules out both other
  // rows. It is read after b's reply has reached Slack.
  EXPECT_TRUE(agent_a->Requests().empty());
}

TEST_F(ChannelWebhookTest, TelegramDeliveriesNeedTheRowsSecretToken) {
  auto agent_a = Agent("a"), agent_b = Agent("hi from b");
  std::string ws_a = AddWorkspace({.url = agent_a->URL()});
  std::string ws_b = AddWorkspace({.url = agent_b->URL()});
  AddChannel(ws_a, "telegram", {{"bot_token", kTgToken}, {"chat_id", "-100"}, {"webhook_secret", "tg-secret-a"}});
  AddChannel(ws_b, "telegram", {{"bot_token", kTgToken}, {"chat_id", "-100"}, {"webhook_secret", "tg-secret-b"}});
  AddChannel(AddWorkspace({.url = agent_a->URL()}), "telegram", {{"bot_token", kTgToken}, {"chat_id", "-100"}});

  std::string update = TelegramUpdate(-100, "hello");
  // Near misses: no token, a prefix of the right one, and the right one with a letter added. The
  // comparison must cover the full length to refuse them.
  for (const char* secret : {"", "tg-secret", "tg-secret-bb"}) {
    httpx::ClientHeaders h;
    // The empty case leaves the header out instead of sending it empty.
    if (*secret != '\0') h.emplace_back("X-Telegram-Bot-Api-Secret-Token", secret);
    EXPECT_EQ(Deliver("telegram", update, h).body, Json({{"status", "no_channel"}})) << secret;
  }
  Answer ok = Deliver("telegram", update, {{"X-Telegram-Bot-Api-Secret-Token", "tg-secret-b"}});
  EXPECT_EQ(ok.body, Json({{"status", "accepted"}}));
  ASSERT_TRUE(agent_b->WaitForRequests(1));
  EXPECT_EQ(LastText(*agent_b), "hello");
  ASSERT_TRUE(telegram_.WaitForCalls("sendMessage", 1));
  auto sent = telegram_.Calls("sendMessage");
  EXPECT_EQ(sent[0].params["text"], "hi from b");
  // Searching the dumped value accepts the chat ID as either a number or a string.
  EXPECT_NE(sent[0].params["chat_id"].dump().find("-100"), std::string::npos);
  EXPECT_TRUE(agent_a->Requests().empty());
  // Another chat of the same proof has no channel.
  EXPECT_EQ(Deliver("telegram", TelegramUpdate(-200, "x"), {{"X-Telegram-Bot-Api-Secret-Token", "tg-secret-b"}}).body,
            Json({{"status", "no_channel"}}));
}

TEST_F(ChannelWebhookTest, ASlugPicksTheNamedAgentAmongTheCandidates) {
  auto ops = Agent("o"), writer = Agent("w"), research = Agent("r");
  // Order matters: the writer is added first, and the cases without a slug expect the first
  // candidate to take the message.
  struct Named {
    FakeAgent* agent;
    std::string name;
  } named[] = {{writer.get(), "Writer"}, {ops.get(), "Ops Team"}, {research.get(), "Research Bot"}};
  for (const auto& n : named) {
    // One chat and one secret for all three make every row a candidate, so the slug alone decides.
    AddChannel(AddWorkspace({.url = n.agent->URL()}), "telegram",
               {{"bot_token", kTgToken}, {"chat_id", "-5"}, {"webhook_secret", "shared"}, {"username", n.name}});
  }
  const httpx::ClientHeaders proof = {{"X-Telegram-Bot-Api-Secret-Token", "shared"}};
  // routed is the text the agent must receive. "[ops]" fits as the start of "ops-team",
  // "[researchbot]" fits the name with its space removed, and "[OPS]" is matched in lower case
  // but, with no text after it, is passed on as written.
  struct Case {
    std::string text;
    FakeAgent* agent;
    std::string routed;
  } cases[] = {
      {"[ops] deploy now", ops.get(), "deploy now"},
      {"[OPS]", ops.get(), "[OPS]"},
      {"[researchbot] dig", research.get(), "dig"},
      {"[a.b] hi", writer.get(), "[a.b] hi"},  // no slug: the first row takes it unchanged
      {"[" + std::string(39, 'o') + "] hi", writer.get(), "[" + std::string(39, 'o') + "] hi"},
  };
  // Messages expected so far by the writer, ops and research agents, in that order.
  size_t seen[3] = {0, 0, 0};
  for (const auto& c : cases) {
    EXPECT_EQ(Deliver("telegram", TelegramUpdate(-5, c.text), proof).body, Json({{"status", "accepted"}})) << c.text;
    size_t i = c.agent == writer.get() ? 0 : c.agent == ops.get() ? 1 : 2;
    // Waits for the running total: the second ops case waits for 2, because a wait for 1 would
    // return at once and LastText could read "deploy now" again.
    ASSERT_TRUE(c.agent->WaitForRequests(++seen[i])) << c.text;
    EXPECT_EQ(LastText(*c.agent), c.routed);
  }
  // No name equals or starts with "qa", so no agent is called, and the answer lists the names in
  // row order, in lower case with hyphens for spaces.
  Answer unknown = Deliver("telegram", TelegramUpdate(-5, "[qa] test it"), proof);
  EXPECT_EQ(unknown.body, Json({{"status", "unknown_agent"},
                                {"requested_slug", "qa"},
                                {"available_slugs", {"[writer]", "[ops-team]", "[research-bot]"}}}));
  // One request for each of the five cases; the unknown slug must have added none.
  EXPECT_EQ(writer->Requests().size() + ops->Requests().size() + research->Requests().size(), 5u);
}

// A slash command whose options are a string and a number, so the flattened text "/ask hi 3" also
// shows how a value that is not a string is rendered.
std::string DiscordCommand(const std::string& channel) {
  return Json({{"type", 2},
               {"id", "i-1"},
               {"channel_id", channel},
               {"token", "interaction-token"},
               {"data",
                {{"name", "ask"},
                 {"options", {{{"name", "q"}, {"value", "hi"}}, {{"name", "n"}, {"value", 3}}}}}},
               {"member", {{"user", {{"id", "U5"}, {"username", "ann"}}}}}})
      .dump();
}

httpx::ClientHeaders DiscordSigned(const Ed25519Key& key, const std::string& body) {
  // Any fixed value will do, as long as the signed text and the header carry the same one.
  const std::string ts = "1700000000";
  return {{"X-Signature-Ed25519", key.SignHex(ts + body)}, {"X-Signature-Timestamp", ts}};
}

TEST_F(ChannelWebhookTest, DiscordDeliveriesReachOnlyTheChannelsWhoseKeySignedThem) {
  Ed25519Key key_a, key_b, key_env, stranger;
  auto agent_a = Agent("a"), agent_b = Agent("reply from b"), agent_c = Agent("c");
  AddChannel(AddWorkspace({.url = agent_a->URL()}), "discord",
             {{"webhook_url", hook_.URL("/api/webhooks/a")}, {"chat_id", "D1"}, {"app_public_key", key_a.PublicHex()}});
  std::string b = AddChannel(AddWorkspace({.url = agent_b->URL()}), "discord",
                             {{"webhook_url", hook_.URL("/api/webhooks/b")}, {"chat_id", "D1"}, {"app_public_key", key_b.PublicHex()}});
  // Without a key of its own a channel is proven by the setting.
  AddChannel(AddWorkspace({.url = agent_c->URL()}), "discord",
             {{"webhook_url", hook_.URL("/api/webhooks/c")}, {"chat_id", "D1"}});
  // The handler reads the variable at each delivery, so it can be set after the rows exist. It
  // then stands in for the third row, which has no key.
  setenv("DISCORD_APP_PUBLIC_KEY", key_env.PublicHex().c_str(), 1);

  std::string body = DiscordCommand("D1");
  // No headers, a key that belongs to no row, and b's own key over timestamp "1" sent with "2".
  // Discord signatures are checked before parsing, so these get a 401 where Slack gets
  // "no_channel".
  for (const auto& headers : {httpx::ClientHeaders{}, DiscordSigned(stranger, body),
                              httpx::ClientHeaders{{"X-Signature-Ed25519", key_b.SignHex("1" + body)},
                                                   {"X-Signature-Timestamp", "2"}}}) {
    Answer a = Deliver("discord", body, headers);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.Error(), "invalid signature");
  }
  // A signature under any one row's key is enough for the pong, which is sent before the adapter
  // parses the body, so the ping needs no chat.
  Answer ping = Deliver("discord", R"({"type":1})", DiscordSigned(key_b, R"({"type":1})"));
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, Json({{"type", 1}}));

  Answer ok = Deliver("discord", body, DiscordSigned(key_b, body));
  EXPECT_EQ(ok.body, Json({{"status", "accepted"}}));
  ASSERT_TRUE(agent_b->WaitForRequests(1));
  Json sent = Json::parse(agent_b->Requests()[0].body)["params"];
  EXPECT_EQ(sent["message"]["parts"][0]["text"], "/ask hi 3");
  EXPECT_EQ(sent["metadata"]["channel_id"], b);
  EXPECT_EQ(sent["metadata"]["user_id"], "U5");
  EXPECT_EQ(sent["metadata"]["extra"],
            Json({{"platform", "discord"}, {"interaction_token", "interaction-token"}}));
  ASSERT_TRUE(hook_.WaitForPosts(1));
  EXPECT_EQ(hook_.Posts()[0].path, "/api/webhooks/b");
  EXPECT_EQ(hook_.Posts()[0].json, Json({{"content", "reply from b"}}));

  // Results are kept per key, so the setting proves the third row and leaves a and b unproven
  // although they share D1.
  Answer by_setting = Deliver("discord", body, DiscordSigned(key_env, body));
  EXPECT_EQ(by_setting.body, Json({{"status", "accepted"}}));
  ASSERT_TRUE(agent_c->WaitForRequests(1));
  EXPECT_TRUE(agent_a->Requests().empty());
  // The environment belongs to the whole process, so a value left here would reach later tests.
  unsetenv("DISCORD_APP_PUBLIC_KEY");
}

TEST_F(ChannelWebhookTest, WithoutDiscordChannelsTheSettingAloneAnswersThePing) {
  const std::string ping = R"({"type":1})";
  Ed25519Key key;
  // Start without the setting, whatever ran before. With no rows and no setting the one key tried
  // is empty, which verifies nothing, hence the 401.
  unsetenv("DISCORD_APP_PUBLIC_KEY");
  EXPECT_EQ(Deliver("discord", ping, DiscordSigned(key, ping)).status, 401);
  setenv("DISCORD_APP_PUBLIC_KEY", key.PublicHex().c_str(), 1);
  Answer pong = Deliver("discord", ping, DiscordSigned(key, ping));
  EXPECT_EQ(pong.status, 200);
  EXPECT_EQ(pong.body, Json({{"type", 1}}));
  // The setting gets the command past the signature check, but it stands for no row, so there is
  // no channel to take the message.
  EXPECT_EQ(Deliver("discord", DiscordCommand("D-none"), DiscordSigned(key, DiscordCommand("D-none"))).body,
            Json({{"status", "no_channel"}}));
  unsetenv("DISCORD_APP_PUBLIC_KEY");
}

// The content field is itself JSON packed into a string, hence the inner dump. The token sits in
// the header object, where the handler looks first.
std::string LarkEvent(const std::string& token, const std::string& chat, const std::string& text) {
  return Json({{"schema", "2.0"},
               {"header", {{"event_type", "im.message.receive_v1"}, {"token", token}}},
               {"event",
                {{"sender", {{"sender_id", {{"open_id", "ou_1"}}}}},
                 {"message",
                  {{"message_id", "om_1"},
                   {"chat_id", chat},
                   {"chat_type", "group"},
                   {"message_type", "text"},
                   {"content", Json({{"text", text}}).dump()}}}}}})
      .dump();
}

TEST_F(ChannelWebhookTest, LarkDeliveriesNeedTheRowsVerificationToken) {
  auto agent_a = Agent("a"), agent_b = Agent("reply from b");
  AddChannel(AddWorkspace({.url = agent_a->URL()}), "lark",
             {{"webhook_url", hook_.URL("/open-apis/bot/v2/hook/a")}, {"chat_id", "oc_1"}, {"verify_token", "token-a"}});
  AddChannel(AddWorkspace({.url = agent_b->URL()}), "lark",
             {{"webhook_url", hook_.URL("/open-apis/bot/v2/hook/b")}, {"chat_id", "oc_1"}, {"verify_token", "token-b"}});

  // A challenge carries its token at the top level and names no chat, so a match with any one row
  // is enough. The handler checks this before it lets the adapter answer.
  Answer challenge = Deliver("lark", R"({"type":"url_verification","challenge":"ch-1","token":"token-b"})");
  EXPECT_EQ(challenge.status, 200);
  EXPECT_EQ(challenge.response.body, R"({"challenge":"ch-1"})");
  Answer wrong = Deliver("lark", R"({"type":"url_verification","challenge":"ch-1","token":"token-x"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.Error(), "parse error: lark: url_verification token mismatch");

  for (const char* token : {"", "token-x", "token-bb"}) {
    EXPECT_EQ(Deliver("lark", LarkEvent(token, "oc_1", "hello")).body, Json({{"status", "no_channel"}}))
        << token;
  }
  Answer ok = Deliver("lark", LarkEvent("token-b", "oc_1", "hello lark"));
  EXPECT_EQ(ok.body, Json({{"status", "accepted"}}));
  ASSERT_TRUE(agent_b->WaitForRequests(1));
  EXPECT_EQ(LastText(*agent_b), "hello lark");
  ASSERT_TRUE(hook_.WaitForPosts(1));
  EXPECT_EQ(hook_.Posts()[0].path, "/open-apis/bot/v2/hook/b");
  EXPECT_EQ(hook_.Posts()[0].json, Json({{"msg_type", "text"}, {"content", {{"text", "reply from b"}}}}));
  // Read before the next row is added, since that row uses the same agent.
  EXPECT_TRUE(agent_a->Requests().empty());

  // A row without a token takes no events, but lets any challenge through.
  AddChannel(AddWorkspace({.url = agent_a->URL()}), "lark",
             {{"webhook_url", hook_.URL("/open-apis/bot/v2/hook/c")}, {"chat_id", "oc_2"}});
  EXPECT_EQ(Deliver("lark", LarkEvent("", "oc_2", "hello")).body, Json({{"status", "no_channel"}}));
  // The same token was refused above, when both rows had a token of their own. The row just added
  // changes that, so it must stay after the refusal.
  EXPECT_EQ(Deliver("lark", R"({"type":"url_verification","challenge":"ch-2","token":"token-x"})").status, 200);
}

}  // namespace
}  // namespace tolvanix::handlers
