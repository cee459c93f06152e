/*
 * Runs resolveYAMLIncludes on real files, so that symlinks, FIFOs and missing files go through the
 * default disk reader. SetUp builds a template directory with nested includes, a cycle and a
 * numbered chain, plus one file beside the directory that must stay out of reach. The cases
 * compare the expanded tree, flattened by Emit, or the exact error code and text.
 */
#include "orgtemplates/include.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "orgtemplates/document.h"
#include "orgtemplates/orgtemplates_test_util.h"
#include "testing/result.h"

namespace tolvanix::orgtemplates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using ::testing::HasSubstr;
using testing::ErrorIs;

// A one-line flow form with the tags that are not "?" or "!".
std::string Emit(const YAML::Node& n) {
  // yaml-cpp reports "?" for untagged plain nodes and "!" for quoted scalars. Dropping both leaves
  // just the explicit tags in the expected strings.
  std::string tag = n.Tag() == "?" || n.Tag() == "!" || n.Tag().empty() ? "" : n.Tag() + " ";
  if (n.IsScalar()) return tag + n.Scalar();
  std::string out = tag + (n.IsMap() ? "{" : "[");
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (it != n.begin()) out += ", ";
    out += n.IsMap() ? Emit(it->first) + ": " + Emit(it->second) : Emit(*it);
  }
  return out + (n.IsMap() ? "}" : "]");
}

// The template directory of the include cases, beside a file outside it.
class IncludeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expanding this file takes two further hops: people/lead.yaml, then bio.txt beside it. The
    // second would not be found if paths were taken from the template directory.
    t_.Write("team.yaml", "name: team\nlead: !include people/lead.yaml\n");
    t_.Write("people/lead.yaml", "role: lead\nbio: !include bio.txt\n");  // relative to people/
    t_.Write("people/bio.txt", "hello\n");
    t_.Write("list.yaml", "- a\n- b\n");
    t_.Write("cycle/a.yaml", "next: !include b.yaml\n");
    t_.Write("cycle/b.yaml", "next: !include a.yaml\n");
    // chain/16.yaml is the 16th file down from the top document.
    for (int i = 1; i <= 17; ++i) {
      // Files 1 to 16 each include the next number, and 17 ends the chain.
      t_.Write("chain/" + std::to_string(i) + ".yaml",
               i == 17 ? "end: true\n" : "down: !include " + std::to_string(i + 1) + ".yaml\n");
    }
    t_.Write("chain/stop16.yaml", "end: true\n");
    fs::path parent = t_.path().parent_path();
    // The file lies in the shared temporary directory, so its name borrows the unique name of the
    // template directory to keep parallel runs apart.
    outside_ = "outside-" + t_.path().filename().string() + ".yaml";
    std::ofstream(parent / outside_) << "leaked: true\n";
    fs::create_symlink(parent / outside_, t_.path() / "link.yaml");
    // A FIFO without a writer would block a plain open for reading, so this also shows that the
    // reader refuses it without hanging.
    ASSERT_EQ(::mkfifo((t_.path() / "fifo.yaml").c_str(), 0600), 0);
  }
  // TempDir removes its own directory but not this file beside it.
  void TearDown() override { fs::remove(t_.path().parent_path() / outside_); }

  // Leaves the reader argument at its default, the file system.
  Result<YAML::Node> Expand(const std::string& doc) { return resolveYAMLIncludes(doc, t_.str()); }

  TempDir t_;
  std::string outside_;
};

TEST_F(IncludeTest, ReplacesNodesInPlace) {
  struct Case {
    std::string doc, want;
  };
  for (const Case& c : std::vector<Case>{
           {"org: !include team.yaml\n", "{org: {name: team, lead: {role: lead, bio: hello}}}"},
           // The same file side by side is no cycle.
           {"a: !include list.yaml\nb: !include list.yaml\n", "{a: [a, b], b: [a, b]}"},
           // Only scalars are expanded: a tagged mapping stays as it is.
           {"m: !include {x: 1}\n", "{m: !include {x: 1}}"},
           {"- !include people/bio.txt\n- keep\n", "[hello, keep]"},
       }) {
    // In the first case team.yaml, people/lead.yaml and people/bio.txt are open at once. In the
    // second, list.yaml has left the chain before b is reached, so it is accepted again.
    auto got = Expand(c.doc);
    ASSERT_TRUE(got.has_value()) << c.doc << got.error().message();
    EXPECT_EQ(Emit(*got), c.want) << c.doc;
  }
}

