/*
 * Exercises source parsing, the registry, the local and GitHub resolvers and the default git
 * runner. The resolver tests compare exact error texts and whole directory trees, so an extra file
 * or a changed message fails them. Git mostly runs for real against bare repositories on disk or a
 * loopback peer; a counting or failing runner takes its place where the point is whether git ran
 * or what it said. Several tests change process-wide variables such as TMPDIR, PATH and HOME, so
 * they cannot run in parallel inside one process.
 */
#include "plugins/source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "plugins/github.h"
#include "plugins/local.h"
#include "testing/peer/peer.h"
#include "testing/plugins/files.h"

namespace tolvanix::plugins {
namespace {

namespace fs = std::filesystem;
using test::Files;
using test::ScratchDir;
using test::Sh;
using test::Tree;

// An empty err marks a case that must parse; otherwise only the message is compared. The scheme
// keeps its letter case here, and it is the registry's lookup that later refuses "GitHub".
TEST(ParseSourceTest, SchemesSpecsAndErrors) {
  struct Case {
    std::string in, scheme, spec, err;
  } cases[] = {
      {"  github://acme/tools#stable  ", "github", "acme/tools#stable", ""},
      {"my-plugin", "local", "my-plugin", ""},
      {"local://x", "local", "x", ""},
      {"GitHub://acme/tools", "GitHub", "acme/tools", ""},
      {"git+ssh.v2://a/b", "git+ssh.v2", "a/b", ""},
      {"1x://y", "local", "1x://y", ""},  // a scheme begins with a letter
      {"github://   ", "", "", "source \"github://\" has empty spec after \"github\" scheme"},
      {"   ", "", "", "empty source spec"},
      {"", "", "", "empty source spec"},
  };
  for (const auto& c : cases) {
    auto s = ParseSource(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(s.has_value()) << c.in;
      EXPECT_EQ(s.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.in;
    EXPECT_EQ(s->scheme, c.scheme) << c.in;
    EXPECT_EQ(s->spec, c.spec) << c.in;
  }
  // A bare name gains its scheme in Raw(), so error bodies and listings can show one uniform form.
  EXPECT_EQ(ParseSource("my-plugin")->Raw(), "local://my-plugin");
}

// Nothing is fetched here, so a null runner and a directory that need not exist are enough to
// build the resolvers.
TEST(RegistryTest, ResolvesExactSchemesAndListsThemSorted) {
  Registry reg;
  reg.Register(std::make_shared<GithubResolver>(nullptr, ""));
  reg.Register(std::make_shared<LocalResolver>("/nowhere"));
  EXPECT_EQ(reg.Schemes(), (std::vector<std::string>{"github", "local"}));
  ASSERT_TRUE(reg.Resolve(*ParseSource("github://a/b")).has_value());
  auto upper = reg.Resolve(*ParseSource("GitHub://acme/tools"));
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().message(), "no resolver registered for scheme \"GitHub\"");
}

class LocalResolverTest : public ::testing::Test {
 protected:
  ScratchDir base_{"local-base"}, dst_{"local-dst"};
};

// Covers the refusals from the spec's text to what is on disk. A name may have 1 + 127 = 128
// characters, so 129 is the shortest that is too long.
TEST_F(LocalResolverTest, RefusesBadNamesAndNonDirectories) {
  std::ofstream(base_.path / "file") << "x";
  fs::create_directory(base_.path / "real");
  // The link leads to a real directory and is still refused, which shows that the resolver
  // examines the entry itself and not its target.
  fs::create_directory_symlink(base_.path / "real", base_.path / "link");
  LocalResolver r(base_.path.string());
  const std::string link = (base_.path / "link").string();
  struct Case {
    std::string spec, err;
  } cases[] = {
      {"  ", "local resolver: empty plugin name"},
      {"../etc", "local resolver: invalid plugin name \"../etc\""},
      {"a\\b", "local resolver: invalid plugin name \"a\\\\b\""},
      {"My-Plugin", "local resolver: plugin name \"My-Plugin\" must match ^[a-z0-9][a-z0-9._-]{0,127}$"},
      {"_x", "local resolver: plugin name \"_x\" must match ^[a-z0-9][a-z0-9._-]{0,127}$"},
      {std::string(129, 'a'), "local resolver: plugin name \"" + std::string(129, 'a') +
                                  "\" must match ^[a-z0-9][a-z0-9._-]{0,127}$"},
      {"missing", "local resolver: plugin \"missing\": plugin not found"},
      {"file", "local resolver: \"" + (base_.path / "file").string() + "\" is not a directory"},
      {"link", "local resolver: \"" + link + "\" is not a directory"},
  };
  for (const auto& c : cases) {
    auto got = r.Fetch(Context(), c.spec, dst_.path.string());
    ASSERT_FALSE(got.has_value()) << c.spec;
    EXPECT_EQ(got.error().message(), c.err);
    // Only an absent plugin carries the sentinel. A caller that maps it to "not found" must not do
    // so for a bad name or a plain file.
    EXPECT_EQ(got.error().Is(kErrPluginNotFound), c.spec == "missing") << c.spec;
  }
  // None of the refusals may have written to the destination.
  EXPECT_TRUE(fs::is_empty(dst_.path));
}

// Both kinds of link are planted, one to a file and one to a directory deeper down, because
// following either would bring content from outside the plugin into the copy.
TEST_F(LocalResolverTest, CopiesFilesAndDirectoriesButNoLinks) {
  Files(base_.path / "tools", {{"plugin.yaml", "version: '1'\n"}, {"skills/a/SKILL.md", "a"}});
  ::chmod((base_.path / "tools/plugin.yaml").c_str(), 0640);
  fs::create_symlink("/etc/passwd", base_.path / "tools/passwd");
  fs::create_directory_symlink("/etc", base_.path / "tools/skills/etc");
  LocalResolver r(base_.path.string());
  // The blanks around the name are trimmed by the resolver, and the trimmed name is the one
  // answered.
  auto got = r.Fetch(Context(), " tools ", dst_.path.string());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->name, "tools");
  EXPECT_EQ(got->branch, "");
  EXPECT_EQ(Tree(dst_.path),
            (std::set<std::string>{"plugin.yaml", "skills/", "skills/a/", "skills/a/SKILL.md"}));
  // The file is created subject to the umask. The usual 022 removes nothing from 0640, so the mode
  // arrives unchanged.
  EXPECT_EQ(fs::status(dst_.path / "plugin.yaml").permissions() & fs::perms::all,
            fs::perms(0640));
}

// The context ends before Fetch starts, so the outcome does not depend on timing. The error gains
// a prefix but must still be recognised by IsCanceled, since callers test for the kind and not the
// text.
TEST_F(LocalResolverTest, CopyStopsWhenTheContextHasEnded) {
  Files(base_.path / "tools", {{"a", "1"}});
  Context ctx = Context().WithCancel();
  ctx.Cancel();
  auto got = LocalResolver(base_.path.string()).Fetch(ctx, "tools", dst_.path.string());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsCanceled(got.error()));
  EXPECT_EQ(got.error().message(), "local resolver: copy failed: context canceled");
}

// Real git against bare repositories reached through file://, with TMPDIR
// pointed at an empty directory so a clone directory left behind is seen.
class GithubResolverTest : public ::testing::Test {
 protected:
  // TMPDIR is set first so that each later clone lands in the watched directory. v1_ keeps the
  // commit id that MakeToolsRepo returns, used below as a ref in its own right.
  void SetUp() override {
    ASSERT_EQ(::setenv("TMPDIR", tmp_.path.c_str(), 1), 0);
    v1_ = test::MakeToolsRepo(bare_.path, work_.path);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  GithubResolver Resolver() const { return GithubResolver(nullptr, "file://" + bare_.path.string()); }
  // Empties the destination first, because a test fetches several specs in turn and leftovers from
  // one would show up in the next tree. The directory is then created again, as a resolver expects
  // it to exist.
  Result<Fetched> Fetch(const std::string& spec, const Context& ctx = Context()) {
    fs::remove_all(dst_.path);
    fs::create_directories(dst_.path);
    return Resolver().Fetch(ctx, spec, dst_.path.string());
  }

  ScratchDir tmp_{"gh-tmp"}, work_{"gh-work"}, bare_{"gh-bare"}, dst_{"gh-dst"};
  std::string v1_;
};

// The branch is reported for a spec without a ref ("main") and for a ref that names a branch, and
// is empty for a tag or a commit. Staging depends on this difference to tell a moving ref from a
// fixed one.
TEST_F(GithubResolverTest, ClonesTagsBranchesAndCommitsWithoutHistoryOrLinks) {
  struct Case {
    std::string spec, branch;
    bool has_two;
  } cases[] = {
      {"acme/tools", "main", true},
      {"acme/tools#v1", "", false},
      {"acme/tools#stable", "stable", false},
      {"acme/tools#" + v1_, "", false},
  };
  for (const auto& c : cases) {
    auto got = Fetch(c.spec);
    ASSERT_TRUE(got.has_value()) << c.spec << ": " << got.error().message();
    EXPECT_EQ(got->name, "tools");
    EXPECT_EQ(got->branch, c.branch) << c.spec;
    // two.txt exists only at the tip of main, so its absence proves that the older ref was really
    // checked out. The hidden directory must survive while git's own directory must not.
    std::set<std::string> want = {".hidden/", ".hidden/x", "lib/", "lib/a.txt", "plugin.yaml"};
    if (c.has_two) want.insert("two.txt");
    EXPECT_EQ(Tree(dst_.path), want) << c.spec;
    EXPECT_TRUE(fs::is_empty(tmp_.path)) << c.spec;
  }
}

// A ref that does not exist and a well-formed commit id of 40 digits that is absent must both give
// the sentinel, although git may report them differently.
TEST_F(GithubResolverTest, MissingRefsAreNotFoundAndBadSpecsNeverRunGit) {
  for (const std::string& spec : {std::string("acme/tools#nope"), "acme/tools#" + std::string(40, 'a')}) {
    auto got = Fetch(spec);
    ASSERT_FALSE(got.has_value()) << spec;
    EXPECT_TRUE(got.error().Is(kErrPluginNotFound)) << got.error().message();
    EXPECT_EQ(got.error().message(),
              "github resolver: file://" + bare_.path.string() + "/acme/tools.git: plugin not found");
  }
  // A repository git cannot open is a plain failure.
  auto other = Fetch("acme/none");
  ASSERT_FALSE(other.has_value());
  EXPECT_FALSE(other.error().Is(kErrPluginNotFound));
  EXPECT_TRUE(other.error().message().starts_with("github resolver: clone file://")) << other.error().message();
  EXPECT_TRUE(fs::is_empty(tmp_.path));

  // The runner counts its calls and would report success, so a spec that slipped past the check
  // would show up in runs.
  int runs = 0;
  GithubResolver counting(
      [&](const Context&, const std::string&, const std::vector<std::string>&) {
        ++runs;
        return Ok();
      },
      "");
  // The dash cases matter because git reads an argument with a leading dash as an option. The
  // others are an empty ref, a missing repository and one path part too many.
  for (std::string spec : {"acme/tools#", "acme/tools#-x", "acme", "-a/b", "a/b/c"}) {
    auto got = counting.Fetch(Context(), spec, dst_.path.string());
    ASSERT_FALSE(got.has_value()) << spec;
    EXPECT_EQ(got.error().message(),
              "github resolver: spec \"" + spec + "\" must be <owner>/<repo>[#<ref>]");
  }
  EXPECT_EQ(runs, 0);
}

// Git's exit status does not say why a clone failed, so the resolver goes by the message. One text
// has the phrase in capitals and the other words it differently, and both must count as not found.
TEST_F(GithubResolverTest, NotFoundTextInAnyCaseFromTheRunner) {
  for (std::string text : {"fatal: Remote branch X NOT FOUND in upstream origin",
                           "warning: Could not find remote branch x to clone."}) {
    // This runner fails without contacting anything; the base address only has to reappear in the
    // error text.
    GithubResolver r(
        [&](const Context&, const std::string&, const std::vector<std::string>&) {
          return Fail(Error(Code::kInternal, text));
        },
        "http://127.0.0.1:1/");
    auto got = r.Fetch(Context(), "a/b#x", dst_.path.string());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kErrPluginNotFound)) << text;
    EXPECT_EQ(got.error().message(), "github resolver: http://127.0.0.1:1/a/b.git: plugin not found");
  }
}

