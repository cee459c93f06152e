/*
 * Checks the A2A proxy from its pure helpers up to whole deliveries: rewriting the JSON-RPC
 * envelope, reading token usage from answers, classifying callers and transport errors, then
 * forwarding over real Postgres and Redis to in-process agents. In the pipeline tests a message
 * passes the caller's access check, the budget, the URL lookup, the envelope and the forward; the
 * order shows in which refusal wins when several would apply. The ProxyTest fixture owns the proxy
 * and the fakes it points to, and its Send helper waits for the proxy to go idle, so that activity
 * rows and usage can be read right after it. Tests that need overlap, a Redis of their own or the
 * non-waiting path call the proxy directly and do their own waiting.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "a2a/envelope.h"
#include "a2a/proxy.h"
#include "a2a/token_usage.h"
#include "base/freshness.h"
#include "base/log.h"
#include "db/change_feed.h"
#include "db/keys.h"
#include "re2/re2.h"
#include "testing/agents/agents.h"
#include "testing/net.h"
#include "testing/registration/registration.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::a2a {
namespace {
using jsonx::Json;
using testing::AddWorkspace;
using testing::FakeAgent;
using testing::RawPeer;
using testing::StatusOf;
using tolvanix::testing::TestPool;
using tolvanix::testing::TestRedis;

// Lets a test tell "marked offline once" from "marked on each failure", which the status column
// alone cannot show.
int64_t OfflineEvents(const std::string& id) {
  return registry::testing::EventCount(id, "WORKSPACE_OFFLINE");
}

// Accepts only the lower-case form with version digit 4 and a variant digit of 8, 9, a or b. The
// is_string test must come first, because get<std::string>() throws on a value of another type.
// The pattern is static, so it is compiled once.
bool IsUUIDv4(const Json& v) {
  static const RE2 re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return v.is_string() && RE2::FullMatch(v.get<std::string>(), re);
}

// ---- Envelope and encoding ----

TEST(EnvelopeTest, WithoutJsonrpcTheBodyIsRebuiltAroundMethodAndParams) {
  // The caller's id 7 and the extra member x are both lost here: without a jsonrpc member only
  // method and params are taken over, and the id is made anew.
  auto env = NormalizeEnvelope(
      R"({"method":"message/send","params":{"message":{"role":"user","parts":[]}},"id":7,"x":1})");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->method, "message/send");
  Json sent = Json::parse(env->body);
  // The four are jsonrpc, id, method and params. The body is streamed into the failure text
  // because the generated ids differ from run to run.
  EXPECT_EQ(sent.size(), 4u) << env->body;
  EXPECT_EQ(sent["jsonrpc"], "2.0");
  EXPECT_TRUE(IsUUIDv4(sent["id"])) << env->body;
  EXPECT_TRUE(IsUUIDv4(sent["params"]["message"]["messageId"])) << env->body;
  EXPECT_NE(sent["id"], sent["params"]["message"]["messageId"]);
  // The two generated ids are random, so they are overwritten with fixed text before the whole
  // encoding, key order included, is compared.
  sent["id"] = "ID";
  sent["params"]["message"]["messageId"] = "MID";
  EXPECT_EQ(jsonx::Dump(sent),
            R"({"id":"ID","jsonrpc":"2.0","method":"message/send",)"
            R"("params":{"message":{"messageId":"MID","parts":[],"role":"user"}}})");
}

TEST(EnvelopeTest, WithJsonrpcTheObjectGoesOnAndGainsOnlyAMessageId) {
  // The same message as in the test above, now with jsonrpc: id 7 and x survive, and the missing
  // messageId is the one thing filled in.
  auto env = NormalizeEnvelope(
      R"({"jsonrpc":"2.0","method":"message/send","params":{"message":{"role":"user"}},)"
      R"("id":7,"x":1})");
  ASSERT_TRUE(env.has_value());
  Json sent = Json::parse(env->body);
  EXPECT_EQ(sent["id"], 7);
  EXPECT_EQ(sent["x"], 1);
  EXPECT_TRUE(IsUUIDv4(sent["params"]["message"]["messageId"]));

  // A messageId that is present stays, whatever it is.
  env = NormalizeEnvelope(R"({"jsonrpc":1,"params":{"message":{"messageId":5}}})");
  // Only the presence of jsonrpc matters, not its value: 1 is kept as it is. A body without a
  // method is accepted too and reports an empty one.
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->body, R"({"jsonrpc":1,"params":{"message":{"messageId":5}}})");
  EXPECT_EQ(env->method, "");
}

TEST(EnvelopeTest, NullIsAnEmptyObjectAndOtherValuesAreRefused) {
  auto env = NormalizeEnvelope("null");
  ASSERT_TRUE(env.has_value());
  // The size has to be checked before the members are read: operator[] on a non-const Json inserts
  // a null for a missing key, so a lost method would otherwise look like a null one.
  Json sent = Json::parse(env->body);
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent["method"].is_null());
  EXPECT_TRUE(sent["params"].is_null());
  EXPECT_TRUE(IsUUIDv4(sent["id"]));
  // In turn: an array, a string, a number, a cut-off object, no text at all, and an object
  // followed by more text. Each is refused instead of being wrapped or repaired.
  for (const char* body : {"[1]", "\"text\"", "42", "{", "", "{} trailing"}) {
    EXPECT_FALSE(NormalizeEnvelope(body).has_value()) << body;
  }
}

// The expected texts are byte-exact, since the encoding has one fixed form for a given value.
TEST(EnvelopeTest, EncodingSortsKeysEscapesHtmlAndCarriesNumbersAsDoubles) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"b":1,"a":{"d":2,"c":3}})", R"({"a":{"c":3,"d":2},"b":1})"},
           {R"(["<a href>&", "\u2028\u2029", "tab\tnl\n\u0001"])",
            R"(["\u003ca href\u003e\u0026","\u2028\u2029","tab\tnl\n\u0001"])"},
           {"[1.0, 1.5, -0.0, 100, 1e20, 1e21, 0.000001, 1e-7, 9007199254740993]",
            "[1,1.5,-0,100,100000000000000000000,1e+21,0.000001,1e-7,9007199254740992]"},
           {R"({"k":"é"})", R"({"k":"é"})"},
       }) {
    EXPECT_EQ(EncodeCanonical(Json::parse(c.in)), c.out) << c.in;
  }
  // Invalid UTF-8 inside a string is read as U+FFFD rather than refused.
  auto env = NormalizeEnvelope("{\"jsonrpc\":\"2.0\",\"method\":\"a\xff\"}");
  ASSERT_TRUE(env.has_value());
  // EF BF BD is U+FFFD in UTF-8: the single bad byte FF became one replacement character.
  EXPECT_EQ(env->method, "a\xEF\xBF\xBD");
}

// ---- Usage, flags and classification ----

TEST(UsageTest, ResultUsageWinsOverTopLevelUsage) {
  struct Case {
    const char* answer;
    int64_t input, output;
  };
  // The two places are never mixed. The top-level usage counts only when the one under result
  // gives nothing: 0 and 0 there falls through to 9, but an input of 1 there keeps the output at 0
  // although the top level says 9. A fraction, a string or a number beyond int64 counts as 0, and
  // so does an answer that is no JSON object; none of them is an error.
  for (
      const Case& c : std::vector<Case>{
          {R"({"result":{"usage":{"input_tokens":120,"output_tokens":30}}})", 120, 30},
          {R"({"usage":{"input_tokens":5}})", 5, 0},
          {R"({"result":{"usage":{"input_tokens":0,"output_tokens":0}},"usage":{"output_tokens":9}})",
           0, 9},
          {R"({"result":{"usage":{"input_tokens":1}},"usage":{"output_tokens":9}})", 1, 0},
          {R"({"usage":{"input_tokens":1.5}})", 0, 0},
          {R"({"usage":{"input_tokens":"5"}})", 0, 0},
          {R"({"usage":{"input_tokens":99999999999999999999}})", 0, 0},
          {R"({"usage":null})", 0, 0},
          {R"({"result":"text","usage":{"output_tokens":4}})", 0, 4},
          {"[1]", 0, 0},
          {"not json", 0, 0},
          {"", 0, 0},
      }) {
    TokenCounts got = parseUsageFromA2AResponse(c.answer);
    EXPECT_EQ(got.input, c.input) << c.answer;
    EXPECT_EQ(got.output, c.output) << c.answer;
  }
}

TEST(FlagsTest, SystemCallerPrefixesAreExactAndCaseSensitive) {
  // The prefix alone is enough, so "system:" with nothing after it passes.
  for (const char* id :
       {"system:", "system:restart-context", "webhook:github", "test:x", "channel:telegram"}) {
    EXPECT_TRUE(isSystemCaller(id)) << id;
  }
  // The colon belongs to the prefix, which is why "channel" fails, and the match is anchored at
  // the start, which is why "xchannel:telegram" fails. A plain workspace id is no system caller
  // and stays subject to the access rule.
  for (const char* id : {"", "System:x", "WEBHOOK:github", "channel", "xchannel:telegram",
                         "3f2c1a9e-0000-4000-8000-000000000000"}) {
    EXPECT_FALSE(isSystemCaller(id)) << id;
  }
}

TEST(FlagsTest, InDockerComesFromTheVariableWhenItIsABoolean) {
  // The fallback depends on the machine the test runs on, so the expected value is looked up here
  // instead of being written down.
  bool file = std::filesystem::exists("/.dockerenv");
  struct Case {
    const char* value;
    bool want;
  };
  // Only certain spellings count as booleans: "True" and "TRUE" do, "tRuE" does not. What is not
  // recognised, the empty text included, leaves the decision to the file and is not read as false.
  for (const Case& c : std::vector<Case>{{"1", true},
                                         {"t", true},
                                         {"True", true},
                                         {"TRUE", true},
                                         {"0", false},
                                         {"F", false},
                                         {"false", false},
                                         {"yes", file},
                                         {"tRuE", file},
                                         {"", file}}) {
    wsauth::test::ScopedEnv env("TOLVANIX_IN_DOCKER", c.value);
    EXPECT_EQ(detectPlatformInDocker(), c.want) << c.value;
  }
  // From here on the variable is absent rather than empty; the result must be the same as for an
  // unrecognised value.
  wsauth::test::ScopedEnv unset("TOLVANIX_IN_DOCKER", nullptr);
  EXPECT_EQ(detectPlatformInDocker(), file);
}

TEST(FlagsTest, BusyMeansDeadlineResetOrEarlyEndButNotRefusal) {
  httpx::Client client;
  // Each call is expected to fail and hands back its error for classification. Should one succeed,
  // the check is reported and a stand-alone error is returned, so that the remaining cases still
  // run.
  auto post = [&](const std::string& url, std::chrono::milliseconds bound) {
    auto r = client.Do(Context().WithTimeout(bound), {.method = "POST", .url = url, .body = "{}"});
    EXPECT_FALSE(r.has_value());
    return r.has_value() ? Error(Code::kInternal, "unexpected success") : r.error();
  };
  // Four ways to fail: an agent that accepts and never answers, a peer that resets, a peer that
  // closes without sending a byte, and a port on which nothing listens.
  FakeAgent stalling;
  stalling.Stall();
  RawPeer reset("", RawPeer::End::kReset);
  RawPeer closed("", RawPeer::End::kClose);
  std::string refused =
      "http://127.0.0.1:" + std::to_string(tolvanix::testing::ClosedLoopbackPort());

  // A short bound is enough, since this agent never answers and only the deadline can end the
  // call.
  EXPECT_TRUE(isUpstreamBusyError(post(stalling.URL(), std::chrono::milliseconds(300))));
  EXPECT_TRUE(isUpstreamBusyError(post(reset.URL(), testing::kWait)));
  EXPECT_TRUE(isUpstreamBusyError(post(closed.URL(), testing::kWait)));
  // A refused connection means that no agent is listening, so asking the sender to retry shortly
  // would be the wrong answer; the proxy looks at the container instead.
  EXPECT_FALSE(isUpstreamBusyError(post(refused, testing::kWait)));
  // Both errors carry the same code, so here the message text makes the difference.
  EXPECT_TRUE(isUpstreamBusyError(Error(Code::kInternal, "read: unexpected EOF")));
  EXPECT_FALSE(isUpstreamBusyError(Error(Code::kInternal, "tls handshake failed")));
}

// ---- The pipeline over real stores and real agents ----

class ProxyTest : public tolvanix::testing::StoresTest {
 protected:
  void SetUp() override {
    tolvanix::testing::StoresTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be asked for here to stop this one as well.
    if (HasFatalFailure()) return;
    broadcaster_.emplace(hub_, TestPool(), TestRedis());
  }
  // The proxy holds pointers to the broadcaster and the fakes, so it goes first. Members are
  // destroyed only after this body has run; without the reset, the hub would be closed under a
  // living proxy.
  ~ProxyTest() override {
    proxy_.reset();
    hub_.Close();
  }

  // The proxy over the process stores; with the container check when asked.
  Proxy& NewProxy(bool with_docker = false, std::optional<bool> in_docker = false) {
    // The old proxy is gone before its successor is built, so the two never share the fakes. A
    // reference from an earlier call is dangling after this line.
    proxy_.reset();
    proxy_.emplace(ProxyDeps{.broadcaster = &*broadcaster_,
                             .provisioner = with_docker ? &containers_ : nullptr,
                             .restarter = &restarts_,
                             .pool = TestPool(),
                             .redis = TestRedis(),
                             .access = access_,
                             .in_docker = in_docker});
    return *proxy_;
  }

  // Delivers one message and returns the proxy's answer once its remaining work is done. A proxy
  // made earlier with NewProxy is kept; only a test without one gets the default, which has no
  // container check and counts as running outside Docker.
  ProxyResult Send(const std::string& target, std::string body = R"({"method":"message/send"})",
                   const std::string& caller = "", bool log = true,
                   Context ctx = Context().WithTimeout(testing::kWait)) {
    if (!proxy_.has_value()) NewProxy();
    auto r = proxy_->ProxyA2ARequest(ctx, target, body, caller, log);
    // Without this wait, a test could read the activity rows or the usage before they are written.
    proxy_->WaitIdleForTest();
    return r;
  }

  // Gives 0 for a delivered message, so that one comparison covers both outcomes: 402 or 0, for
  // example. It does not tell which status the agent answered with.
  static int Refused(const ProxyResult& r) { return r.has_value() ? 0 : r.error().status; }

  ws::Hub hub_;
  std::optional<events::Broadcaster> broadcaster_;
  testing::FakeContainers containers_;
  testing::RestartRecorder restarts_;
  registry::AccessRule access_{TestPool()};
  std::optional<Proxy> proxy_;
};

TEST_F(ProxyTest, SystemCallersSkipTheAccessRuleAndLoggingOffStillBooksUsage) {
  FakeAgent agent([](const httpx::Request&, httpx::Response& res) {
    res.Json(200, {{"result", {{"usage", {{"input_tokens", 7}, {"output_tokens", 3}}}}}});
  });
  // The target sits under other_root and the stranger under a root of its own, so the two share no
  // ancestor and the access rule has to refuse them.
  std::string other_root = AddWorkspace({.url = agent.URL()});
  std::string target = AddWorkspace({.url = agent.URL(), .parent = other_root});
  std::string stranger = AddWorkspace({.url = agent.URL(), .parent = AddWorkspace({})});

  auto r = Send(target, R"({"method":"message/send"})", "channel:telegram");
  // The streamed text is evaluated only when the assertion fails, so reading error() here is fine
  // for a result that holds a value.
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  auto rows = testing::ActivityRows(target);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].source_id, "channel:telegram");
  // No name was given to the workspace, so the summary shows the test default: "agent-" and the
  // first eight characters of the id.
  EXPECT_EQ(rows[0].summary, "message/send → agent-" + target.substr(0, 8));

  // The restart-context message writes no row, and its usage still counts.
  ASSERT_TRUE(Send(target, "{}", "system:restart-context", false).has_value());
  EXPECT_EQ(testing::ActivityRows(target).size(), 1u);
  auto usage = TestPool().Exec(Context(),
                               "SELECT input_tokens, output_tokens, call_count FROM "
                               "workspace_token_usage WHERE workspace_id = $1",
                               target);
  ASSERT_TRUE(usage.has_value() && usage->size() == 1);
  // Two answers of 7 input and 3 output tokens each: 14, 6 and two calls, although only one of the
  // deliveries was logged.
  EXPECT_EQ((*usage)[0][0].as<int64_t>(), 14);
  EXPECT_EQ((*usage)[0][1].as<int64_t>(), 6);
  EXPECT_EQ((*usage)[0][2].as<int64_t>(), 2);

  // A workspace id as caller is held to the access rule, before the budget
  // and the URL are looked at.
  auto denied = Send(target, "{}", stranger);
  EXPECT_EQ(Refused(denied), 403);
  EXPECT_EQ(denied.error().Text(),
            "access denied: workspaces cannot communicate per hierarchy rules");
  // Still the two deliveries from above: the refused message never reached the agent.
  EXPECT_EQ(agent.Requests().size(), 2u);
}

TEST_F(ProxyTest, ConcurrentDeliveriesEachStoreAndAnnounceTheirRow) {
  FakeAgent agent;
  std::string target = AddWorkspace({.url = agent.URL()});
  // The subscription has to exist before the first message, or early events would be missed and
  // the count would stay short of 40.
  auto sub = broadcaster_->SubscribeSSE(target);
  constexpr int kSenders = 8, kEach = 5;
  // The stream's buffer is small: its events are read while they come.
  int logged = 0;
  std::jthread reader([&] {
    // Ends after 8 × 5 = 40 logged events, or when none arrives within the wait, so a lost event
    // shows up as a wrong count and not as a hang.
    while (logged < kSenders * kEach) {
      auto event = sub.queue->Next(Context().WithTimeout(testing::kWait));
      if (!event.has_value()) break;
      if (event->event == "ACTIVITY_LOGGED") ++logged;
    }
  });
  {
    // The proxy is made before the threads start, since replacing the optional is no job for
    // several threads. They call it directly: Send would wait for idleness after each message and
    // so thin out the overlap.
    Proxy& proxy = NewProxy();
    std::vector<std::jthread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&] {
        for (int k = 0; k < kEach; ++k) {
          auto r = proxy.ProxyA2ARequest(Context().WithTimeout(testing::kWait), target,
                                         R"({"method":"message/send"})", "", true);
          EXPECT_TRUE(r.has_value()) << r.error().Text();
        }
      });
    }
  }
  // The senders are joined when the block above ends, because jthread joins in its destructor.
  // Only then is no new delivery coming, and draining leaves the rows complete.
  proxy_->Drain();
  EXPECT_EQ(testing::ActivityRows(target).size(), static_cast<size_t>(kSenders * kEach));
  // logged is a plain int written by the reader; joining first is what makes it sound to read it
  // on this thread.
  reader.join();
  EXPECT_EQ(logged, kSenders * kEach);
  sub.cancel();
}

TEST_F(ProxyTest, BudgetRefusesOnlyWhenTheSpendReachedASetLimit) {
  FakeAgent agent;
  struct Case {
    std::optional<int64_t> limit, spend;
    bool refused;
  };
  // Reaching the limit is enough: 1000 of 1000 is refused, 999 is not. No limit means no check,
  // however high the spend. A limit of 0 is a real limit, and a missing spend counts as 0, so that
  // case is refused as well.
  for (const Case& c : std::vector<Case>{{1000, 1000, true},
                                         {1000, 1500, true},
                                         {1000, 999, false},
                                         {std::nullopt, 1'000'000, false},
                                         {0, std::nullopt, true}}) {
    std::string id =
        AddWorkspace({.url = agent.URL(), .budget_limit = c.limit, .monthly_spend = c.spend});
    auto r = Send(id);
    EXPECT_EQ(Refused(r), c.refused ? 402 : 0) << c.limit.value_or(-1);
    if (c.refused) {
      EXPECT_EQ(r.error().response, Json({{"error", "workspace budget limit exceeded"}}));
      // A budget refusal leaves no trace in the activity log, unlike a forward that failed.
      EXPECT_TRUE(testing::ActivityRows(id).empty());
    }
  }
}

TEST_F(ProxyTest, TheURLStepComesBeforeTheEnvelopeAndWakesHibernatedTargets) {
  // The body is invalid as well, so a 404 in place of a 400 proves that the target is looked up
  // before the body is parsed.
  auto missing = Send(tolvanix::testing::UniqueId(), "not json");
  EXPECT_EQ(Refused(missing), 404);
  EXPECT_EQ(missing.error().Text(), "workspace not found");

  std::string sleeping = AddWorkspace({.status = "hibernated", .runtime = "langgraph"});
  logx::Capture logs;
  // Even a message that could never be delivered wakes the target, because the body has not been
  // looked at yet.
  auto waking = Send(sleeping, "not json");
  EXPECT_EQ(Refused(waking), 503);
  EXPECT_EQ(waking.error().response,
            Json({{"error", "workspace is waking from hibernation — retry in ~15 seconds"},
                  {"waking", true},
                  {"retry_after", 15}}));
  // The wait is given twice, as a number in the body and as text in the header; the two have to
  // agree.
  EXPECT_EQ(waking.error().headers, (std::map<std::string, std::string>{{"Retry-After", "15"}}));
  EXPECT_EQ(restarts_.Ids(), std::vector<std::string>{sleeping});
  EXPECT_TRUE(logs.Contains("ProxyA2A: waking hibernated workspace " + sleeping));

  std::string starting = AddWorkspace({.status = "provisioning"});
  auto no_url = Send(starting);
  EXPECT_EQ(Refused(no_url), 503);
  EXPECT_EQ(no_url.error().response,
            Json({{"error", "workspace has no URL"}, {"status", "provisioning"}}));

  FakeAgent agent;
  std::string ok = AddWorkspace({.url = agent.URL()});
  // With a usable URL the lookup passes, and only now does the bad body count. Nothing has been
  // sent to the agent by then.
  auto bad = Send(ok, "[1]");
  EXPECT_EQ(Refused(bad), 400);
  EXPECT_EQ(bad.error().Text(), "invalid JSON");
  EXPECT_TRUE(agent.Requests().empty());
}

TEST_F(ProxyTest, AnUnreadableRowPassesTheBudgetButNotTheURLLookup) {
  // Only the database is out of reach; Redis is the working one, which the second half of the test
  // relies on.
  auto broken = wsauth::test::UnreachablePool();
  registry::AccessRule broken_access(*broken);
  Proxy proxy(ProxyDeps{.broadcaster = &*broadcaster_,
                        .pool = *broken,
                        .redis = TestRedis(),
                        .access = broken_access});
  logx::Capture logs;
  std::string id = tolvanix::testing::UniqueId();
  auto r = proxy.ProxyA2ARequest(Context().WithTimeout(testing::kWait), id, "{}", "", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 500);
  EXPECT_EQ(r.error().response, Json({{"error", "lookup failed"}}));
  // The budget check lets the message pass when it cannot read the row and only logs it. The URL
  // step needs the row, so the same outage ends there with a 500.
  EXPECT_TRUE(logs.Contains("ProxyA2A: budget check failed for " + id + ": "));
  EXPECT_TRUE(logs.Contains("ProxyA2A lookup error: "));

  // A cached URL needs no row: the message goes through.
  FakeAgent agent;
  ASSERT_TRUE(db::CacheURL(TestRedis(), Context(), id, agent.URL()).has_value());
  auto delivered = proxy.ProxyA2ARequest(Context().WithTimeout(testing::kWait), id, "{}", "", true);
  EXPECT_TRUE(delivered.has_value());
  // The id has no workspace row; its keys are removed here because the Redis is shared with the
  // other tests.
  db::ClearWorkspaceKeys(TestRedis(), Context(), id);
}

TEST_F(ProxyTest, TheCachedURLWinsAndADatabaseURLIsCached) {
  FakeAgent row_agent, cached_agent;
  std::string id = AddWorkspace({.url = row_agent.URL()});
  ASSERT_TRUE(Send(id).has_value());
  // The first message found no URL in Redis, took the row's and left it there for the next one.
  EXPECT_EQ(db::GetCachedURL(TestRedis(), Context(), id).value_or(""), row_agent.URL());

  // Now Redis and the row disagree: the row still names row_agent, yet the second message must go
  // to cached_agent.
  ASSERT_TRUE(db::CacheURL(TestRedis(), Context(), id, cached_agent.URL()).has_value());
  ASSERT_TRUE(Send(id).has_value());
  EXPECT_EQ(row_agent.Requests().size(), 1u);
  EXPECT_EQ(cached_agent.Requests().size(), 1u);
  // The forward carries the envelope and nothing of the caller.
  testing::Received got = cached_agent.Requests()[0];
  EXPECT_EQ(got.content_type, "application/json");
  EXPECT_EQ(got.workspace_header, "");
  EXPECT_EQ(got.authorization, "");
  db::ClearWorkspaceKeys(TestRedis(), Context(), id);
}

TEST_F(ProxyTest, OnlyPlainLoopbackURLsWithAPortAreRewrittenInADockerizedServer) {
  FakeAgent agent;
  // The port follows the last colon of the agent's URL; it is needed to name the same agent as
  // localhost.
  std::string port = agent.URL().substr(agent.URL().rfind(':') + 1);
  // The rewritten name cannot be reached from here. With the container reported as running, that
  // failure is not taken for a dead container.
  containers_.state = {.running = true};
  struct Case {
    bool docker, in_docker;
    std::string url;
    bool rewritten;
  };
  // Three things have to hold together: a provisioner, a server inside Docker, and the host
  // written as 127.0.0.1. Each of the last three cases breaks one of them, and its URL is used as
  // it stands.
  for (const Case& c : std::vector<Case>{{true, true, agent.URL(), true},
                                         {false, true, agent.URL(), false},
                                         {true, false, agent.URL(), false},
                                         {true, true, "http://localhost:" + port, false}}) {
    NewProxy(c.docker, c.in_docker);
    std::string id = AddWorkspace({.url = c.url});
    // One agent serves the four cases, so its requests are counted as a difference.
    size_t before = agent.Requests().size();
    logx::Capture logs;
    // A rewritten URL names the container, which does not resolve here.
    auto r = Send(id, "{}", "", true, Context().WithTimeout(std::chrono::seconds(10)));
    EXPECT_EQ(agent.Requests().size() - before, c.rewritten ? 0u : 1u) << c.url;
    EXPECT_EQ(logs.Contains("http://" + provisioner::ContainerName(id) + ":8000"), c.rewritten)
        << c.url;
    EXPECT_EQ(r.has_value(), !c.rewritten);
    db::ClearWorkspaceKeys(TestRedis(), Context(), id);
  }
}

TEST_F(ProxyTest, ADeadContainerIsMarkedOfflineOnceAndRestartedOnce) {
  NewProxy(/*with_docker=*/true);
  containers_.state = {.running = false};
  std::string closed =
      "http://127.0.0.1:" + std::to_string(tolvanix::testing::ClosedLoopbackPort());
  std::string id = AddWorkspace({.url = closed, .runtime = "langgraph"});
  // Gives the workspace a presence key, so that its absence further down shows that it was removed
  // and not merely never set.
  ASSERT_TRUE(db::SetOnline(TestRedis(), Context(), id).has_value());

  // The first failure marks the workspace offline and asks for the restart. The next two find it
  // offline already: the sender gets the same answer, but there is no second event and no second
  // restart.
  for (int i = 0; i < 3; ++i) {
    auto r = Send(id, R"({"method":"tasks/get"})", "", true);
    ASSERT_EQ(Refused(r), 503);
    EXPECT_EQ(r.error().response,
              Json({{"error", "workspace agent unreachable — container restart triggered"},
                    {"restarting", true}}));
  }
  EXPECT_EQ(StatusOf(id), "offline");
  EXPECT_FALSE(db::GetCachedURL(TestRedis(), Context(), id).has_value());
  auto presence = TestRedis().Do(Context(), {"EXISTS", db::PresenceKey(id)});
  ASSERT_TRUE(presence.has_value());
  EXPECT_EQ(presence->integer, 0);
  EXPECT_EQ(OfflineEvents(id), 1);
  EXPECT_EQ(restarts_.Ids(), std::vector<std::string>{id});
  auto rows = testing::ActivityRows(id);
  // Marking happens once, logging each time: three attempts, three rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status, "error");
  EXPECT_EQ(rows[0].method, "tasks/get");
  EXPECT_TRUE(rows[0].error_detail.has_value() &&
              rows[0].error_detail->find("connection refused") != std::string::npos);
  EXPECT_EQ(rows[0].summary, "A2A request to agent-" + id.substr(0, 8) +
                                 " failed: " + rows[0].error_detail.value_or(""));
  EXPECT_FALSE(rows[0].response_body.has_value());

  // Only a running workspace is marked and restarted: one that is being
  // provisioned, or was paused or hibernated (by another server, say) a
  // moment ago, keeps its status.
  struct Case {
    const char* status;
    const char* after;
  } cases[] = {
      {"degraded", "offline"}, {"provisioning", "provisioning"},
      {"paused", "paused"},    {"hibernated", "hibernated"},
      {"failed", "failed"},    {"removed", "removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string other = AddWorkspace({.url = closed, .status = c.status, .runtime = "langgraph"});
    // The recorder keeps the ids of the earlier cases, so only the growth in this round counts.
    size_t restarts_before = restarts_.Ids().size();
    // The sender gets the 503 whatever the status was; the status decides only about marking and
    // restarting.
    EXPECT_EQ(Refused(Send(other)), 503);
    EXPECT_EQ(StatusOf(other), c.after);
    bool marked = std::string_view(c.after) == "offline";
    EXPECT_EQ(OfflineEvents(other), marked ? 1 : 0);
    EXPECT_EQ(restarts_.Ids().size(), restarts_before + (marked ? 1 : 0));
  }
}

