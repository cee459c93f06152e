// Restart, automatic restart, pause, resume and hibernation against the real
// stores. Most tests use a Docker provisioner whose engine refuses every
// connection (stops fail and are only logged, the volume probe fails and
// provisioning proceeds) with a recording Start; the engine tests at the end
// run the real thing.
#include "registry/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "db/keys.h"
#include "docker/client.h"
#include "events/broadcaster.h"
#include "provisioner/provisioner.h"
#include "registry/provision.h"
#include "supervised/supervised.h"
#include "testing/docker/testdocker.h"
#include "testing/net.h"
#include "testing/provision/provision.h"
#include "testing/registration/registration.h"
#include "testing/wsauth/wsauth.h"
#include "wsauth/tokens.h"

namespace tolvanix::registry {
namespace {
using tolvanix::testing::TestPool;
using tolvanix::testing::TestRedis;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jsonx::Json;
using testing::Column;
using testing::EventCount;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The event type a successful restart and a resumed workspace announce, kept in one place because
// several tests count it or read its payload.
constexpr char kProvisioning[] = "WORKSPACE_PROVISIONING";

// Each call starts a new 90 second budget, so a stuck database or engine call fails instead of
// hanging the test, and a long test does not use up one shared deadline.
Context Ctx() { return Context::Background().WithTimeout(std::chrono::seconds(90)); }

// The number of the workspace's Redis keys that exist (presence and URLs).
long long KeyCount(const std::string& id) {
  // EXISTS with several keys answers how many of them are there, so the result runs from 0 to 3: 3
  // after SetKeys, 0 once an operation has cleared them.
  auto r = TestRedis().Do(Context(),
                          {"EXISTS", db::PresenceKey(id), db::URLKey(id), db::InternalURLKey(id)});
  // The message is evaluated just when the expectation fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  // -1 equals neither count the tests expect (0 or 3), so a failed call also fails the caller's
  // comparison.
  return r.has_value() ? r->integer : -1;
}

// Plants a liveness key and two stale URLs for an operation to clear. A failing ASSERT returns
// from this helper alone and not from the test, which is why callers wrap it in
// ASSERT_NO_FATAL_FAILURE.
void SetKeys(const std::string& id) {
  ASSERT_TRUE(db::SetOnline(TestRedis(), Context(), id).has_value());
  ASSERT_TRUE(db::CacheURL(TestRedis(), Context(), id, "http://127.0.0.1:1/old").has_value());
  ASSERT_TRUE(db::CacheInternalURL(TestRedis(), Context(), id, "http://old:8000").has_value());
}

std::string StatusOf(const std::string& id) { return Column(id, "status").value_or("<none>"); }

// The newest payload of that event type, parsed (null when there is none).
Json Payload(const std::string& id, const std::string& type) {
  // Parsing an empty text would throw. The null value returned instead equals no expected object,
  // so the comparison fails with a readable message.
  std::string text = testing::LastPayload(id, type);
  return text.empty() ? Json() : Json::parse(text);
}

class LifecycleTest : public tolvanix::testing::StoresTest {
 protected:
  void SetUp() override {
    tolvanix::testing::StoresTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before the stores are used.
    if (HasFatalFailure()) return;
    broadcaster_.emplace(hub_, TestPool(), TestRedis());
    // The process id keeps parallel test processes apart and the test name keeps the tests of one
    // process apart, so that TearDown never removes a directory another test still uses.
    base_ = fs::temp_directory_path() /
            ("lifecycle-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    configs_ = base_ / "configs";
    // "../escape-default" lands in base_, beside configs. It must really exist: a template or
    // runtime pointing there is then turned down for lying outside the configs directory and not
    // for being absent.
    for (const char* dir : {"tmpl-match", "explicit-tmpl", "crewai-default",
                            "org-templates/org-writer", "../escape-default"}) {
      fs::create_directories(configs_ / dir);
    }
    // Nothing listens on this loopback port, so connections are refused at once and the tests need
    // no engine and lose no time to connection timeouts.
    auto cli = docker::Client::New(
        {.host = "tcp://127.0.0.1:" + std::to_string(tolvanix::testing::ClosedLoopbackPort()),
         .api_version = "1.41"});
    ASSERT_TRUE(cli.has_value());
    docker_.emplace(*cli);
  }
  void TearDown() override {
    // Background tasks may still announce events or look at template directories, so they have to
    // end before the hub closes and the directories go.
    tasks_.WaitIdle();
    hub_.Close();
    fs::remove_all(base_);
  }

  // A null docker means there is no provisioner. The background hook captures this fixture, so the
  // returned value must not be used after the test has ended.
  WorkspaceDeps Workspace(provisioner::Provisioner* docker) {
    return WorkspaceDeps{.pool = TestPool(),
                         .redis = TestRedis(),
                         .events = *broadcaster_,
                         .tokens = wsauth::test::TestTokens(),
                         .access = access_,
                         .configs_dir = configs_.string(),
                         .platform_url = "http://platform.test",
                         .provisioner = docker,
                         .run_background = [this](std::string name, std::function<void()> task) {
                           tasks_.Start(std::move(name), std::move(task));
                         }};
  }
  WorkspaceDeps Workspace() { return Workspace(&*docker_); }
  // With the restart-context message sent to Sent() unless without_message.
  LifecycleDeps Lifecycle(provisioner::Provisioner* docker, bool without_message = false) {
    // All values built here share locks_, so a lock a test takes itself is seen by RestartByID.
    // The 20 ms wait replaces the ten second default, which would otherwise slow each test that
    // interrupts provisioning.
    LifecycleDeps d{.workspace = Workspace(docker),
                    .restart_locks = &locks_,
                    .send_restart_context = {},
                    .provisioning_wait = 20ms,
                    // Long enough for a test to mark the workspace online
                    // however late a busy machine runs it.
                    .restart_context_timing = {.poll = 10ms, .online_timeout = 30s}};
    // An empty sender means no message. Tests that never mark the workspace online ask for that,
    // since waiting for the agent would otherwise hold up WaitIdle until the 30 s timeout.
    if (!without_message) {
      d.send_restart_context = [this](const Context&, const std::string& id,
                                      const std::string& body) -> Result<int> {
        // The sender runs on a background task while the test thread may be in Sent(), so both
        // take mu_. The 200 it returns is an ordinary HTTP success.
        std::lock_guard lock(mu_);
        sent_.emplace_back(id, Json::parse(body));
        return 200;
      };
    }
    return d;
  }
  LifecycleDeps Lifecycle() { return Lifecycle(&*docker_); }

  std::vector<Json> Sent(const std::string& id) {
    // Returns copies made under the lock, filtered by workspace because the table tests send for
    // several workspaces within one fixture.
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& [to, body] : sent_) {
      if (to == id) out.push_back(body);
    }
    return out;
  }