// A git host over HTTP on loopback: its 404 page and a clone that never ends.
TEST_F(GithubResolverTest, HostSaysRepositoryNotFoundOrStalls) {
  // The same peer first answers 404 and is then told to stall, so one test separates a missing
  // repository from a host that hangs.
  testing::RecordingPeer host;
  host.SetReply([](const httpx::Request&, httpx::Response& res) {
    res.Text(404, "Repository not found.\n", "text/plain");
  });
  GithubResolver r(nullptr, host.URL());
  auto missing = r.Fetch(Context(), "acme/gone#v1", dst_.path.string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrPluginNotFound)) << missing.error().message();

  host.Stall();
  // The 500 ms deadline is what ends this clone. Its error must stay recognisable as a deadline,
  // not as a missing plugin, and the half-made clone directory must be gone.
  auto stalled = r.Fetch(Context().WithTimeout(std::chrono::milliseconds(500)), "acme/slow#v1",
                         dst_.path.string());
  // Released before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the peer stalled.
  host.Release();
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(stalled.error())) << stalled.error().message();
  EXPECT_NE(stalled.error().message().find("context deadline exceeded"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp_.path));
}

// A stand-in git on PATH that prints its HOME and fails, so the answer shows
// the environment the runner gave it.
TEST(DefaultGitRunnerTest, HomeFallsBackToTheWorkDirectoryOnlyWhenUnsetOrEmpty) {
  ScratchDir bin("fake-git"), work("git-work");
  {
    // The block closes the stream before the script runs; otherwise its text might still be
    // buffered, and Linux refuses to execute a file that is open for writing.
    std::ofstream s(bin.path / "git");
    s << "#!/bin/sh\necho \"home=$HOME lang=$LANG lc=$LC_ALL args=$*\"\nexit 3\n";
  }
  ::chmod((bin.path / "git").c_str(), 0755);
  // Copied into a string because the pointer from getenv may not survive the setenv that follows.
  const std::string path = std::getenv("PATH");
  ASSERT_EQ(::setenv("PATH", (bin.path.string() + ":" + path).c_str(), 1), 0);
  // A German locale is set so that the "C" values in the output can only come from the runner.
  // Fixed English output matters because not-found failures are recognised by their text.
  ASSERT_EQ(::setenv("LANG", "de_DE.UTF-8", 1), 0);
  ::unsetenv("HOME");
  // The script exits with 3 because the runner reports a command's output in the error of a failed
  // run, which is how the test reads the environment back.
  Status without = defaultGitRunner(Context(), work.path.string(), {"status", "x y"});
  ASSERT_EQ(::setenv("HOME", "/home/own", 1), 0);
  Status with = defaultGitRunner(Context(), work.path.string(), {"status"});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().message(),
            "git [status x y]: exit status 3 (output: home=" + work.path.string() +
                " lang=C lc=C args=status x y\n)");
  ASSERT_FALSE(with.has_value());
  EXPECT_NE(with.error().message().find("home=/home/own "), std::string::npos);

  // An empty HOME counts as unset. printenv prints every HOME entry it was
  // given (a shell would show only one), and fails on the names after it.
  {
    // The kernel passes the script's path and "status" after HOME, so printenv looks up three
    // names. It prints the first, finds no variable for the others and exits with a failure, which
    // brings its output into the error.
    std::ofstream s(bin.path / "git", std::ios::trunc);
    s << "#!/usr/bin/printenv HOME\n";
  }
  ASSERT_EQ(::setenv("PATH", (bin.path.string() + ":" + path).c_str(), 1), 0);
  ASSERT_EQ(::setenv("HOME", "", 1), 0);
  Status empty = defaultGitRunner(Context(), work.path.string(), {"status"});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(empty.has_value());
  // The opening text, one path, one newline and the closing bracket must be adjacent. If the empty
  // HOME were passed along beside the new one, printenv would add a blank line and the match would
  // fail.
  EXPECT_NE(empty.error().message().find("(output: " + work.path.string() + "\n)"),
            std::string::npos)
      << empty.error().message();
}

}  // namespace
}  // namespace tolvanix::plugins