// With the database's change feed listening, the target's row is remembered;
// a change made to it by hand (or by another server) counts for the very
// next message.
TEST_F(ProxyTest, ChangesToTheTargetRowMadeByHandCountForTheNextMessage) {
  using namespace std::chrono_literals;
  db::ChangeFeed feed(tolvanix::testing::TestPool(), tolvanix::testing::Stores()->database_url,
                      {.catch_up_wait = 30s, .round_trip_limit = 30s});
  // Changes made before the feed is listening would not be reported to it, so nothing may be sent
  // or changed earlier.
  ASSERT_TRUE(feed.WaitUpForTest(30s));
  FakeAgent agent, other_agent;
  std::string id = AddWorkspace({.url = agent.URL(), .budget_limit = 1000, .name = "before"});
  // Runs one statement with the workspace id as $1. The assertion leaves only this lambda, so a
  // failed statement is reported while the test goes on.
  auto exec = [&](const char* sql) {
    auto r = tolvanix::testing::TestPool().Exec(Context(), sql, id);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  };
  // Two messages before the first change: after the first, the row can be answered from memory,
  // and that is the state the changes have to get past.
  ASSERT_TRUE(Send(id).has_value());
  ASSERT_TRUE(Send(id).has_value());

  exec("UPDATE workspaces SET name = 'after' WHERE id = $1");
  ASSERT_TRUE(Send(id).has_value());
  auto rows = testing::ActivityRows(id);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].summary, "message/send → before");
  EXPECT_EQ(rows[2].summary, "message/send → after");

  // The spend now equals the limit of 1000, which is refused. Removing the limit afterwards lets
  // messages through again, though the spend stays.
  exec("UPDATE workspaces SET monthly_spend = 1000 WHERE id = $1");
  EXPECT_EQ(Refused(Send(id)), 402);
  exec("UPDATE workspaces SET budget_limit = NULL WHERE id = $1");
  ASSERT_TRUE(Send(id).has_value());

  // Without a URL in Redis the row's URL is used: a new one counts at once.
  ASSERT_TRUE(tolvanix::testing::TestRedis().Do(Context(), {"DEL", db::URLKey(id)}).has_value());
  auto moved = tolvanix::testing::TestPool().Exec(
      Context(), "UPDATE workspaces SET url = $2 WHERE id = $1", id, other_agent.URL());
  ASSERT_TRUE(moved.has_value());
  ASSERT_TRUE(Send(id).has_value());
  EXPECT_EQ(other_agent.Requests().size(), 1u);

  exec("UPDATE workspaces SET url = NULL, status = 'paused' WHERE id = $1");
  // The delivery above put the new URL back into Redis, so it has to be deleted a second time.
  ASSERT_TRUE(tolvanix::testing::TestRedis().Do(Context(), {"DEL", db::URLKey(id)}).has_value());
  auto r = Send(id);
  EXPECT_EQ(Refused(r), 503);
  EXPECT_EQ(r.error().response, Json({{"error", "workspace has no URL"}, {"status", "paused"}}));
}

