/*
 * Exercises the naming and path rules, the generated config, the catalogue, and the reading,
 * writing and walking of files below a root. The pure functions are checked with tables and exact
 * texts. The others work on real files and links in temporary directories, often with a second
 * directory outside the root as the target that must stay unread and unchanged. Several
 * expectations depend on order, which comes from the sorted file map or from sorted directory
 * names.
 */
#include "templates/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>

#include "templates/confined.h"
#include "testing/result.h"
#include "testing/stores.h"

namespace tolvanix::templates {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ErrorIs;
using testing::IsOk;

// A temporary directory removed at the end of the test.
class TempDir {
 public:
  // The unique id keeps the directories of different tests, or of tests running at once, apart.
  TempDir() : path_(fs::temp_directory_path() / ("tmpl-" + testing::UniqueId())) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void Write(const std::string& rel, const std::string& content) const {
    // Parents are made first because ofstream creates only the file, not its directories.
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

// A missing file gives "", the same as an empty one, so it proves a file exists only where the
// expected content is not empty.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Characters are mapped or dropped one by one, with nothing merged or trimmed: the two blanks in
// "My  Agent " give two dashes and the last one a trailing dash. The "É" is two bytes above 0x7f,
// both dropped. "../etc" loses its dots and slash, so the result cannot point out of the configs
// directory.
TEST(NormalizeNameTest, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Research Lead", "research-lead"},
      {"Data_Bot 2", "data_bot-2"},
      {"Élan", "lan"},
      {"../etc", "etc"},
      {"...", "unnamed"},
      {"", "unnamed"},
      {"!!!", "unnamed"},
      {"My  Agent ", "my--agent-"},
      {"a/b\\c.d", "abcd"},
      {"\xff\xfeok", "ok"},  // invalid bytes are characters that are dropped
      {"東京-Tokyo", "-tokyo"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeName(c.in), c.want) << c.in;
}

// Both checks look at the cleaned path: "a/../x" becomes "x" and passes, "a/../../x" becomes
// "../x" and is refused. "a/.." becomes ".", the root itself, which may be read but not written.
TEST(ValidateRelPathTest, Table) {
  const struct {
    std::string in;
    bool read_ok, write_ok;
  } cases[] = {
      {"config.yaml", true, true},
      {"a/../x", true, true},
      {"./a//b/", true, true},
      {"...x", false, false},  // any path beginning with ".."
      {"", true, false},
      {".", true, false},
      {"a/..", true, false},
      {"./", true, false},
      {"../x", false, false},
      {"/etc/x", false, false},
      {"a/../../x", false, false},
      {"..x", false, false},  // refused by the text test, although a name
      {"..", false, false},
      {"//x", false, false},
  };
  for (const auto& c : cases) {
    Status r = validateRelPath(c.in), w = validateWritePath(c.in);
    EXPECT_EQ(r.has_value(), c.read_ok) << c.in;
    EXPECT_EQ(w.has_value(), c.write_ok) << c.in;
    // validateWritePath runs the read check first, so its own message can appear only for paths
    // which that check accepts. Both messages carry the path as given, not as cleaned.
    if (!r.has_value()) {
      EXPECT_THAT(r, ErrorIs(Code::kInvalidArgument, "path traversal blocked: " + c.in));
    } else if (!w.has_value()) {
      EXPECT_THAT(w, ErrorIs(Code::kInvalidArgument, "invalid file path: " + c.in));
    }
  }
}

// Prompt files must be at the top level and end in exactly ".md", which rules out "notes/a.md" and
// "x.MD". A skill needs exactly three elements ending in "SKILL.md", so the deeper path and the
// lower-case "skill.md" do not count.
TEST(GenerateDefaultConfigTest, PromptFilesAndSkills) {
  std::string text = generateDefaultConfig("Bot", {{"intro.md", "x"},
                                                   {"./README.md", ""},
                                                   {"notes/a.md", ""},
                                                   {"x.MD", ""},
                                                   {"skills/web/SKILL.md", ""},
                                                   {"./skills/web/SKILL.md", ""},
                                                   {"skills/db/SKILL.md", ""},
                                                   {"a/skills/deep/SKILL.md", ""},
                                                   {"skills/x/skill.md", ""}});
  // Parsing the text shows that it is valid YAML, which comparing strings would not.
  YAML::Node doc = YAML::Load(text);
  EXPECT_EQ(doc["name"].as<std::string>(), "Bot");
  EXPECT_EQ(doc["tier"].as<int>(), 1);
  EXPECT_EQ(doc["model"].as<std::string>(), "anthropic:claude-haiku-4-5-20251001");
  // Keys keep their spelling and the map's order, in which "." sorts before "i".
  EXPECT_THAT(doc["prompt_files"].as<std::vector<std::string>>(),
              ElementsAre("./README.md", "intro.md"));
  // Both spellings of the web skill clean to the same path and are listed once; the names come out
  // sorted.
  EXPECT_THAT(doc["skills"].as<std::vector<std::string>>(), ElementsAre("db", "web"));
  EXPECT_EQ(doc["a2a"]["port"].as<int>(), 8000);
  EXPECT_EQ(doc["env"]["required"][0].as<std::string>(), "ANTHROPIC_API_KEY");
  EXPECT_TRUE(text.ends_with("  optional: []\n"));
}

TEST(GenerateDefaultConfigTest, DefaultsAndTheWholeDocument) {
  // Without files the prompt list falls back to system-prompt.md and the skills to an empty list.
  // The text is compared whole, so any change to the generated layout has to be repeated here.
  EXPECT_EQ(generateDefaultConfig("A", {}),
            "name: \"A\"\n"
            "description: Imported agent\n"
            "version: 1.0.0\n"
            "tier: 1\n"
            "model: anthropic:claude-haiku-4-5-20251001\n"
            "\n"
            "prompt_files:\n"
            "  - system-prompt.md\n"
            "\n"
            "skills:\n"
            "  []\n"
            "\n"
            "tools: []\n"
            "\n"
            "a2a:\n"
            "  port: 8000\n"
            "  streaming: true\n"
            "  push_notifications: true\n"
            "\n"
            "env:\n"
            "  required:\n"
            "    - ANTHROPIC_API_KEY\n"
            "  optional: []\n");
}

TEST(GenerateDefaultConfigTest, NamesStayOnOneLineAndDecodeBack) {
  // The second name holds a NUL, so its length is given explicitly; 19 counts every byte up to and
  // including \x7f and must change with the literal. The third has the characters beyond ASCII
  // that YAML 1.1 treats as line breaks, next to ordinary multi-byte text that must pass
  // unescaped.
  const std::string names[] = {
      "say \"hi\"\nnext\\line\r\tend",
      std::string("nul\0bell\a esc\x1b del\x7f", 19),
      "nel\u0085ls\u2028ps\u2029 東京 😀",
  };
  for (const std::string& name : names) {
    // The names hold no slash, so each key counts as a top-level prompt file and goes through the
    // same quoting.
    std::string text = generateDefaultConfig(name, {{name + ".md", ""}});
    std::string first = text.substr(0, text.find('\n'));
    EXPECT_TRUE(first.starts_with("name: \"")) << first;
    YAML::Node doc;
    ASSERT_NO_THROW(doc = YAML::Load(text)) << text;
    EXPECT_EQ(doc["name"].as<std::string>(), name);
    EXPECT_EQ(doc["prompt_files"][0].as<std::string>(), name + ".md");
  }
  // The 15 characters are the whole first line: six for the key and its blank, two quotes, and
  // seven for the escaped name.
  EXPECT_EQ(generateDefaultConfig("a\"b\nc", {}).substr(0, 15), "name: \"a\\\"b\\nc\"");
}

TEST(ListTemplatesTest, DecodesWhatItCanAndLeavesTheRestOut) {
  // The leading letters fix the order of the result. Only a to d are listed: e has a tier that is
  // no number, f is not YAML, g is not a map, h has skills that are not a list, and i has no
  // config.
  TempDir d;
  d.Write("b-full/config.yaml",
          "name: Full\ndescription: all keys\ntier: 3\nmodel: m1\nskills: [web, db]\nother: x\n");
  d.Write("a-noskills/config.yaml", "name: NoSkills\n");
  d.Write("c-emptyskills/config.yaml", "skills: []\n");
  // An empty config is a null document, which still counts as a template with every key at its
  // default.
  d.Write("d-empty/config.yaml", "");
  d.Write("e-badtier/config.yaml", "name: Bad\ntier: high\n");
  d.Write("f-notyaml/config.yaml", "name: [unclosed\n");
  d.Write("g-list/config.yaml", "- a\n- b\n");
  d.Write("h-skillmap/config.yaml", "skills: {a: b}\n");
  d.Write("i-noconfig/README.md", "x");
  d.Write("plain-file", "name: x\n");
  // Here config.yaml exists but is a directory, so reading it fails and the template is left out.
  fs::create_directories(d.path() / "j-configdir" / "config.yaml");
  // The link points at a valid template, so only the rule against linked directories can keep it
  // out.
  fs::create_directory_symlink(d.path() / "b-full", d.path() / "k-link");
  // A config that is a link out of its template is not read through.
  TempDir outside;
  outside.Write("config.yaml", "name: Outside\n");
  fs::create_directories(d.path() / "l-escape");
  // The template directory is a real one and is tried, but its config resolves outside it and the
  // read is refused.
  fs::create_symlink(outside.path() / "config.yaml", d.path() / "l-escape" / "config.yaml");

  // Comparing the whole text also pins the order of the keys, the unknown key being ignored, and
  // the difference between null for no "skills" key and [] for an empty list.
  std::string json = CatalogueJson(ListTemplates(d.path().string()));
  EXPECT_EQ(json,
            R"([{"id":"a-noskills","name":"NoSkills","description":"","tier":0,"model":"","skills":null,"skill_count":0},)"
            R"({"id":"b-full","name":"Full","description":"all keys","tier":3,"model":"m1","skills":["web","db"],"skill_count":2},)"
            R"({"id":"c-emptyskills","name":"","description":"","tier":0,"model":"","skills":[],"skill_count":0},)"
            R"({"id":"d-empty","name":"","description":"","tier":0,"model":"","skills":null,"skill_count":0}])");
  EXPECT_EQ(CatalogueJson(ListTemplates((d.path() / "missing").string())), "[]");
}

TEST(WriteFilesTest, WritesBelowTheDestinationOnly) {
  TempDir d;
  const fs::path dest = d.path() / "t";
  EXPECT_THAT(writeFiles(dest.string(), {}), IsOk());
  EXPECT_FALSE(fs::exists(dest));  // nothing to write creates nothing

  // "x/../top.txt" is written under its cleaned form, "top.txt".
  EXPECT_THAT(writeFiles(dest.string(), {{"a/b/c.txt", "deep"}, {"x/../top.txt", "top"}}), IsOk());
  EXPECT_EQ(Slurp(dest / "a/b/c.txt"), "deep");
  EXPECT_EQ(Slurp(dest / "top.txt"), "top");
  EXPECT_EQ(fs::status(dest / "a/b/c.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // Links inside the destination are followed only while they stay inside.
  TempDir outside;
  fs::create_directory_symlink(outside.path(), dest / "out");
  // The target does not exist, so a write that followed this link would create it outside; the
  // check for an empty directory below would notice.
  fs::create_symlink(outside.path() / "f.txt", dest / "dangling");
  fs::create_directory_symlink("a", dest / "in");
  // The first two keys fail while their ancestors are being made, at "out". The last has no
  // ancestors and fails when the file itself is opened.
  for (const std::string key : {"out/x.txt", "out/new/x.txt", "dangling"}) {
    EXPECT_THAT(writeFiles(dest.string(), {{key, "no"}}),
                ErrorIs(Code::kInvalidArgument, "path traversal blocked: " + key));
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // "in" is a relative link to "a", so the file ends up in a/b.
  EXPECT_THAT(writeFiles(dest.string(), {{"in/b/via-link.txt", "ok"}}), IsOk());
  EXPECT_EQ(Slurp(dest / "a/b/via-link.txt"), "ok");

  // The first failure ends the loop; what came before it stays.
  d.Write("t/blocker", "a file where a directory is wanted");
  // The map's order puts "1.txt" before the failing key and "z.txt" after it, so one must exist
  // afterwards and the other must not.
  auto st = writeFiles(dest.string(), {{"1.txt", "1"}, {"blocker/2.txt", "2"}, {"z.txt", "3"}});
  EXPECT_THAT(st, ErrorIs(Code::kInvalidArgument,
                          HasSubstr("failed to create directory for blocker/2.txt: ")));
  // Error texts reach the client, so the server's own directory must not appear in them.
  EXPECT_THAT(st.error().message(), ::testing::Not(HasSubstr(d.path().string())));
  EXPECT_TRUE(fs::exists(dest / "1.txt"));
  EXPECT_FALSE(fs::exists(dest / "z.txt"));
  // "a" is already a directory. There are no ancestors to make, so the failure comes from opening
  // the file and has the other wording.
  EXPECT_THAT(writeFiles(dest.string(), {{"a", "x"}}),
              ErrorIs(Code::kInvalidArgument, HasSubstr("failed to write a: ")));
  EXPECT_THAT(writeFiles(dest.string(), {{"./", "x"}}),
              ErrorIs(Code::kInvalidArgument, "invalid file path: ./"));
}

TEST(ConfinedTest, ReadsAndWalksStayInside) {
  TempDir d;
  TempDir outside;
  outside.Write("secret", "s");
  d.Write("a/one.txt", "1");
  d.Write("a/b/two.txt", "22");
  d.Write(".git/config", "g");
  d.Write("a/.DS_Store", "x");
  fs::create_symlink(outside.path() / "secret", d.path() / "leak");
  fs::create_directory_symlink(outside.path(), d.path() / "outdir");
  // A relative link that stays inside the root, unlike the two above, so reading through it works.
  fs::create_symlink("a/one.txt", d.path() / "alias");

  EXPECT_EQ(ReadInside(d.path().string(), "a/one.txt").value_or("?"), "1");
  EXPECT_EQ(ReadInside(d.path().string(), "alias").value_or("?"), "1");
  // In turn: a link to an outside file, a path through a linked directory, a directory instead of
  // a file, and nothing at all. ReadInside answers all four alike.
  for (const std::string rel : {"leak", "outdir/secret", "a", "missing"}) {
    EXPECT_THAT(ReadInside(d.path().string(), rel), ErrorIs(Code::kNotFound)) << rel;
  }

  std::vector<std::string> paths;
  // Two levels reach a/b but not a/b/two.txt, which would be the third. The skipped names apply at
  // both levels, and links are listed as plain entries without being entered.
  for (const WalkEntry& e : WalkInside(d.path().string(), ".", 2, {".git", ".DS_Store"})) {
    paths.push_back(e.path + (e.dir ? "/" : ""));
  }
  EXPECT_THAT(paths, ElementsAre("a/", "a/b/", "a/one.txt", "alias", "leak", "outdir"));
  // Listed as an entry above, the link is refused as a starting point whatever the depth.
  EXPECT_TRUE(WalkInside(d.path().string(), "outdir", 5, {}).empty());
  EXPECT_TRUE(WalkInside(d.path().string(), "missing", 5, {}).empty());
  auto below = WalkInside(d.path().string(), "a/b", 1, {});
  ASSERT_EQ(below.size(), 1u);
  // Paths are relative to the directory walked, not to the root, so this is not "a/b/two.txt".
  EXPECT_EQ(below[0].path, "two.txt");
  EXPECT_EQ(below[0].size, 2);
}

}  // namespace
}  // namespace tolvanix::templates
