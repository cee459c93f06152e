/*
 * Checks how a task handed from one workspace to another is bound, delivered and recorded, from
 * the plain text helpers up to full deliveries. The fixture builds a parent and a source
 * workspace, and tests add targets around them. Delegate answers early while a background delivery
 * goes through the proxy, so tests settle the delivery before they read its outcome. That outcome
 * is then compared across several outlets: the answer, the activity_logs rows, the broadcast
 * events and the log lines. The delegation id taken from the answer ties them together.
 */
#include "delegation/delegation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/timefmt.h"
#include "db/keys.h"
#include "testing/agents/agents.h"
#include "testing/events.h"
#include "testing/net.h"
#include "testing/registration/registration.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::delegation {
namespace {

using a2a::testing::ActivityRows;
using a2a::testing::AddWorkspace;
using a2a::testing::EventLog;
using a2a::testing::FakeAgent;
using jsonx::Json;

// ---- Texts ----

TEST(TextTest, CutsCountBytesAndNeverSplitACharacter) {
  // The limit n counts bytes of the input alone. The three dots are added on top, so 101 bytes cut
  // at 100 come out as 103.
  struct Case {
    std::string in;
    size_t n;
    std::string out;
  };
  const std::string a100(100, 'a');
  // Here é takes 2 bytes, € takes 3 and the emoji 4. With 97 letters before it, € ends exactly at
  // byte 100 and stays, while z goes. With 98 letters it would end at byte 101, so the cut moves
  // back to byte 98. A limit of 2 inside a lone emoji keeps nothing but the dots.
  for (const Case& c : std::vector<Case>{
           {"", 100, ""},
           {a100, 100, a100},
           {a100 + "b", 100, a100 + "..."},
           {std::string(99, 'a') + "é", 100, std::string(99, 'a') + "..."},   // é straddles 100
           {std::string(98, 'a') + "é", 100, std::string(98, 'a') + "é"},     // 100 bytes: whole
           {std::string(98, 'a') + "€z", 100, std::string(98, 'a') + "..."},  // inside a 3-byte one
           {std::string(97, 'a') + "€z", 100, std::string(97, 'a') + "€..."},
           {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 5, "\xF0\x9F\x98\x80..."},
           {"\xF0\x9F\x98\x80", 2, "..."},
       }) {
    EXPECT_EQ(CutText(c.in, c.n), c.out) << c.in.size() << " bytes cut at " << c.n;
  }
}

// Rows go from the result's own parts, through its artifacts, to bodies that offer no usable text.
// A malformed element must be stepped over without ending the search, and whatever cannot be read
// as an answer comes back unchanged.
TEST(TextTest, TheAnswerTextIsTheFirstTextPartElseTheRawBody) {
  struct Case {
    std::string body;
    std::string text;  // "" for the body itself
  };
  // In the second row the search passes a number, a "data" part and a text part whose text is the
  // number 5, then stops at "second", so "third" is not reached. The third row does the same one
  // level up, passing artifacts that are no object, have no parts or hold no text.
  for (const Case& c : std::vector<Case>{
           {R"({"result":{"parts":[{"kind":"text","text":"hi"}]}})", "hi"},
           {R"({"result":{"parts":[1,{"kind":"data","text":"no"},{"kind":"text","text":5},)"
            R"({"kind":"text","text":"second"},{"kind":"text","text":"third"}]}})",
            "second"},
           {R"({"result":{"artifacts":[7,{"name":"x"},{"parts":[{"kind":"file"}]},)"
            R"({"parts":[{"kind":"text","text":"from artifact"}]}]}})",
            "from artifact"},
           // Parts without a text part leave the answer to the artifacts.
           {R"({"result":{"parts":[{"kind":"data"}],)"
            R"("artifacts":[{"parts":[{"kind":"text","text":"x"}]}]}})",
            "x"},
           {R"({"result":{"parts":[{"kind":"text","text":"own"}],)"
            R"("artifacts":[{"parts":[{"kind":"text","text":"x"}]}]}})",
            "own"},
           {R"({"result":{"parts":"nope","artifacts":[{"parts":[{"kind":"text","text":"a"}]}]}})",
            "a"},
           {R"({"result":{"parts":[{"type":"text","text":"type is not kind"}]}})", ""},
           {R"({"result":"done"})", ""},
           {R"({"error":{"code":-32000,"message":"boom"}})", ""},
           {"[1,2]", ""},
           {"plain words", ""},
           {"", ""},
       }) {
    // An error answer is expected back whole, as JSON text: the function looks under "result" and
    // does not pick the message out of "error".
    EXPECT_EQ(extractResponseText(c.body), c.text.empty() ? c.body : c.text) << c.body;
  }
}

// Each refused body has a single fault, so its message can be pinned exactly. A missing key and an
// empty string share the "is required" message, while a value of the wrong type gets its own.
TEST(BindTest, BodiesAreCheckedKeyByKey) {
  const std::string id = "3f2c1a9e-0000-4000-8000-000000000000";
  struct Case {
    std::string body;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"task":"t"})", R"(field "target_id" is required)"},
           {R"({"target_id":"","task":"t"})", R"(field "target_id" is required)"},
           {R"({"target_id":")" + id + R"("})", R"(field "task" is required)"},
           {R"({"target_id":7,"task":"t"})", R"(field "target_id" must be a string)"},
           {R"({"target_id":"not-a-uuid","task":"t"})", "target_id must be a valid UUID"},
           {R"({"target_id":")" + id + R"(","task":"t","idempotency_key":1})",
            R"(field "idempotency_key" must be a string)"},
       }) {
    auto r = bindDelegateRequest(Json::parse(c.body));
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
  }
  // Unknown keys are ignored, and a null idempotency_key binds to the empty string, the same value
  // Delegate receives in these tests when no key is wanted.
  auto ok = bindDelegateRequest(Json::parse(R"({"target_id":")" + id +
                                            R"(","task":"t","extra":[1],"idempotency_key":null})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->idempotency_key, "");

  // Recording needs a delegation_id besides the two fields of a delegate request, because here the
  // agent names the delegation itself. The target gets the same UUID check.
  auto record = BindRecordRequest(Json::parse(R"({"target_id":")" + id + R"(","task":"t"})"));
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().message(), R"(field "delegation_id" is required)");
  record = BindRecordRequest(Json::parse(R"({"target_id":"x","task":"t","delegation_id":"d"})"));
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().message(), "target_id must be a valid UUID");

  // The status is matched exactly, so a capital letter is enough for a refusal. "pending" is
  // refused too, although stored rows can have it: callers may report an outcome, not an earlier
  // stage.
  for (const char* body :
       {R"({"status":"done"})", R"({"status":"Completed"})", R"({"status":"pending"})"}) {
    auto r = BindUpdateRequest(Json::parse(body));
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().message(), "status must be 'completed' or 'failed'");
  }
  auto missing = BindUpdateRequest(Json::parse(R"({"error":"x"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), R"(field "status" is required)");
}

// ---- Delegations over the real proxy, fake agents and the database ----

// A delegation row or result row as stored.
struct Stored {
  std::string method, status, summary;
  // Optional so that a NULL column can be told from an empty string. Several tests depend on that,
  // for example to show that no error or key was stored.
  std::optional<std::string> target_id, error_detail, idempotency_key;
  // A NULL column is held as a null Json.
  Json request_body, response_body;
};

// Rows come oldest first, and the tests index them by that order: a delegation at 0, its result at
// 1. The activity_type filter keeps out the rows the proxy logs for its own exchanges.
std::vector<Stored> DelegationRows(const std::string& workspace_id) {
  auto r = testing::TestPool().Exec(
      Context(),
      "SELECT method, status, summary, target_id, error_detail, idempotency_key, "
      "request_body::text, response_body::text FROM activity_logs "
      "WHERE workspace_id = $1 AND activity_type = 'delegation' ORDER BY created_at",
      workspace_id);
  // A failed query is reported without a fatal assertion, which could not be used in a function
  // that returns a value. The caller gets an empty list, so its own size check fails as well.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  std::vector<Stored> out;
  if (!r.has_value()) return out;
  auto opt = [](const pqxx::field& f) {
    return f.is_null() ? std::nullopt : std::optional<std::string>(f.as<std::string>());
  };
  auto json = [](const pqxx::field& f) {
    return f.is_null() ? Json() : Json::parse(f.as<std::string>());
  };
  for (const auto& row : *r) {
    // Column numbers follow the SELECT list, so the two must change together. The JSON columns are
    // read as text and parsed again, which lets tests compare structure and ignore key order and
    // spacing.
    out.push_back({row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::string>(),
                   opt(row[3]), opt(row[4]), opt(row[5]), json(row[6]), json(row[7])});
  }
  return out;
}

// A missing event fails the test here and yields a null Json, so the comparison around the call
// fails too and an empty optional is not dereferenced.
Json Payload(const std::optional<models::WSMessage>& m) {
  EXPECT_TRUE(m.has_value());
  return m.has_value() ? Json::parse(m->payload) : Json();
}

// Short, to keep the retry tests quick. Two tests expect "in 100ms" in a log line, so a new value
// here must be carried over to those texts.
constexpr std::chrono::milliseconds kTestRetryDelay{100};

// The source sits under a parent, and the access rule lets it reach siblings under that same
// parent but not a cousin under another one. The broadcaster and the hub come from the base class.
class DelegationTest : public testing::BroadcasterTest {
 protected:
  void SetUp() override {
    testing::BroadcasterTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // code below would go on to dereference a broadcaster that may not exist.
    if (HasFatalFailure()) return;
    proxy_.emplace(a2a::ProxyDeps{.broadcaster = &*broadcaster_,
                                  .provisioner = &containers_,
                                  .pool = testing::TestPool(),
                                  .redis = testing::TestRedis(),
                                  .access = access_,
                                  .in_docker = false});
    // Comes after the proxy, because Make dereferences proxy_.
    Make(testing::TestPool(), {.retry_delay = kTestRetryDelay});
    parent_ = AddWorkspace({});
    source_ = AddWorkspace({.parent = parent_});
  }
  // Teardown runs from user to used: deliveries call the proxy, so Delegations goes first, then
  // the proxy, and the hub is closed last. Locals of the test body, fake agents among them, are
  // already gone by now.
  ~DelegationTest() override {
    delegations_.reset();
    proxy_.reset();
    hub_.Close();
  }

  // Tests that need another pool or other limits call this again in their body. The explicit reset
  // ends the old object before the new one is built; a plain assignment would construct the new
  // one first and let both exist for a moment.
  void Make(db::Pool& pool, Options opts) {
    delegations_.reset();
    delegations_ = std::make_unique<Delegations>(*proxy_, *broadcaster_, pool, opts);
  }

  // A sibling of the source served by the agent.
  std::string Sibling(const FakeAgent& agent, std::string runtime = "external") {
    return AddWorkspace({.url = agent.URL(), .runtime = runtime, .parent = parent_});
  }

  // An empty source stands for source_. The return value says how the request was answered, not
  // how the delivery ended; tests that need the outcome call Settle or use DelegateAndWait.
  Answer Delegate(const std::string& target, const std::string& task, const std::string& key = "",
                  const std::string& source = "") {
    return delegations_->Delegate(Context(), source.empty() ? source_ : source,
                                  {.target_id = target, .task = task, .idempotency_key = key});
  }
  // Delegates and waits for the background delivery to end.
  Answer DelegateAndWait(const std::string& target, const std::string& task,
                         const std::string& key = "") {
    Answer a = Delegate(target, task, key);
    Settle();
    return a;
  }
  // The order matters: a delivery still running may hand the proxy more work. Waiting for the
  // proxy first could find it idle just before such a call.
  void Settle() {
    delegations_->WaitIdleForTest();
    proxy_->WaitIdleForTest();
  }

  // Declared before proxy_, which is given a pointer to it, so that it also outlives the proxy
  // when members are destroyed in reverse order.
  a2a::testing::FakeContainers containers_;
  registry::AccessRule access_{testing::TestPool()};
  std::optional<a2a::Proxy> proxy_;
  std::unique_ptr<Delegations> delegations_;
  std::string parent_, source_;
};

// The extra pair of braces makes "parts" an array of one object. The text is captured by value
// because the handler runs after this function has returned.
FakeAgent::Reply TextReply(std::string text) {
  return [text](const httpx::Request&, httpx::Response& res) {
    res.Json(200, {{"result", {{"parts", {{{"kind", "text"}, {"text", text}}}}}}});
  };
}

TEST_F(DelegationTest, ATaskGoesOutInTheBackgroundAndItsOutcomeIsWrittenBack) {
  FakeAgent agent(TextReply("report ready"));
  std::string target = Sibling(agent);
  // Both the event log and the log capture are opened before the call, since the delivery may
  // start and finish while Delegate is still returning.
  EventLog events(*broadcaster_, source_);
  logx::Capture logs;
  const std::string task = "summarise the logs " + std::string(90, 'x');  // 109 bytes

  Answer a = DelegateAndWait(target, task);
  // 202 means accepted, whatever comes of the delivery. The id is made by the call, so the test
  // reads it here and looks for the same one in the rows, the events and the logs.
  ASSERT_EQ(a.status, 202) << a.body.dump();
  std::string id = jsonx::GetString(a.body, "delegation_id");
  EXPECT_EQ(a.body, Json({{"delegation_id", id}, {"status", "delegated"}, {"target_id", target}}));

  // The agent got one "message/send" in a JSON-RPC envelope the proxy made.
  ASSERT_EQ(agent.Requests().size(), 1u);
  Json sent = Json::parse(agent.Requests()[0].body);
  EXPECT_EQ(sent["jsonrpc"], "2.0");
  EXPECT_EQ(sent["method"], "message/send");
  Json message = sent["params"]["message"];
  EXPECT_EQ(message["role"], "user");
  EXPECT_EQ(message["parts"], Json::parse(R"([{"type":"text","text":")" + task + R"("}])"));
  EXPECT_TRUE(message["messageId"].is_string());

  // The delegation row is updated in place, so after settling it shows the final status and no
  // trace of the earlier ones. The outcome gets a second row, with the id inside its response
  // body.
  auto rows = DelegationRows(source_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].method, "delegate");
  EXPECT_EQ(rows[0].status, "completed");
  EXPECT_EQ(rows[0].summary, "Delegating to " + target);
  EXPECT_EQ(rows[0].target_id, target);
  EXPECT_EQ(rows[0].request_body, Json({{"delegation_id", id}, {"task", task}}));
  EXPECT_FALSE(rows[0].idempotency_key.has_value());
  EXPECT_FALSE(rows[0].error_detail.has_value());
  EXPECT_EQ(rows[1].method, "delegate_result");
  EXPECT_EQ(rows[1].status, "completed");
  EXPECT_EQ(rows[1].summary, "Delegation completed (report ready)");
  EXPECT_EQ(rows[1].target_id, target);
  EXPECT_EQ(rows[1].response_body, Json({{"delegation_id", id}, {"text", "report ready"}}));

  // The proxy logged the exchange under the target, with the source as caller.
  auto received = ActivityRows(target);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].activity_type, "a2a_receive");
  EXPECT_EQ(received[0].source_id, source_);

  // The events follow the stages of one delivery: sent, dispatched, complete. The preview is cut
  // at 100 of the task's 109 bytes; the task is plain ASCII, so substr cuts at the same place as
  // CutText.
  EXPECT_EQ(Payload(events.Next("DELEGATION_SENT")),
            Json({{"delegation_id", id},
                  {"target_id", target},
                  {"task_preview", task.substr(0, 100) + "..."}}));
  EXPECT_EQ(Payload(events.Next("DELEGATION_STATUS")),
            Json({{"delegation_id", id}, {"target_id", target}, {"status", "dispatched"}}));
  EXPECT_EQ(
      Payload(events.Next("DELEGATION_COMPLETE")),
      Json({{"delegation_id", id}, {"target_id", target}, {"response_preview", "report ready"}}));
  EXPECT_EQ(registry::testing::EventCount(source_, "DELEGATION_COMPLETE"), 1);  // stored too

  EXPECT_TRUE(
      logs.Contains("Delegation " + id + ": " + source_ + " → " + target + " (dispatched)"));
  // The count is the length of the extracted text, "report ready", which is 12 characters, and not
  // the length of the JSON body around it.
  EXPECT_TRUE(logs.Contains("Delegation " + id + ": completed (status=200, 12 chars)"));
}

