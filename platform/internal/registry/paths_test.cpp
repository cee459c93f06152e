/*
 * Checks the path rules with tables of inputs and expected results or exact error texts, and the
 * template lookups against real directories. The table tests are pure string checks apart from the
 * one that reads the working directory. The FindTemplateTest cases build a small tree through the
 * fixture's Dir helper, then query it through Find or resolveOrgTemplate. The access table
 * exercises a function of the provisioner, not of this namespace.
 */
#include "registry/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "provisioner/provisioner.h"

namespace tolvanix::registry {
namespace {

namespace fs = std::filesystem;

// The rows pair rooted and relative forms of the same excess "..": "/.." stays at "/", while
// "a/../.." keeps one ".." because a relative path has no top to stop at.
TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"a/../..", ".."},
      {"a/../../b", "../b"},
      {"./a", "a"},
      {"a/b/..", "a"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(ResolveInsideRootTest, Table) {
  struct Case {
    const char* user;
    const char* want;  // result, or the error text
    bool ok;
  } cases[] = {
      {"tmpl", "/cfg/tmpl", true},
      {"a/b/../c", "/cfg/a/c", true},
      {".", "/cfg", true},
      {"a/..", "/cfg", true},
      {"", "path is empty", false},
      {"/etc", "absolute paths are not allowed", false},
      {"../other", "path escapes root", false},
      {"a/../../cfg2", "path escapes root", false},
      {"..", "path escapes root", false},
  };
  for (const auto& c : cases) {
    // The root is given with a trailing slash, so these rows also depend on the root being cleaned
    // before the prefix is built.
    auto r = resolveInsideRoot("/cfg/", c.user);
    // Stops the test when success and failure are mixed up, since want holds a path in one case
    // and an error text in the other.
    ASSERT_EQ(r.has_value(), c.ok) << c.user;
    EXPECT_EQ(r.has_value() ? *r : r.error().message(), c.want) << c.user;
  }
  // A sibling that shares the root's name as a prefix is outside.
  EXPECT_FALSE(resolveInsideRoot("/cfg", "../cfgx/a").has_value());
  // Everything under "/" is inside it.
  EXPECT_EQ(resolveInsideRoot("/", "a/../b").value_or(""), "/b");
}

// Expected values are built from the current directory, so the test holds wherever it is run, and
// "configs" need not exist because nothing is looked up on disk. "./configs/.." cleans to the
// working directory itself.
TEST(ResolveInsideRootTest, RelativeRootIsTakenFromTheWorkingDirectory) {
  std::string cwd = fs::current_path().string();
  EXPECT_EQ(resolveInsideRoot("configs", "x").value_or(""), CleanPath(cwd + "/configs/x"));
  EXPECT_EQ(resolveInsideRoot("./configs/..", "x").value_or(""), CleanPath(cwd + "/x"));
}

// Error texts are compared in full because they reach the client. "//usr/" and "/./proc/1" match a
// system path only after cleaning, and "/var/../home" is refused for its ".." although it would
// clean to "/home".
TEST(ValidateWorkspaceDirTest, Table) {
  struct Case {
    const char* dir;
    const char* err;  // "" when accepted
  } cases[] = {
      {"/", ""},
      {"/usr2", ""},
      {"/home/me/project", ""},
      {"/home//x/", ""},
      {"data", "workspace_dir must be an absolute path"},
      {"", "workspace_dir must be an absolute path"},
      {"/var/../home", "workspace_dir must not contain '..'"},
      {"/home/a..b", "workspace_dir must not contain '..'"},
      {"/etc/app", "workspace_dir must not be a system path (/etc)"},
      {"/usr", "workspace_dir must not be a system path (/usr)"},
      {"//usr/", "workspace_dir must not be a system path (/usr)"},
      {"/./proc/1", "workspace_dir must not be a system path (/proc)"},
      {"/lib/x", "workspace_dir must not be a system path (/lib)"},
  };
  for (const auto& c : cases) {
    Status st = validateWorkspaceDir(c.dir);
    EXPECT_EQ(st.has_value() ? "" : st.error().message(), c.err) << c.dir;
  }
}

// The access rule creation applies.
TEST(ValidateWorkspaceAccessTest, Table) {
  // Only the two modes that use a directory require one. The "rw" row has no directory either, yet
  // expects the unknown-value message, so an invalid mode must be reported ahead of the missing
  // directory.
  struct Case {
    const char* access;
    const char* dir;
    const char* err;
  } cases[] = {
      {"", "", ""},
      {"none", "", ""},
      {"read_only", "/home/x", ""},
      {"read_write", "/home/x", ""},
      {"read_only", "", "workspace_access=\"read_only\" requires workspace_dir to be set"},
      {"read_write", "", "workspace_access=\"read_write\" requires workspace_dir to be set"},
      {"write", "/home/x",
       "workspace_access=\"write\" — must be 'none', 'read_only', or 'read_write'"},
      {"rw", "", "workspace_access=\"rw\" — must be 'none', 'read_only', or 'read_write'"},
  };
  for (const auto& c : cases) {
    Status st = provisioner::ValidateWorkspaceAccess(c.access, c.dir);
    EXPECT_EQ(st.has_value() ? "" : st.error().message(), c.err) << c.access;
  }
}

// Gives each test an empty directory tree. The process id in the name keeps test processes running
// at the same time apart; tests within one process reuse the path, so SetUp clears whatever an
// aborted run left before creating it.
class FindTemplateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tmpl-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // With an empty config no config.yaml is written, so such a directory can match only by its
  // slug. Nested names work because missing parents are created, and the temporary stream is
  // closed at the end of its statement, so the text is on disk before a lookup.
  void Dir(const std::string& name, const std::string& config = "") {
    fs::create_directories(root_ / name);
    if (!config.empty()) std::ofstream(root_ / name / "config.yaml") << config;
  }
  std::string Find(const std::string& name) { return findTemplateByName(root_.string(), name); }

  fs::path root_;
};

// "a-other" sorts first and its config carries the very name, so the result shows that the slug
// pass finishes before any config is read.
TEST_F(FindTemplateTest, SlugMatchComesFirst) {
  Dir("a-other", "name: Research Lead\n");
  Dir("research-lead");
  EXPECT_EQ(Find("Research Lead"), "research-lead");
}

TEST_F(FindTemplateTest, ConfigNameMatchesIgnoringCase) {
  // The indented line trims to "name:   research LEAD", leaving "research LEAD" as the value,
  // which equals the wanted name once case is ignored.
  Dir("b", "description: x\n  name:   research LEAD  \nname: Other\n");
  Dir("c", "name: Research Lead\n");
  EXPECT_EQ(Find("Research Lead"), "b");  // first in name order; the first name line counts
  EXPECT_EQ(Find("Other"), "");           // later name lines are not looked at
}

// Each entry fails for its own reason: the quotes stay part of the value in "a", the "ws-" prefix
// is skipped in the config pass, and the plain file has the right slug but is not a directory.
TEST_F(FindTemplateTest, QuotedValuesWsDirectoriesAndFilesDoNotMatch) {
  Dir("a", "name: \"Research Lead\"\n");
  Dir("ws-abc", "name: Research Lead\n");
  std::ofstream(root_ / "research-lead") << "a file, not a directory";
  EXPECT_EQ(Find("Research Lead"), "");
  // A ws- directory is still found by its exact slug.
  EXPECT_EQ(Find("WS-abc"), "ws-abc");
}

// The first lookup succeeds by slug, which needs "É" lowered as a code point, not as bytes. The
// second has no directory "kelvin-ärger", so it reaches the config of "k", where the Kelvin sign
// and "Ä" must fold.
TEST_F(FindTemplateTest, NonAsciiNamesFoldAndLowerCase) {
  Dir("équipe-été");
  Dir("k", "name: \u212Aelvin Ärger\n");  // Kelvin sign
  EXPECT_EQ(Find("Équipe Été"), "équipe-été");
  EXPECT_EQ(Find("kelvin ärger"), "k");
}

TEST_F(FindTemplateTest, OrgTemplatesAreLookedUpBesideTheWorkspaceTemplates) {
  // Its slug would match if the search ran in configs_dir itself, so finding "lab" proves that
  // only org-templates is searched.
  Dir("research-lead");  // a workspace template does not count
  Dir("org-templates/lab", "name: Research Lead\n");
  OrgTemplate found = resolveOrgTemplate(root_.string(), "research LEAD");
  EXPECT_EQ(found.path, (root_ / "org-templates" / "lab").string());
  EXPECT_EQ(found.label, "org-templates/lab");
  OrgTemplate none = resolveOrgTemplate(root_.string(), "Nobody");
  EXPECT_EQ(none.path, "");
  EXPECT_EQ(none.label, "");
  // With no org-templates directory to list, the name search gives "" and the result keeps its
  // empty fields.
  EXPECT_EQ(resolveOrgTemplate((root_ / "missing").string(), "Research Lead").path, "");
}

// Opening the directory fails, the listing stays empty and both passes find nothing, so the answer
// is "" and no exception is thrown.
TEST_F(FindTemplateTest, UnreadableConfigsDirAnswersEmpty) {
  EXPECT_EQ(findTemplateByName((root_ / "missing").string(), "x"), "");
}

}  // namespace
}  // namespace tolvanix::registry
