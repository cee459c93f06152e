/*
 * Drives the org template routes over HTTP through the route table and checks the answers, the
 * database rows, the events, the log and what the provisioner is asked to start. A test calls
 * Serve first, writes its templates under a temporary root and then calls the routes. Nodes are
 * provisioned in the background after the answer, so tests that look at that work wait until the
 * service is idle. OrgEngineTest runs the same path against a real Docker engine and reads the
 * files back from the container.
 */
#include "handlers/org.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "a2a/proxy.h"
#include "base/log.h"
#include "channels/manager.h"
#include "channels/outbound.h"
#include "channels/slack.h"
#include "crypto/crypto.h"
#include "provisioner/provisioner.h"
#include "registry/access.h"
#include "registry/workspaces.h"
#include "testing/chat/fake_slack.h"
#include "testing/chat/stack.h"
#include "testing/docker/testdocker.h"
#include "testing/events.h"
#include "testing/http.h"
#include "testing/provision/provision.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

namespace fs = std::filesystem;
using jsonx::Json;
using testing::StoredEvent;
using Answer = testing::JsonAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Serve gives this token to the server and Call sends it by default, so a request passes AdminAuth
// unless a test names another token.
constexpr char kAdmin[] = "org-admin";

// Makes missing parent directories first, so a nested path needs no preparation. Binary mode keeps
// line ends byte for byte, which the exact text comparisons need.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A root with configs/, org-templates/ and plugins/ side by side, the route
// table over a channel manager with the Slack adapter (against a fake Slack).
class OrgRoutesTest : public testing::ChatStackTest {
 protected:
  void SetUp() override {
    testing::ChatStackTest::SetUp();
    // A failed assertion in the base SetUp only leaves that function, so without this check the
    // set-up would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // A root for each test keeps the templates and links of one test out of another's listing.
    root_ = fs::temp_directory_path() / ("org-routes-" + testing::UniqueId());
    fs::create_directories(root_ / "configs");
    fs::create_directories(org());
    // Both Slack addresses point at the fake, so a webhook URL built from its prefix fits the
    // adapter's settings.
    registry_.Add(std::make_unique<channels::SlackAdapter>(
        channels::Settings{.slack_api_base = slack_.BaseURL(),
                           .slack_webhook_prefix = slack_.WebhookPrefix()},
        outbound_));
    BuildManager();
  }
  // The order matters: stopping the server ends new requests, then the background work is awaited,
  // and the service goes before the base fixture whose broadcaster and access objects it was built
  // with. The pointer is null when a test never reached Serve.
  void TearDown() override {
    srv_.Stop();
    if (workspaces_) workspaces_->WaitIdleForTest();
    workspaces_.reset();
    testing::ChatStackTest::TearDown();
    std::error_code ec;
    // This overload reports errors through ec and does not throw, and symlinks are deleted without
    // following them.
    fs::remove_all(root_, ec);
    (void)crypto::SetKeyForTest("");
  }
  fs::path org() const { return root_ / "org-templates"; }