TEST_F(DelegationTest, AnyAgentAnswerCompletesWithTheRawBodyWhenNoTextPartIsFound) {
  // Status 500 is still an answer from the agent, so the delegation completes. The body is no
  // JSON, and extractResponseText hands it back as it is, which puts it in both the summary and
  // the stored text.
  auto agent = FakeAgent::Answering(500, "internal trouble");
  std::string target = Sibling(*agent);
  Answer a = DelegateAndWait(target, "do it");
  ASSERT_EQ(a.status, 202);
  auto rows = DelegationRows(source_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "completed");
  EXPECT_EQ(rows[1].summary, "Delegation completed (internal trouble)");
  EXPECT_EQ(rows[1].response_body["text"], "internal trouble");
}

TEST_F(DelegationTest, SelfDelegationIsRefusedBeforeAnythingIsStored) {
  // The key is passed to show that a refused request does not claim it: no row is left that a
  // later request with "k1" could hit.
  Answer a = Delegate(source_, "talk to myself", "k1");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, Json({{"error", "self-delegation not permitted"}}));
  // Waits in case a delivery was started after all; otherwise the empty checks below could pass
  // simply by looking too early.
  Settle();
  EXPECT_TRUE(DelegationRows(source_).empty());
  EXPECT_EQ(registry::testing::EventCount(source_), 0);
}