// Once the feed has caught up with a delivery's moment, a delivery whose
// checks memory answers exactly is taken without waiting; one that memory
// cannot answer is left, untouched, for the path that may wait.
TEST_F(ProxyTest, FromMemoryOnlyWhatIsKeptAndExactIsTaken) {
  using namespace std::chrono_literals;
  db::ChangeFeed feed(TestPool(), tolvanix::testing::Stores()->database_url,
                      {.catch_up_wait = 30s, .round_trip_limit = 30s});
  ASSERT_TRUE(feed.WaitUpForTest(30s));
  FakeAgent agent;
  // Caller and target are siblings under one parent, which the access rule allows until the caller
  // is moved.
  std::string parent = AddWorkspace({});
  std::string target = AddWorkspace({.url = agent.URL(), .parent = parent, .budget_limit = 1000});
  std::string caller = AddWorkspace({.parent = parent});
  NewProxy();
  // nullopt: the delivery was left alone.
  auto attempt = [&](const std::string& from) -> std::optional<ProxyResult> {
    // The moment is fixed before the start and used for the freshness scope as well, so both judge
    // what memory holds against the same point in time.
    auto since = std::chrono::steady_clock::now();
    Context ctx = Context().WithTimeout(testing::kWait);
    std::promise<Proxy::Head> started;
    proxy_->StartAsync(ctx, target, since, [&](Proxy::Head h) { started.set_value(std::move(h)); });
    Proxy::Head head = started.get_future().get();
    FreshnessScope scope(since);
    std::promise<ProxyResult> out;
    // Runs the handed-over work at once on the calling thread.
    Proxy::Runner run = [](std::function<void()> fn) { fn(); };
    Proxy::Reply done = [&](ProxyResult r) { out.set_value(std::move(r)); };
    if (!proxy_->TryProxyA2ARequestAsync(ctx, target, R"({"method":"message/send"})", from, true,
                                         head, run, done)) {
      return std::nullopt;
    }
    // The callback refers to out, a local, so the lambda must not return before the answer has
    // arrived.
    ProxyResult r = out.get_future().get();
    proxy_->WaitIdleForTest();
    return r;
  };
  auto exec = [&](const char* sql, const std::string& id) {
    auto r = TestPool().Exec(Context(), sql, id);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  };

  EXPECT_FALSE(attempt(caller).has_value());  // nothing kept yet
  // The waiting path reads the row, the access answer and the URL, and what it leaves behind is
  // what the next attempt lives on.
  ASSERT_TRUE(Send(target, R"({"method":"message/send"})", caller).has_value());
  auto quick = attempt(caller);
  ASSERT_TRUE(quick.has_value());
  ASSERT_TRUE(quick->has_value());
  EXPECT_EQ((*quick)->status, 200);
  EXPECT_EQ(agent.Requests().size(), 2u);
  EXPECT_EQ(testing::ActivityRows(target).size(), 2u);

  // A spent budget forgets the row: the next look reads it, and then the
  // refusal comes from memory too.
  exec("UPDATE workspaces SET monthly_spend = 1000 WHERE id = $1", target);
  // The change dropped the remembered row, so memory cannot answer. Send then reads the row anew,
  // and the 402 that follows comes from that kept row.
  EXPECT_FALSE(attempt(caller).has_value());
  EXPECT_EQ(Refused(Send(target, R"({"method":"message/send"})", caller)), 402);
  auto refused = attempt(caller);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(Refused(*refused), 402);
  exec("UPDATE workspaces SET budget_limit = NULL WHERE id = $1", target);
  ASSERT_TRUE(Send(target, R"({"method":"message/send"})", caller).has_value());
  ASSERT_TRUE(attempt(caller).has_value());

  // A caller moved away is asked about again; a refusal is never kept.
  exec("UPDATE workspaces SET parent_id = NULL WHERE id = $1", caller);
  // The budget refusal could be repeated from memory because it follows from a kept row. A refused
  // access is not kept, so the attempt after the 403 is left alone as well.
  EXPECT_FALSE(attempt(caller).has_value());
  EXPECT_EQ(Refused(Send(target, R"({"method":"message/send"})", caller)), 403);
  EXPECT_FALSE(attempt(caller).has_value());

  // Without a URL in Redis the row decides, which memory alone does not.
  ASSERT_TRUE(TestRedis().Do(Context(), {"DEL", db::URLKey(target)}).has_value());
  // An empty caller keeps the moved workspace out of the question, so the missing URL is what
  // stops this attempt.
  EXPECT_FALSE(attempt("").has_value());
  // Two deliveries before the budget was spent and two after the limit was removed; no refused or
  // untaken message reached the agent.
  EXPECT_EQ(agent.Requests().size(), 4u);
}