  // Builds the service before starting the server, because the route table gets a raw pointer to
  // it. With a null provisioner no container is started. Only configs_dir is passed on, so
  // org-templates and plugins have to stay beside it to be found.
  void Serve(provisioner::Provisioner* prov = nullptr) {
    workspaces_ = std::make_unique<registry::Workspaces>(
        registry::WorkspacesConfig{.pool = testing::TestPool(),
                                   .redis = testing::TestRedis(),
                                   .events = *broadcaster_,
                                   .tokens = wsauth::test::TestTokens(),
                                   .access = access_,
                                   .platform_url = "http://platform.test",
                                   .configs_dir = (root_ / "configs").string(),
                                   .provisioner = prov});
    srv_.Start({.hub = &hub_,
                .broadcaster = &*broadcaster_,
                .proxy = &*proxy_,
                .workspaces = workspaces_.get(),
                .channels = &*manager_,
                .access = &access_,
                .configs_dir = (root_ / "configs").string(),
                .admin_token = kAdmin});
  }
  // Sends the admin token unless told otherwise; ListsTemplates passes another one to see the 401.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = kAdmin) {
    return testing::CallJson(client_, {.method = method,
                                       .url = "http://" + srv_.Host() + path,
                                       .headers = {{"Authorization", "Bearer " + token},
                                                   {"Content-Type", "application/json"}},
                                       .body = body});
  }
  Answer Import(const Json& body) { return Call("POST", "/org/import", body.dump()); }

  // One text per row, so a table of expectations reads like the rows.
  std::string Row(const std::string& id) {
    // In SQL, joining text with NULL gives NULL, so each column that may be empty has a
    // substitute; otherwise one missing role would blank the whole line. The LEFT JOIN keeps a
    // workspace that has no layout row and prints "no place" for it.
    auto r = testing::TestPool().Exec(
        Context(),
        "SELECT w.name || '|' || COALESCE(w.role, '-') || '|' || w.tier || '|' || "
        "COALESCE(w.runtime, '-') || '|' || w.status || '|' || COALESCE(w.parent_id::text, '-') "
        "|| '|' || COALESCE(w.workspace_dir, '-') || '|' || w.workspace_access || '|' || "
        "COALESCE(w.url, '-') || '|' || COALESCE(cl.x::text || ',' || cl.y::text, 'no place') "
        "FROM workspaces w LEFT JOIN canvas_layouts cl ON cl.workspace_id = w.id WHERE w.id = $1",
        id);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // A missing row, or several layout rows for one workspace, gives "no row", so the caller's
    // comparison fails with readable text.
    return r.has_value() && r->size() == 1 ? (*r)[0][0].as<std::string>() : "no row";
  }
  // Returns the first column of each row in query order. A failed query marks the test as failed
  // and gives an empty list, so an expectation of emptiness cannot pass quietly on an SQL error.
  std::vector<std::string> Column(const std::string& sql, const std::string& id) {
    auto r = testing::TestPool().Exec(Context(), sql, id);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    std::vector<std::string> out;
    for (const auto& row : r.value_or(pqxx::result())) out.push_back(row[0].as<std::string>());
    return out;
  }
  // A failed query gives -1, which no count can be, so a check for 0 rows fails as well.
  int64_t RowsNamed(const std::string& name) {
    auto r = testing::TestPool().Exec(Context(), "SELECT count(*) FROM workspaces WHERE name = $1",
                                      name);
    return r.has_value() ? (*r)[0][0].as<int64_t>() : -1;
  }

  fs::path root_;
  testing::FakeSlack slack_;
  std::unique_ptr<registry::Workspaces> workspaces_;
  // Holds pointers to the service and to base members; declared after workspaces_, it is also
  // destroyed before it.
  testing::RouteTableServer srv_;
  httpx::Client client_;
};

TEST_F(OrgRoutesTest, ListsTemplates) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  // The expected count of 4 needs the include expanded and the children counted: a, its children b
  // and c, then d.
  WriteFile(org() / "alpha" / "org.yaml",
            "name: Alpha\ndescription: first\nworkspaces: !include team.yaml\n");
  WriteFile(org() / "alpha" / "team.yaml", "- name: a\n  children: [{name: b}, {name: c}]\n- name: d\n");
  // The listing accepts org.yml too, while importing such a directory answers 404, as the next
  // test shows.
  WriteFile(org() / "beta" / "org.yml", "name: Beta\n");
  // The include fails, the text as written still parses.
  WriteFile(org() / "gamma" / "org.yaml", "name: Gamma\ndescription: !include missing.md\n");
  // The next four entries of org-templates must stay out of the listing: YAML that does not parse,
  // a directory without an org document, a plain file, and a link to a directory outside.
  WriteFile(org() / "broken" / "org.yaml", "name: [unclosed\n");
  WriteFile(org() / "empty-dir" / "notes.txt", "no document\n");
  WriteFile(org() / "file.yaml", "name: not a directory\n");
  WriteFile(root_ / "elsewhere" / "org.yaml", "name: Linked\n");
  fs::create_directory_symlink(root_ / "elsewhere", org() / "linked");

  Answer a = Call("GET", "/org/templates");
  ASSERT_EQ(a.status, 200) << a.body;
  // Arrays compare in order, so this also fixes the sequence by directory name. For gamma the
  // failed include leaves its argument as plain text, hence the description "missing.md".
  EXPECT_EQ(a.body, Json::parse(R"([
    {"dir": "alpha", "name": "Alpha", "description": "first", "workspaces": 4},
    {"dir": "beta", "name": "Beta", "description": "", "workspaces": 0},
    {"dir": "gamma", "name": "Gamma", "description": "missing.md", "workspaces": 0}])"));
  EXPECT_EQ(Call("GET", "/org/templates", "", "wrong").status, 401);
}