TEST_F(DelegationTest, AKeyInUseAnswersTheStoredDelegationUntilItFails) {
  FakeAgent agent;
  std::string target = Sibling(agent);
  Answer first = DelegateAndWait(target, "once", "key-1");
  ASSERT_EQ(first.status, 202);
  std::string id = jsonx::GetString(first.body, "delegation_id");
  ASSERT_EQ(DelegationRows(source_)[0].idempotency_key, "key-1");

  // The status is forced by SQL so that stages which normally pass quickly can be tested without
  // timing. For each of the three, the second request must return the first id, echo the stored
  // status and send nothing.
  for (const char* status : {"pending", "dispatched", "completed"}) {
    ASSERT_TRUE(testing::TestPool()
                    .Exec(Context(),
                          "UPDATE activity_logs SET status = $2 WHERE workspace_id = $1 "
                          "AND idempotency_key = 'key-1'",
                          source_, std::string(status))
                    .has_value());
    int64_t events_before = registry::testing::EventCount(source_);
    Answer again = DelegateAndWait(target, "once more", "key-1");
    EXPECT_EQ(again.status, 200) << status;
    EXPECT_EQ(again.body, Json({{"delegation_id", id},
                                {"status", status},
                                {"target_id", target},
                                {"idempotent_hit", true}}));
    // A repeated request is silent: no new event is stored, so listeners do not see the same
    // delegation announced twice.
    EXPECT_EQ(registry::testing::EventCount(source_), events_before) << status;
  }
  EXPECT_EQ(agent.Requests().size(), 1u);
  EXPECT_EQ(DelegationRows(source_).size(), 2u);  // the delegation and its result

  // Once failed, the key starts a new delegation; the old result row stays.
  ASSERT_TRUE(testing::TestPool()
                  .Exec(Context(),
                        "UPDATE activity_logs SET status = 'failed' WHERE workspace_id = $1 "
                        "AND idempotency_key = 'key-1'",
                        source_)
                  .has_value());
  // A failed delegation frees its key, so this call is accepted under a new id and reaches the
  // agent a second time.
  Answer fresh = DelegateAndWait(target, "retry", "key-1");
  ASSERT_EQ(fresh.status, 202);
  EXPECT_NE(jsonx::GetString(fresh.body, "delegation_id"), id);
  EXPECT_EQ(agent.Requests().size(), 2u);
  auto rows = DelegationRows(source_);
  // The three rows are the old result, the new delegation and the new result. The failed
  // delegation's own row is gone, which is why the oldest row left is a result carrying the first
  // id.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].method, "delegate_result");
  EXPECT_EQ(rows[0].response_body["delegation_id"], id);
  EXPECT_EQ(rows[1].request_body["delegation_id"], fresh.body["delegation_id"]);
  EXPECT_EQ(rows[1].status, "completed");

  // Keys are private to their workspace.
  std::string other = AddWorkspace({.parent = parent_});
  // The new workspace shares the parent, so it may reach the same target. A third request at the
  // agent shows that the source's use of "key-1" does not block it.
  Answer elsewhere = Delegate(target, "theirs", "key-1", other);
  Settle();
  EXPECT_EQ(elsewhere.status, 202);
  EXPECT_EQ(agent.Requests().size(), 3u);
}

