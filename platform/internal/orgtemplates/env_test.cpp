/*
 * Checks the path from ".env" text to expanded values, and the reading of prompt files that
 * follows the same confinement to a base directory. The file tests build temporary trees and place
 * a second directory outside the base, reached by ".." or by a symbolic link, to show that nothing
 * is read from there. The expansion tests change real process variables, because the fallback
 * reads the environment of the test process. Their names are set and unset around the checks, so
 * these tests should not run in parallel threads of one process.
 */
#include "orgtemplates/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "orgtemplates/orgtemplates_test_util.h"
#include "orgtemplates/prompts.h"
#include "testing/result.h"

namespace tolvanix::orgtemplates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using ::testing::HasSubstr;
using testing::ErrorIs;

TEST(EnvFileTest, LinesAndQuotes) {
  EnvMap env;
  // The first line with PLAIN ends in "\r\n" and has spaces around "=", while the last one
  // overrides it. MIXED opens and closes with different quotes, so both stay.
  parseEnvText(
      "# comment\n"
      "  PLAIN = value  \r\n"
      "DQ=\"two words\"\n"
      "SQ='x'\n"
      "EMPTYQ=''\n"
      "EMPTY=\n"
      "=nameless\n"
      "noequals\n"
      "EQ=a=b=c\n"
      "INNER=\"a\\nb\"\n"
      "MIXED=\"x'\n"
      "export EXP=1\n"
      "PLAIN=later\n",
      env);
  // Comparing the whole map also proves that EMPTYQ, EMPTY, the nameless pair and the line without
  // "=" left no entry. INNER holds a backslash and an "n", not a line break.
  EXPECT_EQ(env, (EnvMap{{"PLAIN", "later"},
                         {"DQ", "two words"},
                         {"SQ", "x"},
                         {"EQ", "a=b=c"},
                         {"INNER", "a\\nb"},
                         {"MIXED", "\"x'"},
                         {"export EXP", "1"}}));
}

TEST(EnvFileTest, FilesDirOverridesAndStaysInside) {
  TempDir outside;
  outside.Write("secret.env", "LEAK=1\n");
  TempDir t;
  t.Write(".env", "A=base\nB=base\n");
  t.Write("node/.env", "B=node\nC=node\n");
  fs::create_directories(t.path() / "linked");
  // The link's own path lies inside the base and only its target is outside, so comparing path
  // text alone would not catch it.
  fs::create_symlink(outside.path() / "secret.env", t.path() / "linked" / ".env");

  // B is in both files and takes the node's value; A is only in the base file and survives.
  EXPECT_EQ(loadWorkspaceEnv(t.str(), "node"), (EnvMap{{"A", "base"}, {"B", "node"}, {"C", "node"}}));
  EXPECT_EQ(loadWorkspaceEnv(t.str(), ""), (EnvMap{{"A", "base"}, {"B", "base"}}));
  // A files directory that climbs out, or a link to a server file, adds nothing.
  EXPECT_EQ(loadWorkspaceEnv(t.str(), "../" + outside.path().filename().string()),
            (EnvMap{{"A", "base"}, {"B", "base"}}));
  // The directory passes the check on files_dir because it really is inside the base. The refusal
  // has to come from reading the file.
  EXPECT_EQ(loadWorkspaceEnv(t.str(), "linked"), (EnvMap{{"A", "base"}, {"B", "base"}}));
  EXPECT_TRUE(loadWorkspaceEnv("", "node").empty());
}

TEST(ExpandTest, ReferencesAndOddSyntax) {
  ::setenv("ORGT_PROC", "proc", 1);
  ::unsetenv("ORGT_UNSET");
  // ORGT_PROC is set both here and in the process with different values, so the result shows which
  // source is asked first. The odd key "A:-x" can only be found if the braces' content is used
  // whole.
  const EnvMap env = {{"A", "a"}, {"A:-x", "literal"}, {"1", "one"}, {"ORGT_PROC", "file"}};
  struct Case {
    std::string in, out;
  };
  // "$A-${A}" ends its first name at "-", which is no name character. In "$Ab_9-" the name is
  // "Ab_9", found nowhere, so just "-" remains. "$$" looks up the name "$" and finds nothing.
  for (const Case& c : std::vector<Case>{
           {"$A-${A}", "a-a"},
           {"${A:-x}", "literal"},  // looked up as written
           {"$ORGT_PROC", "file"},  // the template's own value wins
           {"${ORGT_UNSET}", ""},
           {"x$", "x$"},            // a trailing "$" starts nothing
           {"a$%b", "a$%b"},        // nor does "$" before a non-name
           {"${", ""},              // unclosed: dropped
           {"a${b", "ab"},
           {"${}x", "x"},           // empty braces: dropped
           {"$1x", "onex"},         // one-character special names
           {"${1}", "one"},
           {"$$", ""},
           {"$Ab_9-", "-"},
           {"no refs", "no refs"},
       }) {
    EXPECT_EQ(expandWithEnv(c.in, env), c.out) << c.in;
  }
  ::unsetenv("ORGT_PROC");
  EXPECT_EQ(expandWithEnv("$ORGT_PROC", {}), "");
}