TEST_F(OrgRoutesTest, RefusesBeforeCreatingAnything) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  // The name is unique to this run, so one count at the end shows whether any of the templates
  // that carry it created a row.
  const std::string name = "refused-" + testing::UniqueId();
  const std::string node = "workspaces:\n  - name: " + name + "\n";
  WriteFile(org() / "yml-only" / "org.yml", "name: Y\n" + node);
  // The chain is org.yaml, a.yaml, b.yaml and a.yaml again. The error names the file met twice and
  // the line of the include in b.yaml, which is 1.
  WriteFile(org() / "cycle" / "org.yaml", "name: C\nx: !include a.yaml\n" + node);
  WriteFile(org() / "cycle" / "a.yaml", "y: !include b.yaml\n");
  WriteFile(org() / "cycle" / "b.yaml", "z: !include a.yaml\n");
  // The mapping stands on the second line of the text, which is the line the error reports.
  WriteFile(org() / "bad-yaml" / "org.yaml", "name: B\nworkspaces: {a: 1}\n");
  WriteFile(org() / "deep" / "org.yaml", "name: D\nx: !include 1.yaml\n" + node);
  // org.yaml includes 1.yaml and each file includes the next up to 17.yaml, which makes 17 nested
  // includes, one over the limit of 16. No file repeats, so the depth limit stops it and not the
  // cycle check.
  for (int i = 1; i <= 17; ++i) {
    WriteFile(org() / "deep" / (std::to_string(i) + ".yaml"),
              i == 17 ? "end: 1\n" : "d: !include " + std::to_string(i + 1) + ".yaml\n");
  }
  WriteFile(root_ / "server-secret.yaml", "leak: true\n");
  WriteFile(org() / "escape" / "org.yaml", "name: E\n\nx: !include linked.yaml\n" + node);
  fs::create_symlink(root_ / "server-secret.yaml", org() / "escape" / "linked.yaml");

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // A dir that leaves the root is a 400, but "a/../nowhere" resolves to a place inside it and is
  // merely not found, with the dir echoed as sent. An inline template without a name counts as no
  // template at all.
  for (const Case& c : std::vector<Case>{
           {R"({"dir": "../configs"})", 400, "invalid dir: path escapes root"},
           {R"({"dir": "/etc"})", 400, "invalid dir: absolute paths are not allowed"},
           {R"({"dir": "yml-only"})", 404, "org template not found: yml-only"},
           {R"({"dir": "a/../nowhere"})", 404, "org template not found: a/../nowhere"},
           {R"({})", 400, "provide 'dir' or 'template'"},
           {R"({"template": {"workspaces": [{"name": ")" + name + R"("}]}})", 400,
            "provide 'dir' or 'template'"},
           {R"({"dir": "cycle"})", 400,
            "!include expansion failed: !include cycle detected at \"a.yaml\" (line 1)"},
           {R"({"dir": "deep"})", 400,
            "!include expansion failed: !include: max depth 16 exceeded (possible cycle)"},
           {R"({"dir": "escape"})", 400,
            "!include expansion failed: !include \"linked.yaml\" at line 3: path escapes root"},
           {R"({"dir": "bad-yaml"})", 400,
            "invalid YAML: line 2: workspaces: expected a sequence, got a mapping"},
           {R"({"dir": 7})", 400, "field \"dir\" must be a string"},
       }) {
    Answer a = Call("POST", "/org/import", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    // The whole body is compared, so a field beside "error" would fail the case.
    EXPECT_EQ(a.body, Json({{"error", c.error}})) << c.body;
  }
  // The refusals must come before the first insert, whichever template caused them.
  EXPECT_EQ(RowsNamed(name), 0);
}

