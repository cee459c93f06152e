/*
 * Tests the workspace routes at two levels: over HTTP through the route table with its guards, and
 * by calling WorkspaceHandler directly where a test needs its own service. Rows are mostly
 * prepared straight in the database, and results are checked in the tables, Redis and the
 * structure events as well as in the answer. Tests find their rows by id or by a unique name.
 * Provisioning, restarts and proxy work run in the background, so a test calls WaitIdleForTest
 * before it reads what they recorded. LifecycleHandlerTest adds a second service, a scripted
 * Docker start and a real A2A proxy to the fixture of the route tests.
 */
#include "handlers/workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "a2a/proxy.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "db/db.h"
#include "docker/client.h"
#include "pkg/provisionhook/provisionhook.h"
#include "provisioner/cp_provisioner.h"
#include "registry/secrets.h"
#include "testing/agents/agents.h"
#include "testing/events.h"
#include "testing/http.h"
#include "testing/net.h"
#include "testing/provision/provision.h"
#include "testing/registration/registration.h"
#include "testing/routes/routes.h"
#include "testing/secrets/secrets.h"
#include "testing/wsauth/wsauth.h"
#include "wsauth/guards.h"

namespace tolvanix::handlers {
namespace {

namespace fs = std::filesystem;
using Json = jsonx::Json;
using wsauth::test::BearerHeader;

constexpr char kAdminToken[] = "workspace-test-admin-token";

using Answer = testing::JsonAnswer;
using Event = testing::StoredEvent;
using testing::StructureEvents;

// One value of one row; fails the test when there is no such row.
std::string Column(const std::string& id, const std::string& expr) {
  // The expression is pasted into the statement, so it can be more than a column name: "updated_at
  // = created_at" yields "true". The cast to text lets one return type serve numbers, booleans and
  // ids alike.
  auto r = testing::TestPool().Exec(
      Context(), "SELECT (" + expr + ")::text FROM workspaces WHERE id = $1", id);
  EXPECT_TRUE(r.has_value() && r->size() == 1) << id << " " << expr;
  if (!r.has_value() || r->size() != 1) return "<no row>";
  // SQL NULL gets a marker of its own so that a test can tell it from an empty string.
  return (*r)[0][0].is_null() ? "<null>" : (*r)[0][0].as<std::string>();
}

// A failed query gives -1, which no real count can equal, so the caller's comparison fails too.
int64_t Count(const std::string& sql, const std::string& arg) {
  auto r = testing::TestPool().Exec(Context(), sql, arg);
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().message());
  return r.has_value() ? (*r)[0][0].as<int64_t>() : -1;
}

// Binds one parameter, or two when b is given. A failed ASSERT leaves only this helper; the
// calling test runs on, marked as failed.
void Exec(const std::string& sql, const std::string& a, const std::optional<std::string>& b = {}) {
  auto r = b.has_value() ? testing::TestPool().Exec(Context(), sql, a, *b)
                         : testing::TestPool().Exec(Context(), sql, a);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

// A workspace row inserted directly, under an optional parent.
std::string Row(const std::string& status = "online",
                const std::optional<std::string>& parent = std::nullopt) {
  return registry::testing::Insert({.parent = parent, .status = status});
}

// The workspace routes of the route table, over a configs directory holding
// one template.
class WorkspaceRoutesTest : public testing::BroadcasterTest {
 protected:
  void SetUp() override {
    testing::BroadcasterTest::SetUp();
    if (HasFatalFailure()) return;
    // Makes the guards accept canvas requests, which carry an Origin and no bearer token. TearDown
    // takes the override back so that it does not reach later tests.
    wsauth::SetCanvasProxyActiveForTest(true);
    // The process id keeps test processes running side by side out of each other's directory.
    configs_ = fs::temp_directory_path() / ("ws-configs-" + std::to_string(::getpid()));
    fs::create_directories(configs_ / "crewai-tmpl");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // Its runtime line is indented, and workspaces made from the template are still expected to
    // get "crewai".
    std::ofstream(configs_ / "crewai-tmpl" / "config.yaml") << "name: Crew\n  runtime: crewai\n";
    // Built without a Docker provisioner, so creations over HTTP end as failed and restarts answer
    // 503. Config reads configs_, which must be set by now.
    service_.emplace(Config(nullptr));
    ASSERT_NO_FATAL_FAILURE(srv_.Start({.hub = &hub_,
                                        .broadcaster = &*broadcaster_,
                                        .workspaces = &*service_,
                                        .configs_dir = configs_.string(),
                                        .admin_token = kAdminToken}));
  }
  void TearDown() override {
    wsauth::SetCanvasProxyActiveForTest(std::nullopt);
    fs::remove_all(configs_);
    hub_.Close();
  }

  // Sends no credentials unless the caller passes them, so a bare Call is an anonymous request.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              httpx::ClientHeaders headers = {}) {
    return testing::CallJson(client_,
                             {method, "http://" + srv_.Host() + path, std::move(headers), body});
  }
  Answer Admin(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call(method, path, body, BearerHeader(kAdminToken));
  }
  // A request from the canvas served through the canvas proxy: no bearer.
  Answer Canvas(const std::string& method, const std::string& path, const std::string& body = "") {
    // The Origin names the server itself, which is how a canvas page served from the same host
    // looks to the guard.
    return Call(method, path, body, {{"Origin", "http://" + srv_.Host()}});
  }
  std::string Create(const Json& body) {
    Answer a = Admin("POST", "/workspaces", body.dump());
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return jsonx::GetString(a.body, "id");
  }

  // The service as main builds it, over the test stores and configs_.
  registry::WorkspacesConfig Config(provisioner::Provisioner* docker) {
    // Null for docker means a server without Docker. The result is a plain value: tests that need
    // mutators, a control plane or shorter timings change their copy before they build a service
    // from it.
    return {.pool = testing::TestPool(),
            .redis = testing::TestRedis(),
            .events = *broadcaster_,
            .tokens = wsauth::test::TestTokens(),
            .access = access_,
            .platform_url = "http://platform.test",
            .configs_dir = configs_.string(),
            .provisioner = docker};
  }

  // Config hands this to the service, so it stands before service_ and is destroyed after it.
  registry::AccessRule access_{testing::TestPool()};
  std::optional<registry::Workspaces> service_;
  fs::path configs_;
  // Declared after service_, so the server goes away before the service its routes point to.
  testing::RouteTableServer srv_;
  httpx::Client client_;
};

TEST_F(WorkspaceRoutesTest, ExternalWorkspaceGoesOnlineAtOnce) {
  Answer a = Admin("POST", "/workspaces",
                   R"({"name": "Ext", "external": true, "url": "http://127.0.0.1:9/agent"})");
  ASSERT_EQ(a.status, 201) << a.body.dump();
  std::string id = a.body.value("id", "");
  // The whole body is compared, which also proves that an external workspace gets neither an
  // awareness namespace nor an access mode in its answer.
  EXPECT_EQ(a.body, Json({{"id", id}, {"status", "online"}, {"external", true}}));
  EXPECT_EQ(Column(id, "status"), "online");
  EXPECT_EQ(Column(id, "url"), "http://127.0.0.1:9/agent");
  // Marked external although the request named no runtime.
  EXPECT_EQ(Column(id, "runtime"), "external");
  // The URL has to be in Redis as well as in the row.
  EXPECT_EQ(db::GetCachedURL(testing::TestRedis(), Context(), id).value_or(""),
            "http://127.0.0.1:9/agent");
  // Both events are expected in this order although nothing is provisioned. The tier is 1 because
  // the request named none.
  EXPECT_THAT(
      StructureEvents(id),
      ::testing::ElementsAre(Event{"WORKSPACE_PROVISIONING", {{"name", "Ext"}, {"tier", 1}}},
                             Event{"WORKSPACE_ONLINE", {{"name", "Ext"}, {"external", true}}}));

  // Without a URL it is online with none.
  std::string bare = Create({{"name", "Ext2"}, {"external", true}, {"runtime", "langgraph"}});
  EXPECT_EQ(Column(bare, "status"), "online");
  EXPECT_EQ(Column(bare, "url"), "<null>");
  // The request asked for langgraph, but the external flag overrides a named runtime.
  EXPECT_EQ(Column(bare, "runtime"), "external");
  EXPECT_FALSE(db::GetCachedURL(testing::TestRedis(), Context(), bare).has_value());
}

TEST_F(WorkspaceRoutesTest, WithoutProvisionerTheAnswerSaysFailed) {
  // A missing provisioner does not refuse the creation: the answer is 201 and the failure shows in
  // the status. The negative budget is there to show that it is stored as sent.
  Answer a = Admin("POST", "/workspaces", R"({"name": "Plain", "budget_limit": -5})");
  ASSERT_EQ(a.status, 201) << a.body.dump();
  std::string id = a.body.value("id", "");
  EXPECT_EQ(a.body, Json({{"id", id},
                          {"status", "failed"},
                          {"awareness_namespace", "workspace:" + id},
                          {"workspace_access", "none"}}));
  EXPECT_EQ(Column(id, "status"), "failed");
  // The row holds a longer explanation than the failure event below; both texts are pinned.
  EXPECT_EQ(Column(id, "last_sample_error"),
            "Docker not available — workspace containers require a Docker daemon or external "
            "provisioning.");
  EXPECT_EQ(Column(id, "role"), "<null>");
  EXPECT_EQ(Column(id, "workspace_dir"), "<null>");
  EXPECT_EQ(Column(id, "budget_limit"), "-5");
  EXPECT_EQ(Column(id, "awareness_namespace"), "workspace:" + id);
  // The stored configuration keeps the defaults filled in for what the request left out. Parsing
  // it first makes the comparison independent of key order.
  auto config = testing::TestPool().Exec(
      Context(), "SELECT data::text FROM workspace_config WHERE workspace_id = $1", id);
  ASSERT_TRUE(config.has_value() && config->size() == 1);
  EXPECT_EQ(Json::parse((*config)[0][0].as<std::string>()),
            Json({{"name", "Plain"}, {"runtime", "langgraph"}, {"tier", 1}, {"template", ""}}));
  // Without a canvas position in the request a layout row is still written, at 0, 0.
  EXPECT_EQ(
      Count("SELECT count(*) FROM canvas_layouts WHERE workspace_id = $1 AND x = 0 AND y = 0", id),
      1);
  EXPECT_THAT(
      StructureEvents(id),
      ::testing::ElementsAre(Event{"WORKSPACE_PROVISIONING", {{"name", "Plain"}, {"tier", 1}}},
                             Event{"WORKSPACE_PROVISION_FAILED",
                                   {{"error", "Docker not available on this platform instance"}}}));
}

// Creation with a provisioner answers at once and provisions on the
// service's background tasks with the service's fields: the Docker path
// first, then the control plane, which takes precedence once given.
TEST_F(WorkspaceRoutesTest, CreateProvisionsInTheBackground) {
  // Creating the client needs no running daemon, and the scripted start below replaces the call
  // that would need one. Everything the service points to is declared before it and so outlives
  // its background tasks.
  auto cli = docker::Client::New({});
  ASSERT_TRUE(cli.has_value());
  registry::testing::ScriptedStart docker(*cli);  // its engine is never asked
  registry::testing::FakeControlPlane cp;
  provisioner::CPProvisioner cp_prov(cp.URL(), "org-1");
  auto mutators = provisionhook::NewRegistry();
  mutators->Register(std::make_shared<registry::testing::RecordingMutator>());
  registry::WorkspacesConfig config = Config(&docker);
  config.env_mutators = mutators;
  // An optional, so that the second half of the test can replace the service by one with a control
  // plane.
  std::optional<registry::Workspaces> service(std::in_place, config);
  // Calls the handler directly, past routing and guards. The service is captured by reference, so
  // after the emplace below the same lambda talks to the new one.
  auto create = [&service](const std::string& body) {
    auto req = httpx::NewRequest("POST", "/workspaces", body);
    EXPECT_TRUE(req.has_value());
    httpx::Response res;
    WorkspaceHandler(*service).Create(*req, res);
    EXPECT_EQ(res.status(), 201) << res.body();
    return jsonx::Parse(res.body()).value_or(Json());
  };

  Json a = create(R"({"name": "Docker One", "template": "crewai-tmpl"})");
  EXPECT_EQ(a.value("status", ""), "provisioning");
  std::string id = a.value("id", "");
  // The answer comes before the start is attempted; without this wait Started() could still be
  // empty.
  service->WaitIdleForTest();
  ASSERT_EQ(docker.Started().size(), 1u);
  // The named vector keeps the element alive that cfg refers to.
  const std::vector<provisioner::WorkspaceConfig> started = docker.Started();
  const provisioner::WorkspaceConfig& cfg = started[0];
  EXPECT_EQ(cfg.workspace_id, id);
  EXPECT_EQ(cfg.template_path, (configs_ / "crewai-tmpl").string());
  // The request named no runtime; this one was read from the template's config.yaml.
  EXPECT_EQ(cfg.runtime, "crewai");
  EXPECT_EQ(cfg.platform_url, "http://platform.test");
  EXPECT_EQ(cfg.env_vars.at("FROM_MUTATOR"), "mutator-value");
  EXPECT_EQ(cfg.env_vars.at("GIT_AUTHOR_NAME"), "Tolvanix AI Docker One");
  // The token placed in the container's files must be valid for this very workspace, since the
  // agent has nothing else to identify itself with.
  EXPECT_TRUE(
      wsauth::test::TestTokens().ValidateToken(Context(), id, cfg.config_files.at(".auth_token"))
          .has_value());
  // A successful start does not make the workspace online; the row stays in provisioning because
  // no agent registers in this test.
  EXPECT_EQ(Column(id, "status"), "provisioning");

  // Docker stays configured next to the control plane. That its count of starts remains 1
  // afterwards shows which of the two was chosen.
  config.cp_prov = &cp_prov;
  service.emplace(config);
  Json b = create(R"({"name": "Remote One"})");
  service->WaitIdleForTest();
  EXPECT_EQ(docker.Started().size(), 1u);
  auto sent = cp.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("workspace_id", ""), b.value("id", ""));
  EXPECT_EQ(sent[0].value("platform_url", ""), "http://platform.test");
  EXPECT_EQ(sent[0]["env"].value("FROM_MUTATOR", ""), "mutator-value");
}

TEST_F(WorkspaceRoutesTest, CreateStoresTierRuntimeAndPosition) {
  // Tier 0 is taken as not given and becomes 1, while -2 is kept. A runtime in the request beats
  // the template's, and a template that does not exist leaves the default, langgraph.
  struct Case {
    Json body;
    std::string tier, runtime;
  } cases[] = {
      {{{"tier", 0}}, "1", "langgraph"},
      {{{"tier", 3}}, "3", "langgraph"},
      {{{"tier", -2}}, "-2", "langgraph"},
      {{{"template", "crewai-tmpl"}}, "1", "crewai"},
      {{{"template", "crewai-tmpl"}, {"runtime", "autogen"}}, "1", "autogen"},
      {{{"template", "no-such-dir"}}, "1", "langgraph"},  // still created
  };
  for (auto& c : cases) {
    c.body["name"] = "Tbl";
    std::string id = Create(c.body);
    EXPECT_EQ(Column(id, "tier"), c.tier) << c.body.dump();
    EXPECT_EQ(Column(id, "runtime"), c.runtime) << c.body.dump();
  }
  // A fractional and a negative coordinate, which must both be stored exactly.
  std::string placed =
      Create({{"name", "Placed"}, {"role", "writer"}, {"canvas", {{"x", 12.5}, {"y", -4}}}});
  EXPECT_EQ(Count("SELECT count(*) FROM canvas_layouts WHERE workspace_id = $1 AND x = 12.5 AND "
                  "y = -4",
                  placed),
            1);
  EXPECT_EQ(Column(placed, "role"), "writer");
}

TEST_F(WorkspaceRoutesTest, CreateRefusalsWriteNothing) {
  std::string parent = Row();
  // The bodies are mostly wrong in one point each, so the message shows which check spoke. The
  // long name has 256 characters, one above the limit. The last case is well formed but names a
  // parent without a row: it passes the checks on the payload and is a 500, not a 400.
  struct Case {
    std::string body;
    int status;
    std::string error;  // "" when only the status is checked
  } cases[] = {
      {R"({})", 400, R"(field "name" is required)"},
      {R"({"name": ""})", 400, R"(field "name" is required)"},
      {"not json", 400, ""},
      {R"({"name": ")" + std::string(256, 'n') + R"("})", 400,
       "name must be at most 255 characters"},
      {R"({"name": "W", "role": "a|b"})", 400, "role contains invalid characters"},
      {R"({"name": "W", "model": "m\r"})", 400, "model must not contain newline characters"},
      {R"({"name": "W", "template": "../other"})", 400, "invalid template"},
      {R"({"name": "W", "template": "/etc", "runtime": "crewai"})", 400, "invalid template"},
      {R"({"name": "W", "workspace_access": "read_only"})", 400,
       R"(workspace_access="read_only" requires workspace_dir to be set)"},
      {R"({"name": "W", "workspace_dir": "/home/x", "workspace_access": "write"})", 400,
       R"(workspace_access="write" — must be 'none', 'read_only', or 'read_write')"},
      {R"({"name": "W", "workspace_dir": "/etc/app"})", 400,
       "workspace_dir must not be a system path (/etc)"},
      {R"({"name": "W", "workspace_dir": "/var/../home"})", 400,
       "workspace_dir must not contain '..'"},
      {R"({"name": "W", "secrets": {"OK": "1", "A=B": "2"}})", 400, ""},
      {R"({"name": "W", "secrets": {"": "2"}})", 400, ""},
      {R"({"name": "W", "parent_id": ""})", 400, "parent_id must be a workspace id or null"},
      {R"({"name": "W", "parent_id": "not-a-uuid"})", 400,
       "parent_id must be a workspace id or null"},
      {R"({"name": "W", "parent_id": ")" + testing::UniqueId() + R"("})", 500,
       "failed to create workspace"},
  };
  for (const auto& c : cases) {
    // A name of its own per case shows whether a row was written.
    std::string name = "refused-" + testing::UniqueId();
    std::string body = c.body;
    // The text searched for is 11 characters long, and its W is swapped for the unique name.
    // Bodies without it are sent as they stand.
    if (auto pos = body.find(R"("name": "W")"); pos != std::string::npos) {
      body.replace(pos, 11, R"("name": ")" + name + "\"");
    }
    Answer a = Admin("POST", "/workspaces", body);
    EXPECT_EQ(a.status, c.status) << body << " " << a.body.dump();
    // Where no text is given, the answer must still carry some error message.
    if (c.error.empty()) {
      EXPECT_FALSE(a.Error().empty()) << body;
    } else {
      EXPECT_EQ(a.Error(), c.error) << body;
    }
    EXPECT_EQ(Count("SELECT count(*) FROM workspaces WHERE name = $1", name), 0) << body;
  }
  // The same parent, existing, is accepted.
  std::string child = Create({{"name", "Child"}, {"parent_id", parent}});
  EXPECT_EQ(Column(child, "parent_id"), parent);
}

