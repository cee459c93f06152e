/*
 * Exercises team expand and collapse through the served routes, over a test database and a configs
 * directory written to the temp folder. SetUp writes the templates but starts no server: a route
 * test first calls Serve, with a scripted provisioner or none, then makes a parent whose name
 * selects the template and posts to it with that parent's token. Outcomes are read back from the
 * JSON answer, the workspace rows and the stored structure events. The template lookup is also
 * tested directly, without a server.
 */
#include "handlers/team.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/broadcaster.h"
#include "provisioner/provisioner.h"
#include "registry/workspaces.h"
#include "team/team.h"
#include "testing/docker/testdocker.h"
#include "testing/events.h"
#include "testing/http.h"
#include "testing/provision/provision.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"
#include "wsauth/guards.h"

namespace tolvanix::handlers {
namespace {

namespace fs = std::filesystem;
using jsonx::Json;
using Answer = testing::JsonAnswer;
using testing::StoredEvent;

void WriteFile(const fs::path& p, const std::string& text) {
  // ofstream does not create directories. The temporary stream closes at the end of its statement,
  // so the file is complete on return.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A configs directory with a team template (found by its declared name, not
// its directory's), child templates and a template without a team.
class TeamRoutesTest : public testing::BroadcasterTest {
 protected:
  void SetUp() override {
    testing::BroadcasterTest::SetUp();
    if (HasFatalFailure()) return;
    // The unique name keeps runs that share the temp folder apart.
    configs_ = fs::temp_directory_path() / ("team-" + testing::UniqueId());
    // Five kinds of child, in the order the tests index them: 0 has a template, a name and a role;
    // 1 has a config alone and ends up named researcher; 2 has no config; 3 names a directory that
    // does not exist; 4 points outside the configs directory.
    WriteFile(configs_ / "squad-dir" / "config.yaml",
              "name: Research Squad\n"
              "sub_workspaces:\n"
              "  - config: writer\n    name: Lead Writer\n    role: writes\n"
              "  - config: researcher\n"
              "  - name: Loose\n"
              "  - config: missing\n    name: Ghost\n"
              "  - config: ../outside\n    name: Escapee\n");
    WriteFile(configs_ / "writer" / "config.yaml", "name: writer\n");
    WriteFile(configs_ / "researcher" / "config.yaml", "name: researcher\n");
    // This template really exists beside configs_, so Escapee is left unstarted because of where
    // it lies and not because the file is missing.
    WriteFile(configs_.parent_path() / "outside" / "config.yaml", "name: outside\n");
    WriteFile(configs_ / "solo" / "config.yaml", "name: solo\n");
  }
  void TearDown() override {
    // The server goes first because it was given a raw pointer to workspaces_. The error_code
    // overload keeps a failed cleanup from throwing.
    srv_.Stop();
    workspaces_.reset();
    std::error_code ec;
    fs::remove_all(configs_, ec);
  }
  // Serves the table over a Workspaces with this provisioner (or none).
  void Serve(provisioner::Provisioner* prov) {
    // Must be built before Start, which takes a raw pointer to it. Both get the same configs
    // directory.
    workspaces_ = std::make_unique<registry::Workspaces>(
        registry::WorkspacesConfig{.pool = testing::TestPool(),
                                   .redis = testing::TestRedis(),
                                   .events = *broadcaster_,
                                   .tokens = wsauth::test::TestTokens(),
                                   .access = access_,
                                   .platform_url = "http://platform.test",
                                   .configs_dir = configs_.string(),
                                   .provisioner = prov});
    srv_.Start({.hub = &hub_,
                .broadcaster = &*broadcaster_,
                .workspaces = workspaces_.get(),
                .configs_dir = configs_.string()});
  }
  // The name matters because expand looks up the template by the workspace's name, and the tier
  // because children inherit it. The token is kept in tokens_ for Post.
  std::string NewParent(const std::string& name, int tier = 3) {
    std::string id = wsauth::test::NewWorkspace();
    auto r = testing::TestPool().Exec(
        Context(), "UPDATE workspaces SET name = $2, tier = $3 WHERE id = $1", id, name, tier);
    EXPECT_TRUE(r.has_value());
    tokens_[id] = wsauth::test::Issue(id);
    return id;
  }
  Answer Post(const std::string& ws, const std::string& op) {
    // An id that did not come from NewParent has no entry in tokens_, and operator[] then sends an
    // empty bearer token.
    return testing::CallJson(client_,
                             {.method = "POST",
                              .url = "http://" + srv_.Host() + "/workspaces/" + ws + "/" + op,
                              .headers = {{"Authorization", "Bearer " + tokens_[ws]}}});
  }
  // name, tier, status, parent, canvas place of a workspace's row.
  std::string Row(const std::string& id) {
    // The fields are joined as name|role|tier|status|place, for example "alpha|-|1|removed|no
    // place". In SQL a NULL operand makes the whole concatenation NULL, so role and place have
    // fallbacks, and the LEFT JOIN keeps a workspace that has no layout. No row gives an empty
    // string.
    auto r = testing::TestPool().Exec(
        Context(),
        "SELECT w.name || '|' || COALESCE(w.role, '-') || '|' || w.tier || '|' || w.status || "
        "'|' || COALESCE(cl.x::text || ',' || cl.y::text, 'no place') "
        "FROM workspaces w LEFT JOIN canvas_layouts cl ON cl.workspace_id = w.id WHERE w.id = $1",
        id);
    EXPECT_TRUE(r.has_value());
    return r.has_value() && r->size() == 1 ? (*r)[0][0].as<std::string>() : "";
  }

  fs::path configs_;
  // Declared before workspaces_, which is built with it, so it is destroyed later.
  registry::AccessRule access_{testing::TestPool()};
  std::unique_ptr<registry::Workspaces> workspaces_;
  testing::RouteTableServer srv_;
  httpx::Client client_;
  std::map<std::string, std::string> tokens_;
};

TEST_F(TeamRoutesTest, FindsTheTemplateBySlugOrDeclaredName) {
  WriteFile(configs_ / "json-named" / "config.yaml", R"({"NAME": "From Json"})");
  struct Case {
    std::string name;
    std::optional<std::string> dir;
  };
  // "Solo" matches the directory solo through its slug. "Research Squad" matches no directory and
  // is found by the name declared in squad-dir, but "research squad" is not, so declared names
  // compare case-sensitively. "From Json" shows that a JSON file with an upper-case key is
  // accepted too.
  for (const Case& c : std::vector<Case>{{"Solo", "solo"},
                                         {"Research Squad", "squad-dir"},
                                         {"research squad", std::nullopt},
                                         {"From Json", "json-named"},
                                         {"nobody", std::nullopt}}) {
    auto got = team::findTemplateDirByName(configs_.string(), c.name);
    EXPECT_EQ(got, c.dir.has_value() ? std::optional((configs_ / *c.dir).string()) : std::nullopt)
        << c.name;
  }
}

TEST_F(TeamRoutesTest, ExpandWithoutAnEngineCreatesEveryChild) {
  // With no provisioner nothing is started, which leaves the created rows and events to look at on
  // their own.
  ASSERT_NO_FATAL_FAILURE(Serve(nullptr));
  std::string parent = NewParent("Research Squad");
  Answer a = Post(parent, "expand");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["status"], "expanded");
  const Json& children = a.body["children"];
  // Ghost and Escapee count as well: an unusable template does not stop the child from being
  // created.
  ASSERT_EQ(children.size(), 5u);
  std::vector<std::string> names, ids;
  // Rebuilds the answered list to compare with the parent's event below, which must carry the same
  // children.
  Json listed = Json::array();
  for (const Json& c : children) {
    names.push_back(c["name"]);
    ids.push_back(c["id"]);
    listed.push_back(c);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"Lead Writer", "researcher", "Loose", "Ghost", "Escapee"}));
  EXPECT_EQ(children[0]["role"], "writes");
  // A child without a role is answered with an empty string, while its row holds NULL, shown as
  // "-" by Row below.
  EXPECT_EQ(children[1]["role"], "");
  // Tier 3 is the parent's, from NewParent's default; a new child is placed at 0,0.
  EXPECT_EQ(Row(ids[0]), "Lead Writer|writes|3|provisioning|0,0");
  EXPECT_EQ(Row(ids[1]), "researcher|-|3|provisioning|0,0");
  for (const std::string& id : ids) {
    EXPECT_EQ(testing::StructureEvents(id).at(0).type, "WORKSPACE_PROVISIONING");
  }
  EXPECT_EQ(testing::StructureEvents(ids[2]).at(0).payload,
            Json({{"name", "Loose"}, {"tier", 3}, {"parent_id", parent}}));
  // Comparing the whole list also shows that the parent gets a single event and not one per child.
  EXPECT_EQ(testing::StructureEvents(parent),
            (std::vector<StoredEvent>{{"WORKSPACE_EXPANDED", {{"children", listed}}}}));