TEST_F(OrgRoutesTest, EmptyTemplatesAndWhichOneIsUsed) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  WriteFile(org() / "org.yaml", "name: Top\n");
  WriteFile(org() / "sub" / "org.yaml", "name: Sub\n");
  // "." means org-templates itself, so a document lying directly in it can be imported.
  Answer top = Import({{"dir", "."}});
  EXPECT_EQ(top.status, 201) << top.body;
  // A template without workspaces is still a success, with an empty array and not null.
  EXPECT_EQ(top.body, Json({{"org", "Top"}, {"workspaces", Json::array()}, {"count", 0}}));
  // "dir" wins over an inline template.
  Answer both = Import({{"dir", "sub"}, {"template", {{"name", "Inline"}}}});
  EXPECT_EQ(both.body["org"], "Sub");
  Answer inl = Import({{"template", {{"name", "Inline"}}}});
  EXPECT_EQ(inl.status, 201);
  EXPECT_EQ(inl.body["org"], "Inline");
}

TEST_F(OrgRoutesTest, InlineTreeWithoutDocker) {
  // The key has to be set before the import, since the webhook URL is expected in sealed form
  // further down.
  ASSERT_TRUE(crypto::SetKeyForTest(std::string(32, 'k')).has_value());
  ASSERT_NO_FATAL_FAILURE(Serve());
  ::setenv("ORG_TEST_HOOK", (slack_.WebhookPrefix() + "T/B/x").c_str(), 1);
  ::setenv("ADMIN_TOKEN", "server-admin-token", 1);
  ::unsetenv("ORG_TEST_UNSET");
  // Gives Dev a workspace_dir that differs from run to run.
  const std::string suffix = testing::UniqueId();
  // Boss takes runtime and tier from the defaults, Dev overrides both, and Agent is external. Of
  // the four schedules on Boss two share a name and two are invalid; of its six channels only the
  // first can be created. A braced list made up of string-led pairs becomes an object and any
  // other list an array, so the depth of the braces matters when editing this tree.
  Json tmpl = {
      {"name", "Acme"},
      {"defaults", {{"runtime", "crewai"}, {"tier", 3}}},
      {"workspaces",
       {{{"name", "Boss"},
         {"role", "leads"},
         {"canvas", {{"x", 10}, {"y", 20.5}}},
         {"schedules",
          {{{"name", "daily"}, {"cron_expr", "0 9 * * *"}, {"prompt", "first"}, {"enabled", false}},
           {{"name", "daily"}, {"cron_expr", "0 10 * * *"}, {"prompt", "second"}, {"enabled", false},
            {"timezone", "Europe/Berlin"}},
           {{"name", "bad-cron"}, {"cron_expr", "61 * * * *"}, {"prompt", "x"}},
           {{"name", "no-prompt"}, {"cron_expr", "0 9 * * *"}}}},
         {"channels",
          {{{"type", "slack"}, {"config", {{"webhook_url", "${ORG_TEST_HOOK}"}}},
            {"allowed_users", {"U1"}}},
           {{"type", ""}},
           {{"type", "carrier-pigeon"}},
           {{"type", "slack"}, {"config", {{"webhook_url", "${ORG_TEST_UNSET}"}}}},
           {{"type", "slack"}, {"config", {{"bot_token", "$ADMIN_TOKEN"}}}},
           {{"type", "slack"}, {"config", {{"channel_id", "C1"}}}}}},
         {"children",
          {{{"name", "Dev"}, {"runtime", "claude-code"}, {"tier", 1}, {"workspace_dir", "/srv/dev-" + suffix},
            {"workspace_access", "read_write"}},
           {{"name", "Agent"}, {"external", true}, {"url", "http://agent.test:9000"},
            {"schedules", {{{"name", "ext"}, {"cron_expr", "*/5 * * * *"}, {"prompt", "p"},
                            {"enabled", false}}}}}}}}}}};
  // Capturing starts after Serve, so only what is logged from the import on is counted below.
  logx::Capture log;
  Answer a = Import({{"template", tmpl}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.body["org"], "Acme");
  EXPECT_EQ(a.body["count"], 3);
  const Json& ws = a.body["workspaces"];
  ASSERT_EQ(ws.size(), 3u);
  // The answer lists the nodes in pre-order, a parent before its children, so the indexes follow
  // the template: Boss, Dev, Agent.
  const std::string boss = ws[0]["id"], dev = ws[1]["id"], agent = ws[2]["id"];
  // One channel is created and five are skipped, each with its own reason. ADMIN_TOKEN is set in
  // the environment, yet its entry is reported as missing env, and the reason shows the reference
  // as written and not its value.
  EXPECT_EQ(ws[0], Json({{"id", boss}, {"name", "Boss"}, {"tier", 3}, {"channels", {"slack"}},
                         {"channels_skipped", Json::parse(R"([
      {"workspace": "Boss", "type": "", "reason": "empty type"},
      {"workspace": "Boss", "type": "carrier-pigeon", "reason": "unknown adapter"},
      {"workspace": "Boss", "type": "slack", "reason": "missing env: [${ORG_TEST_UNSET}]"},
      {"workspace": "Boss", "type": "slack", "reason": "missing env: [$ADMIN_TOKEN]"},
      {"workspace": "Boss", "type": "slack",
       "reason": "missing required field: bot_token or webhook_url"}])")}}));
  // A node without channels has neither "channels" nor "channels_skipped" in its entry.
  EXPECT_EQ(ws[1], Json({{"id", dev}, {"name", "Dev"}, {"tier", 1}}));

  // Pre-order rows; without Docker every container node stays provisioning.
  EXPECT_EQ(Row(boss), "Boss|leads|3|crewai|provisioning|-|-|none|-|10,20.5");
  // Without a canvas the node still gets a layout row at 0,0; Row would print "no place" if none
  // had been written.
  EXPECT_EQ(Row(dev), "Dev|-|1|claude-code|provisioning|" + boss + "|/srv/dev-" + suffix +
                          "|read_write|-|0,0");
  // An external node ignores the default runtime crewai but still takes the default tier 3, and it
  // is online at once because no container has to report in.
  EXPECT_EQ(Row(agent), "Agent|-|3|external|online|" + boss + "|-|none|http://agent.test:9000|0,0");
  EXPECT_EQ(testing::StructureEvents(boss),
            (std::vector<StoredEvent>{{"WORKSPACE_PROVISIONING", {{"name", "Boss"}, {"tier", 3}}}}));
  // The external node gets the online event right after the provisioning one, while Boss stays at
  // the first.
  EXPECT_EQ(testing::StructureEvents(agent),
            (std::vector<StoredEvent>{{"WORKSPACE_PROVISIONING", {{"name", "Agent"}, {"tier", 3}}},
                                      {"WORKSPACE_ONLINE", {{"name", "Agent"}, {"external", true}}}}));

  // Two entries of one name leave the second; bad ones write nothing.
  EXPECT_THAT(Column("SELECT name || '|' || cron_expr || '|' || timezone || '|' || prompt || '|' "
                     "|| enabled || '|' || source || '|' || (next_run_at > now()) "
                     "FROM workspace_schedules WHERE workspace_id = $1 ORDER BY name",
                     boss),
              ElementsAre("daily|0 10 * * *|Europe/Berlin|second|false|template|true"));
  EXPECT_THAT(Column("SELECT name FROM workspace_schedules WHERE workspace_id = $1", agent),
              ElementsAre("ext"));
  // The webhook URL is sealed; the allowed users are kept.
  EXPECT_THAT(Column("SELECT channel_type || '|' || (channel_config->>'webhook_url' LIKE 'ec1:%') "
                     "|| '|' || allowed_users::text || '|' || enabled "
                     "FROM workspace_channels WHERE workspace_id = $1",
                     boss),
              ElementsAre("slack|true|[\"U1\"]|true"));
  // Three nodes must lead to a single channel reload; a higher count would mean that the reload
  // runs inside the loop over nodes.
  const std::vector<std::string> lines = log.Lines();
  auto reloads = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Channels: reload complete");
  });
  EXPECT_EQ(reloads, 1);
  // The bad schedules are only logged: the import still answers 201 and counts all three nodes.
  EXPECT_TRUE(log.Contains("Org import: Acme \u2014 3 workspaces created"));
  EXPECT_TRUE(log.Contains("Org import: invalid cron expression for schedule 'bad-cron' on Boss"));
  EXPECT_TRUE(log.Contains("Org import: schedule 'no-prompt' on Boss has empty prompt"));
  // The skipped channel refers to this token, so its value must not turn up in a log line.
  EXPECT_FALSE(log.Contains("server-admin-token"));
  ::unsetenv("ADMIN_TOKEN");
  ::unsetenv("ORG_TEST_HOOK");
}

// Nodes are created in pre-order and the first failure stops the walk. One, One-Kid and Two exist
// by the time Kid fails; Kid's sibling Never and the third root are not tried, and what was
// created stays.
TEST_F(OrgRoutesTest, AFailingNodeEndsTheImportWith207) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  // A unique name lets the row count below show that the root after the failure was never
  // inserted.
  const std::string third = "third-" + testing::UniqueId();
  // The template's .env supplies BASE, so "${BASE}/one" becomes "/srv/org/one" and passes as an
  // absolute path.
  WriteFile(org() / "fails" / ".env", "BASE=/srv/org\n");
  WriteFile(org() / "fails" / "org.yaml",
            "name: Fails\n"
            "workspaces:\n"
            "  - name: One\n"
            "    workspace_dir: ${BASE}/one\n"
            "    children: [{name: One-Kid}]\n"
            "  - name: Two\n"
            "    children:\n"
            "      - name: Kid\n"
            "        workspace_dir: relative/dir\n"
            "      - name: Never\n"
            "  - name: " + third + "\n");
  Answer a = Import({{"dir", "fails"}});
  ASSERT_EQ(a.status, 207) << a.body;
  EXPECT_EQ(a.body["error"], "workspace Kid: workspace_dir must be an absolute path");
  // The count covers the nodes created before the failure, without the failing one.
  EXPECT_EQ(a.body["count"], 3);
  std::vector<std::string> names;
  for (const Json& w : a.body["workspaces"]) names.push_back(w["name"]);
  EXPECT_THAT(names, ElementsAre("One", "One-Kid", "Two"));
  EXPECT_THAT(Row(a.body["workspaces"][0]["id"]), HasSubstr("|/srv/org/one|"));
  EXPECT_EQ(RowsNamed(third), 0);
  // Without Docker the .env values are not stored as secrets.
  EXPECT_TRUE(Column("SELECT key FROM workspace_secrets WHERE workspace_id = $1",
                     a.body["workspaces"][0]["id"])
                  .empty());
}

TEST_F(OrgRoutesTest, ProvisionedNodesGetFilesPluginsAndSecrets) {
  ASSERT_TRUE(crypto::SetKeyForTest(std::string(32, 'k')).has_value());
  // Records what provisioning would start and refuses it, so no container is made.
  registry::testing::ScriptedStart prov(testing::DockerClient(),
                                        Unavailable("not starting containers here"));
  ASSERT_NO_FATAL_FAILURE(Serve(&prov));
  // The alpha plugin has a nested file, so the checks can tell whether a whole directory is left
  // out.
  WriteFile(root_ / "plugins" / "alpha" / "plugin.yaml", "name: alpha\n");
  WriteFile(root_ / "plugins" / "alpha" / "skills" / "s.md", "skill\n");
  WriteFile(root_ / "plugins" / "beta" / "plugin.yaml", "name: beta\n");
  WriteFile(root_ / "plugins" / "gamma" / "plugin.yaml", "name: gamma\n");
  WriteFile(root_ / "plugins" / "top-level.txt", "never copied\n");
  // No node names a runtime; this directory is the default template that Plain and Escaper fall
  // back to.
  WriteFile(root_ / "configs" / "langgraph-default" / "config.yaml", "name: default\n");
  // The quotes around SHARED belong to the .env syntax and must not end up in the value.
  WriteFile(org() / "full" / ".env", "API_KEY=base\nSHARED=\"from base\"\n");
  // Overrides API_KEY for the node using this directory; SHARED still comes from the template's
  // file.
  WriteFile(org() / "full" / "lead" / ".env", "API_KEY=lead\n");
  // Outer blank lines, the indent of the first line and trailing blanks must go, leaving "Line
  // one" and "line two" in config.yaml.
  WriteFile(org() / "full" / "lead" / "start.md", "\n\n  Line one   \nline two\t\n\n");
  WriteFile(org() / "full" / "idle.md", "Check in.\n");
  // Node plugins are merged over the defaults, where a leading "-" or "!" removes a name. Lead
  // starts with alpha and beta, drops alpha, adds gamma and skips the missing one, which leaves
  // beta and gamma; Plain drops both and has none. An empty category list removes that category,
  // so docs disappears and bugs stays. An interval of 0 ends up as 600.
  WriteFile(org() / "full" / "org.yaml",
            "name: Full\n"
            "defaults:\n"
            "  plugins: [alpha, beta, '.', '..']\n"
            "  idle_prompt_file: idle.md\n"
            "  idle_interval_seconds: 0\n"
            "  category_routing: {bugs: [dev, \"qa team\"], docs: [writer]}\n"
            "workspaces:\n"
            "  - name: Lead\n"
            "    files_dir: lead\n"
            "    system_prompt: \"You lead.\\n\"\n"
            "    plugins: [-alpha, gamma, missing]\n"
            "    initial_prompt_file: start.md\n"
            "    category_routing: {docs: []}\n"
            "    children:\n"
            "      - name: Plain\n"
            "        category_routing: {docs: []}\n"
            "        plugins: ['!beta', '!alpha']\n"
            "        idle_prompt: ''\n"
            "  - name: Escaper\n"
            "    template: nowhere\n"
            "    files_dir: out/sub\n");
  // A files directory reached through a link to a server directory is no
  // template, nor is a missing one: the runtime's default is used.
  WriteFile(root_ / "server-dir" / "sub" / "config.yaml", "name: server\n");
  // The path full/out/sub stays inside the template as text, so only following the link shows that
  // it leads elsewhere.
  fs::create_directory_symlink(root_ / "server-dir", org() / "full" / "out");
  Answer a = Import({{"dir", "full"}});
  ASSERT_EQ(a.status, 201) << a.body;
  // The answer returns before provisioning is done, so the recorded configurations are complete
  // only once the service is idle.
  workspaces_->WaitIdleForTest();
  // Keyed by workspace id, so the checks do not depend on the order in which the nodes were
  // started.
  std::map<std::string, provisioner::WorkspaceConfig> started;
  for (provisioner::WorkspaceConfig& cfg : prov.Started()) started[cfg.workspace_id] = cfg;
  ASSERT_EQ(started.size(), 3u);
  const std::string lead = a.body["workspaces"][0]["id"];
  // Later lookups with [] do not invalidate references into a std::map, so both configurations can
  // be held side by side.
  const provisioner::WorkspaceConfig& l = started[lead];
  const provisioner::WorkspaceConfig& p = started[a.body["workspaces"][1]["id"]];
  EXPECT_EQ(started[a.body["workspaces"][2]["id"]].template_path,
            (root_ / "configs" / "langgraph-default").string());

  // The files directory replaces the runtime's default template.
  EXPECT_EQ(l.template_path, (org() / "full" / "lead").string());
  // Plain has no files_dir and does not take over its parent's, so it gets the default template.
  EXPECT_EQ(p.template_path, (root_ / "configs" / "langgraph-default").string());
  std::vector<std::string> lead_files;
  for (const auto& [path, bytes] : l.config_files) lead_files.push_back(path);
  // The full list is fixed here: alpha was removed, missing has no directory, and neither the
  // loose top-level.txt nor the names "." and ".." bring anything in.
  EXPECT_THAT(lead_files, ElementsAre(".auth_token", "config.yaml", "plugins/beta/plugin.yaml",
                                      "plugins/gamma/plugin.yaml", "system-prompt.md"));
  EXPECT_EQ(l.config_files.at("system-prompt.md"), "You lead.\n");
  EXPECT_THAT(l.config_files.at("config.yaml"),
              HasSubstr("\ncategory_routing:\n    bugs: [dev, qa team]\n"
                        "initial_prompt: |\n  Line one\n  line two\n"
                        "idle_interval_seconds: 600\nidle_prompt: |\n  Check in.\n"));
  EXPECT_EQ(p.config_files.count("plugins/alpha/skills/s.md"), 0u);
  EXPECT_EQ(p.config_files.count("plugins/beta/plugin.yaml"), 0u);
  // The idle settings follow the routing directly, which shows that Lead's initial prompt is not
  // handed down to its child; the idle prompt comes from the defaults.
  EXPECT_THAT(p.config_files.at("config.yaml"),
              HasSubstr("category_routing:\n    bugs: [dev, qa team]\n"
                        "idle_interval_seconds: 600\nidle_prompt: |\n  Check in.\n"));

  // .env values: the files directory's override the template's, sealed.
  EXPECT_EQ(l.env_vars.at("API_KEY"), "lead");
  EXPECT_EQ(l.env_vars.at("SHARED"), "from base");
  // Plain sees only the template's .env, as the override belongs to Lead's files directory.
  EXPECT_EQ(p.env_vars.at("API_KEY"), "base");
  // The two .env files are merged before storing, so API_KEY has one row and not two.
  EXPECT_THAT(Column("SELECT key || '|' || encryption_version FROM workspace_secrets "
                     "WHERE workspace_id = $1 ORDER BY key",
                     lead),
              ElementsAre("API_KEY|1", "SHARED|1"));
}

// The real engine: what a provisioned node's container holds.
class OrgEngineTest : public OrgRoutesTest {
 protected:
  void SetUp() override {
    OrgRoutesTest::SetUp();
    if (HasFatalFailure()) return;
    TOLVANIX_REQUIRE_DOCKER();
    docker_.emplace(testing::DockerClient());
  }
  // The base goes first: it stops the server and waits for provisioning, so no container can
  // appear after the removal below.
  void TearDown() override {
    OrgRoutesTest::TearDown();
    for (const std::string& id : cleanup_) testing::RemoveByPrefix("ws-" + id.substr(0, 12));
  }
  // The service holds a pointer to this object. Derived members are destroyed before base members,
  // so it is the reset in the base TearDown that ends the service in time.
  std::optional<provisioner::Provisioner> docker_;
  std::vector<std::string> cleanup_;
};

TEST_F(OrgEngineTest, ContainerGetsFilesPluginsAndSecrets) {
  ASSERT_TRUE(crypto::SetKeyForTest(std::string(32, 'k')).has_value());
  ASSERT_NO_FATAL_FAILURE(Serve(&*docker_));
  WriteFile(root_ / "plugins" / "helper" / "plugin.yaml", "name: helper\n");
  WriteFile(root_ / "plugins" / "helper" / "rules" / "r.md", "be kind\n");
  WriteFile(org() / "live" / ".env", "ORG_SECRET=\"s3cret value\"\n");
  WriteFile(org() / "live" / "node" / "notes.md", "from the files directory\n");
  WriteFile(org() / "live" / "org.yaml",
            "name: Live\n"
            "defaults: {plugins: [helper], category_routing: {ops: [sre]}}\n"
            "workspaces:\n"
            "  - name: Live Node\n"
            "    files_dir: node\n"
            "    system_prompt: Keep watch.\n"
            "    initial_prompt: Start here.\n");
  Answer a = Import({{"dir", "live"}});
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = a.body["workspaces"][0]["id"];
  // Noted before the next assertion, so the container is removed even when the test stops there.
  cleanup_.push_back(id);
  workspaces_->WaitIdleForTest();
  // On failure the row is printed, which shows the status the workspace ended in.
  ASSERT_TRUE(docker_->IsRunning(Context(), id).running) << Row(id);

  const std::string name = provisioner::ContainerName(id);
  // A failed read gives a marker with the path, so the comparison fails and names the file.
  auto read = [&](const std::string& path) {
    return docker_->ExecRead(Context(), name, path).value_or("<missing " + path + ">");
  };
  EXPECT_THAT(read("/configs/config.yaml"),
              HasSubstr("\ncategory_routing:\n    ops: [sre]\ninitial_prompt: |\n  Start here.\n"));
  // The prompt is written as it stands in the YAML, with no newline added.
  EXPECT_EQ(read("/configs/system-prompt.md"), "Keep watch.");
  EXPECT_EQ(read("/configs/notes.md"), "from the files directory\n");
  EXPECT_EQ(read("/configs/plugins/helper/plugin.yaml"), "name: helper\n");
  EXPECT_EQ(read("/configs/plugins/helper/rules/r.md"), "be kind\n");
  // Entries in this file end with a NUL byte. Matching it pins the end of the value, so leftover
  // quotes or extra text would fail; it is appended as a char because a string literal would stop
  // at it.
  EXPECT_THAT(read("/proc/1/environ"), HasSubstr(std::string("ORG_SECRET=s3cret value") + '\0'));
}

}  // namespace
}  // namespace tolvanix::handlers
