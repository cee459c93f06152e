// A workspace's files against the real engine and the test stores: reads in a
// running container, and the fall-back to the template directory.
#include "wsfiles/wsfiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/log.h"
#include "docker/stream.h"
#include "provisioner/files.h"
#include "provisioner/provisioner.h"
#include "templates/confined.h"
#include "testing/docker/fake_engine.h"
#include "testing/docker/testdocker.h"
#include "testing/result.h"
#include "testing/stores.h"

namespace tolvanix::wsfiles {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ErrorIs;

// Every call starts a new deadline, so a hung engine fails one operation and earlier steps do not
// use up the time of later ones.
Context Ctx() { return Context::Background().WithTimeout(std::chrono::seconds(90)); }

// Directories get a trailing slash, which lets one matcher check both the name and the kind of an
// entry.
std::vector<std::string> Paths(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path + (e.dir ? "/" : ""));
  return out;
}

TEST(ParseListingTest, Table) {
  // Eight lines give five entries: "bad line" has no bars, "f|1|" has no path, and one line is
  // empty. The last line has no newline and still counts.
  auto got = ParseListing("d|0|sub\nf|12|a.txt\nf|x|odd size\nf|3|pipe|in|name\nbad line\nf|1|\n\nd|0|z");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_THAT(Paths(got), ElementsAre("sub/", "a.txt", "odd size", "pipe|in|name", "z/"));
  EXPECT_EQ(got[1].size, 12);
  // The "x" in the size field is no number, so the entry is kept with size 0.
  EXPECT_EQ(got[2].size, 0);
  EXPECT_FALSE(got[3].dir);
}

// Workspace rows in the test database, their containers on the engine (the
// test image, run as root so a test can arrange files), and a configs
// directory of templates.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only returns from that helper; the wrapper is what ends the
    // set-up as well.
    ASSERT_NO_FATAL_FAILURE(testing::RequireStores());
    // The unique name keeps tests that run at the same time out of each other's templates.
    configs_ = fs::temp_directory_path() / ("wsfiles-" + testing::UniqueId());
    fs::create_directories(configs_);
  }
  void TearDown() override {
    for (const std::string& p : docker_prefixes_) testing::RemoveByPrefix(p);
    fs::remove_all(configs_);
  }
  // docker_ stays null until a test calls this, and the tests of a server without Docker rely on
  // not calling it.
  void RequireDocker() {
    TOLVANIX_REQUIRE_DOCKER();
    docker_ = testing::DockerClient();
  }

  // Takes docker_ as it is at the moment of the call, so RequireDocker has to come first in tests
  // that need the engine.
  Files Make() const { return Files(configs_.string(), docker_, testing::TestPool()); }

  // The row says 'online' whether or not a container exists; the code under test asks the engine
  // and does not go by the status.
  std::string Workspace(const std::string& name) {
    std::string id = testing::UniqueId();
    auto r = testing::TestPool().Exec(
        Context(), "INSERT INTO workspaces (id, name, status) VALUES ($1, $2, 'online')", id, name);
    // A check that does not return is needed here, as the fatal kind works only in functions
    // returning void. The streamed message is evaluated only on failure, when r does hold an
    // error.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    // Registered with the row, so TearDown also removes containers that the code under test might
    // leave under this name.
    docker_prefixes_.push_back(provisioner::ContainerName(id));
    return id;
  }

  // A running container under `name`, holding files below /configs.
  void Container(const std::string& name, const templates::FileMap& files = {}) {
    docker::CreateContainerRequest req;
    req.config.image = testing::kTestAgentImage;
    req.config.user = "0";
    req.config.cmd = {"sleep", "600"};
    // Registered before the creation, so a container whose start or copy fails is still removed by
    // TearDown.
    docker_prefixes_.push_back(name);
    auto id = docker_->ContainerCreate(Ctx(), name, req);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    ASSERT_TRUE(docker_->ContainerStart(Ctx(), *id).has_value());
    if (!files.empty()) {
      auto tar = provisioner::FilesTar(files);
      ASSERT_TRUE(tar.has_value());
      // The files go in through the engine client directly, which keeps the read tests independent
      // of the write methods of Files.
      ASSERT_TRUE(docker_->CopyToContainer(Ctx(), *id, "/configs", *tar).has_value());
    }
  }
  void Sh(const std::string& container, const std::vector<std::string>& args) {
    auto r = docker::RunExec(Ctx(), *docker_, container, {.cmd = args, .attach_stderr = true});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The exit code is optional, so a status that was never reported fails this comparison too.
    ASSERT_EQ(r->exit_code, 0) << r->stderr_data;
  }

  // Writes straight to the disk below configs_, making parents as needed; binary mode keeps the
  // bytes exactly as given.
  void Template(const std::string& dir, const templates::FileMap& files) {
    for (const auto& [rel, content] : files) {
      fs::create_directories((configs_ / dir / rel).parent_path());
      std::ofstream(configs_ / dir / rel, std::ios::binary) << content;
    }
  }

  // Containers of any state that mount the volume.
  size_t ContainersOn(const std::string& volume) {
    // The flag asks for stopped containers too; without it a helper that ended but was not removed
    // would go unnoticed.
    auto list = docker_->ContainerList(Ctx(), true, {{"volume", {volume}}});
    EXPECT_TRUE(list.has_value());
    // The tests expect 0, so a failed query must not look like an empty list.
    return list.has_value() ? list->size() : 99;
  }
  // The file at rel in the workspace's configuration volume, or "<missing>".
  std::string VolumeRead(const std::string& workspace_id, const std::string& rel) {
    docker::CreateContainerRequest req;
    req.config.image = testing::kProbeImage;
    req.config.cmd = {"sleep", "60"};
    // Mounted read-only, so the check cannot alter what it looks at.
    req.host.binds = {provisioner::ConfigVolumeName(workspace_id) + ":/v:ro"};
    auto id = docker_->ContainerCreate(Ctx(), "", req);
    EXPECT_TRUE(id.has_value());
    if (!id.has_value()) return "<error>";
    std::string out = "<error>";
    if (docker_->ContainerStart(Ctx(), *id).has_value()) {
      auto r = docker::RunExec(Ctx(), *docker_, *id, {.cmd = {"cat", "/v/" + rel}});
      // A non-zero status from cat reads as "<missing>", while an exec that failed keeps
      // "<error>", so a broken probe cannot pass for an absent file.
      if (r.has_value()) out = r->exit_code == 0 ? r->stdout_data : "<missing>";
    }
    (void)docker_->ContainerRemove(Ctx(), *id, true);  // the reader of this test only
    return out;
  }

  fs::path configs_;
  std::shared_ptr<docker::Client> docker_;
  // Name prefixes of containers, not ids: TearDown removes whatever matches, including containers
  // a failed test never got an id for.
  std::vector<std::string> docker_prefixes_;
};