  ws::Hub hub_;
  // Optional because it is built in SetUp, once the base fixture has the stores ready.
  std::optional<events::Broadcaster> broadcaster_;
  AccessRule access_{TestPool()};
  fs::path base_, configs_;
  std::optional<testing::ScriptedStart> docker_;
  // The same lock set serves all restarts of a test, as the single-flight rule works only between
  // callers that share it.
  supervised::KeyedSingleFlight locks_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> sent_;  // guarded by mu_
  supervised::TaskSet tasks_;                       // last: waited for before the rest goes
};

// The chain is child, parent (online), removed, gp (paused), so the first lookup has to climb
// three steps and pass through a removed row before it finds "Grand".
TEST_F(LifecycleTest, PausedAncestorIsTheNearestOneAndCyclesEnd) {
  std::string gp = testing::Insert({.status = "paused", .name = "Grand"});
  std::string removed = testing::Insert({.parent = gp, .status = "removed"});
  std::string parent = testing::Insert({.parent = removed, .status = "online"});
  std::string child = testing::ChildOf(parent);
  EXPECT_EQ(isParentPaused(Ctx(), TestPool(), child), "Grand");    // through a removed one
  EXPECT_EQ(isParentPaused(Ctx(), TestPool(), gp), std::nullopt);  // its own status is no part

  // Now two ancestors are paused, "Near" one step up and "Grand" three steps up, and the closer
  // one has to win.
  testing::SetStatus(parent, "paused");
  testing::Exec("UPDATE workspaces SET name = $2 WHERE id = $1", parent, "Near");
  EXPECT_EQ(isParentPaused(Ctx(), TestPool(), child), "Near");

  // A missing row and a malformed id both give nullopt, so the answer does not tell whether the
  // workspace exists. Callers have to find that out themselves, as Restart does with its 404.
  EXPECT_EQ(isParentPaused(Ctx(), TestPool(), tolvanix::testing::UniqueId()), std::nullopt);
  EXPECT_EQ(isParentPaused(Ctx(), TestPool(), "not-a-uuid"), std::nullopt);

  // a -> b -> a: the walk ends without a paused member.
  std::string a = testing::Insert();
  std::string b = testing::ChildOf(a);
  // b was inserted under a, and this makes a the child of b, which closes the loop. A walk without
  // cycle protection would not end here.
  testing::Exec("UPDATE workspaces SET parent_id = $2 WHERE id = $1", a, b);
  EXPECT_EQ(isParentPaused(Ctx(), TestPool(), a), std::nullopt);
  EXPECT_EQ(isParentPaused(Ctx(), TestPool(), b), std::nullopt);
}

TEST_F(LifecycleTest, RestartRefusals) {
  // The quotes in the name check the escaping: the client reads parent workspace "Top \"Team\"" is
  // paused, with a backslash before each inner quote.
  std::string gp = testing::Insert({.status = "paused", .name = "Top \"Team\""});
  // Two levels below the paused workspace, so looking at the direct parent alone would miss it.
  std::string under = testing::ChildOf(testing::ChildOf(gp), "failed");
  std::string removed = testing::Insert({.status = "removed"});
  // Nothing else stands in the way of restarting this one, so its refusal can come from the absent
  // provisioner alone.
  std::string plain = testing::Insert({.status = "failed"});
  struct Case {
    std::string id;
    bool with_docker;
    Code code;
    std::string text;
  } cases[] = {
      {tolvanix::testing::UniqueId(), true, Code::kNotFound, "workspace not found"},
      {"not-a-uuid", true, Code::kNotFound, "workspace not found"},
      {removed, true, Code::kNotFound, "workspace not found"},
      {under, true, Code::kFailedPrecondition,
       "parent workspace \"Top \\\"Team\\\"\" is paused — resume it first"},
      {plain, false, Code::kUnavailable, "provisioner not available"},
  };
  for (const Case& c : cases) {
    auto out = Restart(Ctx(), Lifecycle(c.with_docker ? &*docker_ : nullptr), c.id, {});
    ASSERT_FALSE(out.has_value()) << c.id;
    EXPECT_EQ(out.error().code(), c.code) << c.id;
    EXPECT_EQ(out.error().message(), c.text);
  }
  // Gives a wrongly started background task the time to show up; without the wait the checks below
  // could pass too early.
  tasks_.WaitIdle();
  for (const std::string& id : {removed, under, plain}) {
    // A refusal must come before the first change, so it leaves neither an event nor a started
    // container.
    EXPECT_EQ(EventCount(id), 0) << id;
    EXPECT_TRUE(docker_->Started(id).empty());
  }
  EXPECT_EQ(StatusOf(removed), "removed");
}

TEST_F(LifecycleTest, RestartProvisionsAgainAndTellsTheNewAgent) {
  // The manual restart also takes a hibernated workspace, which the automatic one leaves asleep
  // unless a message wakes it.
  for (const char* from : {"failed", "hibernated", "online"}) {
    SCOPED_TRACE(from);
    std::string id =
        testing::Insert({.status = from, .url = "http://127.0.0.1:1/old", .name = "No Match"});
    // The restart-context text checked below quotes this heartbeat as the end of the previous
    // session. Tier 3 differs from the 1 an inserted row otherwise has, so the payload and the
    // start configuration show that the row's own value was used.
    testing::Exec(
        "UPDATE workspaces SET tier = 3, last_heartbeat_at = $2::timestamptz "
        "WHERE id = $1",
        id, "2026-03-01T08:00:00Z");
    ASSERT_NO_FATAL_FAILURE(SetKeys(id));

    auto out = Restart(Ctx(), Lifecycle(), id, {});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->config_dir, "existing-volume");
    EXPECT_FALSE(out->reset_session);
    // These checks need no wait: the row, the Redis keys and the event are all settled before
    // Restart returns, while the container start and the message follow in the background.
    EXPECT_EQ(StatusOf(id), "provisioning");
    EXPECT_EQ(Column(id, "url"), "");
    EXPECT_EQ(KeyCount(id), 0);  // the old liveness key can no longer expire into "offline"
    EXPECT_EQ(Payload(id, kProvisioning), Json({{"name", "No Match"}, {"tier", 3}}));

    // The agent registers; the message follows.
    testing::SetStatus(id, "online");
    // Has to come after the status change. The message task looks for "online" every 10 ms, and
    // waiting first would sit out its whole 30 s timeout.
    tasks_.WaitIdle();
    auto started = docker_->Started(id);
    ASSERT_EQ(started.size(), 1u);
    // An empty path is what goes with the label "existing-volume": no template is passed on.
    EXPECT_EQ(started[0].template_path, "");
    EXPECT_EQ(started[0].runtime, "langgraph");  // NULL runtime
    EXPECT_EQ(started[0].tier, 3);
    EXPECT_FALSE(started[0].reset_claude_session);
    auto sent = Sent(id);
    ASSERT_EQ(sent.size(), 1u);
    std::string text = sent[0]["params"]["message"]["parts"][0]["text"].get<std::string>();
    EXPECT_THAT(text, HasSubstr("Previous session ended: 2026-03-01T08:00:00Z ("));
    EXPECT_THAT(text, HasSubstr("Env vars now available: "));
  }
}

// Follows one choice from the request body to the container start. The name "Tmpl Match" finds the
// directory tmpl-match by itself, while "Org Writer" finds org-templates/org-writer only when
// rebuild_config is set.
TEST_F(LifecycleTest, RestartChoosesTheConfigurationSource) {
  const std::string configs = configs_.string();
  // label is what the caller is told, relative to the configs directory; path is the full
  // directory the provisioner gets. With "existing-volume" the path is empty. The stored runtime
  // "../escape" would give "../escape-default", a directory that exists but lies outside configs,
  // so it is refused.
  struct Case {
    std::string name, runtime, body;
    std::string label, path;
    bool reset = false;
  } cases[] = {
      {"Tmpl Match", "langgraph", "", "tmpl-match", configs + "/tmpl-match"},
      {"No Match", "langgraph", "", "existing-volume", ""},
      {"Tmpl Match", "langgraph", R"({"template": "explicit-tmpl"})", "explicit-tmpl",
       configs + "/explicit-tmpl"},
      // A refused or missing name counts as none; the name lookup is not tried.
      {"Tmpl Match", "langgraph", R"({"template": "../escape-default"})", "existing-volume", ""},
      {"Tmpl Match", "langgraph", R"({"template": "/etc"})", "existing-volume", ""},
      {"Tmpl Match", "langgraph", R"({"template": "missing"})", "existing-volume", ""},
      {"Org Writer", "langgraph", R"({"rebuild_config": true})", "org-templates/org-writer",
       configs + "/org-templates/org-writer"},
      {"Org Writer", "langgraph", "", "existing-volume", ""},
      {"No Match", "crewai", R"({"apply_template": true})", "crewai-default",
       configs + "/crewai-default"},
      // A stored runtime is confined like a caller's name.
      {"No Match", "../escape", R"({"apply_template": true})", "existing-volume", ""},
      // Unreadable keys stay at their zero values; the others are read.
      {"Tmpl Match", "langgraph", R"({"template": 5, "reset": true})", "tmpl-match",
       configs + "/tmpl-match", true},
      {"No Match", "langgraph", "not json", "existing-volume", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.runtime + " " + c.body);
    std::string id = testing::Insert({.status = "failed", .runtime = c.runtime, .name = c.name});
    // The body goes through the same parser a request would, so unreadable input is covered too.
    // No message is wanted because these workspaces never come online.
    auto out = Restart(Ctx(), Lifecycle(&*docker_, true), id, RestartRequestFromBody(c.body));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->config_dir, c.label);
    EXPECT_EQ(out->reset_session, c.reset);
    tasks_.WaitIdle();
    auto started = docker_->Started(id);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].template_path, c.path);
    EXPECT_EQ(started[0].reset_claude_session, c.reset);
    // Refusing a template leaves the runtime alone: even "../escape" reaches the start
    // configuration as it is stored.
    EXPECT_EQ(started[0].runtime, c.runtime);
  }
}

