/*
 * Checks exporting against a real test database, with the contents taken first from template
 * directories on disk and then from running containers. A fixture writes a small configs
 * directory, a helper inserts workspace rows, and the tests compare the exported bundle with what
 * those two hold. The last test closes the circle: it exports a tree from templates, imports it
 * through the Docker engine, exports the new containers and expects the same tree once both sides
 * are normalised. That test needs Docker, while the others pass a null client and so read
 * templates alone.
 */
#include "bundles/exporter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "bundles/importer.h"
#include "db/postgres.h"
#include "docker/client.h"
#include "provisioner/provisioner.h"
#include "testing/docker/testdocker.h"
#include "testing/events.h"
#include "testing/stores.h"

namespace tolvanix::bundles {
namespace {

namespace fs = std::filesystem;

// Writes a configs directory; the files keep their surrounding white space.
class ConfigsFixture {
 public:
  // The directory name carries a unique id, so tests running side by side do not share files. The
  // names matter as much as the texts: in name order they are aaa-no-config, alpha, beta, so the
  // fallback has to pass over a directory without config.yaml before it reaches alpha.
  ConfigsFixture() : root_(fs::temp_directory_path() / ("bundles-" + testing::UniqueId())) {
    Write("alpha/config.yaml", "name: Alpha\nruntime: crewai\n");
    Write("alpha/system-prompt.md", "alpha prompt\n");
    Write("alpha/skills/web/SKILL.md", "---\nname: web\n---\n# Web\n\nBrowses pages.\n");
    Write("alpha/skills/web/lib/tool.py", "print(1)\n");
    // A plain file among the skill directories, there to show that it does not become a skill of
    // its own.
    Write("alpha/skills/NOTES", "a file, not a skill");
    Write("beta/config.yaml", "name: Beta Root\n");
    Write("beta/system-prompt.md", "beta prompt");
    Write("aaa-no-config/system-prompt.md", "never used");
  }
  ~ConfigsFixture() { fs::remove_all(root_); }
  // Creates the parent directories first, since an output stream does not make them. Binary mode
  // keeps each newline as written, which the exact comparisons of untrimmed text rely on.
  void Write(const std::string& rel, const std::string& text) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  std::string dir() const { return root_.string(); }