TEST_F(FilesTest, ListingInARunningContainer) {
  ASSERT_NO_FATAL_FAILURE(RequireDocker());
  const std::string id = Workspace("Lister");
  ASSERT_NO_FATAL_FAILURE(Container(provisioner::ContainerName(id),
                                    {{"a.txt", "abc"},
                                     {"sub/b.txt", "b"},
                                     {"sub/deep/c.txt", "c"},
                                     {".git/config", "g"},
                                     {"sub/.DS_Store", "x"},
                                     {"node_modules/m/i.js", "i"},
                                     {"it's a dir/x y.txt", "q"}}));
  Files f = Make();
  auto one = f.ListFiles(Ctx(), id, "/configs", "", "");
  ASSERT_TRUE(one.has_value()) << one.error().message();
  std::vector<std::string> got = Paths(*one);
  std::sort(got.begin(), got.end());  // the container's order is its own
  // The ignored directories are listed themselves; the script's patterns leave out only what lies
  // inside them.
  EXPECT_THAT(got, ElementsAre(".git/", "a.txt", "it's a dir/", "node_modules/", "sub/"));
  for (const auto& e : *one) {
    // Directories are printed with size 0, and a.txt holds the three bytes "abc"; any other entry
    // is compared with itself and so passes.
    EXPECT_EQ(e.size, e.dir ? 0 : e.path == "a.txt" ? 3 : e.size) << e.path;
  }

  // Depth counts from the listed directory: sub/deep/c.txt is on the third level and just makes
  // it, and sub/.DS_Store is filtered out.
  auto deep = f.ListFiles(Ctx(), id, "/configs", "", "3");
  ASSERT_TRUE(deep.has_value());
  got = Paths(*deep);
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre(".git/", "a.txt", "it's a dir/", "it's a dir/x y.txt",
                               "node_modules/", "sub/", "sub/b.txt", "sub/deep/",
                               "sub/deep/c.txt"));

  // A path with a quote and a space is one argument, never script text.
  auto quoted = f.ListFiles(Ctx(), id, "/configs", "it's a dir", "5");
  ASSERT_TRUE(quoted.has_value());
  // Paths are relative to the directory asked for, so the prefix "it's a dir/" is gone.
  EXPECT_THAT(Paths(*quoted), ElementsAre("x y.txt"));
  // A directory that does not exist is an empty listing in a container, not an error.
  EXPECT_THAT(*f.ListFiles(Ctx(), id, "/configs", "missing", "2"), IsEmpty());
  auto home = f.ListFiles(Ctx(), id, "/home", "", "1");
  ASSERT_TRUE(home.has_value());
  // The test image brings this directory with it, which shows that a root other than /configs
  // reaches the container.
  EXPECT_THAT(Paths(*home), ElementsAre("agent/"));
}

