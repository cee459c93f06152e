#include "scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/timefmt.h"
#include "channels/manager.h"
#include "channels/outbound.h"
#include "channels/secret.h"
#include "channels/slack.h"
#include "testing/agents/agents.h"
#include "testing/chat/fake_slack.h"
#include "testing/chat/stack.h"
#include "testing/stores.h"

namespace tolvanix::scheduler {
namespace {

using a2a::testing::AddWorkspace;
using a2a::testing::EventLog;
using a2a::testing::FakeAgent;
using std::chrono::system_clock;
using tolvanix::testing::FakeSlack;
using tolvanix::testing::TestPool;

constexpr char kToken[] = "xoxb-scheduler-secret";

Context Ctx() { return Context().WithTimeout(std::chrono::seconds(20)); }

system_clock::time_point T(std::string_view text) {
  auto t = timefmt::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return std::chrono::time_point_cast<system_clock::duration>(*t);
}

jsonx::Json TextReply(const std::string& text) {
  return {{"result", {{"parts", jsonx::Json::array({{{"kind", "text"}, {"text", text}}})}}}};
}

// What a schedule row holds after runs; times as RFC 3339 texts, "" for null.
struct Stored {
  std::string last_status, last_error, last_run_at, next_run_at;
  int run_count = -1;
  int empty_runs = -1;
};

Stored ReadSchedule(const std::string& id) {
  auto r = TestPool().Exec(Ctx(),
                           "SELECT last_status, last_error, run_count, consecutive_empty_runs, "
                           "(extract(epoch FROM last_run_at) * 1000000)::bigint, "
                           "(extract(epoch FROM next_run_at) * 1000000)::bigint "
                           "FROM workspace_schedules WHERE id = $1",
                           id);
  EXPECT_TRUE(r.has_value() && r->size() == 1);
  Stored s;
  if (!r.has_value() || r->size() != 1) return s;
  const auto& row = (*r)[0];
  auto time = [](const pqxx::field& f) {
    return f.is_null()
               ? std::string()
               : timefmt::RFC3339Nano(timefmt::SysTime(std::chrono::microseconds(f.as<int64_t>())));
  };
  s.last_status = row[0].as<std::string>();
  s.last_error = row[1].as<std::string>();
  s.run_count = row[2].as<int>();
  s.empty_runs = row[3].as<int>();
  s.last_run_at = time(row[4]);
  s.next_run_at = time(row[5]);
  return s;
}

std::vector<a2a::testing::Row> CronRuns(const std::string& workspace) {
  auto rows = a2a::testing::ActivityRows(workspace);
  std::erase_if(rows, [](const auto& r) { return r.activity_type != "cron_run"; });
  return rows;
}

class SchedulerTest : public tolvanix::testing::ChatStackTest {
 protected:
  void SetUp() override {
    ChatStackTest::SetUp();
    if (HasFatalFailure()) return;
    secrets_ = {kToken};
    registry_.Add(std::make_unique<channels::SlackAdapter>(
        channels::Settings{.slack_api_base = slack_.BaseURL(),
                           .slack_webhook_prefix = slack_.WebhookPrefix()},
        outbound_));
    BuildManager();
    manager_channels_.emplace(*manager_);
    scheduler_ = MakeScheduler(pollInterval);
  }
  void TearDown() override {
    scheduler_.reset();  // it posts through the manager
    ChatStackTest::TearDown();
  }

  std::unique_ptr<Scheduler> MakeScheduler(std::chrono::milliseconds interval) {
    auto s = std::make_unique<Scheduler>(SchedulerDeps{.proxy = *proxy_,
                                                       .pool = TestPool(),
                                                       .broadcaster = &*broadcaster_,
                                                       .clock = [this] { return Now(); },
                                                       .tick_interval = interval});
    s->SetChannels(&*manager_channels_);
    return s;
  }

