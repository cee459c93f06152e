/*
 * Checks the generated configuration from its parts up to the whole: first the runtime check, then
 * the quoting of a single scalar, then the complete config.yaml text. The first three tests and
 * most of the fourth compare exact strings, so a change in key order, indentation or escaping
 * shows up at once. The last test also loads the result with yaml-cpp, to show that a parser reads
 * awkward input back as plain values. Log output is captured where a message is part of the
 * expected behavior.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

#include "base/log.h"
#include "registry/provision.h"

namespace tolvanix::registry {
namespace {

// The comparison is case-sensitive and runs on the trimmed text, so "Codex" is refused while a
// padded "claude-code" passes. Blank input counts as empty and falls back without a log line.
TEST(SanitizeRuntimeTest, KeepsKnownRuntimesOnly) {
  struct Case {
    std::string in, want;
    bool logged;
  } cases[] = {
      {"  claude-code\t", "claude-code", false},
      {"codex", "codex", false},
      {"hermes", "hermes", false},
      {"", "langgraph", false},
      {" \t ", "langgraph", false},
      {"gemini-cli", "langgraph", true},  // an image exists for it, but it is not known here
      {"Codex", "langgraph", true},
      {"external", "langgraph", true},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a rejection logged by an earlier one cannot satisfy the
    // check below.
    logx::Capture logs;
    EXPECT_EQ(sanitizeRuntime(c.in), c.want) << c.in;
    // Comparing with the flag also proves silence where no message is due. The message quotes the
    // input as it was given, before trimming.
    EXPECT_EQ(logs.Contains("provisioner: rejected unknown runtime " + logx::Quote(c.in) +
                            ", falling back to langgraph"),
              c.logged)
        << c.in;
  }
}

// The expected texts are mostly raw strings, so an escape in them stands for literal backslash
// characters. In "two\nlines\r\n" each line feed becomes a blank and the carriage return goes,
// which leaves one blank at the end. Invalid input is escaped byte by byte, so the surrogate gives
// three escapes.
TEST(YamlQuoteTest, OneDoubleQuotedLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Writer", R"("Writer")"},
      {"", R"("")"},
      {"two\nlines\r\n", R"("two lines ")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"\a\b\f\t\v", R"("\a\b\f\t\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"Équipe 東京 😀", R"("Équipe 東京 😀")"},
      // Line and paragraph separators and NEL would end a YAML line.
      {"a\u2028b\u2029c\u0085d", R"("a\u2028b\u2029c\u0085d")"},
      // Invisible and private characters are escaped too.
      {"nb\u00a0sp\ufeff\u200b\ue000", R"("nb\u00a0sp\ufeff\u200b\ue000")"},
      {"tag\U000E0041", R"("tag\U000e0041")"},
      // Bytes that are not UTF-8: a stray byte, a surrogate, an overlong form.
      {"\xff-\xed\xa0\x80-\xc0\xaf", R"("\xff-\xed\xa0\x80-\xc0\xaf")"},
  };
  for (const auto& c : cases) EXPECT_EQ(yamlQuote(c.in), c.want) << c.in;
}

TEST(EnsureDefaultConfigTest, ClaudeCodeWriter) {
  CreateWorkspacePayload p;
  p.name = "Writer";
  p.tier = 2;
  p.runtime = "claude-code";
  logx::Capture logs;
  ConfigFiles files = ensureDefaultConfig("ws-1", p);
  ASSERT_EQ(files.size(), 1u);
  // The missing role still yields a description line with an empty scalar, and the empty model is
  // filled with this runtime's own default.
  EXPECT_EQ(files.at("config.yaml"),
            "name: \"Writer\"\n"
            "description: \"\"\n"
            "version: 1.0.0\n"
            "tier: 2\n"
            "runtime: claude-code\n"
            "model: \"sonnet\"\n"
            "runtime_config:\n"
            "  required_env:\n"
            "    - CLAUDE_CODE_OAUTH_TOKEN\n"
            "  timeout: 0\n");
  EXPECT_TRUE(
      logs.Contains("Provisioner: generated 1 config files for workspace ws-1 (runtime: "
                    "claude-code)"));
}

TEST(EnsureDefaultConfigTest, RuntimeBlocksAndModels) {
  // These lines are the same in every case, because the tier is fixed at 1 below.
  const std::string kHead = "version: 1.0.0\ntier: 1\n";
  struct Case {
    std::string runtime, model;
    std::string want_tail;  // from the runtime line on
  } cases[] = {
      {"", "", "runtime: langgraph\nmodel: \"anthropic:claude-opus-4-7\"\n"},
      {"mystery", "", "runtime: langgraph\nmodel: \"anthropic:claude-opus-4-7\"\n"},
      {"deepagents", "gpt-x", "runtime: deepagents\nmodel: \"gpt-x\"\n"},
      {"hermes", "",
       "runtime: hermes\nmodel: \"anthropic:claude-opus-4-7\"\nruntime_config:\n"
       "  timeout: 0\n"},
      {"codex", " o3 ",
       "runtime: codex\nmodel: \" o3 \"\nruntime_config:\n  required_env:\n"
       "    - OPENAI_API_KEY\n  timeout: 0\n"},
  };
  // The model " o3 " keeps its blanks: only the runtime is trimmed, and a model that is not empty
  // is taken as given.
  for (const auto& c : cases) {
    CreateWorkspacePayload p;
    p.name = "N";
    p.role = "R";
    p.tier = 1;
    p.runtime = c.runtime;
    p.model = c.model;
    EXPECT_EQ(ensureDefaultConfig("id", p).at("config.yaml"),
              "name: \"N\"\ndescription: \"R\"\n" + kHead + c.want_tail)
        << c.runtime;
  }
}

// Each text tries to leave its line or its quotes: with line breaks, a quote, a comment sign, a
// list dash, or separators that YAML may treat as line ends.
TEST(EnsureDefaultConfigTest, HostileTextsStayInsideTheirScalars) {
  CreateWorkspacePayload p;
  p.name = "Lead\n\"x\": {injected}\u2028more";
  p.role = "role: \\ # not a comment\r\n- item";
  p.model = "m\u0085odel";
  p.tier = 3;
  std::string text = ensureDefaultConfig("id", p).at("config.yaml");
  EXPECT_THAT(text, ::testing::StartsWith(
                        "name: \"Lead \\\"x\\\": {injected}\\u2028more\"\ndescription: "));
  YAML::Node doc = YAML::Load(text);
  ASSERT_TRUE(doc.IsMap());
  // The empty runtime becomes langgraph, which adds no runtime_config block, so a seventh key
  // could only come from injected text.
  EXPECT_EQ(doc.size(), 6u);  // name, description, version, tier, runtime, model
  // The line feed is lost for good as a blank, while the escaped separator is restored by the
  // parser.
  EXPECT_EQ(doc["name"].as<std::string>(), "Lead \"x\": {injected}\u2028more");
  EXPECT_EQ(doc["description"].as<std::string>(), "role: \\ # not a comment - item");
  EXPECT_EQ(doc["model"].as<std::string>(), "m\u0085odel");
  EXPECT_EQ(doc["tier"].as<int>(), 3);
}

}  // namespace
}  // namespace tolvanix::registry