TEST_F(FilesTest, RefusalsComeBeforeTheLookup) {
  Files f = Make();
  // No row has this id, so a lookup made too early would answer kNotFound in place of the refusals
  // expected below.
  const std::string unknown = testing::UniqueId();
  const struct {
    std::string root, path, depth, error;
  } cases[] = {
      {"/etc", "", "", "root must be one of: /configs, /workspace, /home, /plugins"},
      {"", "", "", "root must be one of: /configs, /workspace, /home, /plugins"},
      {"/configs", "../x", "", "path traversal blocked: ../x"},
      {"/configs", "", "0", "depth must be 1-5"},
      {"/configs", "", "6", "depth must be 1-5"},
      {"/configs", "", "two", "depth must be 1-5"},
      {"/configs", "", "1 ", "depth must be 1-5"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(f.ListFiles(Ctx(), unknown, c.root, c.path, c.depth),
                ErrorIs(Code::kInvalidArgument, c.error));
  }
  // The same id with valid arguments gets as far as the lookup, and 5 is the largest depth
  // accepted.
  EXPECT_THAT(f.ListFiles(Ctx(), unknown, "/configs", "", "5"),
              ErrorIs(Code::kNotFound, "workspace not found"));
  // An id the database cannot take as a UUID makes the query itself fail, and the client sees the
  // same answer as for an unknown one.
  EXPECT_THAT(f.ListFiles(Ctx(), "not-a-uuid", "/configs", "", ""),
              ErrorIs(Code::kNotFound, "workspace not found"));
  // An absolute path is refused as a traversal even though it would only be appended to the root.
  EXPECT_THAT(f.ReadFile(Ctx(), unknown, "/configs", "/etc/passwd"),
              ErrorIs(Code::kInvalidArgument, "path traversal blocked: /etc/passwd"));
  EXPECT_THAT(f.ReadFile(Ctx(), unknown, "/tmp", "x"), ErrorIs(Code::kInvalidArgument));
  EXPECT_THAT(f.ReadFile(Ctx(), unknown, "/configs", "x"), ErrorIs(Code::kNotFound));
  EXPECT_THAT(f.SharedContext(Ctx(), unknown), ErrorIs(Code::kNotFound, "workspace not found"));
}

TEST_F(FilesTest, ReadsInARunningContainer) {
  ASSERT_NO_FATAL_FAILURE(RequireDocker());
  const std::string id = Workspace("Reader");
  ASSERT_NO_FATAL_FAILURE(Container(
      provisioner::ContainerName(id),
      {{"notes.txt", "hello\n"},
       {"config.yaml", "name: Reader\nshared_context:\n  - notes.txt\n  - ../up.txt\n"
                       "  - missing.txt\n  - sub/s.md\n"},
       {"sub/s.md", "  spaced \u00a0\n"}}));
  Files f = Make();
  // The fallback "?" keeps an error apart from an empty text. The file's final newline is lost to
  // the trimming of command output.
  EXPECT_EQ(f.ReadFile(Ctx(), id, "/configs", "notes.txt").value_or("?"), "hello");
  // The failure of cat is not passed on: its complaint goes to standard error and standard output
  // is empty.
  EXPECT_EQ(f.ReadFile(Ctx(), id, "/configs", "missing.txt").value_or("?"), "");
  EXPECT_EQ(f.ReadFile(Ctx(), id, "/home", "agent").value_or("?"), "");  // cat of a directory
  auto shared = f.SharedContext(Ctx(), id);
  ASSERT_TRUE(shared.has_value());
  // Four paths are listed and "../up.txt" is refused, which leaves three in the configuration's
  // order.
  ASSERT_EQ(shared->size(), 3u);
  EXPECT_EQ((*shared)[0].path, "notes.txt");
  EXPECT_EQ((*shared)[0].content, "hello");
  EXPECT_EQ((*shared)[1].path, "missing.txt");
  // The entry stays although the file does not exist, because in a container it reads as empty.
  EXPECT_EQ((*shared)[1].content, "");
  EXPECT_EQ((*shared)[2].content, "spaced");  // Unicode blanks trimmed too
}

TEST_F(FilesTest, StoppedOrForeignContainersFallBackToTheTemplate) {
  ASSERT_NO_FATAL_FAILURE(RequireDocker());
  // The suffix goes into both the workspace name and the directory, so the normalized name finds
  // this template and no other test's.
  const std::string suffix = testing::UniqueId().substr(0, 8);
  const std::string name = "Team Lead " + suffix;
  const std::string dir = "team-lead-" + suffix;
  const std::string id = Workspace(name);
  Template(dir, {{"notes.txt", "from template\n"},
                 {".git/config", "g"},
                 {"sub/.DS_Store", "x"},
                 {"sub/b.txt", "b"},
                 {"config.yaml", "shared_context: [sub/b.txt, ../x, gone.txt, notes.txt]\n"}});
  // Only a container named after the display name runs: not the workspace's.
  ASSERT_NO_FATAL_FAILURE(Container(dir, {{"notes.txt", "from the wrong container"}}));
  docker_prefixes_.push_back(dir);
  Files f = Make();
  // The container that runs has the name of the template directory, and only names made from the
  // id are tried.
  EXPECT_EQ(f.findContainer(Ctx(), id), std::nullopt);
  // The newline is still there: template files are returned as stored, unlike command output.
  EXPECT_EQ(f.ReadFile(Ctx(), id, "/configs", "notes.txt").value_or("?"), "from template\n");
  // With the template as the source an absent file is an error, where a container would give an
  // empty text.
  EXPECT_THAT(f.ReadFile(Ctx(), id, "/configs", "missing.txt"),
              ErrorIs(Code::kNotFound, "file not found"));
  auto listing = f.ListFiles(Ctx(), id, "/workspace", "", "2");
  ASSERT_TRUE(listing.has_value());
  // No sorting is needed here, as the template walk gives a fixed order. Unlike the container
  // listing, it drops .git itself and not just its contents.
  EXPECT_THAT(Paths(*listing), ElementsAre("config.yaml", "notes.txt", "sub/", "sub/b.txt"));
  EXPECT_GT((*listing)[2].size, 0);  // a directory's size as the file system reports it
  EXPECT_THAT(*f.ListFiles(Ctx(), id, "/configs", "nope", "2"), IsEmpty());
  auto shared = f.SharedContext(Ctx(), id);
  ASSERT_TRUE(shared.has_value());
  // Of four listed paths "../x" is refused and gone.txt does not exist; the template source leaves
  // both out.
  ASSERT_EQ(shared->size(), 2u);
  EXPECT_EQ((*shared)[0].path, "sub/b.txt");
  EXPECT_EQ((*shared)[1].content, "from template\n");

  // A workspace without a template directory.
  const std::string bare = Workspace("No Template " + suffix);
  EXPECT_THAT(*f.ListFiles(Ctx(), bare, "/configs", "", ""), IsEmpty());
  EXPECT_THAT(f.ReadFile(Ctx(), bare, "/configs", "notes.txt"),
              ErrorIs(Code::kNotFound, "file not found (container offline, no template)"));
  EXPECT_THAT(*f.SharedContext(Ctx(), bare), IsEmpty());
}

TEST_F(FilesTest, AContainerWithoutCatFallsBackInsteadOfServingTheEnginesText) {
  ASSERT_NO_FATAL_FAILURE(RequireDocker());
  const std::string suffix = testing::UniqueId().substr(0, 8);
  const std::string id = Workspace("No Cat " + suffix);
  // The two copies have different texts, so the content read shows which source answered.
  Template("no-cat-" + suffix, {{"notes.txt", "template copy"}});
  const std::string container = provisioner::ContainerName(id);
  ASSERT_NO_FATAL_FAILURE(Container(container, {{"notes.txt", "container copy"}}));
  // The container keeps running but can no longer run cat, so the exec is created and the command
  // ends with the engine's own error text.
  ASSERT_NO_FATAL_FAILURE(Sh(container, {"rm", "/bin/cat"}));
  Files f = Make();
  auto exec = f.execInContainer(Ctx(), container, {"cat", "/configs/notes.txt"});
  // The error has to come from execInContainer: with a plain result, ReadFile would return the
  // engine's text as the file's content.
  EXPECT_THAT(exec, ErrorIs(Code::kInternal, ::testing::HasSubstr("could not run")));
  EXPECT_EQ(f.ReadFile(Ctx(), id, "/configs", "notes.txt").value_or("?"), "template copy");
  // The listing needs no cat and still runs in the container.
  auto listing = f.ListFiles(Ctx(), id, "/configs", "", "");
  ASSERT_TRUE(listing.has_value());
  EXPECT_THAT(Paths(*listing), ElementsAre("notes.txt"));
}

TEST_F(FilesTest, WithoutDockerEveryReadUsesTheTemplate) {
  const std::string suffix = testing::UniqueId().substr(0, 8);
  const std::string id = Workspace("Plain " + suffix);
  const std::string dir = "plain-" + suffix;
  Template(dir, {{"in.txt", "inside"}, {"config.yaml", "shared_context: [leak.txt, in.txt]\n"}});
  // Links that lead out of the template are neither listed into nor read.
  const fs::path outside = configs_ / "outside";
  // The target lies in a sibling directory of the template, so it exists and is readable, and only
  // the confinement keeps it out.
  Template("outside", {{"secret.txt", "s"}});
  fs::create_symlink(outside / "secret.txt", configs_ / dir / "leak.txt");
  fs::create_directory_symlink(outside, configs_ / dir / "out");
  Files f = Make();  // no Docker client
  EXPECT_EQ(f.ReadFile(Ctx(), id, "/configs", "in.txt").value_or("?"), "inside");
  // One path is itself a link to a file, the other passes through a link to a directory; both
  // answer like a file that does not exist.
  for (const std::string path : {"leak.txt", "out/secret.txt"}) {
    EXPECT_THAT(f.ReadFile(Ctx(), id, "/configs", path), ErrorIs(Code::kNotFound, "file not found"));
  }
  // Listing through the link gives an empty result, not a refusal, since the path "out" is well
  // formed.
  EXPECT_THAT(*f.ListFiles(Ctx(), id, "/configs", "out", "1"), IsEmpty());
  auto shared = f.SharedContext(Ctx(), id);
  ASSERT_TRUE(shared.has_value());
  // leak.txt comes first in the configuration and is left out without ending the list, so in.txt
  // still follows.
  ASSERT_EQ(shared->size(), 1u);
  EXPECT_EQ((*shared)[0].path, "in.txt");
}

TEST_F(FilesTest, SetWriteIntoARunningContainerAddsTheDefaultConfigOnlyWhenMissing) {
  ASSERT_NO_FATAL_FAILURE(RequireDocker());
  const std::string id = Workspace("Prompt Writer");
  const std::string container = provisioner::ContainerName(id);
  // The container starts without a config.yaml, which is the condition for the default to be
  // written.
  ASSERT_NO_FATAL_FAILURE(Container(container));
  Files f = Make();
  // The set names no configuration, so the copy is followed by the probe and a second copy with
  // the default.
  auto src = f.ReplaceFiles(Ctx(), id, {{"prompt.md", "be brief"}});
  ASSERT_TRUE(src.has_value()) << src.error().message();
  EXPECT_EQ(*src, Source::kContainer);
  EXPECT_EQ(f.ReadFile(Ctx(), id, "/configs", "prompt.md").value_or("?"), "be brief");
  std::string config = f.ReadFile(Ctx(), id, "/configs", "config.yaml").value_or("?");
  // The default is made from the workspace's name and from the posted files, with prompt.md ending
  // up in prompt_files.
  EXPECT_THAT(config, ::testing::StartsWith("name: \"Prompt Writer\"\n"));
  EXPECT_THAT(config, ::testing::HasSubstr("prompt_files:\n  - \"prompt.md\"\n"));

  ASSERT_TRUE(f.WriteFile(Ctx(), id, "config.yaml", "name: Mine").has_value());
  // This set has no configuration either, but now the probe finds one, and the text "name: Mine"
  // must survive.
  ASSERT_TRUE(f.ReplaceFiles(Ctx(), id, {{"other.md", "x"}}).has_value());
  EXPECT_EQ(f.ReadFile(Ctx(), id, "/configs", "config.yaml").value_or("?"), "name: Mine");

  // Single writes make parents; a delete takes a directory whole.
  ASSERT_TRUE(f.WriteFile(Ctx(), id, "a/b/c.txt", "deep").has_value());
  EXPECT_EQ(f.ReadFile(Ctx(), id, "/configs", "a/b/c.txt").value_or("?"), "deep");
  ASSERT_TRUE(f.DeleteFile(Ctx(), id, "a").has_value());
  EXPECT_THAT(*f.ListFiles(Ctx(), id, "/configs", "a", "5"), IsEmpty());
  // rm with -f accepts a path that does not exist, so deleting it is a success.
  EXPECT_TRUE(f.DeleteFile(Ctx(), id, "never/was").has_value());
  // The writes went into the running container, and no helper container is left on the
  // configuration volume.
  EXPECT_EQ(ContainersOn(provisioner::ConfigVolumeName(id)), 0u);
}

TEST_F(FilesTest, AStoppedWorkspaceIsWrittenThroughItsVolumeAndNothingStaysBehind) {
  ASSERT_NO_FATAL_FAILURE(RequireDocker());
  const std::string id = Workspace("Stopped Writer");
  const std::string volume = provisioner::ConfigVolumeName(id);
  // No container is started for this workspace, so findContainer has nothing to return and each
  // write takes the volume.
  Files f = Make();
  // The key with the leading "./" is cleaned before it is archived, so the file is found below as
  // skills/s/SKILL.md.
  auto src = f.ReplaceFiles(Ctx(), id, {{"a.md", "alpha"}, {"./skills/s/SKILL.md", "s"}});
  ASSERT_TRUE(src.has_value()) << src.error().message();
  EXPECT_EQ(*src, Source::kVolume);
  // Checked after each operation: a helper that stayed behind would keep the volume in use.
  EXPECT_EQ(ContainersOn(volume), 0u);
  EXPECT_EQ(VolumeRead(id, "a.md"), "alpha");
  EXPECT_EQ(VolumeRead(id, "skills/s/SKILL.md"), "s");
  EXPECT_EQ(VolumeRead(id, "config.yaml"), "<missing>");  // no default on this path

  ASSERT_TRUE(f.WriteFile(Ctx(), id, "a/b/c.txt", "deep").has_value());
  EXPECT_EQ(ContainersOn(volume), 0u);
  EXPECT_EQ(VolumeRead(id, "a/b/c.txt"), "deep");
  // The delete returns only after rm has ended, so the volume can be examined right away.
  ASSERT_TRUE(f.DeleteFile(Ctx(), id, "a").has_value());
  EXPECT_EQ(ContainersOn(volume), 0u);
  EXPECT_EQ(VolumeRead(id, "a/b/c.txt"), "<missing>");
  // The sibling a.md remains: the path is passed as one exact name, not as a prefix or a pattern.
  EXPECT_EQ(VolumeRead(id, "a.md"), "alpha");
  EXPECT_TRUE(f.DeleteFile(Ctx(), id, "not/there").has_value());
  EXPECT_EQ(ContainersOn(volume), 0u);
}

TEST_F(FilesTest, WithoutDockerSetWritesGoToTheTemplateAndTheRestFails) {
  const std::string suffix = testing::UniqueId().substr(0, 8);
  const std::string id = Workspace("Tmpl Writer " + suffix);
  const fs::path dir = configs_ / ("tmpl-writer-" + suffix);
  // One file is enough to make the template directory exist, which lets the workspace name resolve
  // to it.
  Template(dir.filename().string(), {{"keep.txt", "k"}});
  Files f = Make();
  auto src = f.ReplaceFiles(Ctx(), id, {{"n/new.md", "new"}});
  ASSERT_TRUE(src.has_value()) << src.error().message();
  EXPECT_EQ(*src, Source::kTemplate);
  // The parent directory n did not exist before and is made by the write.
  EXPECT_EQ(templates::ReadInside(dir.string(), "n/new.md").value_or("?"), "new");
  // The default configuration belongs to the running container's path alone.
  EXPECT_FALSE(fs::exists(dir / "config.yaml"));

  // The link's target does not exist, so the test also shows that a refused write creates nothing
  // at the far end.
  fs::create_directory_symlink(configs_ / "elsewhere", dir / "out");
  EXPECT_THAT(f.ReplaceFiles(Ctx(), id, {{"out/x.md", "x"}}),
              ErrorIs(Code::kInvalidArgument, "path traversal blocked: out/x.md"));
  EXPECT_FALSE(fs::exists(configs_ / "elsewhere"));

  templates::FileMap many;
  // One file more than the limit of 200.
  for (int i = 0; i < 201; ++i) many["f" + std::to_string(i)] = "";
  EXPECT_THAT(f.ReplaceFiles(Ctx(), id, many),
              ErrorIs(Code::kInvalidArgument, "too many files (201), max 200"));
  // One good key next to a bad one: the whole set is refused, and the good file must not appear.
  EXPECT_THAT(f.ReplaceFiles(Ctx(), id, {{"a-first.md", "a"}, {"../x", "x"}}),
              ErrorIs(Code::kInvalidArgument, "path traversal blocked: ../x"));
  EXPECT_FALSE(fs::exists(dir / "a-first.md"));  // checked before anything is written
  // None of these names a file below the directory: one is empty, and the other two come down to
  // the directory itself.
  for (const std::string bad : {"", ".", "a/.."}) {
    EXPECT_THAT(f.ReplaceFiles(Ctx(), id, {{bad, "x"}}),
                ErrorIs(Code::kInvalidArgument, "invalid file path: " + bad));
    EXPECT_THAT(f.WriteFile(Ctx(), id, bad, "x"), ErrorIs(Code::kInvalidArgument));
    EXPECT_THAT(f.DeleteFile(Ctx(), id, bad), ErrorIs(Code::kInvalidArgument));
  }

  // The template directory exists here, yet single writes and deletes do not turn to it.
  EXPECT_THAT(f.WriteFile(Ctx(), id, "x.txt", ""),
              ErrorIs(Code::kInternal, "failed to write file: docker not available"));
  EXPECT_THAT(f.DeleteFile(Ctx(), id, "x.txt"),
              ErrorIs(Code::kInternal, "failed to delete: docker not available"));
  logx::Capture log;
  const std::string bare = Workspace("No Tmpl " + suffix);
  EXPECT_THAT(f.ReplaceFiles(Ctx(), bare, {{"a.md", "a"}}),
              ErrorIs(Code::kInternal, "failed to write files to workspace"));
  // The client gets only the general message, so the log is where the cause, here "docker not
  // available", can be found.
  EXPECT_TRUE(log.Contains("ReplaceFiles: writeViaEphemeral failed and no template dir for " +
                           bare + ": docker not available"));
  // The lookup comes before any use of Docker, so an unknown workspace is a 404 even on a server
  // without it.
  EXPECT_THAT(f.WriteFile(Ctx(), testing::UniqueId(), "x.txt", ""),
              ErrorIs(Code::kNotFound, "workspace not found"));
}

TEST(EphemeralFakeEngineTest, AMissingImageNamesTheEnginesMessage) {
  ASSERT_NO_FATAL_FAILURE(testing::RequireStores());
  testing::FakeEngine fake;
  // The engine refuses the creation, so nothing is started or copied and there is no container to
  // remove.
  fake.Answer("POST", "/containers/create", 404, R"({"message":"No such image: alpine:latest"})");
  Files f("/nonexistent", fake.Client(), testing::TestPool());
  // Called directly, the method keeps the engine's code and only puts its own words in front;
  // WriteFile would turn the code into Internal.
  EXPECT_THAT(f.writeViaEphemeral(Ctx(), "v", {{"a", "b"}}),
              ErrorIs(Code::kNotFound,
                      "failed to create ephemeral container: No such image: alpine:latest"));
  auto create = fake.Requests("POST", "/containers/create");
  ASSERT_EQ(create.size(), 1u);
  auto body = jsonx::Parse(create[0].body).value_or(jsonx::Json());
  // The request body pins what the helper container depends on: the image, a command that keeps it
  // up, the volume at /configs, and an init process.
  EXPECT_EQ(body["Image"], "alpine:latest");
  EXPECT_EQ(body["Cmd"], jsonx::Json::parse(R"(["sleep", "10"])"));
  EXPECT_EQ(body["HostConfig"]["Binds"], jsonx::Json::parse(R"(["v:/configs"])"));
  EXPECT_EQ(body["HostConfig"]["Init"], true);
}

TEST(EphemeralFakeEngineTest, ARequestThatEndsMidCopyStillRemovesTheContainer) {
  ASSERT_NO_FATAL_FAILURE(testing::RequireStores());
  testing::FakeEngine fake;
  fake.Answer("POST", "/containers/create", 201, R"({"Id":"eph1"})");
  fake.Answer("POST", "/containers/eph1/start", 204, "");
  Context ctx = Context::Background().WithCancel();
  // The client goes away while the archive is being copied.
  fake.On("PUT", "/containers/eph1/archive", [&](httpx::Request& req, httpx::Response& res) {
    // The order matters: the cancellation comes while the copy is under way, and the answer is
    // held back until the request has ended, so the copy cannot succeed first.
    ctx.Cancel();
    req.ctx.Wait();
    res.Empty(200);
  });
  // The handler answers on the fake engine's side, so the promise carries the event over to the
  // test.
  std::promise<void> removed;
  fake.On("DELETE", "/containers/eph1", [&](httpx::Request& req, httpx::Response& res) {
    // The container was never stopped, and the engine refuses to remove a running one unless
    // forced.
    EXPECT_EQ(req.Query("force"), "1");
    removed.set_value();
    res.Empty(204);
  });
  Files f("/nonexistent", fake.Client(), testing::TestPool());
  EXPECT_FALSE(f.writeViaEphemeral(ctx, "v", {{"a", "b"}}).has_value());
  // ctx has already ended by now, so the removal can get through only if it does not depend on
  // that context.
  EXPECT_EQ(removed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The failed copy returns before the stop is reached; the forced removal ends the container by
  // itself.
  EXPECT_TRUE(fake.Requests("POST", "/containers/eph1/stop").empty());
}

TEST(EphemeralFakeEngineTest, AProbeWhoseExitStatusNeverArrivesLeavesTheConfigAlone) {
  ASSERT_NO_FATAL_FAILURE(testing::RequireStores());
  std::string id = testing::UniqueId();
  // ReplaceFiles looks the workspace up before it asks the engine, so the row must exist even with
  // a fake engine.
  ASSERT_TRUE(testing::TestPool()
                  .Exec(Context(),
                        "INSERT INTO workspaces (id, name, status) VALUES ($1, 'w', 'online')", id)
                  .has_value());
  const std::string container = provisioner::ContainerName(id);
  testing::FakeEngine fake;
  // Enough for findContainer to accept the first name, which sends the write down the running
  // container's path.
  fake.Answer("GET", "/containers/" + container + "/json", 200, R"({"State":{"Running":true}})");
  fake.Answer("POST", "/containers/" + container + "/exec", 201, R"({"Id":"probe"})");
  fake.On("POST", "/exec/probe/start", [](httpx::Request&, httpx::Response& res) {
    // Closing the connection ends the empty output stream, so the exec finishes reading and goes
    // on to ask for the exit status.
    res.headers.Set("Connection", "close");
    res.Text(200, "", "application/vnd.docker.raw-stream");
  });
  // The engine keeps reporting the test as running: its status stays unknown.
  fake.Answer("GET", "/exec/probe/json", 200, R"({"Running":true,"ExitCode":0})");
  fake.Answer("PUT", "/containers/" + container + "/archive", 200, "");

  Files f("/nonexistent", fake.Client(), testing::TestPool());
  auto source = f.ReplaceFiles(Ctx(), id, {{"prompt.md", "p"}});
  ASSERT_TRUE(source.has_value()) << source.error().message();
  EXPECT_EQ(*source, Source::kContainer);
  // The single exec is the probe, which shows that the decision was reached and not skipped.
  EXPECT_EQ(fake.Requests("POST", "/containers/" + container + "/exec").size(), 1u);
  // Only the posted files: a config.yaml that may exist is not replaced.
  EXPECT_EQ(fake.Requests("PUT", "/containers/" + container + "/archive").size(), 1u);
}

}  // namespace
}  // namespace tolvanix::wsfiles