  // Children may talk to their parent.
  auto parent_of = testing::TestPool().Exec(
      Context(), "SELECT count(*) FROM workspaces WHERE parent_id = $1", parent);
  ASSERT_TRUE(parent_of.has_value());
  EXPECT_EQ((*parent_of)[0][0].as<int64_t>(), 5);
}

TEST_F(TeamRoutesTest, ExpandRefusesBeforeCreatingAnything) {
  ASSERT_NO_FATAL_FAILURE(Serve(nullptr));
  // The directory matches the slug, so the file is found although its YAML, with an unclosed list,
  // cannot be parsed. That makes it a 500 and not "no config found".
  WriteFile(configs_ / "broken" / "config.yaml", "name: broken\nsub_workspaces: [unclosed\n");
  struct Case {
    std::string name;
    int status;
    std::string error;
  };
  for (const Case& c :
       std::vector<Case>{{"solo", 400, "workspace has no sub_workspaces defined in config"},
                         {"Nobody Here", 400, "no config found for workspace"},
                         {"broken", 500, "failed to parse config"}}) {
    std::string id = NewParent(c.name);
    Answer a = Post(id, "expand");
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, Json({{"error", c.error}})) << c.name;
    auto n = testing::TestPool().Exec(Context(),
                                      "SELECT count(*) FROM workspaces WHERE parent_id = $1", id);
    ASSERT_TRUE(n.has_value());
    // No child rows after a refusal: the template is found, parsed and checked for children before
    // anything is inserted.
    EXPECT_EQ((*n)[0][0].as<int64_t>(), 0) << c.name;
  }
  // An id without a row: through the same-origin canvas, since no token is
  // issued for it.
  wsauth::SetCanvasProxyActiveForTest(true);
  Answer missing = testing::CallJson(
      client_, {.method = "POST",
                .url = "http://" + srv_.Host() + "/workspaces/" + testing::UniqueId() + "/expand",
                .headers = {{"Origin", "http://" + srv_.Host()}}});
  wsauth::SetCanvasProxyActiveForTest(std::nullopt);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, Json({{"error", "workspace not found"}}));
}