TEST_F(WorkspaceRoutesTest, CreateSealsSecretsWithTheirVersion) {
  // Without a key, values are stored under version 0; with a key of 32 bytes they are sealed under
  // version 1. The version in the row is what decides how a value is opened later.
  struct Mode {
    std::string key;  // "" for plain mode
    int version;
  } modes[] = {{"", 0}, {std::string(32, 'k'), 1}};
  for (const auto& m : modes) {
    ASSERT_TRUE(crypto::SetKeyForTest(m.key).has_value());
    // The second secret is empty and still has to get a row of its own, which is why two rows are
    // expected.
    std::string id = Create({{"name", "Sec"}, {"secrets", {{"API_KEY", "v-1"}, {"OTHER", ""}}}});
    auto rows = testing::TestPool().Exec(Context(),
                                         "SELECT key, encrypted_value, encryption_version FROM "
                                         "workspace_secrets WHERE workspace_id = $1 ORDER BY key",
                                         id);
    ASSERT_TRUE(rows.has_value() && rows->size() == 2);
    for (const auto& row : *rows) {
      EXPECT_EQ(row[2].as<int>(), m.version);
      // The column holds raw bytes, so it is read through binarystring rather than as text.
      std::string stored = pqxx::binarystring(row[1]).str();
      auto plain = crypto::DecryptVersioned(stored, row[2].as<int>());
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(*plain, row[0].as<std::string>() == "API_KEY" ? "v-1" : "");
      // Only a sealed value must hide its plain text; under version 0 finding it there is normal.
      if (m.version == 1) {
        EXPECT_EQ(stored.find("v-1"), std::string::npos);
      }
    }
  }
  // The key was replaced for the whole process, so it is put back before other tests store
  // secrets.
  crypto::ResetForTest();
}