  system_clock::time_point Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(system_clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  struct NewSchedule {
    std::string name = "nightly";
    std::string expr = "0 9 * * *";
    std::string zone = "UTC";
    std::string prompt = "Summarise the day";
    bool enabled = true;
    std::optional<std::string> next_run_at = "2030-01-07T08:00:00Z";  // due at the clock's start
  };
  std::string AddSchedule(const std::string& workspace, const NewSchedule& s) {
    auto r = TestPool().Exec(Ctx(),
                             "INSERT INTO workspace_schedules (workspace_id, name, cron_expr, "
                             "timezone, prompt, enabled, next_run_at, source) VALUES ($1, $2, $3, "
                             "$4, $5, $6, $7::timestamptz, 'runtime') RETURNING id::text",
                             workspace, s.name, s.expr, s.zone, s.prompt, s.enabled, s.next_run_at);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.has_value() ? (*r)[0][0].as<std::string>() : "";
  }
  void AddSlackChannel(const std::string& workspace, const std::string& chat) {
    // channel_id is read for the history, chat_id for posts.
    jsonx::Json config = {{"bot_token", kToken}, {"channel_id", chat}, {"chat_id", chat}};
    ASSERT_TRUE(channels::EncryptSensitiveFields(config).has_value());
    auto r = TestPool().Exec(Ctx(),
                             "INSERT INTO workspace_channels (workspace_id, channel_type, "
                             "channel_config) VALUES ($1, 'slack', $2::jsonb)",
                             workspace, config.dump());
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::vector<tolvanix::testing::SlackCall> Posts() {
    auto calls = slack_.Calls();
    std::erase_if(calls, [](const auto& c) { return c.path != "/api/chat.postMessage"; });
    return calls;
  }

  FakeSlack slack_;
  std::optional<ManagerChannels> manager_channels_;
  std::unique_ptr<Scheduler> scheduler_;
  std::mutex mu_;
  system_clock::time_point now_ = T("2030-01-07T08:30:00Z");  // guarded by mu_; a Monday
};

TEST_F(SchedulerTest, ADueScheduleFiresWithTheChannelContextAndPostsTheReply) {
  auto agent = std::make_unique<FakeAgent>([](const httpx::Request&, httpx::Response& res) {
    res.Json(200, TextReply("All quiet today."));
  });
  std::string ws = AddWorkspace({.url = agent->URL()});
  AddSlackChannel(ws, "C77");
  slack_.SetHistory(
      {{"ok", true},
       {"messages",
        jsonx::Json::array({{{"user", "U1"}, {"username", "ann"}, {"text", "standup moved"}}})}});
  std::string prompt(250, 'p');
  std::string id = AddSchedule(ws, {.prompt = prompt});
  EventLog events(*broadcaster_, ws);

  scheduler_->RunOnceForTest(Ctx());

  ASSERT_EQ(agent->Requests().size(), 1u);
  auto sent = jsonx::Json::parse(agent->Requests()[0].body);
  EXPECT_EQ(sent["method"], "message/send");
  auto message = sent["params"]["message"];
  EXPECT_EQ(message["role"], "user");
  // "cron-", 8 characters of the schedule id, "-", 8 hexadecimal digits.
  const std::string message_id = message["messageId"];
  ASSERT_EQ(message_id.size(), 22u) << message_id;
  EXPECT_EQ(message_id.substr(0, 14), "cron-" + id.substr(0, 8) + "-");
  EXPECT_EQ(message_id.find_first_not_of("0123456789abcdef", 14), std::string::npos) << message_id;
  ASSERT_EQ(message["parts"].size(), 1u);
  EXPECT_EQ(message["parts"][0]["kind"], "text");
  EXPECT_EQ(message["parts"][0]["text"],
            "[Slack channel context — recent team messages]\n- ann: standup moved\n\n" + prompt);

  Stored s = ReadSchedule(id);
  EXPECT_EQ(s.last_status, "ok");
  EXPECT_EQ(s.last_error, "");
  EXPECT_EQ(s.run_count, 1);
  EXPECT_EQ(s.empty_runs, 0);
  EXPECT_EQ(s.last_run_at, "2030-01-07T08:30:00Z");
  EXPECT_EQ(s.next_run_at, "2030-01-07T09:00:00Z");

  auto runs = CronRuns(ws);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "ok");
  EXPECT_EQ(runs[0].method, "cron");
  EXPECT_EQ(runs[0].summary, "Cron: nightly");
  EXPECT_EQ(runs[0].source_id, std::nullopt);
  EXPECT_EQ(runs[0].error_detail, "");
  EXPECT_EQ(runs[0].duration_ms, std::nullopt);
  // The row keeps the stored prompt, cut, without the channel preamble.
  EXPECT_EQ(jsonx::Json::parse(*runs[0].request_body),
            jsonx::Json({{"cron_expr", "0 9 * * *"},
                         {"prompt", std::string(197, 'p') + "..."},
                         {"schedule_id", id},
                         {"schedule_name", "nightly"}}));

  auto ev = events.Next("CRON_EXECUTED");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(jsonx::Json::parse(ev->payload),
            jsonx::Json({{"schedule_id", id}, {"schedule_name", "nightly"}, {"status", "ok"}}));

  scheduler_->WaitForRepliesForTest();
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].json["channel"], "C77");
  EXPECT_EQ(posts[0].json["text"], "All quiet today.");