TEST(ExpandTest, ServerCredentialsNeverExpand) {
  ::setenv("ADMIN_TOKEN", "server-admin", 1);
  ::setenv("DATABASE_URL", "postgres://server", 1);
  // Both names are set in the process, yet only the literal "|" is left.
  EXPECT_EQ(expandWithEnv("${ADMIN_TOKEN}|$DATABASE_URL", {}), "|");
  // A name the template itself defines is the template's value.
  EXPECT_EQ(expandWithEnv("$ADMIN_TOKEN", {{"ADMIN_TOKEN", "mine"}}), "mine");
  ::unsetenv("ADMIN_TOKEN");
}

TEST(ExpandTest, UnresolvedReferences) {
  struct Case {
    std::string raw, expanded;
    bool unresolved;
  };
  // A partly filled value such as "x-" counts as resolved, because it is neither empty nor holds a
  // reference. "$OTHER" shows that a value which itself looks like a reference counts as
  // unresolved.
  for (const Case& c : std::vector<Case>{{"${TOKEN}", "", true},
                                         {"$TOKEN", "", true},
                                         {"${TOKEN}", "$OTHER", true},
                                         {"x-${A}", "x-", false},
                                         {"${TOKEN}", "value", false},
                                         {"plain", "", false},
                                         {"$1", "", false},  // not a name the pattern knows
                                         {"", "", false}}) {
    EXPECT_EQ(hasUnresolvedVarRef(c.raw, c.expanded), c.unresolved) << c.raw << " -> " << c.expanded;
  }
}

TEST(PromptRefTest, InlineFilesAndRefusals) {
  TempDir outside;
  outside.Write("server.txt", "server file");
  TempDir t;
  t.Write("top.md", "top\n");
  t.Write("node/p.md", "  node prompt \n");
  fs::create_symlink(outside.path() / "server.txt", t.path() / "node" / "leak.md");
  const std::string base = t.str();
  // Leads to the outside directory when both temporary directories have the same parent.
  const std::string up = "../" + outside.path().filename().string();

  // Inline text wins and the missing file is not reported. The "?" fallback makes an error differ
  // from a valid empty prompt, which the next line expects.
  EXPECT_EQ(resolvePromptRef("inline", "missing.md", base, "").value_or("?"), "inline");
  EXPECT_EQ(resolvePromptRef("", "", "", "").value_or("?"), "");
  EXPECT_EQ(resolvePromptRef("", "top.md", base, "").value_or("?"), "top\n");
  // The file is looked up under the node's directory, and its text comes back untrimmed.
  EXPECT_EQ(resolvePromptRef("", "p.md", base, "node").value_or("?"), "  node prompt \n");
  EXPECT_THAT(resolvePromptRef("", "p.md", "", ""),
              ErrorIs(Code::kInvalidArgument,
                      "prompt_file \"p.md\" requires a dir-based org template (no orgBaseDir in "
                      "inline-template mode)"));
  // A bad files_dir is reported under its own name, not as a bad prompt_file.
  EXPECT_THAT(resolvePromptRef("", "p.md", base, up),
              ErrorIs(Code::kInvalidArgument, "invalid files_dir \"" + up + "\": path escapes root"));
  // From "node" one ".." would still be inside the base; the second one leaves it.
  EXPECT_THAT(resolvePromptRef("", "../../x", base, "node"),
              ErrorIs(Code::kInvalidArgument, "invalid prompt_file \"../../x\": path escapes root"));
  EXPECT_THAT(resolvePromptRef("", "leak.md", base, "node"),
              ErrorIs(Code::kInvalidArgument, "invalid prompt_file \"leak.md\": path escapes root"));
  // A path that is allowed but absent gives kNotFound, so callers can tell it from a refused one.
  EXPECT_THAT(resolvePromptRef("", "gone.md", base, ""),
              ErrorIs(Code::kNotFound, HasSubstr("read prompt_file \"gone.md\": open gone.md")));
}

}  // namespace
}  // namespace tolvanix::orgtemplates