TEST_F(WorkspaceRoutesTest, ListAndGetShowTheWorkspaceObject) {
  std::string a = Row();
  std::string b = Row("degraded", a);
  std::string gone = Row("removed");
  // Fills a with one value for nearly each optional field, and with an empty role, which the
  // object shows as null.
  Exec(
      "UPDATE workspaces SET role = '', agent_card = '{\"skills\": [1]}', budget_limit = 700, "
      "monthly_spend = 12, workspace_dir = '/home/w', current_task = 't' WHERE id = $1",
      a);
  // The opposite case: a JSON null as the card and SQL NULL as the runtime. They are shown as null
  // and as langgraph.
  Exec("UPDATE workspaces SET agent_card = 'null'::jsonb, runtime = NULL WHERE id = $1", b);
  // Only a gets a layout, so b shows what a workspace without one reports: position 0, 0 and not
  // collapsed.
  Exec("INSERT INTO canvas_layouts (workspace_id, x, y, collapsed) VALUES ($1, 3, 4, true)", a);

  Answer list = Admin("GET", "/workspaces");
  ASSERT_EQ(list.status, 200);
  ASSERT_TRUE(list.body.is_array());
  std::vector<std::string> ids;
  Json wa, wb;
  for (const auto& w : list.body) {
    std::string id = w.value("id", "");
    if (id == a) wa = w;
    if (id == b) wb = w;
    // The list may hold rows of other tests, so just these three ids are noted, in the order met.
    // The removed one is included so that it would be noticed if it appeared.
    if (id == a || id == b || id == gone) ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{a, b}));  // oldest first, removed left out
  // Compares the complete object: a key that is added, dropped or renamed in the list fails here.
  EXPECT_EQ(wa, Json({{"id", a},
                      {"name", "ws-" + a.substr(0, 8)},
                      {"role", nullptr},
                      {"tier", 1},
                      {"status", "online"},
                      {"agent_card", {{"skills", {1}}}},
                      {"url", ""},
                      {"parent_id", nullptr},
                      {"active_tasks", 0},
                      {"last_error_rate", 0.0},
                      {"last_sample_error", ""},
                      {"uptime_seconds", 0},
                      {"current_task", "t"},
                      {"runtime", "langgraph"},
                      {"workspace_dir", "/home/w"},
                      {"x", 3.0},
                      {"y", 4.0},
                      {"collapsed", true},
                      {"budget_limit", 700},
                      {"monthly_spend", 12}}));
  EXPECT_EQ(wb["agent_card"], nullptr);
  EXPECT_EQ(wb["parent_id"], a);
  EXPECT_EQ(wb["runtime"], "langgraph");
  // A budget that was never set is null, not 0, whereas the spending beside it starts at 0.
  EXPECT_EQ(wb["budget_limit"], nullptr);
  EXPECT_EQ(wb["monthly_spend"], 0);
  EXPECT_EQ(wb["x"], 0.0);
  EXPECT_EQ(wb["collapsed"], false);

  // Get needs no token, shows removed rows, and leaves the budget out.
  Answer got = Call("GET", "/workspaces/" + a);
  ASSERT_EQ(got.status, 200);
  // The expected answer is the list's object less the two budget keys, so both routes must agree
  // on all other fields.
  Json want = wa;
  want.erase("budget_limit");
  want.erase("monthly_spend");
  EXPECT_EQ(got.body, want);
  EXPECT_EQ(Call("GET", "/workspaces/" + gone).body.value("status", ""), "removed");
  // Other spellings of the id read the same row.
  EXPECT_EQ(Call("GET", "/workspaces/{" + wsauth::test::Upper(a) + "}").body.value("id", ""), a);

  // A malformed id is a 400, a well-formed one without a row a 404.
  Answer bad = Call("GET", "/workspaces/nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Error(), "invalid workspace id");
  Answer missing = Call("GET", "/workspaces/" + testing::UniqueId());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Error(), "workspace not found");
}