// A Redis that does not answer holds a delivery only up to the URL read's
// bound: the URL is then taken from the database.
TEST_F(ProxyTest, AStalledRedisHoldsTheStartOnlyUpToItsBound) {
  using namespace std::chrono_literals;
  // A connection of its own: blocking the shared one would hold up TestRedis too, which is needed
  // below to end the stall.
  auto redis = db::Redis::Open(tolvanix::testing::Stores()->redis_url);
  ASSERT_TRUE(redis.has_value());
  // The command ahead of the URL read blocks the pipelined connection.
  std::string key = "a2a-test-stall:" + std::to_string(::getpid());
  std::promise<void> blpop_done;
  (*redis)->DoAsync(Context(), {"BLPOP", key, "0"},
                    [&](Result<db::RedisReply>) { blpop_done.set_value(); });
  FakeAgent agent;
  std::string id = AddWorkspace({.url = agent.URL()});
  Proxy proxy(ProxyDeps{.pool = TestPool(),
                        .redis = **redis,
                        .access = access_,
                        .in_docker = false,
                        .url_read_bound = 100ms});
  std::promise<Proxy::Head> started;
  // The context has no deadline, so only url_read_bound, 100 ms here, can end the read.
  proxy.StartAsync(Context(), id, std::chrono::steady_clock::now(),
                   [&](Proxy::Head h) { started.set_value(std::move(h)); });
  auto head = started.get_future();
  ASSERT_EQ(head.wait_for(testing::kWait), std::future_status::ready);
  Proxy::Head h = head.get();
  EXPECT_FALSE(h.cached_url.has_value());
  EXPECT_EQ(h.cached_url.error().code(), Code::kDeadlineExceeded);
  // The Head goes along with its failed read. That failure does not end the delivery; the URL
  // comes from the row instead.
  auto r = proxy.ProxyA2ARequest(Context().WithTimeout(testing::kWait), id,
                                 R"({"method":"message/send"})", "", true, std::move(h));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(agent.Requests().size(), 1u);
  // Releases the blocked BLPOP. Its callback refers to blpop_done, so the reply has to be awaited
  // before that local goes away.
  ASSERT_TRUE(TestRedis().Do(Context(), {"LPUSH", key, "x"}).has_value());
  blpop_done.get_future().wait();
  (void)TestRedis().Do(Context(), {"DEL", key});
  proxy.WaitIdleForTest();
}