// Runs the same guards for both triggers. They part on "hibernated", which kWake restarts and
// kAutomatic leaves alone, and on "provisioning", which kWake leaves alone; the next test shows
// kAutomatic interrupting it.
TEST_F(LifecycleTest, AutomaticRestartLeavesTheGuardedOnesAlone) {
  std::string paused_parent = testing::Insert({.status = "paused"});
  struct Case {
    std::string status;
    std::optional<std::string> runtime;
    bool under_paused;
    RestartTrigger trigger;
    bool restarts;
  } cases[] = {
      {"offline", std::nullopt, false, RestartTrigger::kAutomatic, true},
      {"online", "crewai", false, RestartTrigger::kAutomatic, true},
      {"failed", std::nullopt, false, RestartTrigger::kAutomatic, true},
      {"hibernating", std::nullopt, false, RestartTrigger::kAutomatic, true},
      {"removed", std::nullopt, false, RestartTrigger::kAutomatic, false},
      {"paused", std::nullopt, false, RestartTrigger::kAutomatic, false},
      {"hibernated", std::nullopt, false, RestartTrigger::kAutomatic, false},
      {"online", "external", false, RestartTrigger::kAutomatic, false},
      {"offline", std::nullopt, true, RestartTrigger::kAutomatic, false},
      // The proxy's wake.
      {"hibernated", std::nullopt, false, RestartTrigger::kWake, true},
      {"offline", std::nullopt, false, RestartTrigger::kWake, true},
      {"removed", std::nullopt, false, RestartTrigger::kWake, false},
      {"hibernated", std::nullopt, true, RestartTrigger::kWake, false},
      {"provisioning", std::nullopt, false, RestartTrigger::kWake, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + c.runtime.value_or("-") +
                 (c.under_paused ? " under paused" : "") +
                 (c.trigger == RestartTrigger::kWake ? " wake" : ""));
    std::optional<std::string> parent;
    if (c.under_paused) parent = paused_parent;
    // The URL serves as a marker: it survives when the restart is skipped and is emptied when it
    // goes ahead.
    std::string id = testing::Insert(
        {.parent = parent, .status = c.status, .runtime = c.runtime, .url = "http://old"});
    RestartByID(Lifecycle(), id, c.trigger);
    // RestartByID has already set "provisioning" when it returns, so this change is not
    // overwritten by it. Skipped workspaces keep their status, since the check below compares it
    // with the one inserted.
    if (c.restarts) testing::SetStatus(id, "online");  // so the message goes out
    tasks_.WaitIdle();
    // A skipped restart must leave no trace: same status, same URL, no event and no start.
    if (!c.restarts) {
      EXPECT_EQ(StatusOf(id), c.status);
      EXPECT_EQ(Column(id, "url"), "http://old");
      EXPECT_EQ(EventCount(id), 0);
      EXPECT_TRUE(docker_->Started(id).empty());
      continue;
    }
    EXPECT_EQ(EventCount(id, kProvisioning), 1);
    EXPECT_EQ(Column(id, "url"), "");
    auto started = docker_->Started(id);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].template_path, "");
    // A row without a runtime is started as langgraph.
    EXPECT_EQ(started[0].runtime, c.runtime.value_or("langgraph"));
    EXPECT_EQ(Sent(id).size(), 1u);
  }

  // Without the Docker provisioner nothing happens at all.
  std::string offline = testing::Insert({.status = "offline"});
  // The workspace would qualify otherwise, as the first table row shows, so the null provisioner
  // alone stops it.
  RestartByID(Lifecycle(nullptr), offline);
  tasks_.WaitIdle();
  EXPECT_EQ(StatusOf(offline), "offline");
  EXPECT_EQ(EventCount(offline), 0);
}