TEST_F(WorkspaceRoutesTest, StateTellsTheAgentWhetherItIsPausedOrRemoved) {
  std::string paused = Row("paused");
  std::string removed = Row("removed");
  std::string unknown = testing::UniqueId();
  std::string held = Row();
  // Once a token has been issued for a workspace, its state can be read only with one. The other
  // three ids have no token and are answered without a bearer.
  std::string token = wsauth::test::Issue(held);

  struct Case {
    std::string id;
    bool bearer;
    int status;
    Json body;
  } cases[] = {
      {paused,
       false,
       200,
       {{"workspace_id", paused}, {"status", "paused"}, {"paused", true}, {"deleted", false}}},
      {removed, false, 404, {{"workspace_id", removed}, {"status", "removed"}, {"deleted", true}}},
      {unknown, false, 404, {{"workspace_id", unknown}, {"deleted", true}}},
      // The canvas passes the group's guard but not the token check here.
      {held, false, 401, {{"error", "missing workspace auth token"}}},
      {held,
       true,
       200,
       {{"workspace_id", held}, {"status", "online"}, {"paused", false}, {"deleted", false}}},
  };
  for (const auto& c : cases) {
    std::string path = "/workspaces/" + c.id + "/state";
    // Requests without a token go as the canvas, so they pass the guard and it is the handler's
    // own answer that is compared.
    Answer a = c.bearer ? Call("GET", path, "", BearerHeader(token)) : Canvas("GET", path);
    EXPECT_EQ(a.status, c.status) << c.id;
    EXPECT_EQ(a.body, c.body) << c.id;
  }
}