TEST_F(ProxyTest, WithoutAVerdictOfDeathARefusedAgentIsUnreachable) {
  std::string closed =
      "http://127.0.0.1:" + std::to_string(tolvanix::testing::ClosedLoopbackPort());
  struct Case {
    bool docker;
    provisioner::RunningState state;
    std::optional<std::string> runtime;
    int checks;
  };
  // The container is asked about once when there is a provisioner and the runtime is not
  // "external". A check that fails with an error does not count as death. In the last two cases
  // the fake would report a stopped container, but it is never asked.
  for (const Case& c :
       std::vector<Case>{{true, {.running = true}, "langgraph", 1},
                         {true,
                          {.running = true, .error = Error(Code::kUnavailable, "engine down")},
                          std::nullopt,
                          1},
                         {true, {.running = false}, "external", 0},
                         {false, {.running = false}, "langgraph", 0}}) {
    NewProxy(c.docker);
    containers_.state = c.state;
    // The fake is shared by the cases, so its counter starts again at 0 for each.
    containers_.calls = 0;
    std::string id = AddWorkspace({.url = closed, .runtime = c.runtime});
    auto r = Send(id);
    EXPECT_EQ(Refused(r), 502);
    EXPECT_EQ(r.error().response, Json({{"error", "failed to reach workspace agent"}}));
    EXPECT_EQ(containers_.calls, c.checks);
    // Without a verdict of death the workspace stays online and is not restarted; the failure is
    // still logged.
    EXPECT_EQ(StatusOf(id), "online");
    EXPECT_EQ(testing::ActivityRows(id).size(), 1u);
  }
  EXPECT_TRUE(restarts_.Ids().empty());
}