TEST_F(LifecycleTest, AutomaticRestartRunsOnceAtATimeAndInterruptsProvisioning) {
  std::string id = testing::Insert({.status = "offline", .name = "Busy One"});
  {
    // Holding the workspace's lock plays the part of a restart in progress. The lock goes when
    // this block ends, which the second half of the test depends on.
    auto held = locks_.TryLock(id);  // another restart is being set up
    ASSERT_TRUE(held.has_value());
    logx::Capture logs;
    // Returns without waiting for the lock. If it did wait, this thread would block itself, as it
    // is the one holding it.
    RestartByID(Lifecycle(), id);
    EXPECT_TRUE(logs.Contains("Auto-restart: skipping " + id + " — restart already in progress"));
    EXPECT_EQ(StatusOf(id), "offline");
    EXPECT_EQ(EventCount(id), 0);
  }

  // Once it is free again; a workspace still provisioning is given its wait.
  testing::SetStatus(id, "provisioning");
  logx::Capture logs;
  // Nothing moves the workspace out of "provisioning", so the 20 ms wait runs out and the restart
  // goes ahead over the unfinished run.
  RestartByID(Lifecycle(&*docker_, true), id);
  EXPECT_TRUE(logs.Contains("Auto-restart: interrupting provisioning for Busy One (" + id + ")"));
  EXPECT_TRUE(logs.Contains("Auto-restart: restarting Busy One (" + id +
                            ") runtime=\"langgraph\" (was: provisioning)"));
  // Counts over both calls: none from the skipped one and one from this one.
  EXPECT_EQ(EventCount(id, kProvisioning), 1);
  // Checked before WaitIdle on purpose: the lock covers setting up the restart and is free once
  // the call returns, whatever the background work is doing. The lock taken here goes at the end
  // of the statement.
  EXPECT_TRUE(locks_.TryLock(id).has_value());  // released on return
  tasks_.WaitIdle();
  EXPECT_EQ(docker_->Started(id).size(), 1u);
}