TEST_F(WorkspaceRoutesTest, UpdateByAgentAndByCanvas) {
  std::string id = Row();
  std::string token = wsauth::test::Issue(id);
  // Sends the update with the workspace's own token, which makes the caller an agent rather than
  // the canvas.
  auto agent = [&](const std::string& body) {
    return Call("PATCH", "/workspaces/" + id, body, BearerHeader(token));
  };

  // The agent may rename itself but not touch the sensitive fields.
  Answer renamed = agent(R"({"name": "Renamed", "role": "lead", "ignored": 1})");
  EXPECT_EQ(renamed.status, 200);
  // The unknown key in the body is neither refused nor mentioned.
  EXPECT_EQ(renamed.body, Json({{"status", "updated"}}));
  EXPECT_EQ(Column(id, "name"), "Renamed");
  EXPECT_EQ(Column(id, "role"), "lead");
  // One field the agent may change and one it may not. The name must keep its old value, so the
  // request is refused as a whole.
  Answer refused = agent(R"({"name": "Sneaky", "tier": 4})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_THAT(refused.Error(), ::testing::HasSubstr("tier"));
  EXPECT_EQ(Column(id, "tier"), "1");
  EXPECT_EQ(Column(id, "name"), "Renamed");

  // The canvas may.
  std::string parent = Row();
  Answer canvas = Canvas("PATCH", "/workspaces/" + id,
                         Json({{"tier", 4},
                               {"runtime", "crewai"},
                               {"parent_id", parent},
                               {"workspace_dir", "/home/me"}})
                             .dump());
  EXPECT_EQ(canvas.status, 200);
  // The restart is asked for because workspace_dir was among the fields; the agent's update above,
  // without it, had no such key.
  EXPECT_EQ(canvas.body, Json({{"status", "updated"}, {"needs_restart", true}}));
  EXPECT_EQ(Column(id, "tier"), "4");
  EXPECT_EQ(Column(id, "runtime"), "crewai");
  EXPECT_EQ(Column(id, "parent_id"), parent);
  EXPECT_EQ(Column(id, "workspace_dir"), "/home/me");
  Answer cleared = Canvas("PATCH", "/workspaces/" + id,
                          R"({"workspace_dir": null, "parent_id": null, "role": null})");
  // Sending null clears the column, and clearing workspace_dir counts as sending it, so a restart
  // is needed again.
  EXPECT_EQ(cleared.body, Json({{"status", "updated"}, {"needs_restart", true}}));
  EXPECT_EQ(Column(id, "workspace_dir"), "<null>");
  EXPECT_EQ(Column(id, "parent_id"), "<null>");
  EXPECT_EQ(Column(id, "role"), "<null>");

  // A position needs both coordinates.
  const std::string layouts = "SELECT count(*) FROM canvas_layouts WHERE workspace_id = $1";
  // One coordinate alone is accepted with 200 but writes no layout.
  EXPECT_EQ(agent(R"({"x": 5})").status, 200);
  EXPECT_EQ(Count(layouts, id), 0);
  EXPECT_EQ(agent(R"({"x": 5, "y": 6.5})").status, 200);
  EXPECT_EQ(Count(layouts + " AND x = 5 AND y = 6.5", id), 1);
  // A negative coordinate is valid, and the workspace already has a layout by now, so this also
  // covers moving it.
  EXPECT_EQ(agent(R"({"x": -1, "y": 2})").status, 200);
  EXPECT_EQ(Count(layouts + " AND x = -1 AND y = 2", id), 1);
}

TEST_F(WorkspaceRoutesTest, UpdateIsAppliedWholeOrNotAtAll) {
  std::string id = Row();
  // Bad values are mostly paired with a good name, "Half". If the fields were applied one by one,
  // the name would stay behind after the refusal.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"name": "a|b"})", 400, "name contains invalid characters"},
      {R"({"name": "Half", "workspace_dir": "/etc"})", 400,
       "workspace_dir must not be a system path (/etc)"},
      {R"({"name": "Half", "tier": "abc"})", 400, "tier must be an integer"},
      {R"({"name": "Half", "tier": 2.5})", 400, "tier must be an integer"},
      {R"({"name": null})", 400, "name must be a string"},
      {R"({"name": "Half", "parent_id": "nope"})", 400, "parent_id must be a workspace id or null"},
      // A parent that does not exist is refused by the database, after the name's statement ran.
      {R"({"name": "Half", "parent_id": ")" + testing::UniqueId() + R"("})", 400,
       "invalid parent_id"},
      {R"({"name": "Half", "x": "1", "y": 2})", 400, "x and y must be numbers"},
      {R"([1, 2])", 400, "request body must be a JSON object"},
  };
  for (const auto& c : cases) {
    // Sent as the canvas, because an agent would be stopped with a 403 before the values of the
    // sensitive fields were looked at.
    Answer a = Canvas("PATCH", "/workspaces/" + id, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.Error(), c.error) << c.body;
    EXPECT_EQ(Column(id, "name"), "ws-" + id.substr(0, 8)) << c.body;
    // A fresh row has equal timestamps, and an update that got through would move one of them.
    // This catches changes to columns other than the name.
    EXPECT_EQ(Column(id, "updated_at = created_at"), "true") << c.body;
  }

  Answer bad_id = Canvas("PATCH", "/workspaces/nope", R"({"name": "x"})");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(bad_id.Error(), "invalid workspace id");
  Answer unknown = Canvas("PATCH", "/workspaces/" + testing::UniqueId(), R"({"name": "x"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error(), "workspace not found");
  // A removed workspace's row still changes.
  std::string removed = Row("removed");
  EXPECT_EQ(Canvas("PATCH", "/workspaces/" + removed, R"({"name": "Late"})").status, 200);
  EXPECT_EQ(Column(removed, "name"), "Late");
}

TEST_F(WorkspaceRoutesTest, DeleteCascadesThroughTheLiveSubtree) {
  // a -> b -> c, plus a removed child d of a whose own child e is live.
  std::string a = Row(), b = Row("online", a), c = Row("paused", b);
  std::string d = Row("removed", a), e = Row("online", d);
  std::vector<std::string> tokens;
  for (const auto& id : {a, b, c, e}) tokens.push_back(wsauth::test::Issue(id));
  // Gives each live workspace a layout, a presence key and a cached URL, so that the test can see
  // them cleared for the deleted ones and kept for e.
  for (const auto& id : {a, b, c, e}) {
    Exec("INSERT INTO canvas_layouts (workspace_id, x, y) VALUES ($1, 1, 1)", id);
    ASSERT_TRUE(db::SetOnline(testing::TestRedis(), Context(), id).has_value());
    ASSERT_TRUE(
        db::CacheURL(testing::TestRedis(), Context(), id, "http://127.0.0.1:9").has_value());
  }

  // No confirmation, and two spellings that do not count as one.
  for (const char* query : {"", "?confirm=TRUE", "?confirm=1"}) {
    Answer a409 = Admin("DELETE", "/workspaces/" + a + query);
    EXPECT_EQ(a409.status, 409) << query;
    // Just b is listed: c is a grandchild and d is already removed. The count goes with this list
    // and not with the whole subtree.
    EXPECT_EQ(a409.body, Json({{"status", "confirmation_required"},
                               {"message",
                                "This workspace has sub-workspaces. Delete with ?confirm=true to "
                                "cascade delete."},
                               {"children", {{{"id", b}, {"name", "ws-" + b.substr(0, 8)}}}},
                               {"children_count", 1}}))
        << query;
  }
  // The refused attempts must not have touched the workspace.
  EXPECT_EQ(Column(a, "status"), "online");

  Answer done = Admin("DELETE", "/workspaces/" + a + "?confirm=true");
  ASSERT_EQ(done.status, 200) << done.body.dump();
  // The 2 stands for b and c. The workspace named in the path is not counted, nor is d.
  EXPECT_EQ(done.body, Json({{"status", "removed"}, {"cascade_deleted", 2}}));
  for (const auto& id : {a, b, c}) {
    EXPECT_EQ(Column(id, "status"), "removed");
    EXPECT_EQ(wsauth::test::LiveCount(id), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM canvas_layouts WHERE workspace_id = $1", id), 0);
    EXPECT_FALSE(db::GetCachedURL(testing::TestRedis(), Context(), id).has_value());
    // EXISTS answers 0 for a missing key. A failed call is turned into -1 so that it cannot pass
    // for one.
    auto presence = testing::TestRedis().Do(Context(), {"EXISTS", db::PresenceKey(id)});
    EXPECT_EQ(presence.has_value() ? presence->integer : -1, 0);
  }
  EXPECT_THAT(StructureEvents(b),
              ::testing::ElementsAre(Event{"WORKSPACE_REMOVED", Json::object()}));
  EXPECT_THAT(StructureEvents(c),
              ::testing::ElementsAre(Event{"WORKSPACE_REMOVED", Json::object()}));
  // Only the workspace named in the request carries the count in its event; the events of its
  // descendants are empty.
  EXPECT_THAT(StructureEvents(a),
              ::testing::ElementsAre(Event{"WORKSPACE_REMOVED", {{"cascade_deleted", 2}}}));
  // Descendants are announced before the workspace itself.
  auto order = testing::TestPool().Exec(Context(),
                                        "SELECT workspace_id::text FROM structure_events "
                                        "WHERE workspace_id = ANY($1::uuid[]) ORDER BY created_at",
                                        "{" + a + "," + b + "," + c + "}");
  ASSERT_TRUE(order.has_value());
  std::vector<std::string> announced;
  for (const auto& row : *order) announced.push_back(row[0].as<std::string>());
  // Parents come before their children among the descendants, and the workspace the request named
  // comes last.
  EXPECT_EQ(announced, (std::vector<std::string>{b, c, a}));
  // The removed child's subtree is left alone.
  EXPECT_EQ(Column(e, "status"), "online");
  // The walk stops at the removed d, so its live child keeps its token, cached URL and status.
  EXPECT_EQ(wsauth::test::LiveCount(e), 1);
  EXPECT_TRUE(db::GetCachedURL(testing::TestRedis(), Context(), e).has_value());
  EXPECT_TRUE(StructureEvents(e).empty());
}

TEST_F(WorkspaceRoutesTest, DeleteOfLeavesUnknownIdsAndCycles) {
  std::string leaf = Row();
  // Without children no confirmation is asked for.
  Answer a = Admin("DELETE", "/workspaces/" + leaf);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Json({{"status", "removed"}, {"cascade_deleted", 0}}));
  EXPECT_THAT(StructureEvents(leaf),
              ::testing::ElementsAre(Event{"WORKSPACE_REMOVED", {{"cascade_deleted", 0}}}));
  // Removing it again is harmless.
  EXPECT_EQ(Admin("DELETE", "/workspaces/" + leaf).status, 200);

  Answer unknown = Admin("DELETE", "/workspaces/" + testing::UniqueId());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error(), "workspace not found");
  EXPECT_EQ(Admin("DELETE", "/workspaces/nope").status, 400);

  // Parent links that loop back (Update stores any parent) still end the walk.
  std::string x = Row(), y = Row("online", x), z = Row("online", y);
  // Closes the loop: x has parent z, z has y, and y has x. A walk that did not remember where it
  // had been would never end.
  Exec("UPDATE workspaces SET parent_id = $2 WHERE id = $1", x, z);
  Answer cyc = Admin("DELETE", "/workspaces/" + x + "?confirm=true");
  EXPECT_EQ(cyc.status, 200);
  // Only y and z count as descendants; meeting x again at the end of the loop adds nothing.
  EXPECT_EQ(cyc.body, Json({{"status", "removed"}, {"cascade_deleted", 2}}));
  for (const auto& id : {x, y, z}) EXPECT_EQ(Column(id, "status"), "removed");
}