TEST_F(TeamRoutesTest, OnlyChildrenWithATemplateInsideStartAndAFailedStartFails) {
  // Fails the starts with this error and records the configurations it was given.
  registry::testing::ScriptedStart prov(testing::DockerClient(), Unavailable("engine said no"));
  ASSERT_NO_FATAL_FAILURE(Serve(&prov));
  // Tier 2 differs from NewParent's default of 3, so the tier check below shows that the value
  // comes from the parent.
  std::string parent = NewParent("Research Squad", 2);
  Answer a = Post(parent, "expand");
  ASSERT_EQ(a.status, 200);
  const std::string writer = a.body["children"][0]["id"];
  const std::string researcher = a.body["children"][1]["id"];
  // The two started children end "failed", announced; the others stay
  // provisioning.
  for (const std::string& id : {writer, researcher}) {
    // A start may finish after the answer was sent, so the stored events are polled. The round
    // limit turns a missing event into a failure instead of an endless loop.
    for (int i = 0; testing::StructureEvents(id).back().type != "WORKSPACE_PROVISION_FAILED"; ++i) {
      ASSERT_LT(i, 100000) << "child " << id << " never announced failed";
      std::this_thread::yield();
    }
    EXPECT_EQ(testing::StructureEvents(id).back().payload, Json({{"error", "engine said no"}}));
    // Read without another wait, so the status must be written no later than the event is stored.
    EXPECT_NE(Row(id).find("|failed|"), std::string::npos) << Row(id);
  }
  // Loose, Ghost and Escapee have no template inside the configs directory, so no start is
  // attempted and their status does not change.
  for (int i = 2; i < 5; ++i) {
    EXPECT_NE(Row(a.body["children"][i]["id"]).find("|provisioning|"), std::string::npos) << i;
  }
  const std::vector<provisioner::WorkspaceConfig> started = prov.Started();
  ASSERT_EQ(started.size(), 2u);
  for (const provisioner::WorkspaceConfig& cfg : started) {
    // The exact map shows that the parent's id is the one variable passed to a child.
    EXPECT_EQ(cfg.env_vars, (std::map<std::string, std::string>{{"PARENT_ID", parent}}));
    EXPECT_EQ(cfg.tier, 2);
    // The child's configuration is handed over as a template path, not as file contents.
    EXPECT_TRUE(cfg.config_files.empty());
    EXPECT_EQ(cfg.platform_url, "http://platform.test");
  }
  std::vector<std::string> templates = {started[0].template_path, started[1].template_path};
  // The two starts may be recorded in either order.
  std::sort(templates.begin(), templates.end());
  EXPECT_EQ(templates, (std::vector<std::string>{(configs_ / "researcher").string(),
                                                 (configs_ / "writer").string()}));
}

