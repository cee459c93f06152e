/*
 * Checks importing against a real test database, with a scripted provisioner in place of Docker.
 * Each test builds a small bundle tree, imports it and reads back the rows, the recorded events
 * and the configurations handed to the provisioner. Since provisioning runs in background tasks,
 * tests with a provisioner call WaitIdleForTest before they look at the outcome. The cases cover a
 * plain import, a row the database refuses, a successful start and a start that fails or overruns
 * its deadline.
 */
#include "bundles/importer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "bundles/exporter.h"
#include "db/postgres.h"
#include "provisioner/provisioner.h"
#include "testing/docker/testdocker.h"
#include "testing/events.h"

namespace tolvanix::bundles {
namespace {

// Start as the test scripts it: an answer, or a wait for the task's deadline.
class StandInProvisioner : public provisioner::Provisioner {
 public:
  // The base class gets a null Docker client, which works here because Start, the method the
  // importer calls, is overridden.
  explicit StandInProvisioner(Result<std::string> answer, bool hang = false)
      : Provisioner(nullptr), answer_(std::move(answer)), hang_(hang) {}
  Result<std::string> Start(const Context& ctx, const provisioner::WorkspaceConfig& cfg) override {
    {
      // The lock covers only the recording. Tasks of several workspaces call this at once, and a
      // hanging call that kept the lock would block the others and Started().
      std::lock_guard lock(mu_);
      started_.push_back(cfg);
    }
    if (hang_) {
      // Returns once the task's deadline passes, so the error handed back is the context's own and
      // the importer sees what an overdue start looks like.
      ctx.Wait();
      return Fail(ctx.Err().error());
    }
    return answer_;
  }
  // Returns a copy made under the lock, so the caller can read it while tasks are still adding
  // entries.
  std::vector<provisioner::WorkspaceConfig> Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  const Result<std::string> answer_;
  const bool hang_;
  mutable std::mutex mu_;
  std::vector<provisioner::WorkspaceConfig> started_;  // guarded by mu_
};

// The optional fields are columns that may be NULL, which lets a test tell NULL from an empty
// string.
struct Row {
  std::string name;
  std::optional<std::string> role;
  int tier;
  std::optional<std::string> runtime, status, parent_id, url, source_bundle_id;
};

Row ReadRow(const std::string& id) {
  auto r = testing::TestPool().Exec(Context(),
                                    "SELECT name, role, tier, runtime, status, parent_id::text, "
                                    "url, source_bundle_id FROM workspaces WHERE id = $1",
                                    id);
  EXPECT_TRUE(r.has_value() && r->size() == 1);
  // EXPECT does not leave the function, so a missing row ends here with an empty Row and the
  // caller's comparisons fail instead of reading past the result.
  if (!r.has_value() || r->empty()) return {};
  auto opt = [](const pqxx::field& f) {
    return f.is_null() ? std::nullopt : std::optional<std::string>(f.as<std::string>());
  };
  const auto& row = (*r)[0];
  return {row[0].as<std::string>(), opt(row[1]), row[2].as<int>(),   opt(row[3]),
          opt(row[4]),              opt(row[5]), opt(row[6]),        opt(row[7])};
}

// A root with each kind of content and a child with as little as possible. The child has no
// description and its config.yaml names no runtime, so it shows the defaults: a NULL role and the
// runtime "langgraph".
Bundle Tree() {
  Bundle child;
  child.id = "old-child";
  child.name = "child";
  child.tier = 0;
  child.prompts["config.yaml"] = "name: child\n";
  Bundle root;
  root.id = "old-root";
  root.name = "root";
  root.description = "lead";
  root.tier = 3;
  root.system_prompt = "be brief";
  root.prompts["config.yaml"] = "name: root\nruntime: claude-code\n";
  root.skills.push_back(
      {.id = "web", .name = "web", .description = "", .files = {{"SKILL.md", "# web"}}});
  root.sub_workspaces.push_back(child);
  return root;
}

class ImportTest : public testing::BroadcasterTest {
 protected:
  // Importer can be neither copied nor moved; returning it works because the object is built
  // directly in the caller's variable.
  Importer Make(provisioner::Provisioner* prov,
                std::chrono::milliseconds timeout = std::chrono::seconds(180)) {
    return Importer({.pool = testing::TestPool(),
                     .events = *broadcaster_,
                     .provisioner = prov,
                     .platform_url = "http://platform.test:8080",
                     .provision_timeout = timeout});
  }
};

TEST_F(ImportTest, WritesTheTreeAndAnnouncesItWithoutAProvisioner) {
  Importer importer = Make(nullptr);
  Bundle tree = Tree();
  // Has no id, to show that source_bundle_id becomes NULL and not an empty string.
  Bundle anonymous;
  anonymous.name = "no id";
  tree.sub_workspaces.push_back(anonymous);
  ImportResult r = importer.Import(Context(), tree, std::nullopt);

  EXPECT_EQ(r.status, "provisioning");
  ASSERT_EQ(r.children.size(), 2u);
  // The expected JSON has no "error" key and gives the two leaves no "children", so the dump also
  // proves that empty parts are left out.
  EXPECT_EQ(ToJson(r).dump(),
            nlohmann::ordered_json(
                {{"workspace_id", r.workspace_id},
                 {"name", "root"},
                 {"status", "provisioning"},
                 {"children",
                  {{{"workspace_id", r.children[0].workspace_id},
                    {"name", "child"},
                    {"status", "provisioning"}},
                   {{"workspace_id", r.children[1].workspace_id},
                    {"name", "no id"},
                    {"status", "provisioning"}}}}})
                .dump());

  Row root = ReadRow(r.workspace_id);
  EXPECT_EQ(root.role, "lead");
  EXPECT_EQ(root.tier, 3);
  EXPECT_EQ(root.runtime, "claude-code");
  EXPECT_EQ(root.status, "provisioning");
  EXPECT_EQ(root.parent_id, std::nullopt);
  EXPECT_EQ(root.source_bundle_id, "old-root");
  Row child = ReadRow(r.children[0].workspace_id);
  EXPECT_EQ(child.role, std::nullopt);
  EXPECT_EQ(child.tier, 0);
  EXPECT_EQ(child.runtime, "langgraph");
  // The parent is the root's new id, while "old-root" lives on only in source_bundle_id.
  EXPECT_EQ(child.parent_id, r.workspace_id);
  EXPECT_EQ(child.source_bundle_id, "old-child");
  EXPECT_EQ(ReadRow(r.children[1].workspace_id).source_bundle_id, std::nullopt);

  // Events are stored by workspace, so the root shows exactly one although three workspaces were
  // imported.
  EXPECT_EQ(testing::StructureEvents(r.workspace_id),
            (std::vector<testing::StoredEvent>{
                {"WORKSPACE_PROVISIONING",
                 {{"name", "root"}, {"tier", 3}, {"source_bundle_id", "old-root"}}}}));
}

TEST_F(ImportTest, ARowThatCannotBeWrittenFailsItsSubtreeOnly) {
  Importer importer = Make(nullptr);
  Bundle tree = Tree();
  // 1 << 40 is 1099511627776, far above the 2147483647 that a 32-bit integer column holds, so the
  // insert itself is refused.
  tree.sub_workspaces[0].tier = int64_t{1} << 40;  // beyond the column's range
  // Valid by itself, so its absence from the result shows that it was skipped because its parent
  // failed.
  tree.sub_workspaces[0].sub_workspaces.push_back(Tree());
  ImportResult r = importer.Import(Context(), tree, std::nullopt);
  // The failure stays with the child: the root's row was already written and keeps its own status.
  EXPECT_EQ(r.status, "provisioning");
  ASSERT_EQ(r.children.size(), 1u);
  EXPECT_EQ(r.children[0].status, "failed");
  EXPECT_TRUE(r.children[0].error.starts_with("failed to create workspace record: "))
      << r.children[0].error;
  EXPECT_TRUE(r.children[0].children.empty());
  EXPECT_EQ(ToJson(r.children[0]).count("error"), 1u);
}

TEST_F(ImportTest, EachWorkspaceIsStartedWithItsFilesAndItsOutcomeRecorded) {
  StandInProvisioner prov(std::string("http://127.0.0.1:40001"));
  Importer importer = Make(&prov);
  ImportResult r = importer.Import(Context(), Tree(), std::nullopt);
  importer.WaitIdleForTest();

  auto started = prov.Started();
  ASSERT_EQ(started.size(), 2u);
  // The two tasks may start in either order, so the root's configuration is picked by its id and
  // not by its position.
  const auto& cfg = started[0].workspace_id == r.workspace_id ? started[0] : started[1];
  // Prompts keep their names, a skill's files go under skills/ and its id, and the system prompt
  // becomes system-prompt.md.
  EXPECT_EQ(cfg.config_files,
            (std::map<std::string, std::string>{
                {"config.yaml", "name: root\nruntime: claude-code\n"},
                {"skills/web/SKILL.md", "# web"},
                {"system-prompt.md", "be brief"}}));
  EXPECT_EQ(cfg.tier, 3);
  EXPECT_EQ(cfg.runtime, "claude-code");
  EXPECT_EQ(cfg.platform_url, "http://platform.test:8080");
  // A workspace from a bundle gets neither environment variables nor a template, only its own
  // files.
  EXPECT_TRUE(cfg.env_vars.empty());
  EXPECT_EQ(cfg.template_path, "");
  EXPECT_EQ(ReadRow(r.workspace_id).url, "http://127.0.0.1:40001");
  EXPECT_EQ(ReadRow(r.children[0].workspace_id).url, "http://127.0.0.1:40001");
  EXPECT_EQ(ReadRow(r.workspace_id).status, "provisioning");  // the agent's registration moves it on
}

TEST_F(ImportTest, AFailedOrOverdueStartMarksTheWorkspaceFailed) {
  struct Case {
    const char* name;
    StandInProvisioner prov;
    // The text that must arrive unchanged in the failure event, whether it comes from the
    // provisioner or from the expired context.
    std::string error;
  } cases[] = {
      {"refused", StandInProvisioner(Unavailable("no such image")), "no such image"},
      {"overdue", StandInProvisioner(std::string("never"), /*hang=*/true),
       "context deadline exceeded"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 200 milliseconds matter to the overdue case alone, as the refused start answers at once.
    // The importer lives inside the loop, so it is gone before the provisioner it points to.
    Importer importer = Make(&c.prov, std::chrono::milliseconds(200));
    Bundle single = Tree();
    // With one workspace there is one task, and the events below belong to it.
    single.sub_workspaces.clear();
    ImportResult r = importer.Import(Context(), single, std::nullopt);
    EXPECT_EQ(r.status, "provisioning");  // answered before the task ends
    importer.WaitIdleForTest();
    Row row = ReadRow(r.workspace_id);
    // In the overdue case the task's context has already expired, so this also shows that the
    // failure is written on a separate one.
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.url, std::nullopt);
    auto events = testing::StructureEvents(r.workspace_id);
    // The first event is the announcement made by Import, the second the failure reported by the
    // task.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, "WORKSPACE_PROVISION_FAILED");
    EXPECT_EQ(events[1].payload, jsonx::Json({{"error", c.error}}));
  }
}

}  // namespace
}  // namespace tolvanix::bundles