// The token is a valid one, but issued for a workspace. It opens none of the admin routes, not
// even to delete the workspace it belongs to.
TEST_F(WorkspaceRoutesTest, AdminRoutesNeedTheAdminToken) {
  std::string id = Row();
  std::string token = wsauth::test::Issue(id);
  EXPECT_EQ(Call("POST", "/workspaces", R"({"name": "x"})", BearerHeader(token)).status, 401);
  EXPECT_EQ(Call("GET", "/workspaces", "", BearerHeader(token)).status, 401);
  EXPECT_EQ(Call("DELETE", "/workspaces/" + id, "", BearerHeader(token)).status, 401);
  EXPECT_EQ(Column(id, "status"), "online");
}

// The lifecycle routes of a server without the Docker provisioner.
TEST_F(WorkspaceRoutesTest, LifecycleRoutesWithoutDocker) {
  std::string parent = Row("online");
  std::string child = Row("online", parent);
  std::string paused = Row("paused");
  auto path = [](const std::string& id, const char* op) { return "/workspaces/" + id + "/" + op; };

  // The child is online and its parent is not paused, so the missing provisioner is the only thing
  // left to refuse for.
  Answer a = Canvas("POST", path(child, "restart"));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, Json({{"error", "provisioner not available"}}));
  EXPECT_EQ(Canvas("POST", path(paused, "resume")).body,
            Json({{"error", "provisioner not available"}}));
  // The state of the workspace is checked before the provisioner: an online one gives 404 here,
  // where the paused one above gave 503.
  a = Canvas("POST", path(child, "resume"));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.Error(), "workspace not found or not paused");
  EXPECT_EQ(Canvas("POST", path(testing::UniqueId(), "restart")).status, 404);

  a = Canvas("POST", path(parent, "pause"));
  EXPECT_EQ(a.status, 200);
  // Pausing works without Docker and takes the subtree along; the count of 2 includes the parent
  // itself.
  EXPECT_EQ(a.body, Json({{"status", "paused"}, {"paused_count", 2}}));
  EXPECT_EQ(Column(child, "status"), "paused");
  // A workspace that is already paused is not counted again but refused.
  a = Canvas("POST", path(parent, "pause"));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.Error(), "workspace not found or already paused");
  // Under a paused parent the refusal names it, before the missing provisioner.
  Exec("UPDATE workspaces SET status = 'failed' WHERE id = $1", child);
  // The child is failed and no longer paused, so the conflict can come only from its parent.
  a = Canvas("POST", path(child, "restart"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.Error(),
            "parent workspace \"" + Column(parent, "name") + "\" is paused — resume it first");

  std::string online = Row("online");
  a = Canvas("POST", path(online, "hibernate"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Json({{"status", "hibernated"}}));
  EXPECT_EQ(Column(online, "status"), "hibernated");
  // Hibernating twice is a 404, since the workspace is no longer online or degraded.
  EXPECT_EQ(Canvas("POST", path(online, "hibernate")).status, 404);
  // Busy: nothing changes, and the answer does not claim otherwise.
  std::string busy = Row("online");
  Exec("UPDATE workspaces SET active_tasks = 1 WHERE id = $1", busy);
  a = Canvas("POST", path(busy, "hibernate"));
  // A busy workspace exists and is online, so the refusal is a conflict and not a 404.
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.Error(),
            "workspace not hibernated: it has active tasks or is no longer online or degraded");
  EXPECT_EQ(Column(busy, "status"), "online");
}