TEST_F(TeamRoutesTest, CollapseRemovesLiveDirectChildrenOnly) {
  ASSERT_NO_FATAL_FAILURE(Serve(nullptr));
  std::string parent = NewParent("solo");
  // Inserts a workspace with the given status, then sets its name and parent. The layout at 5,5 is
  // there so that the checks can tell whether collapse deleted it.
  auto child = [&](const std::string& name, const std::string& of, const std::string& status) {
    std::string id = wsauth::test::NewWorkspace(status);
    auto r = testing::TestPool().Exec(
        Context(), "UPDATE workspaces SET name = $2, parent_id = $3 WHERE id = $1", id, name, of);
    EXPECT_TRUE(r.has_value());
    auto l = testing::TestPool().Exec(
        Context(), "INSERT INTO canvas_layouts (workspace_id, x, y) VALUES ($1, 5, 5)", id);
    EXPECT_TRUE(l.has_value());
    return id;
  };
  std::string a = child("alpha", parent, "online");
  std::string b = child("beta", parent, "failed");
  std::string gone = child("gone", parent, "removed");
  // A child of alpha, not of the collapsed parent, to show that collapse goes one level deep.
  std::string grandchild = child("grand", a, "online");

  Answer res = Post(parent, "collapse");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body["status"], "collapsed");
  std::vector<std::string> removed = res.body["removed"];
  // The order of the removed names is not part of what is checked.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"alpha", "beta"}));
  // The row itself stays: its status becomes removed and its layout is deleted.
  EXPECT_EQ(Row(a), "alpha|-|1|removed|no place");
  EXPECT_EQ(Row(b), "beta|-|1|removed|no place");
  // Still online at its place, although its own parent has just been removed.
  EXPECT_EQ(Row(grandchild), "grand|-|1|online|5,5");
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(testing::StructureEvents(id),
              (std::vector<StoredEvent>{{"WORKSPACE_REMOVED", Json::object()}}));
  }
  // Already removed before the collapse, so it is neither listed nor announced again.
  EXPECT_TRUE(testing::StructureEvents(gone).empty());
  auto collapsed = testing::StructureEvents(parent);
  ASSERT_EQ(collapsed.size(), 1u);
  EXPECT_EQ(collapsed[0].type, "WORKSPACE_COLLAPSED");
  EXPECT_EQ(collapsed[0].payload["removed_children"].size(), 2u);

  // Again, with none left: still announced.
  Answer none = Post(parent, "collapse");
  // With no live children left the call still succeeds, and the list is an empty array rather than
  // null.
  EXPECT_EQ(none.body, Json({{"status", "collapsed"}, {"removed", Json::array()}}));
  EXPECT_EQ(testing::StructureEvents(parent).back(),
            (StoredEvent{"WORKSPACE_COLLAPSED", {{"removed_children", Json::array()}}}));
}

}  // namespace
}  // namespace tolvanix::handlers