TEST_F(ProxyTest, BusyAgentsAnswerRetryLater) {
  FakeAgent stalling;
  stalling.Stall();
  RawPeer reset("", RawPeer::End::kReset);
  // One agent runs into the one-second deadline, the other resets the connection; the sender must
  // not be able to tell the two apart.
  for (const std::string& url : {stalling.URL(), reset.URL()}) {
    std::string id = AddWorkspace({.url = url});
    // The sender's own deadline bounds the forward (the restart-context
    // message's 60 seconds, say).
    auto r = Send(id, "{}", "system:restart-context", true,
                  Context().WithTimeout(std::chrono::seconds(1)));
    ASSERT_EQ(Refused(r), 503) << url;
    EXPECT_EQ(r.error().response,
              Json({{"error", "workspace agent busy — retry after a short backoff"},
                    {"busy", true},
                    {"retry_after", 30}}));
    EXPECT_EQ(r.error().headers, (std::map<std::string, std::string>{{"Retry-After", "30"}}));
    auto rows = testing::ActivityRows(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "error");
  }
}

TEST_F(ProxyTest, AnAnswerThatDoesNotArriveWholeIsNotRelayed) {
  // One byte over the limit, with braces at both ends so that it is well-formed JSON: only the
  // size can be the reason for the refusal.
  std::string big(kMaxResponseBodyBytes + 1, ' ');
  big[0] = '{';
  big.back() = '}';
  auto oversized = FakeAgent::Answering(200, big);
  // Both peers announce 100 bytes and close after a few. They differ only in the status line,
  // which has arrived by then.
  RawPeer cut_ok("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":",
                 RawPeer::End::kClose);
  RawPeer cut_err("HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n{", RawPeer::End::kClose);
  struct Case {
    std::string url;
    Json response;
    std::vector<std::string> row_statuses;
  };
  // delivery_confirmed follows the status that was received: true after a 200, false after a 500.
  // It tells the sender whether the agent took the message although its answer was lost. The log
  // differs as well: the oversized answer is an error row, the cut 200 an ok row, and the cut 500
  // leaves none.
  for (const Case& c : std::vector<Case>{
           {oversized->URL(),
            {{"error", "agent response too large"}, {"delivery_confirmed", true}},
            {"error"}},
           {cut_ok.URL(),
            {{"error", "failed to read agent response"}, {"delivery_confirmed", true}},
            {"ok"}},
           {cut_err.URL(),
            {{"error", "failed to read agent response"}, {"delivery_confirmed", false}},
            {}}}) {
    std::string id = AddWorkspace({.url = c.url});
    auto r = Send(id);
    ASSERT_EQ(Refused(r), 502) << c.url;
    EXPECT_EQ(r.error().response, c.response);
    std::vector<std::string> statuses;
    for (const auto& row : testing::ActivityRows(id)) statuses.push_back(row.status);
    EXPECT_EQ(statuses, c.row_statuses) << c.url;
  }
}