// A handler with a Docker provisioner whose engine refuses every connection
// (stops fail and are logged) and a Start that records; the restart-context
// message goes through the real A2A proxy to an agent on loopback.
class LifecycleHandlerTest : public WorkspaceRoutesTest {
 protected:
  void SetUp() override {
    WorkspaceRoutesTest::SetUp();
    if (HasFatalFailure()) return;
    // No one listens on the chosen port, so calls to the engine fail at once instead of reaching a
    // real daemon.
    auto cli = docker::Client::New(
        {.host = "tcp://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()),
         .api_version = "1.41"});
    ASSERT_TRUE(cli.has_value());
    docker_.emplace(*cli);
    registry::WorkspacesConfig config = Config(&*docker_);
    // Short waits and polls keep the tests quick, while the timeouts stay long enough for a slow
    // machine.
    config.provisioning_wait = std::chrono::milliseconds(20);
    config.restart_context_timing = {.poll = std::chrono::milliseconds(10),
                                     .online_timeout = std::chrono::seconds(20),
                                     .deadline = std::chrono::seconds(30)};
    // A second service next to service_. The HTTP server still uses the first one, so these tests
    // must go through h_ or the proxy to reach this one.
    lifecycle_.emplace(config);
    h_.emplace(*lifecycle_);
    // The proxy restarts workspaces through lifecycle_, which is what lets a message wake a
    // hibernated one.
    proxy_.emplace(a2a::ProxyDeps{.broadcaster = &*broadcaster_,
                                  .restarter = &*lifecycle_,
                                  .pool = testing::TestPool(),
                                  .redis = testing::TestRedis(),
                                  .access = access_,
                                  .in_docker = false});
  }
  void TearDown() override {
    // The proxy is awaited first because its work may start restarts in the service, which are
    // then awaited in turn. The checks are needed because SetUp can stop before these members are
    // built.
    if (proxy_.has_value()) proxy_->WaitIdleForTest();
    if (lifecycle_.has_value()) lifecycle_->WaitIdleForTest();
    // The proxy and the handler both refer to the service, so they are destroyed before it.
    proxy_.reset();
    h_.reset();
    lifecycle_.reset();
    WorkspaceRoutesTest::TearDown();
  }

  a2a::testing::FakeAgent agent_;  // first: outlives every delivery
  // Stands before lifecycle_, which keeps its address, so that it is destroyed later.
  std::optional<registry::testing::ScriptedStart> docker_;
  std::optional<registry::Workspaces> lifecycle_;
  std::optional<WorkspaceHandler> h_;
  std::optional<a2a::Proxy> proxy_;  // after lifecycle_: its restarts call it
};