// root ─┬─ a ── a1          paused: root, a, a1
//       ├─ b (paused) ── b1 untouched
//       └─ c (removed) ── c1 untouched
TEST_F(LifecycleTest, PauseTakesTheSubtreeThroughLiveWorkspacesOnly) {
  std::string root = testing::Insert({.status = "online", .name = "Root"});
  // Neither "degraded" nor "failed" keeps a descendant from being paused, and the walk also goes
  // on below them.
  std::string a = testing::ChildOf(root, "degraded");
  std::string a1 = testing::ChildOf(a, "failed");
  std::string b = testing::ChildOf(root, "paused");
  std::string b1 = testing::ChildOf(b, "online");
  std::string c = testing::ChildOf(root, "removed");
  std::string c1 = testing::ChildOf(c, "online");
  // Now root, a and a1 form a ring. The walk has to stop and count root once, so the expected
  // number stays 3.
  testing::Exec("UPDATE workspaces SET parent_id = $2 WHERE id = $1", root, a1);  // a cycle
  // b1 gets a URL and keys as well, so that the test can show they are kept for a workspace the
  // walk does not reach.
  for (const auto& id : {root, a, a1, b1}) {
    testing::Exec("UPDATE workspaces SET url = $2 WHERE id = $1", id, "http://x");
    ASSERT_NO_FATAL_FAILURE(SetKeys(id));
  }

  logx::Capture logs;
  auto paused = Pause(Ctx(), Workspace(nullptr), root);  // needs no provisioner
  ASSERT_TRUE(paused.has_value()) << paused.error().message();
  EXPECT_EQ(*paused, 3);
  // The log counts descendants at any depth without the root: a and a1 make 2, while the returned
  // number is 3.
  EXPECT_TRUE(logs.Contains("Paused workspace Root (" + root + ") + 2 children"));
  for (const auto& id : {root, a, a1}) {
    EXPECT_EQ(StatusOf(id), "paused") << id;
    EXPECT_EQ(Column(id, "url"), "");
    EXPECT_EQ(KeyCount(id), 0);
    // This payload carries the name alone, without the tier that the provisioning and hibernation
    // events have.
    EXPECT_EQ(Payload(id, "WORKSPACE_PAUSED"), Json({{"name", *Column(id, "name")}}));
  }
  // An already paused b keeps its status and gets no second event, and it ends the walk, so b1
  // below it stays online with its URL and all three keys.
  EXPECT_EQ(StatusOf(b), "paused");
  EXPECT_EQ(StatusOf(b1), "online");
  EXPECT_EQ(Column(b1, "url"), "http://x");
  EXPECT_EQ(KeyCount(b1), 3);
  EXPECT_EQ(StatusOf(c), "removed");
  EXPECT_EQ(StatusOf(c1), "online");
  for (const auto& id : {b, b1, c, c1}) EXPECT_EQ(EventCount(id), 0) << id;

  // Already paused, removed, unknown and malformed ids all get the same answer, so a client cannot
  // tell these cases apart.
  for (const auto& id : {root, c, tolvanix::testing::UniqueId(), std::string("bad-id")}) {
    auto again = Pause(Ctx(), Workspace(), id);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code(), Code::kNotFound);
    EXPECT_EQ(again.error().message(), "workspace not found or already paused");
  }
}