TEST_F(DelegationTest, ConcurrentRequestsWithOneKeyDeliverOnce) {
  FakeAgent agent;
  std::string target = Sibling(agent);
  constexpr int kRequests = 8;
  std::vector<Answer> answers(kRequests);
  {
    // The threads spin on this flag so that the eight calls start close together and really
    // compete for the key. Started one by one, an early call could finish before the last thread
    // exists.
    std::atomic<bool> go{false};
    // Leaving this block joins the threads before the answers are read, and since they are
    // declared after the flag they end before it does. No lock is needed: each thread writes its
    // own slot, and the vector keeps its size.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRequests; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        answers[i] = Delegate(target, "race", "same-key");
      });
    }
    go = true;
  }
  Settle();
  int accepted = 0;
  std::string id;
  // The winner can sit at any index, so its id is collected in a first pass and the other seven
  // answers are compared with it in a second.
  for (const Answer& a : answers) {
    if (a.status == 202) {
      ++accepted;
      id = jsonx::GetString(a.body, "delegation_id");
    }
  }
  EXPECT_EQ(accepted, 1);
  for (const Answer& a : answers) {
    if (a.status == 202) continue;
    // The losers' status field is left unchecked, because it depends on how far the winning
    // delivery had come when they asked.
    EXPECT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["delegation_id"], id);
    EXPECT_EQ(a.body["idempotent_hit"], true);
  }
  EXPECT_EQ(agent.Requests().size(), 1u);
  EXPECT_EQ(registry::testing::EventCount(source_, "DELEGATION_SENT"), 1);
}