TEST_F(LifecycleHandlerTest, RestartedAgentGetsTheRestartContext) {
  // Service and proxy now point at each other: the proxy asks for restarts, and the service sends
  // the restart message through the proxy.
  lifecycle_->SetRestartContextSender(&*proxy_);
  registry::test::ClearGlobalSecrets();  // the names are listed whole
  std::string id = Row("online");
  // 125 seconds are 2 minutes and 5 seconds, so the message should speak of "2m". The test
  // compares no further, as time goes on passing while it runs.
  Exec("UPDATE workspaces SET last_heartbeat_at = now() - interval '125 seconds' WHERE id = $1",
       id);
  for (const char* key : {"RC_GLOBAL_KEY", "RC_SHARED"}) {
    auto sealed = registry::SealSecret("global-value");
    ASSERT_TRUE(sealed.has_value());
    ASSERT_TRUE(
        registry::UpsertGlobalSecret(Context(), testing::TestPool(), key, *sealed).has_value());
  }
  // RC_SHARED exists both globally and for the workspace. It must be named once, which gives three
  // names from four stored secrets.
  for (const char* key : {"RC_SHARED", "RC_OWN"}) {
    auto sealed = registry::SealSecret("workspace-value");
    ASSERT_TRUE(sealed.has_value());
    ASSERT_TRUE(registry::UpsertWorkspaceSecret(Context(), testing::TestPool(), id, key, *sealed)
                    .has_value());
  }

  // The reset comes from the query and the template from the body, so one request covers both
  // sources.
  auto req = httpx::NewRequest("POST", "/workspaces/" + id + "/restart?reset=true",
                               R"({"template": "crewai-tmpl"})");
  ASSERT_TRUE(req.has_value());
  // No router runs in a direct call, so the path parameter has to be filled in by hand.
  req->params = {{"id", id}};
  httpx::Response res;
  // Capturing starts before the restart, because the line looked for is logged from the
  // background.
  logx::Capture logs;
  h_->Restart(*req, res);
  ASSERT_EQ(res.status(), 200) << res.body();
  EXPECT_EQ(
      Json::parse(res.body()),
      Json({{"status", "provisioning"}, {"config_dir", "crewai-tmpl"}, {"reset_session", true}}));
  // The new agent registers.
  Exec("UPDATE workspaces SET status = 'online', url = $2 WHERE id = $1", id, agent_.URL());
  // The restart message is sent only once the row is online, which the statement above brought
  // about; until then the service keeps polling.
  ASSERT_TRUE(agent_.WaitForRequests(1));
  lifecycle_->WaitIdleForTest();

  ASSERT_EQ(docker_->Started().size(), 1u);
  // The answer names the template as the request did, while the start gets its full path.
  EXPECT_EQ(docker_->Started()[0].template_path, (configs_ / "crewai-tmpl").string());
  EXPECT_TRUE(docker_->Started()[0].reset_claude_session);
  std::vector<a2a::testing::Received> got = agent_.Requests();
  ASSERT_EQ(got.size(), 1u);
  Json sent = Json::parse(got[0].body);
  EXPECT_EQ(sent["jsonrpc"], "2.0");
  EXPECT_EQ(sent["method"], "message/send");
  const Json& message = sent["params"]["message"];
  EXPECT_EQ(message["role"], "user");
  EXPECT_EQ(message["metadata"], Json({{"source", "platform"},
                                       {"kind", "restart_context"},
                                       {"layer", 1},
                                       {"restart_context", true}}));
  ASSERT_EQ(message["parts"].size(), 1u);
  EXPECT_EQ(message["parts"][0]["kind"], "text");
  std::string text = message["parts"][0]["text"].get<std::string>();
  EXPECT_THAT(text, ::testing::StartsWith("=== WORKSPACE RESTART CONTEXT ===\nRestart at: "));
  EXPECT_THAT(text, ::testing::HasSubstr(" (2m"));  // about 125 seconds ago
  // The names are sorted across both levels, and nothing may stand between them and the closing
  // line.
  EXPECT_THAT(text,
              ::testing::HasSubstr("Env vars now available: RC_GLOBAL_KEY, RC_OWN, RC_SHARED\n"
                                   "=== END RESTART CONTEXT ===\n"));
  EXPECT_TRUE(logs.Contains("restart-context: delivered to " + id + " (status=200, keys=3)"));
  // A system message: no activity row.
  proxy_->WaitIdleForTest();
  // The proxy was idle before this count, so a row still on its way could not be missed.
  EXPECT_EQ(Count("SELECT count(*) FROM activity_logs WHERE workspace_id = $1", id), 0);
  registry::test::ClearGlobalSecrets();
}

TEST_F(LifecycleHandlerTest, FiftyMessagesToAHibernatedWorkspaceCauseOneWake) {
  std::string id = Row("hibernated");
  // The vector has its full size before the threads start, so each can write its own element
  // without a lock and no element moves.
  std::vector<a2a::ProxyResult> answers(50);
  {
    // Leaving the block joins the threads, so each answer is complete before it is read.
    std::vector<std::jthread> senders;
    for (auto& answer : answers) {
      senders.emplace_back([&] {
        answer = proxy_->ProxyA2ARequest(Context(), id, R"({"method": "message/send"})", "", true);
      });
    }
  }
  proxy_->WaitIdleForTest();
  // The wake runs in the service after the proxy has handed it over; both must be idle before
  // starts and events are counted.
  lifecycle_->WaitIdleForTest();

  int waking = 0;
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().status, 503);
    // Some senders may arrive when the wake has already changed the status and get a different
    // 503. Only answers marked as waking must carry the retry hint, in the header and in the body.
    if (answer.error().response.value("waking", false)) {
      ++waking;
      EXPECT_EQ(answer.error().headers.at("Retry-After"), "15");
      EXPECT_EQ(answer.error().response.value("retry_after", 0), 15);
    }
  }
  // How many see the workspace still hibernated depends on timing, so just a lower bound is
  // certain.
  EXPECT_GE(waking, 1);
  // The actual proof: fifty messages leave one provisioning event, and below it one container
  // start.
  EXPECT_EQ(Count("SELECT count(*) FROM structure_events WHERE workspace_id = $1 AND "
                  "event_type = 'WORKSPACE_PROVISIONING'",
                  id),
            1);
  EXPECT_EQ(docker_->Started().size(), 1u);
  EXPECT_EQ(Column(id, "status"), "provisioning");
}

}  // namespace
}  // namespace tolvanix::handlers