TEST_F(ProxyTest, AnAgentURLThatCannotBeUsedSendsNothingAndLogsNothing) {
  // The space in the host makes the URL unusable, so the request fails while it is being built.
  // That is a 500, not the 502 of an agent that cannot be reached.
  std::string id = AddWorkspace({.url = "http://exa mple.com:80/"});
  auto r = Send(id);
  EXPECT_EQ(Refused(r), 500);
  EXPECT_EQ(r.error().Text(), "failed to create proxy request");
  EXPECT_TRUE(testing::ActivityRows(id).empty());
}

TEST(TokenUsageTest, CountsAreClampedAddedPerDayAndPriced) {
  // This test has no fixture, so it asks for the stores itself and stops if that fails.
  ASSERT_NO_FATAL_FAILURE(tolvanix::testing::RequireStores());
  std::string id = tolvanix::testing::UniqueId();
  // Has the database compare period_start with today's UTC day, so the test need not parse a
  // timestamp. After a failed query it returns an empty result, which the size checks then report.
  auto read = [&] {
    auto r = TestPool().Exec(Context(),
                             "SELECT input_tokens, output_tokens, call_count, estimated_cost_usd, "
                             "period_start = $2::timestamptz FROM workspace_token_usage "
                             "WHERE workspace_id = $1",
                             id, timefmt::RFC3339Nano(todayUTC()));
    EXPECT_TRUE(r.has_value());
    return r.value_or(pqxx::result());
  };
  // Nothing to book means no row: -5 is clamped to 0, which leaves the second call as empty as the
  // first.
  upsertTokenUsage(Context(), TestPool(), id, 0, 0);
  upsertTokenUsage(Context(), TestPool(), id, -5, 0);
  EXPECT_EQ(read().size(), 0u);

  upsertTokenUsage(Context(), TestPool(), id, 20'000'000, 0);
  upsertTokenUsage(Context(), TestPool(), id, 1'000'000, 1'000'000);
  auto rows = read();
  ASSERT_EQ(rows.size(), 1u);
  // The 20,000,000 of the first call is clamped to 10,000,000 and the second adds 1,000,000. Both
  // land in the one row for the day.
  EXPECT_EQ(rows[0][0].as<int64_t>(), 11'000'000);
  EXPECT_EQ(rows[0][1].as<int64_t>(), 1'000'000);
  EXPECT_EQ(rows[0][2].as<int64_t>(), 2);
  // The first call costs 30 for its 10 million input tokens, so 3 per million. The second costs
  // 18: 3 for its input and 15 for its million output tokens. Pricing the unclamped count would
  // have given 60 for the first call.
  EXPECT_NEAR(rows[0][3].as<double>(), 30.0 + 18.0, 1e-9);
  EXPECT_TRUE(rows[0][4].as<bool>());
}

}  // namespace
}  // namespace tolvanix::a2a