 private:
  fs::path root_;
};

// Inserts a row directly and returns its new id. Role, tier and agent card are the same for each
// row, so the tests can expect "lead", 3 and the url without passing them. A parent of nullopt is
// stored as NULL, which makes the row a root.
std::string AddWorkspace(const std::string& name, const std::optional<std::string>& parent,
                         const std::string& status = "online") {
  std::string id = testing::UniqueId();
  auto r = testing::TestPool().Exec(
      Context(),
      "INSERT INTO workspaces (id, name, role, tier, status, parent_id, agent_card) "
      "VALUES ($1, $2, 'lead', 3, $3, $4, '{\"url\": \"http://agent\"}')",
      id, name, status, parent);
  // Does not stop the test on failure: the id is returned either way, and the cause is in the
  // failure message.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return id;
}

class ExportTest : public testing::BroadcasterTest {
 protected:
  ConfigsFixture configs_;
};

// The id is freshly made and never inserted, so the lookup finds no row. Both the kind of the
// error and its exact text are checked.
TEST_F(ExportTest, UnknownWorkspaceIsNotFound) {
  std::string id = testing::UniqueId();
  auto b = Export(Context(), testing::TestPool(), id, configs_.dir(), nullptr);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(IsNotFound(b.error()));
  EXPECT_EQ(b.error().message(), "workspace " + id + " not found");
}

// The root itself is "removed" and still exports, because it is asked for by id; the status filter
// applies to children, which is why "Gone" is missing from the result.
TEST_F(ExportTest, TreeFromTheConfigsDirectoryWithLiveChildrenOnly) {
  std::string root = AddWorkspace("Beta Root", std::nullopt, "removed");
  std::string child = AddWorkspace("Unmatched", root);
  AddWorkspace("Gone", root, "removed");
  // A parent cycle: the root is also its child's child.
  ASSERT_TRUE(testing::TestPool()
                  .Exec(Context(), "UPDATE workspaces SET parent_id = $2 WHERE id = $1", root, child)
                  .has_value());

  auto b = Export(Context(), testing::TestPool(), root, configs_.dir(), nullptr);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  // Comparing the dumped text of ordered JSON checks the order of the keys as well as their
  // values. The child's JSON is taken from the result itself, so this comparison proves only that
  // there is exactly one child; its contents are checked field by field below.
  EXPECT_EQ(ToJson(*b).dump(),
            nlohmann::ordered_json({{"schema", "1.0"},
                                    {"id", root},
                                    {"name", "Beta Root"},
                                    {"description", "lead"},
                                    {"tier", 3},
                                    {"model", ""},
                                    {"system_prompt", "beta prompt"},
                                    {"skills", nlohmann::ordered_json::array()},
                                    {"tools", nlohmann::ordered_json::array()},
                                    {"prompts", {{"config.yaml", "name: Beta Root\n"}}},
                                    {"sub_workspaces", {ToJson(b->sub_workspaces.at(0))}},
                                    {"agent_card", {{"url", "http://agent"}}},
                                    {"author", ""},
                                    {"version", "1.0.0"}})
                .dump());

  // No template names the child: the first with a config.yaml serves, untrimmed.
  const Bundle& sub = b->sub_workspaces.at(0);
  EXPECT_EQ(sub.id, child);
  EXPECT_EQ(sub.system_prompt, "alpha prompt\n");
  EXPECT_EQ(sub.prompts.at("config.yaml"), "name: Alpha\nruntime: crewai\n");
  // alpha/skills holds the directory web and the file NOTES, and only the directory counts.
  ASSERT_EQ(sub.skills.size(), 1u);
  EXPECT_EQ(sub.skills[0].id, "web");
  EXPECT_EQ(sub.skills[0].name, "web");
  // The description is the first text after the front matter and the heading, not the name given
  // in the front matter.
  EXPECT_EQ(sub.skills[0].description, "Browses pages.");
  // Keys are paths relative to the skill's directory, nested ones included, and the texts keep
  // their final newline.
  EXPECT_EQ(sub.skills[0].files,
            (std::map<std::string, std::string>{
                {"SKILL.md", "---\nname: web\n---\n# Web\n\nBrowses pages.\n"},
                {"lib/tool.py", "print(1)\n"}}));
  EXPECT_TRUE(sub.sub_workspaces.empty());  // the root is not exported twice
}

// The configs directory does not exist at all here. Export still succeeds, with the fields from
// the database and empty contents, so a missing template is not an error.
TEST_F(ExportTest, WithoutAnyTemplateTheContentsStayEmpty) {
  std::string id = AddWorkspace("Alone", std::nullopt);
  auto b = Export(Context(), testing::TestPool(), id, configs_.dir() + "/missing", nullptr);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->system_prompt, "");
  EXPECT_TRUE(b->prompts.empty());
  EXPECT_TRUE(b->skills.empty());
}

TEST(FindConfigDirTest, AConfigThatIsNoFileIsNoConfig) {
  ConfigsFixture configs;
  // "aa-dir-config" sorts before both "aaa-no-config" and "alpha", since '-' comes before 'a'. It
  // would therefore be the first choice if a directory called config.yaml were taken for a file.
  fs::create_directories(fs::path(configs.dir()) / "aa-dir-config" / "config.yaml");
  fs::create_directories(fs::path(configs.dir()) / "aa-dir-config" / "system-prompt.md");
  EXPECT_EQ(findConfigDir(configs.dir(), "Unmatched"), configs.dir() + "/alpha");

  Bundle b;
  // Loads the directory that the search passed over, to show that the loader too leaves out
  // entries that are directories instead of failing on them.
  loadFromConfigDir(b, configs.dir() + "/aa-dir-config");
  EXPECT_TRUE(b.prompts.empty());
  EXPECT_EQ(b.system_prompt, "");
}

// What survives a round trip: import keeps neither the ids nor the agent
// cards, and a container's files are read trimmed.
void Normalise(Bundle& b) {
  // Ids differ because import makes new ones. Name, tier, model and the rest are left untouched,
  // so the final comparison still covers them.
  b.id.clear();
  b.agent_card = nullptr;
  b.system_prompt = std::string(TrimSpace(b.system_prompt));
  for (auto& [key, text] : b.prompts) text = std::string(TrimSpace(text));
  for (Skill& s : b.skills) {
    for (auto& [path, text] : s.files) text = std::string(TrimSpace(text));
    if (auto it = s.files.find("SKILL.md"); it != s.files.end()) {
      // The description is worked out again from the trimmed text, so that both sides derive it
      // from identical input.
      s.description = extractDescription(it->second);
    }
  }
  for (Bundle& child : b.sub_workspaces) Normalise(child);
}

TEST_F(ExportTest, ATreeImportedThroughTheEngineExportsTheSameFromItsContainers) {
  TOLVANIX_REQUIRE_DOCKER();
  std::string root = AddWorkspace("Beta Root", std::nullopt);
  AddWorkspace("Unmatched", root);
  auto first = Export(Context(), testing::TestPool(), root, configs_.dir(), nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().message();

  auto docker = testing::DockerClient();
  // Declared before the importer, whose background tasks use it through a pointer, so it outlives
  // them.
  provisioner::Provisioner prov(docker);
  std::vector<std::string> imported;
  {
    Importer importer({.pool = testing::TestPool(),
                       .events = *broadcaster_,
                       .provisioner = &prov,
                       .platform_url = "http://host.docker.internal:8080"});
    ImportResult r = importer.Import(Context(), *first, std::nullopt);
    ASSERT_EQ(r.children.size(), 1u);
    imported = {r.workspace_id, r.children[0].workspace_id};
    // The containers are started by background tasks; without this wait the checks below could run
    // before the urls are written.
    importer.WaitIdleForTest();
  }
  // A destructor does the removal so that the containers also go when a later ASSERT returns
  // early.
  struct Cleanup {
    std::vector<std::string> ids;
    ~Cleanup() {
      for (const std::string& id : ids) testing::RemoveByPrefix(provisioner::ContainerName(id));
    }
  } cleanup{imported};
  for (const std::string& id : imported) {
    auto url = testing::TestPool().Exec(
        Context(), "SELECT COALESCE(url, ''), status FROM workspaces WHERE id = $1", id);
    ASSERT_TRUE(url.has_value());
    // A url in the row shows that the start succeeded and its answer was recorded, as the insert
    // leaves that column out.
    EXPECT_TRUE((*url)[0][0].as<std::string>().starts_with("http://")) << id;
    EXPECT_EQ((*url)[0][1].as<std::string>(), "provisioning");
  }

  // The missing configs directory rules out the template fallback, so whatever contents come back
  // must have been read from the containers. The deadline keeps a hanging engine from blocking the
  // test for good.
  auto again = Export(Context::Background().WithTimeout(std::chrono::seconds(120)),
                      testing::TestPool(), imported[0], configs_.dir() + "/missing", docker.get());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->id, imported[0]);
  ASSERT_EQ(again->sub_workspaces.size(), 1u);
  // The container's files, trimmed, not the template's.
  EXPECT_EQ(again->sub_workspaces[0].prompts.at("config.yaml"), "name: Alpha\nruntime: crewai");
  // The first bundle needs the same treatment, as its texts come from templates and still have
  // their surrounding white space.
  Normalise(*first);
  Normalise(*again);
  EXPECT_EQ(ToJson(*again).dump(2), ToJson(*first).dump(2));
}

}  // namespace
}  // namespace tolvanix::bundles