  // Fired once: nothing is due until the clock passes the next fire time.
  scheduler_->RunOnceForTest(Ctx());
  EXPECT_EQ(agent->Requests().size(), 1u);
  Advance(std::chrono::minutes(30));
  scheduler_->RunOnceForTest(Ctx());
  EXPECT_EQ(agent->Requests().size(), 2u);
  EXPECT_NE(jsonx::Json::parse(agent->Requests()[1].body)["params"]["message"]["messageId"],
            message["messageId"]);
}

TEST_F(SchedulerTest, ABusyWorkspaceIsSkippedAndRecorded) {
  FakeAgent agent;
  std::string ws = AddWorkspace({.url = agent.URL()});
  ASSERT_TRUE(TestPool()
                  .Exec(Ctx(), "UPDATE workspaces SET active_tasks = 2 WHERE id = $1", ws)
                  .has_value());
  std::string id = AddSchedule(ws, {});
  EventLog events(*broadcaster_, ws);

  scheduler_->RunOnceForTest(Ctx());

  EXPECT_TRUE(agent.Requests().empty());
  Stored s = ReadSchedule(id);
  EXPECT_EQ(s.last_status, "skipped");
  EXPECT_EQ(s.last_error, "skipped: workspace busy (active_tasks=2)");
  EXPECT_EQ(s.run_count, 1);
  EXPECT_EQ(s.next_run_at, "2030-01-07T09:00:00Z");
  auto runs = CronRuns(ws);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "skipped");
  EXPECT_EQ(runs[0].summary, "Cron skipped: nightly");
  EXPECT_EQ(runs[0].error_detail, "skipped: workspace busy (active_tasks=2)");
  EXPECT_EQ(jsonx::Json::parse(*runs[0].request_body), jsonx::Json({{"active_tasks", 2},
                                                                    {"cron_expr", "0 9 * * *"},
                                                                    {"schedule_id", id},
                                                                    {"schedule_name", "nightly"},
                                                                    {"skipped", true}}));
  auto ev = events.Next("CRON_SKIPPED");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(jsonx::Json::parse(ev->payload),
            jsonx::Json({{"reason", "skipped: workspace busy (active_tasks=2)"},
                         {"schedule_id", id},
                         {"schedule_name", "nightly"}}));
}

TEST_F(SchedulerTest, FailedDeliveriesAreErrorsAndPostNothing) {
  auto failing = FakeAgent::Answering(500, R"({"error":"boom"})");
  std::string ws = AddWorkspace({.url = failing->URL()});
  AddSlackChannel(ws, "C1");
  std::string http_500 = AddSchedule(ws, {.name = "a"});
  // No workspace row at all: fired anyway, and the proxy's refusal is the error.
  std::string orphan = AddSchedule(tolvanix::testing::UniqueId(), {.name = "b"});
  // An expression that no longer parses keeps its past fire time.
  std::string broken = AddSchedule(ws, {.name = "c", .expr = "0 9 * *"});

  scheduler_->RunOnceForTest(Ctx());

  Stored s = ReadSchedule(http_500);
  EXPECT_EQ(s.last_status, "error");
  EXPECT_EQ(s.last_error, "HTTP 500");
  EXPECT_EQ(s.empty_runs, 0);
  EXPECT_EQ(s.next_run_at, "2030-01-07T09:00:00Z");
  Stored o = ReadSchedule(orphan);
  EXPECT_EQ(o.last_status, "error");
  EXPECT_FALSE(o.last_error.empty());
  EXPECT_EQ(o.run_count, 1);
  Stored b = ReadSchedule(broken);
  EXPECT_EQ(b.run_count, 1);
  EXPECT_EQ(b.next_run_at, "2030-01-07T08:00:00Z");
  EXPECT_TRUE(log_.Contains("Scheduler: ComputeNextRun error for 'c' (" + broken +
                            ") — preserving existing next_run_at: invalid cron expression"));
  scheduler_->WaitForRepliesForTest();
  EXPECT_TRUE(Posts().empty());
  // Still due: it fires again at the next tick.
  scheduler_->RunOnceForTest(Ctx());
  EXPECT_EQ(ReadSchedule(broken).run_count, 2);
  EXPECT_EQ(ReadSchedule(http_500).run_count, 1);
}

