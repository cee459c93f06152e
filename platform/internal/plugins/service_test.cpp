#include "plugins/service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "testing/peer/peer.h"
#include "testing/plugins/files.h"
#include "testing/stores.h"

namespace tolvanix::plugins {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::ScratchDir;
using test::Tree;

// Gives two lower-case hex digits per digest byte, 64 characters for SHA-256. The mismatch message
// prints the digest in this form, so the expected texts can be built from it.
std::string Sha256Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// A plugins directory and git repositories on file://, with TMPDIR pointed
// at an empty directory so that any staging or clone directory left behind
// is seen.
class StageTest : public testing::StoresTest {
 protected:
  // TMPDIR must be set before anything is staged, or the emptiness checks would look at the wrong
  // directory. The limit variables are cleared here and not in TearDown, so values a test sets
  // last until the next SetUp.
  void SetUp() override {
    testing::StoresTest::SetUp();
    ASSERT_EQ(::setenv("TMPDIR", tmp_.path.c_str(), 1), 0);
    for (const char* v : {"PLUGIN_ALLOW_UNPINNED", "PLUGIN_INSTALL_MAX_DIR_BYTES",
                          "PLUGIN_INSTALL_FETCH_TIMEOUT", "PLUGIN_INSTALL_BODY_MAX_BYTES"}) {
      ::unsetenv(v);
    }
    Files(plugins_.path / "tools", {{"plugin.yaml", kManifest}, {"skills/s/SKILL.md", "12345"}});
    Files(plugins_.path / "bare", {{"README", "x"}});
    v1_ = test::MakeToolsRepo(bare_.path, work_.path);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // An empty argument selects the fixture's bare repositories, so by default no test reaches the
  // public host. Plugins can be neither copied nor moved by its users; returning it as a temporary
  // works because the object is built directly in the caller's variable.
  Plugins Make(std::string github = "") {
    if (github.empty()) github = "file://" + bare_.path.string();
    return Plugins(Options{.plugins_dir = plugins_.path.string(), .github_base_url = github},
                   testing::TestPool());
  }
  // The staging answers, with the staging directory checked gone after each.
  Answer<std::set<std::string>> Stage(const std::string& source, const std::string& pin = "",
                                      const Context& ctx = Context()) {
    // Names are copied into out because the staged directory goes with its Staged value. The inner
    // block destroys the answer and then the Plugins, and only after that does the emptiness check
    // run; in the same scope it would still see the staging directory.
    Answer<std::set<std::string>> out;
    {
      Plugins p = Make();
      auto staged = p.resolveAndStage(ctx, source, pin);
      if (staged.has_value()) {
        EXPECT_TRUE(fs::path(staged->dir()).filename().string().starts_with("tolvanix-plugin-fetch-"));
        out = Tree(staged->dir());
      } else {
        out = tl::unexpected(staged.error());
      }
    }
    EXPECT_TRUE(fs::is_empty(tmp_.path)) << source;
    return out;
  }

  // This text is 25 bytes long: 13 for the version line and 12 for the skills line, newlines
  // included. The size cap test and the pins both depend on its exact bytes.
  static constexpr const char* kManifest = "version: '1'\nskills: [s]\n";
  ScratchDir tmp_{"stage-tmp"}, plugins_{"stage-plugins"}, bare_{"stage-bare"}, work_{"stage-work"};
  std::string v1_;
};

// Each source passes the checks before the one that refuses it, so the status also shows how far
// the pipeline got: 400 for the text, scheme or name, 422 for an unpinned ref or a wrong pin, 404
// for something absent, and 502 for other fetch failures.
TEST_F(StageTest, RefusalsInTheirOrderWithTheirStatusAndKeys) {
  const std::string kUnpinned =
      "unpinned github source: append a tag or commit SHA (e.g. \"github://owner/repo#v1.2.0\"). "
      "Set PLUGIN_ALLOW_UNPINNED=true to override";
  // The fetch error names the full clone address, with ".git" added to the owner and repository of
  // the spec.
  const std::string url = "file://" + bare_.path.string() + "/acme/tools.git";
  // A null body means only the status is compared. An empty pin turns the manifest check off.
  struct Case {
    std::string source, pin;
    int status;
    jsonx::Json body;
  } cases[] = {
      {"", "", 400,
       {{"error", "'source' is required (e.g. \"local://my-plugin\" or \"github://owner/repo\")"}}},
      {"   ", "", 400, {{"error", "empty source spec"}}},
      {"ftp://x", "", 400,
       {{"error", "no resolver registered for scheme \"ftp\""},
        {"available_schemes", {"github", "local"}}}},
      {"local://../x", "", 400,
       {{"error", "invalid plugin name: must not contain path separators or '..'"}}},
      {"local://.", "", 400,
       {{"error", "invalid plugin name: must not contain path separators or '..'"}}},
      {"github://acme/tools", "", 422, {{"error", kUnpinned}, {"source", "github://acme/tools"}}},
      {"github://acme/tools#stable", "", 422,
       {{"error", kUnpinned}, {"source", "github://acme/tools#stable"}}},
      {"local://missing", "", 404,
       {{"error", "failed to fetch plugin from local: local resolver: plugin \"missing\": plugin not found"},
        {"source", "local://missing"}}},
      {"github://acme/tools#nope", "", 404,
       {{"error", "failed to fetch plugin from github: github resolver: " + url + ": plugin not found"},
        {"source", "github://acme/tools#nope"}}},
      {"github://acme#v1", "", 502,
       {{"error", "failed to fetch plugin from github: github resolver: spec \"acme#v1\" must be "
                  "<owner>/<repo>[#<ref>]"},
        {"source", "github://acme#v1"}}},
      {"local://Tools", "", 502, nullptr},  // the local name pattern is the resolver's
      {"local://bare", std::string(64, 'a'), 422,
       {{"error", "sha256 check failed: plugin.yaml not found in staged plugin"},
        {"source", "local://bare"}}},
      {"tools", std::string(64, 'a'), 422,
       {{"error", "sha256 mismatch: expected " + std::string(64, 'a') + ", got " + Sha256Hex(kManifest)},
        {"source", "local://tools"}}},
  };
  for (const auto& c : cases) {
    auto got = Stage(c.source, c.pin);
    ASSERT_FALSE(got.has_value()) << c.source;
    EXPECT_EQ(got.error().status, c.status) << c.source << " " << got.error().Text();
    if (!c.body.is_null()) {
      EXPECT_EQ(got.error().body, c.body) << c.source;
    }
  }
  ::setenv("PLUGIN_ALLOW_UNPINNED", "True", 1);
  // The override is matched exactly: "True" still leaves the source refused, while the next test
  // passes with "true".
  EXPECT_EQ(Stage("github://acme/tools").error().status, 422);
}

TEST_F(StageTest, StagesLocalAndPinnedGithubSources) {
  // Tree marks directories with a trailing slash, and comparing whole sets also catches entries
  // that should not be there, such as git's own directory.
  const std::set<std::string> tools = {"plugin.yaml", "skills/", "skills/s/", "skills/s/SKILL.md"};
  const std::set<std::string> repo = {".hidden/", ".hidden/x", "lib/", "lib/a.txt", "plugin.yaml"};
  // Upper-casing the digest shows that a pin matches in either letter case.
  std::string upper_pin = Sha256Hex(kManifest);
  for (char& ch : upper_pin) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string source, pin;
    std::set<std::string> tree;
  } cases[] = {
      {"local://tools", "", tools},
      {"  tools ", upper_pin, tools},
      {"github://acme/tools#v1", "", repo},
      {"github://acme/tools#" + v1_, Sha256Hex("version: '1'\n"), repo},
  };
  for (const auto& c : cases) {
    auto got = Stage(c.source, c.pin);
    ASSERT_TRUE(got.has_value()) << c.source << ": " << got.error().Text();
    EXPECT_EQ(*got, c.tree) << c.source;
  }
  ::setenv("PLUGIN_ALLOW_UNPINNED", "true", 1);
  // With the override on, both moving refs are accepted: the default branch, and "stable", which
  // is a branch although it is written like a tag.
  for (std::string source : {"github://acme/tools", "github://acme/tools#stable"}) {
    auto got = Stage(source);
    ASSERT_TRUE(got.has_value()) << source << ": " << got.error().Text();
  }
}

// The sum is 25 + 5 = 30 bytes. A cap of 30 passes and a cap of 29 answers 413, which fixes the
// comparison as "greater than" and not "at least".
TEST_F(StageTest, SizeCapPassesAtExactlyTheCap) {
  // plugin.yaml and SKILL.md; directories do not count.
  const int64_t total = static_cast<int64_t>(std::string(kManifest).size()) + 5;
  ::setenv("PLUGIN_INSTALL_MAX_DIR_BYTES", std::to_string(total).c_str(), 1);
  EXPECT_TRUE(Stage("local://tools").has_value());
  ::setenv("PLUGIN_INSTALL_MAX_DIR_BYTES", std::to_string(total - 1).c_str(), 1);
  auto over = Stage("local://tools");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().status, 413);
  EXPECT_EQ(over.error().body,
            jsonx::Json({{"error", fmt::format("staged plugin exceeds cap of {} bytes", total - 1)},
                         {"source", "local://tools"}}));
}

// The peer accepts the clone but does not finish it, so the 300 ms deadline is what ends the
// fetch. Stage is not used because the resolver has to point at this peer, hence the separate
// emptiness check at the end.
TEST_F(StageTest, FetchPastTheDeadlineIs504AndLeavesNothing) {
  testing::RecordingPeer host;
  host.Stall();
  {
    Plugins p = Make(host.URL());
    auto got = p.resolveAndStage(Context().WithTimeout(std::chrono::milliseconds(300)),
                                 "github://acme/slow#v1", "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, 504) << got.error().Text();
    EXPECT_EQ(got.error().body["source"], "github://acme/slow#v1");
  }
  host.Release();
  EXPECT_TRUE(fs::is_empty(tmp_.path));
}

}  // namespace
}  // namespace tolvanix::plugins