TEST_F(DelegationTest, ATargetOutsideTheHierarchyFailsAtOnceWithoutARetry) {
  FakeAgent agent;
  // The cousin has a working agent URL, so the empty request list below shows that the refusal
  // came before any network call, not from an unreachable agent.
  std::string cousin = AddWorkspace({.url = agent.URL(), .parent = AddWorkspace({})});
  EventLog events(*broadcaster_, source_);
  logx::Capture logs;
  Answer a = DelegateAndWait(cousin, "not yours");
  // The hierarchy is judged during delivery, so even a forbidden target is accepted with 202 and
  // the denial appears in the rows and the event.
  ASSERT_EQ(a.status, 202);
  std::string id = jsonx::GetString(a.body, "delegation_id");
  const std::string kDenied = "access denied: workspaces cannot communicate per hierarchy rules";

  EXPECT_TRUE(agent.Requests().empty());
  auto rows = DelegationRows(source_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_EQ(rows[0].error_detail, kDenied);
  EXPECT_EQ(rows[1].method, "delegate_result");
  EXPECT_EQ(rows[1].summary, "Delegation failed");
  EXPECT_EQ(rows[1].status, "failed");
  EXPECT_EQ(rows[1].error_detail, kDenied);
  // A failure has no answer to keep. Its text goes into error_detail on both rows and the response
  // body stays NULL.
  EXPECT_TRUE(rows[1].response_body.is_null());
  EXPECT_EQ(Payload(events.Next("DELEGATION_FAILED")),
            Json({{"delegation_id", id}, {"target_id", cousin}, {"error", kDenied}}));
  EXPECT_TRUE(logs.Contains("Delegation " + id + ": failed — " + kDenied));
  // A denial would be the same on a second try, so it must not take the path that waits and
  // retries.
  EXPECT_FALSE(logs.Contains("first attempt failed"));
}

TEST_F(DelegationTest, AFullQueueFailsTheDelegationAtOnceWithTheBusyText) {
  // One worker and one place in the queue, so that two deliveries fill everything and the third
  // finds no room.
  Make(testing::TestPool(), {.retry_delay = kTestRetryDelay, .workers = 1, .queue_limit = 1});
  std::promise<void> release;
  // A shared future, because the handler may run for more than one request and each run has to
  // wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  FakeAgent agent([released](const httpx::Request&, httpx::Response& res) {
    released.wait();
    res.Json(200, {{"result", "done"}});
  });
  // Before the agent goes, whatever the test's outcome.
  struct Release {
    // Declared after the agent, so it is destroyed first. Without that, a handler stuck in
    // released.wait() would hold up the agent's shutdown, also when an assertion ends the test
    // early.
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } release_agent{release};
  std::string target = Sibling(agent);
  EventLog events(*broadcaster_, source_);
  logx::Capture logs;
  ASSERT_EQ(Delegate(target, "first").status, 202);
  // Seeing the request at the agent proves that the worker has taken the first task off the queue.
  // Without this wait, that task might still fill the single place and the second would be refused
  // in place of the third.
  ASSERT_TRUE(agent.WaitForRequests(1));              // the one worker waits on the agent
  ASSERT_EQ(Delegate(target, "second").status, 202);  // the one place in the queue
  Answer third = Delegate(target, "third");
  ASSERT_EQ(third.status, 202) << third.body.dump();
  std::string id = jsonx::GetString(third.body, "delegation_id");

  // Settled before Delegate returned, without waiting for the worker.
  auto status_of = [&](const std::string& task) {
    // Looks the row up by its task, not by position, and joins status and error so that one
    // comparison covers both: "pending/" means pending with no error.
    for (const Stored& r : DelegationRows(source_)) {
      if (r.method == "delegate" && r.request_body["task"] == task) {
        return r.status + "/" + r.error_detail.value_or("");
      }
    }
    return std::string("<none>");
  };
  // The second row is already stored while its delivery waits for the worker, so a queued task can
  // be seen before anything is sent.
  EXPECT_EQ(status_of("second"), "pending/");
  EXPECT_EQ(status_of("third"), std::string("failed/") + kDeliveriesBusyError);
  EXPECT_EQ(Payload(events.Next("DELEGATION_FAILED")),
            Json({{"delegation_id", id}, {"target_id", target}, {"error", kDeliveriesBusyError}}));
  EXPECT_TRUE(logs.Contains("Delegation " + id + ": failed — " + kDeliveriesBusyError));
  EXPECT_EQ(agent.Requests().size(), 1u);
}