TEST_F(SchedulerTest, ThreeEmptyRepliesInARowAreStaleUntilTheAgentSaysSomething) {
  std::mutex mu;
  std::string reply = R"({"result":{"parts":[{"kind":"text","text":""}]}})";  // guarded by mu
  auto agent = std::make_unique<FakeAgent>([&](const httpx::Request&, httpx::Response& res) {
    std::lock_guard lock(mu);
    res.Text(200, reply, "application/json");
  });
  std::string ws = AddWorkspace({.url = agent->URL()});
  AddSlackChannel(ws, "C9");
  std::string id = AddSchedule(ws, {.expr = "* * * * *"});
  const std::string stale =
      "empty response 3 consecutive times — agent may be phantom-producing (#795)";
  struct Round {
    const char* status;
    int counter;
  };
  for (Round r : {Round{"ok", 1}, Round{"ok", 2}, Round{"stale", 3}}) {
    scheduler_->RunOnceForTest(Ctx());
    Advance(std::chrono::minutes(1));
    Stored s = ReadSchedule(id);
    EXPECT_EQ(s.last_status, r.status);
    EXPECT_EQ(s.empty_runs, r.counter);
    EXPECT_EQ(s.last_error, r.counter == 3 ? stale : "");
  }
  {
    std::lock_guard lock(mu);
    reply = TextReply("back").dump();
  }
  scheduler_->RunOnceForTest(Ctx());
  Stored s = ReadSchedule(id);
  EXPECT_EQ(s.last_status, "ok");
  EXPECT_EQ(s.empty_runs, 0);
  EXPECT_EQ(s.run_count, 4);
  scheduler_->WaitForRepliesForTest();
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);  // the empty ones post nothing
  EXPECT_EQ(posts[0].json["text"], "back");
}

TEST_F(SchedulerTest, ATickFiresTheFiftyMostOverdueAtMostTenAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  int open = 0, most = 0;  // guarded by mu
  bool released = false;   // guarded by mu
  auto agent = std::make_unique<FakeAgent>([&](const httpx::Request&, httpx::Response& res) {
    std::unique_lock lock(mu);
    most = std::max(most, ++open);
    cv.notify_all();
    // Held until ten are open at once.
    cv.wait(lock, [&] { return released; });
    --open;
    res.Json(200, TextReply("done"));
  });
  std::string ws = AddWorkspace({.url = agent->URL()});
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    // Older first: minute i of 07:00.
    ids.push_back(AddSchedule(ws, {.name = "s" + std::to_string(i),
                                   .next_run_at = fmt::format("2030-01-07T07:{:02}:00Z", i % 60)}));
  }
  std::thread tick([&] { scheduler_->RunOnceForTest(Ctx()); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, a2a::testing::kWait, [&] { return open == maxConcurrent; }));
    released = true;
  }
  cv.notify_all();
  tick.join();
  EXPECT_EQ(agent->Requests().size(), 50u);
  EXPECT_EQ(most, maxConcurrent);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(ReadSchedule(ids[i]).run_count, i < 50 ? 1 : 0) << i;
  scheduler_->RunOnceForTest(Ctx());
  EXPECT_EQ(agent->Requests().size(), 60u);
}