// root ─┬─ a (paused) ── a1 (paused)      resumed: root, a, a1
//       └─ b (online) ── b1 (paused)      untouched
TEST_F(LifecycleTest, ResumeTakesThePausedSubtreeOnly) {
  std::string root = testing::Insert({.status = "paused", .url = "http://kept", .name = "Root"});
  // Its own runtime, so that the start shows each workspace is provisioned from its own row and
  // not from the root's.
  std::string a = testing::Insert({.parent = root, .status = "paused", .runtime = "crewai"});
  std::string a1 = testing::ChildOf(a, "paused");
  std::string b = testing::ChildOf(root, "online");
  // Paused, but below an online workspace. The walk goes through paused ones alone, so it stops at
  // b and never gets here.
  std::string b1 = testing::ChildOf(b, "paused");

  // Refusals first: no provisioner, a paused ancestor, not paused.
  auto out = Resume(Ctx(), Workspace(nullptr), root);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code(), Code::kUnavailable);
  EXPECT_EQ(out.error().message(), "provisioner not available");
  // Both a and root are paused above a1, and the message has to name the nearer one. The refusal
  // leaves a1 paused, which the successful resume below relies on.
  out = Resume(Ctx(), Workspace(), a1);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code(), Code::kFailedPrecondition);
  EXPECT_EQ(out.error().message(),
            "parent workspace \"" + *Column(a, "name") + "\" is paused — resume it first");
  for (const auto& id : {b, tolvanix::testing::UniqueId()}) {
    out = Resume(Ctx(), Workspace(), id);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "workspace not found or not paused");
  }

  logx::Capture logs;
  out = Resume(Ctx(), Workspace(), root);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, 3);
  EXPECT_TRUE(logs.Contains("Resuming workspace Root (" + root + ") + 2 children"));
  // Resume returns once the work is handed over, so the recorded starts are complete only after
  // this wait.
  tasks_.WaitIdle();
  for (const auto& id : {root, a, a1}) {
    // No agent registers in this test, so the status stays where Resume put it.
    EXPECT_EQ(StatusOf(id), "provisioning") << id;
    EXPECT_EQ(EventCount(id, kProvisioning), 1);
    ASSERT_EQ(docker_->Started(id).size(), 1u);
    EXPECT_EQ(docker_->Started(id)[0].template_path, "");
  }
  // Unlike a restart or a pause, a resume does not empty the stored URL.
  EXPECT_EQ(Column(root, "url"), "http://kept");
  EXPECT_EQ(docker_->Started(a)[0].runtime, "crewai");
  EXPECT_EQ(StatusOf(b1), "paused");
  EXPECT_TRUE(docker_->Started(b1).empty());
}