TEST_F(DelegationTest, AnUnreachableAgentIsTriedTwiceAndNoMore) {
  std::string target =
      AddWorkspace({.url = "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()),
                    .parent = parent_});
  logx::Capture logs;
  Answer a = DelegateAndWait(target, "anyone there?");
  std::string id = jsonx::GetString(a.body, "delegation_id");
  // The line names the first error and the delay before the retry. Finding it shows that this kind
  // of failure does lead to a second attempt.
  EXPECT_TRUE(logs.Contains("Delegation " + id +
                            ": first attempt failed (failed to reach workspace agent) — retrying "
                            "in 100ms after reactive URL refresh"));
  // There is no agent to count requests here, so the proxy's log under the target stands in: two
  // rows are the first attempt and one retry.
  EXPECT_EQ(ActivityRows(target).size(), 2u);  // the proxy's row of each attempt
  auto rows = DelegationRows(source_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_EQ(rows[0].error_detail, "failed to reach workspace agent");
}

TEST_F(DelegationTest, ADeadContainerIsRetriedAtItsFreshURL) {
  // The cache still names the dead agent's port; the row has the new one.
  FakeAgent agent(TextReply("back again"));
  // Unlike the default "external", this runtime takes part in the container check, so the stopped
  // container set below changes how the proxy reports the failure.
  std::string target = Sibling(agent, "langgraph");
  ASSERT_TRUE(db::CacheURL(testing::TestRedis(), Context(), target,
                           "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()))
                  .has_value());
  containers_.state.running = false;
  logx::Capture logs;
  Answer a = DelegateAndWait(target, "wake up");
  std::string id = jsonx::GetString(a.body, "delegation_id");
  EXPECT_TRUE(logs.Contains("Delegation " + id +
                            ": first attempt failed (workspace agent "
                            "unreachable — container restart triggered) — retrying in 100ms"));
  // The first attempt went to the closed port in the cache. The one request that arrived is the
  // retry, which can find the agent only if the stale entry no longer decides the URL.
  EXPECT_EQ(agent.Requests().size(), 1u);
  auto rows = DelegationRows(source_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "completed");
  EXPECT_EQ(rows[1].response_body["text"], "back again");
}

TEST_F(DelegationTest, AWakingTargetIsNotRetried) {
  std::string target = AddWorkspace({.status = "hibernated", .parent = parent_});
  logx::Capture logs;
  Answer a = DelegateAndWait(target, "later");
  ASSERT_EQ(a.status, 202);
  // Waking is reported as an error, but waiting out the short retry delay would not help a target
  // that asks for about 15 seconds, so the delegation fails on the first attempt.
  EXPECT_FALSE(logs.Contains("first attempt failed"));
  auto rows = DelegationRows(source_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_EQ(rows[0].error_detail, "workspace is waking from hibernation — retry in ~15 seconds");
}

TEST_F(DelegationTest, AnOutcomePastTheDeadlineIsStillRecorded) {
  // The deadline is lowered to 2 seconds so that the stalled agent uses it up within the test.
  Make(testing::TestPool(), {.retry_delay = kTestRetryDelay, .deadline = std::chrono::seconds(2)});
  FakeAgent agent;
  agent.Stall();
  std::string target = Sibling(agent);
  Answer a = DelegateAndWait(target, "slow work");
  ASSERT_EQ(a.status, 202);
  const std::string kBusy = "workspace agent busy — retry after a short backoff";
  // The outcome is written after the time for delivery has run out. Writes bound to that same
  // spent deadline would be lost, and the row would stay unfinished with no event to announce the
  // failure.
  auto rows = DelegationRows(source_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_EQ(rows[0].error_detail, kBusy);
  EXPECT_EQ(rows[1].summary, "Delegation failed");
  EXPECT_EQ(registry::testing::EventCount(source_, "DELEGATION_FAILED"), 1);
  EXPECT_EQ(Json::parse(registry::testing::LastPayload(source_, "DELEGATION_FAILED"))["error"],
            kBusy);
}

TEST_F(DelegationTest, WithoutTrackingTheTaskStillGoesOut) {
  auto broken = wsauth::test::UnreachablePool();
  // Delegations alone gets the unreachable pool. The proxy from SetUp keeps the test pool, so the
  // task can still be delivered.
  Make(*broken, {.retry_delay = kTestRetryDelay});
  FakeAgent agent;
  std::string target = Sibling(agent);
  logx::Capture logs;
  // The key cannot be looked up or stored in this state, and that does not stop the task either.
  Answer a = DelegateAndWait(target, "untracked", "key-x");
  ASSERT_EQ(a.status, 202);
  // The caller learns of the lost tracking from an extra field; status and id are the same as in a
  // normal answer.
  EXPECT_EQ(a.body["warning"], "delegation dispatched but status tracking unavailable");
  EXPECT_EQ(a.body["status"], "delegated");
  EXPECT_EQ(agent.Requests().size(), 1u);
  EXPECT_TRUE(logs.Contains("Delegation: failed to store: "));
  std::string id = jsonx::GetString(a.body, "delegation_id");
  EXPECT_TRUE(logs.Contains("Delegation " + id + ": status update failed: "));
  EXPECT_TRUE(logs.Contains("Delegation " + id + ": failed to insert success log: "));
  // The event still reaches the test database, since it goes through the broadcaster and not
  // through the broken pool.
  EXPECT_EQ(registry::testing::EventCount(source_, "DELEGATION_COMPLETE"), 1);

  // Recording is stricter than delegating: it sends no task, so without its row nothing has been
  // achieved and the call answers 500.
  Answer recorded = delegations_->Record(
      Context(), source_, {.target_id = target, .task = "t", .delegation_id = "agent-1"});
  EXPECT_EQ(recorded.status, 500);
  EXPECT_EQ(recorded.body, Json({{"error", "failed to record delegation"}}));
  EXPECT_TRUE(logs.Contains("Delegation Record: insert failed for agent-1: "));
}

TEST_F(DelegationTest, AgentsRecordAndSettleTheirOwnDelegations) {
  std::string target = AddWorkspace({.parent = parent_});
  EventLog events(*broadcaster_, source_);
  Answer rec = delegations_->Record(
      Context(), source_, {.target_id = target, .task = "direct", .delegation_id = "d-1"});
  ASSERT_EQ(rec.status, 202);
  EXPECT_EQ(rec.body, Json({{"delegation_id", "d-1"}, {"status", "recorded"}}));
  EXPECT_EQ(Payload(events.Next("DELEGATION_SENT")),
            Json({{"delegation_id", "d-1"}, {"target_id", target}, {"task_preview", "direct"}}));
  auto rows = DelegationRows(source_);
  ASSERT_EQ(rows.size(), 1u);
  // The row starts at "dispatched", skipping "pending", because the agent has sent the task itself
  // by the time it records it.
  EXPECT_EQ(rows[0].status, "dispatched");
  EXPECT_EQ(rows[0].summary, "Delegating to " + target);
  EXPECT_FALSE(rows[0].idempotency_key.has_value());
  // Recording delivers nothing, and a workspace may record one to itself.
  EXPECT_EQ(
      delegations_
          ->Record(Context(), source_, {.target_id = source_, .task = "me", .delegation_id = "d-2"})
          .status,
      202);

  // "failed" with an error, then without one: the error detail stays.
  Answer failed = delegations_->UpdateStatus(Context(), source_, "d-1",
                                             {.status = "failed", .error = "agent crashed"});
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, Json({{"status", "failed"}, {"delegation_id", "d-1"}}));
  (void)delegations_->UpdateStatus(Context(), source_, "d-1", {.status = "failed"});
  // The two events come out in call order, the first with the error and the second with an empty
  // one. An empty error is announced as such but does not overwrite the stored detail.
  EXPECT_EQ(Payload(events.Next("DELEGATION_FAILED")),
            Json({{"delegation_id", "d-1"}, {"error", "agent crashed"}}));
  EXPECT_EQ(Payload(events.Next("DELEGATION_FAILED")),
            Json({{"delegation_id", "d-1"}, {"error", ""}}));
  rows = DelegationRows(source_);
  // The two rows are the delegations d-1 and d-2.
  ASSERT_EQ(rows.size(), 2u);  // no result rows for failures
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_EQ(rows[0].error_detail, "agent crashed");

  // "completed" may overwrite a final status; it writes a result row.
  const std::string preview = std::string(81, 'p');
  (void)delegations_->UpdateStatus(Context(), source_, "d-1",
                                   {.status = "completed", .response_preview = preview});
  // The event carries all 81 bytes of the preview. The summary checked below cuts it at 80 and
  // adds dots, while the stored response body keeps it whole.
  EXPECT_EQ(Payload(events.Next("DELEGATION_COMPLETE")),
            Json({{"delegation_id", "d-1"}, {"response_preview", preview}}));
  rows = DelegationRows(source_);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status, "completed");
  EXPECT_EQ(rows[2].method, "delegate_result");
  // UpdateStatus is given an id and no target, so the result row it writes has none, unlike the
  // result of a delivered task.
  EXPECT_FALSE(rows[2].target_id.has_value());
  EXPECT_EQ(rows[2].summary, "Delegation completed (" + std::string(80, 'p') + "...)");
  EXPECT_EQ(rows[2].response_body, Json({{"delegation_id", "d-1"}, {"text", preview}}));

  // An unknown id matches nothing and is still answered and announced.
  Answer unknown = delegations_->UpdateStatus(Context(), source_, "nope", {.status = "completed"});
  EXPECT_EQ(unknown.status, 200);
  // Four rows: d-1, d-2 and one result for each of the two "completed" calls.
  EXPECT_EQ(DelegationRows(source_).size(), 4u);
  EXPECT_EQ(Payload(events.Next("DELEGATION_COMPLETE"))["delegation_id"], "nope");

  // Another workspace cannot touch these rows.
  std::string other = AddWorkspace({.parent = parent_});
  (void)delegations_->UpdateStatus(Context(), other, "d-2", {.status = "failed", .error = "x"});
  // Index 1 is d-2, recorded second. Its status is unchanged because the update came from a
  // workspace that does not own the row.
  EXPECT_EQ(DelegationRows(source_)[1].status, "dispatched");
}

TEST_F(DelegationTest, TheListShowsDelegationsAndResultsNewestFirst) {
  auto empty = delegations_->ListDelegations(Context(), source_);
  ASSERT_TRUE(empty.has_value());
  // A workspace without delegations gets an empty array, not null, so callers can loop over it
  // directly.
  EXPECT_EQ(*empty, Json::array());

  // One byte over the 300 that a list preview keeps, so the cut must show.
  FakeAgent agent(TextReply(std::string(301, 'r')));
  std::string target = Sibling(agent);
  std::string cousin = AddWorkspace({.parent = AddWorkspace({})});
  Answer ok = DelegateAndWait(target, "long answer");
  Answer denied = DelegateAndWait(cousin, "denied");
  // Rows of the proxy and of other kinds are not delegations.
  ASSERT_TRUE(testing::TestPool()
                  .Exec(Context(),
                        "INSERT INTO activity_logs (workspace_id, activity_type, method, status) "
                        "VALUES ($1, 'a2a_receive', 'message/send', 'ok')",
                        source_)
                  .has_value());

  auto list = delegations_->ListDelegations(Context(), source_);
  ASSERT_TRUE(list.has_value());
  // Two delegations with a result each make four. The proxy-style row inserted above belongs to
  // the same workspace and would be a fifth if the list did not filter by kind.
  ASSERT_EQ(list->size(), 4u) << list->dump();
  // Newest first puts the denied delegation's result at 0 and its own row at 1, followed by the
  // successful result at 2 and its delegation at 3.
  const Json& failure = (*list)[0];
  EXPECT_EQ(failure["type"], "delegation");
  EXPECT_EQ(failure["summary"], "Delegation failed");
  EXPECT_EQ(failure["source_id"], source_);
  EXPECT_EQ(failure["target_id"], cousin);
  EXPECT_EQ(failure["status"], "failed");
  // A failed result stores no response body, and its entry has neither an id nor a preview; the
  // key is left out altogether, not set to null.
  EXPECT_FALSE(failure.contains("delegation_id"));
  EXPECT_FALSE(failure.contains("response_preview"));
  EXPECT_TRUE(failure["error"].get<std::string>().starts_with("access denied"));
  EXPECT_EQ((*list)[1]["delegation_id"], denied.body["delegation_id"]);
  EXPECT_EQ((*list)[1]["status"], "failed");
  const Json& success = (*list)[2];
  EXPECT_EQ(success["delegation_id"], ok.body["delegation_id"]);
  EXPECT_EQ(success["response_preview"], std::string(300, 'r') + "...");
  EXPECT_FALSE(success.contains("error"));
  const Json& first = (*list)[3];
  EXPECT_EQ(first["summary"], "Delegating to " + target);
  EXPECT_EQ(first["status"], "completed");
  EXPECT_FALSE(first.contains("response_preview"));
  for (const Json& entry : *list) {
    for (const char* key : {"id", "type", "source_id", "target_id", "summary", "status"}) {
      EXPECT_TRUE(entry[key].is_string()) << key;
    }
    // The timestamp has to parse as RFC 3339, so a raw database format would fail here.
    EXPECT_TRUE(timefmt::ParseRFC3339(entry["created_at"].get<std::string>()).has_value());
  }

  // At most 50 entries.
  ASSERT_TRUE(testing::TestPool()
                  .Exec(Context(),
                        "INSERT INTO activity_logs (workspace_id, activity_type, source_id, "
                        "method, status) SELECT $1, 'delegation', $2, 'delegate', 'dispatched' "
                        "FROM generate_series(1, 60)",
                        source_, source_)
                  .has_value());
  // The 60 rows inserted here and the 4 from before make 64, of which 50 are returned.
  EXPECT_EQ(delegations_->ListDelegations(Context(), source_)->size(), 50u);
}

}  // namespace
}  // namespace tolvanix::delegation
