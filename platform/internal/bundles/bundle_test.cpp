/*
 * Tests the bundle functions without a database or container: reading a description, decoding
 * within the limits, checking skills, deriving files and runtime, and the key order of the output.
 * Most tests run a table of cases through one function and print the case's input or name when it
 * fails.
 */
#include "bundles/bundle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvanix::bundles {
namespace {

// The first case passes front matter, two headings and blank lines before its answer, and shows
// that the lines after the answer are left out.
TEST(ExtractDescription, FirstLinePastFrontMatterAndHeadings) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"---\nname: x\ndescription: not this\n---\n# Title\n\n## Sub\nDoes the thing.\nMore.",
       "Does the thing."},
      {"  indented stays as it is\n", "  indented stays as it is"},
      {"# only a heading\n\n", ""},
      {"---\nnever closed\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extractDescription(c.content), c.want) << c.content;
}

TEST(Decode, RefusesWhatIsNotABundleWithinTheBounds) {
  // 40 levels of sub-workspaces nest 80 JSON levels deep.
  std::string deep = "{}";
  // Wraps the previous text on each pass, so the document grows from the innermost workspace
  // outwards.
  for (int i = 0; i < 40; ++i) deep = R"({"name":"n","sub_workspaces":[)" + deep + "]}";
  struct Case {
    const char* name;
    std::string body;
    std::string error_prefix;
  } cases[] = {
      {"not JSON", "{", "invalid JSON"},
      {"not an object", "[1]", "bundle must be a JSON object"},
      {"tier as text", R"({"tier":"2"})", "field \"tier\" must be an integer"},
      {"skill as text", R"({"skills":["s"]})", "skill must be an object"},
      {"too deep", deep, "invalid JSON: nested deeper than 64 levels"},
      {"too large", std::string(kMaxImportBytes + 1, ' '), "bundle is larger than"},
  };
  // Only the start of the message is compared, which leaves the parser free to word its details.
  // The oversized body is all spaces and not valid JSON either, so its expected message also shows
  // that the size is checked before parsing.
  for (const Case& c : cases) {
    auto b = Decode(c.body);
    ASSERT_FALSE(b.has_value()) << c.name;
    EXPECT_TRUE(b.error().message().starts_with(c.error_prefix))
        << c.name << ": " << b.error().message();
  }

  // The accepted document carries an unknown member and leaves out many known ones, so it also
  // shows that neither is an error.
  auto ok = Decode(R"({"name":"root","unknown":{"x":1},"tier":0,
      "prompts":{"config.yaml":"runtime: crewai\n"},
      "skills":[{"id":"s","files":{"SKILL.md":"# s"}}],
      "sub_workspaces":[{"name":"child","agent_card":{"url":"u"}}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->name, "root");
  ASSERT_EQ(ok->skills.size(), 1u);
  EXPECT_EQ(ok->skills[0].files.at("SKILL.md"), "# s");
  ASSERT_EQ(ok->sub_workspaces.size(), 1u);
  EXPECT_EQ(ok->sub_workspaces[0].name, "child");
}

// Ids and paths are varied separately: a bad id is paired with a good path and the other way
// round, so each refusal has one cause. "..hidden/x" is accepted because only a segment that is
// exactly ".." is refused.
TEST(CheckSkills, RefusesIdsAndPathsThatLeaveTheSkillDirectory) {
  struct Case {
    const char* id;
    const char* path;
    bool ok;
  } cases[] = {
      {"web", "SKILL.md", true},
      {"web", "scripts/run.sh", true},
      {"web", "..hidden/x", true},
      {"", "SKILL.md", false},
      {"a/b", "SKILL.md", false},
      {"..", "SKILL.md", false},
      {".", "SKILL.md", false},
      {"web", "../config.yaml", false},
      {"web", "/etc/passwd", false},
      {"web", "a//b", false},
      {"web", "./x", false},
      {"web", "a/../../x", false},
      {"web", "dir/", false},
      {"web", "", false},
  };
  for (const Case& c : cases) {
    Bundle child;
    child.skills.push_back({.id = c.id, .name = c.id, .description = "", .files = {{c.path, "x"}}});
    Bundle root;
    root.sub_workspaces.push_back(child);  // children are checked as well
    Status st = CheckSkills(root);
    EXPECT_EQ(st.has_value(), c.ok) << c.id << " " << c.path;
    // The message has to begin with the quoted id, even an empty one, so that the faulty skill can
    // be found in a large tree.
    if (!st.has_value()) {
      EXPECT_TRUE(st.error().message().starts_with("skill \"" + std::string(c.id) + "\": "))
          << st.error().message();
    }
  }
}

TEST(ConfigFiles, WrittenFilesAndRuntimeFollowThePrompts) {
  Bundle b;
  b.system_prompt = "be brief";
  b.skills.push_back({.id = "web",
                      .name = "web",
                      .description = "",
                      .files = {{"SKILL.md", "# web"}, {"lib/a.py", "pass"}}});
  // Two lines name a runtime. The first wins although it is indented, so "other" must not be the
  // result. The second prompt must be missing from the written files.
  b.prompts = {{"config.yaml", "name: x\n  runtime:   claude-code  \nruntime: other\n"},
               {"notes.md", "not written"}};
  EXPECT_EQ(buildBundleConfigFiles(b), (std::map<std::string, std::string>{
                                           {"config.yaml", b.prompts["config.yaml"]},
                                           {"skills/web/SKILL.md", "# web"},
                                           {"skills/web/lib/a.py", "pass"},
                                           {"system-prompt.md", "be brief"}}));
  EXPECT_EQ(RuntimeOf(b), "claude-code");

  // Separates a missing config from one without a runtime line and from one whose runtime is
  // empty: the first two give the default, the last gives "".
  struct Case {
    std::optional<std::string> config;
    std::string runtime;
  } cases[] = {{std::nullopt, "langgraph"},
               {"name: x\n", "langgraph"},
               {"runtime:\n", ""},
               {"", "langgraph"}};
  for (const Case& c : cases) {
    Bundle bare;
    if (c.config) bare.prompts["config.yaml"] = *c.config;
    EXPECT_EQ(RuntimeOf(bare), c.runtime) << c.config.value_or("(none)");
    // An empty prompt is not written; an empty config.yaml is.
    EXPECT_EQ(buildBundleConfigFiles(bare).size(), c.config ? 1u : 0u);
  }
}

// Mostly default values are used, so the test also pins what an unfilled bundle looks like: the
// full set of keys, a null card and an empty tools array.
TEST(ToJson, MembersInTheDocumentOrder) {
  Bundle child;
  child.name = "child";
  Bundle b;
  b.id = "root-id";
  b.skills.push_back({.id = "s", .name = "s", .description = "d", .files = {{"f", "t"}}});
  b.sub_workspaces.push_back(child);
  nlohmann::ordered_json doc = ToJson(b);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "id", "name", "description", "tier", "model",
                                            "system_prompt", "skills", "tools", "prompts",
                                            "sub_workspaces", "agent_card", "author", "version"}));
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(doc["skills"][0].dump(), R"({"id":"s","name":"s","description":"d","files":{"f":"t"}})");
  // A child is written by the same function, so its first key shows that the order holds one level
  // down.
  EXPECT_EQ(doc["sub_workspaces"][0].begin().key(), "schema");
  EXPECT_EQ(doc["agent_card"], nullptr);
  EXPECT_EQ(doc["tools"], nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace tolvanix::bundles