TEST_F(LifecycleTest, HibernationClaimsOnlyAnIdleOnlineWorkspace) {
  std::string idle = testing::Insert({.status = "degraded", .url = "http://x", .name = "Idle"});
  ASSERT_NO_FATAL_FAILURE(SetKeys(idle));
  logx::Capture logs;
  // A missing provisioner is no error here, in contrast to Restart and Resume, which need one to
  // start a container.
  ASSERT_TRUE(Hibernate(Ctx(), Workspace(nullptr), idle).has_value());  // stops nothing
  EXPECT_EQ(StatusOf(idle), "hibernated");
  EXPECT_EQ(Column(idle, "url"), "");
  EXPECT_EQ(KeyCount(idle), 0);
  EXPECT_EQ(Payload(idle, "WORKSPACE_HIBERNATED"), Json({{"name", "Idle"}, {"tier", 1}}));
  EXPECT_TRUE(logs.Contains("Hibernate: workspace Idle (" + idle + ") is now hibernated"));

  // Active tasks: the claim changes nothing, and the route says so.
  std::string busy = testing::Insert({.status = "online", .url = "http://x"});
  // Active tasks are part of the claim's condition, so this row stays as it is although its status
  // would qualify.
  testing::Exec("UPDATE workspaces SET active_tasks = $2::int WHERE id = $1", busy, "2");
  EXPECT_EQ(HibernateWorkspace(Ctx(), Workspace(), busy), HibernateOutcome::kNotClaimed);
  // The function reports kNotClaimed and the route turns the same situation into a 409, because
  // the workspace exists in a suitable status and is merely busy.
  Status st = Hibernate(Ctx(), Workspace(), busy);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), Code::kFailedPrecondition);
  EXPECT_EQ(StatusOf(busy), "online");
  EXPECT_EQ(Column(busy, "url"), "http://x");
  EXPECT_EQ(EventCount(busy), 0);

  // idle is hibernated by now, so asking again is a 404 and not a silent success. The other two
  // are in the wrong status and malformed.
  for (const auto& id : {idle, testing::Insert({.status = "offline"}), std::string("bad")}) {
    st = Hibernate(Ctx(), Workspace(), id);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code(), Code::kNotFound);
    EXPECT_EQ(st.error().message(),
              "workspace not found or not in a hibernatable state (must be online or degraded)");
  }

  // The route and the monitor at once: one claim wins.
  std::string raced = testing::Insert({.status = "online"});
  // Sized before the thread starts and never resized, and each thread writes its own element, so
  // no lock is needed.
  std::vector<HibernateOutcome> outcomes(2);
  std::thread other([&] { outcomes[0] = HibernateWorkspace(Ctx(), Workspace(), raced); });
  outcomes[1] = HibernateWorkspace(Ctx(), Workspace(), raced);
  other.join();
  // Either thread may win, so the order is left open. The loser's guarded update finds the status
  // already moved on from "online".
  EXPECT_THAT(outcomes, ::testing::UnorderedElementsAre(HibernateOutcome::kHibernated,
                                                        HibernateOutcome::kNotClaimed));
  // The losing call must not announce anything.
  EXPECT_EQ(EventCount(raced, "WORKSPACE_HIBERNATED"), 1);
}

// The real engine from here on.
class LifecycleEngineTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    if (HasFatalFailure()) return;
    TOLVANIX_REQUIRE_DOCKER();
    engine_ = std::make_shared<provisioner::Provisioner>(tolvanix::testing::DockerClient());
  }
  void TearDown() override {
    // The base TearDown waits for the background tasks first. A task still running could otherwise
    // create a container after the removal below.
    LifecycleTest::TearDown();
    // The prefix takes the first 12 characters of the id, hyphen included: 0f1e2d3c-4b5a-... gives
    // ws-0f1e2d3c-4b5.
    for (const auto& id : cleanup_) tolvanix::testing::RemoveByPrefix("ws-" + id.substr(0, 12));
  }

  // A workspace created and started by the real provisioner.
  std::string CreateRunning(const std::string& name) {
    CreateWorkspacePayload p;
    p.name = name;
    auto created = CreateWorkspace(Ctx(), Workspace(engine_.get()), p);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    // ASSERT macros cannot be used in a function that returns a value, so failure is passed on as
    // an empty id, which callers must check before they go on.
    if (!created.has_value()) return "";
    // Noted before the wait and the running check, so that a container which fails to come up is
    // removed as well.
    cleanup_.push_back(created->id);
    tasks_.WaitIdle();
    EXPECT_TRUE(engine_->IsRunning(Ctx(), created->id).running);
    return created->id;
  }
  // The container name is derived from the workspace id and stays the same, while Docker gives
  // each new container its own id. Comparing ids therefore tells a replaced container from one
  // that was merely started again.
  std::string ContainerID(const std::string& id) {
    auto info =
        tolvanix::testing::DockerClient()->ContainerInspect(Ctx(), provisioner::ContainerName(id));
    EXPECT_TRUE(info.has_value()) << info.error().message();
    return info.has_value() ? info->id : "";
  }
  // Reads inside the workspace's container, so it has to be running when this is called.
  std::string ReadConfig(const std::string& id, const std::string& file) {
    auto text = engine_->ExecRead(Ctx(), provisioner::ContainerName(id), file);
    EXPECT_TRUE(text.has_value()) << text.error().message();
    return text.value_or("");
  }

  std::shared_ptr<provisioner::Provisioner> engine_;
  std::vector<std::string> cleanup_;
};