TEST_F(SchedulerTest, StartRepairsEnabledRowsWithoutAFireTimeThenTicks) {
  FakeAgent agent;
  std::string ws = AddWorkspace({.url = agent.URL()});
  std::string missing = AddSchedule(ws, {.name = "m", .next_run_at = std::nullopt});
  std::string disabled =
      AddSchedule(ws, {.name = "d", .enabled = false, .next_run_at = std::nullopt});
  std::string bad =
      AddSchedule(ws, {.name = "b", .zone = "Mars/Olympus", .next_run_at = std::nullopt});
  std::string due = AddSchedule(ws, {.name = "due"});

  EventLog events(*broadcaster_, ws);
  auto fast = MakeScheduler(std::chrono::milliseconds(20));
  Context ctx = Context::Background().WithCancel();
  std::thread run([&] { fast->Start(ctx); });
  // The first tick fires only what is due; the repaired row waits for 09:00.
  EXPECT_TRUE(events.Next("CRON_EXECUTED").has_value());
  ctx.Cancel();
  run.join();

  EXPECT_EQ(ReadSchedule(missing).next_run_at, "2030-01-07T09:00:00Z");
  EXPECT_EQ(ReadSchedule(missing).run_count, 0);
  EXPECT_EQ(ReadSchedule(disabled).next_run_at, "");
  EXPECT_EQ(ReadSchedule(bad).next_run_at, "");
  EXPECT_EQ(ReadSchedule(due).run_count, 1);
  EXPECT_TRUE(log_.Contains("Scheduler: started (poll interval=20ms)"));
  EXPECT_TRUE(
      log_.Contains("Scheduler: startup repair: 1 schedule(s) repaired, 1 skipped (bad cron/tz)"));
  EXPECT_TRUE(log_.Contains("Scheduler: stopped"));
  EXPECT_TRUE(supervised::Snapshot().contains("scheduler"));
}

// Channels whose context fetch throws for one workspace: a panic inside a fire.
class ThrowingChannels : public ChannelBroadcaster {
 public:
  explicit ThrowingChannels(std::string bad) : bad_(std::move(bad)) {}
  void BroadcastToWorkspaceChannels(const Context&, const std::string&, std::string) override {}
  std::string FetchWorkspaceChannelContext(const Context&, const std::string& ws) override {
    if (ws == bad_) throw std::runtime_error("channel context exploded");
    return "";
  }

 private:
  std::string bad_;
};

TEST_F(SchedulerTest, APanicInOneFireLeavesTheOthersAndTheNextTickAlone) {
  FakeAgent agent;
  std::string bad_ws = AddWorkspace({.url = agent.URL()});
  std::string good_ws = AddWorkspace({.url = agent.URL()});
  std::string bad = AddSchedule(bad_ws, {.name = "bad"});
  std::string good = AddSchedule(good_ws, {.name = "good"});
  ThrowingChannels channels(bad_ws);
  scheduler_->SetChannels(&channels);

  scheduler_->RunOnceForTest(Ctx());
  EXPECT_TRUE(log_.Contains("Scheduler: panic recovered in fireSchedule for 'bad' (" + bad +
                            "): channel context exploded"));
  EXPECT_EQ(ReadSchedule(good).last_status, "ok");
  // The panic came before its bookkeeping: still due, and tried again next tick.
  EXPECT_EQ(ReadSchedule(bad).run_count, 0);
  EXPECT_EQ(ReadSchedule(bad).next_run_at, "2030-01-07T08:00:00Z");
  scheduler_->SetChannels(nullptr);
  scheduler_->RunOnceForTest(Ctx());
  EXPECT_EQ(ReadSchedule(bad).last_status, "ok");
  EXPECT_EQ(ReadSchedule(good).run_count, 1);
}

TEST(ReplyTest, EmptyRepliesSummariesAndPromptCuts) {
  struct Case {
    std::string body;
    bool empty;
    std::string summary;
  };
  const Case cases[] = {
      {"", true, ""},
      {R"({"result":{"parts":[{"kind":"text","text":""}]}})", true, ""},
      {R"({"result": {"parts": [{"text": ""}]}})", true, ""},
      {R"j({"result":{"parts":[{"text":"(no response generated)"}]}})j", true,
       "(no response generated)"},
      {"plain (no response generated) text", true, ""},
      {R"({"result":{"parts":[{"kind":"data"},{"text":"second"}]}})", false, "second"},
      {R"({"result":{"parts":[{"kind":"data","data":{}}]}})", false, ""},
      {R"({"result":{"text":"not in parts"}})", false, ""},
      {R"({"result":"text"})", false, ""},
      {R"([{"result":1}])", false, ""},
      {"not json", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isEmptyResponse(c.body), c.empty) << c.body;
    EXPECT_EQ(extractResponseSummary(c.body), c.summary) << c.body;
  }
  EXPECT_EQ(truncate(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(truncate(std::string(201, 'a')), std::string(197, 'a') + "...");
  // A two-byte character across byte 197 is left out whole.
  std::string wide = std::string(196, 'a') + "\xC3\xA9" + std::string(10, 'b');
  EXPECT_EQ(truncate(wide), std::string(196, 'a') + "...");
}

}  // namespace
}  // namespace tolvanix::scheduler