TEST_F(IncludeTest, SixteenLevelsNestAndTheSeventeenthFails) {
  // chain/1.yaml is level 1; a top document including 2.yaml reaches 17 at 17.yaml.
  t_.Write("chain/16.yaml", "down: !include stop16.yaml\n");
  // With 16.yaml now leading to stop16.yaml, starting at 2.yaml opens 2 to 16, which is 15 files,
  // and stop16.yaml as the 16th: exactly the limit. Starting at 1.yaml adds one more, so
  // stop16.yaml becomes the 17th and fails.
  auto deep = Expand("top: !include chain/2.yaml\n");
  EXPECT_TRUE(deep.has_value()) << deep.error().message();
  auto too_deep = Expand("top: !include chain/1.yaml\n");
  EXPECT_THAT(too_deep, ErrorIs(Code::kInvalidArgument,
                                "!include: max depth 16 exceeded (possible cycle)"));
}

TEST_F(IncludeTest, Refusals) {
  struct Case {
    std::string doc, error;
  };
  for (const Case& c : std::vector<Case>{
           {"a: 1\nb: !include cycle/a.yaml\n",
            "!include cycle detected at \"a.yaml\" (line 1)"},
           {"\n\nx: !include \"\"\n", "!include at line 3: empty path"},
           {"x: !include ../" + outside_ + "\n",
            "!include \"../" + outside_ + "\" at line 1: path escapes root"},
           // A link or a FIFO inside the directory counts as leaving it.
           {"x: !include link.yaml\n", "!include \"link.yaml\" at line 1: path escapes root"},
           {"x: !include fifo.yaml\n", "!include \"fifo.yaml\" at line 1: path escapes root"},
           {"x: !include ..hidden.yaml\n",
            "!include \"..hidden.yaml\" at line 1: path escapes root"},
           {"x: [unclosed\n", "parse yaml: yaml: line 2: end of sequence flow not found"},
       }) {
    EXPECT_THAT(Expand(c.doc), ErrorIs(Code::kInvalidArgument, c.error)) << c.doc;
  }
  // Kept out of the table because a missing file retains the reader's kNotFound, while the
  // refusals above are kInvalidArgument.
  EXPECT_THAT(Expand("x: !include missing.yaml\n"),
              ErrorIs(Code::kNotFound,
                      "!include \"missing.yaml\" at line 1: open missing.yaml: No such file or "
                      "directory"));
  t_.Write("bad.yaml", "a: [\n");
  EXPECT_THAT(Expand("x: !include bad.yaml\n"),
              ErrorIs(Code::kInvalidArgument, HasSubstr("!include \"bad.yaml\": parse: yaml: line")));
  // Called directly, since Expand passes the template directory and this case needs an empty one.
  EXPECT_THAT(resolveYAMLIncludes("x: !include team.yaml\n", ""),
              ErrorIs(Code::kInvalidArgument,
                      "!include \"team.yaml\" at line 1 requires a dir-based org template (no "
                      "baseDir in inline-template mode)"));
}

TEST_F(IncludeTest, IncludedFilesAreBoundedTogether) {
  // Each file is small, but side-by-side includes multiply them past the node bound.
  std::string wide = "[";
  for (int i = 0; i < 2000; ++i) wide += "x,";
  wide += "x]\n";
  t_.Write("wide.yaml", wide);
  // wide.yaml holds 2001 scalars, so 60 includes bring 120,060 into the tree. A limit applied to
  // one file at a time would let them through.
  std::string many;
  for (int i = 0; i < 60; ++i) many += "k" + std::to_string(i) + ": !include wide.yaml\n";
  EXPECT_THAT(Expand(many), ErrorIs(Code::kInvalidArgument, HasSubstr("more than")));
  // One byte over the limit, and nothing but a YAML comment, so the size is the sole ground for
  // refusal.
  t_.Write("huge.yaml", std::string(kMaxDocumentBytes + 1, '#'));
  EXPECT_THAT(Expand("x: !include huge.yaml\n"),
              ErrorIs(Code::kInvalidArgument, HasSubstr("larger than 1048576 bytes")));
}

}  // namespace
}  // namespace tolvanix::orgtemplates