TEST_F(LifecycleEngineTest, RestartsReplaceTheContainerOnTheSameVolume) {
  std::string id = CreateRunning("Engine Restart");
  ASSERT_FALSE(id.empty());
  // The state before the restart: the container id and the token must change, the configuration
  // must not.
  const std::string first = ContainerID(id);
  const std::string config = ReadConfig(id, "/configs/config.yaml");
  const std::string old_token = ReadConfig(id, "/configs/.auth_token");
  // The row says crewai; the container's config.yaml says langgraph.
  testing::Exec("UPDATE workspaces SET runtime = $2 WHERE id = $1", id, "crewai");

  logx::Capture logs;
  auto out = Restart(Ctx(), Lifecycle(engine_.get(), true), id, {});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->config_dir, "existing-volume");
  tasks_.WaitIdle();
  EXPECT_TRUE(
      logs.Contains("Restart: runtime changed in config.yaml \"crewai\"→\"langgraph\" for "
                    "Engine Restart"));
  // The container's config.yaml wins over the row, which now has the value the file held all
  // along.
  EXPECT_EQ(Column(id, "runtime"), "langgraph");
  const std::string second = ContainerID(id);
  EXPECT_NE(second, first);
  EXPECT_TRUE(engine_->IsRunning(Ctx(), id).running);
  EXPECT_EQ(ReadConfig(id, "/configs/config.yaml"), config);  // the volume was reused
  std::string token = ReadConfig(id, "/configs/.auth_token");
  // The restart put a new token on the reused volume, and the old one no longer validates.
  EXPECT_TRUE(wsauth::test::TestTokens().ValidateToken(Ctx(), id, token).has_value());
  EXPECT_FALSE(wsauth::test::TestTokens().ValidateToken(Ctx(), id, old_token).has_value());
  std::optional<std::string> url = Column(id, "url");
  ASSERT_TRUE(url.has_value());
  // The start has filled in the URL that the restart had emptied. The host port varies, so just
  // the prefix is compared.
  EXPECT_THAT(*url, StartsWith("http://127.0.0.1:"));
  // The Redis cache and the row have to agree on the new address.
  EXPECT_EQ(db::GetCachedURL(TestRedis(), Context(), id).value_or(""), *url);

  // A container killed behind the server's back comes back through the
  // automatic restart.
  ASSERT_TRUE(tolvanix::testing::DockerClient()
                  ->ContainerRemove(Ctx(), second, /*force=*/true, /*volumes=*/false)
                  .has_value());
  EXPECT_FALSE(engine_->IsRunning(Ctx(), id).running);
  // Sets by hand the status a dead container's workspace would be in when the automatic restart is
  // asked for.
  testing::SetStatus(id, "offline");
  RestartByID(Lifecycle(engine_.get(), true), id);
  tasks_.WaitIdle();
  EXPECT_TRUE(engine_->IsRunning(Ctx(), id).running);
  EXPECT_NE(ContainerID(id), second);
  // The configuration lives on the volume, so it outlasts a container removed by force.
  EXPECT_EQ(ReadConfig(id, "/configs/config.yaml"), config);
}

TEST_F(LifecycleEngineTest, PauseAndHibernateStopResumeStartsAgain) {
  std::string id = CreateRunning("Engine Pause");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Pause(Ctx(), Workspace(engine_.get()), id).has_value());
  // No wait is needed: Pause stops the container before it returns and leaves nothing to a
  // background task.
  EXPECT_FALSE(engine_->IsRunning(Ctx(), id).running);
  EXPECT_EQ(StatusOf(id), "paused");

  ASSERT_TRUE(Resume(Ctx(), Workspace(engine_.get()), id).has_value());
  tasks_.WaitIdle();
  EXPECT_TRUE(engine_->IsRunning(Ctx(), id).running);
  // A running container does not end "provisioning"; that takes the agent's registration, which
  // the next step imitates. Without it the claim would fail, since hibernation takes "online" or
  // "degraded" workspaces alone.
  EXPECT_EQ(StatusOf(id), "provisioning");

  testing::SetStatus(id, "online");  // the agent registered
  EXPECT_EQ(HibernateWorkspace(Ctx(), Workspace(engine_.get()), id), HibernateOutcome::kHibernated);
  EXPECT_FALSE(engine_->IsRunning(Ctx(), id).running);
  EXPECT_EQ(StatusOf(id), "hibernated");
}

}  // namespace
}  // namespace tolvanix::registry
