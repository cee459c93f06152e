// The provisioner against the real engine with the test images: a workspace's
// container, its files, tiers, session volume, file reads and volume probes.
// The agent is reached only through its port published on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "docker/stream.h"
#include "docker/tar.h"
#include "httpx/client.h"
#include "provisioner/docker_config.h"
#include "provisioner/files.h"
#include "provisioner/provisioner.h"
#include "testing/docker/testdocker.h"

namespace tolvanix::provisioner {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a new context with its own 90 seconds at each call, so a long test does not use up one
// shared deadline, while a hanging engine call still ends.
Context Ctx() { return Context::Background().WithTimeout(std::chrono::seconds(90)); }

// Gives each test a Provisioner and the engine client it works through. Tests act through prov_
// and check the outcome through cli_, so they do not rely on the provisioner's own account.
// Containers and volumes are found by names derived from the workspace id.
class ProvisionerEngineTest : public testing::DockerTest {
 protected:
  void SetUp() override {
    testing::DockerTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
    // here. Leaving early keeps cli_ and prov_ null and tmp_ empty; the test body is then not run,
    // but TearDown is.
    if (IsSkipped() || HasFatalFailure()) return;
    cli_ = testing::DockerClient();
    prov_ = std::make_shared<Provisioner>(cli_);
    // The test's name is part of the path, so tests of one run do not see each other's files.
    tmp_ = fs::temp_directory_path() /
           (testing::UniqueDockerPrefix() + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(tmp_);
  }
  void TearDown() override {
    // Engine objects go before the directory, because a container may still have a path below tmp_
    // mounted as its workspace.
    testing::RemoveTestObjects();
    // tmp_ is empty when SetUp left early, and then there is nothing to delete.
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  // Each call takes a new workspace id, and so a new container and new volumes. To start the same
  // workspace again, a test must copy its configuration instead of calling this twice.
  WorkspaceConfig Config(int tier = 2, std::string runtime = "langgraph") {
    WorkspaceConfig cfg;
    cfg.workspace_id = testing::NewTestWorkspaceID();
    cfg.tier = tier;
    cfg.runtime = std::move(runtime);
    cfg.platform_url = "http://host.docker.internal:8080";
    return cfg;
  }

  // Creates the parent directories first, since opening a stream does not. Binary mode writes the
  // bytes unchanged, and an existing file is replaced.
  void WriteFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }

  // Gives the engine's raw JSON, so checks use the engine's field names. A failed inspect is
  // recorded without ending the test and yields an empty document, on which the checks that follow
  // fail as well.
  jsonx::Json Inspect(const std::string& name) {
    auto info = cli_->ContainerInspect(Ctx(), name);
    EXPECT_TRUE(info.has_value()) << (info.has_value() ? "" : info.error().message());
    return info.has_value() ? info->raw : jsonx::Json();
  }

  // A command that exits with an error is a normal result, read from exit_code; the test fails
  // here only if the exec itself could not be done. An empty user keeps the container's default
  // user, "0" is root.
  docker::ExecResult Exec(const std::string& name, std::vector<std::string> cmd,
                          std::string user = "") {
    auto r =
        docker::RunExec(Ctx(), *cli_, name,
                        {.cmd = std::move(cmd), .user = std::move(user), .attach_stderr = true});
    EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().message());
    // After a failed exec the caller gets a default result, so the recorded failure above is the
    // one to read first.
    return r.has_value() ? *r : docker::ExecResult{};
  }

  // The agent's answer on the published port, once it listens.
  std::string AgentAnswer(const std::string& url) {
    httpx::Client http;
    std::string last;
    // A started container does not mean a listening agent, so early refusals are expected and
    // retried. With 100 ms between attempts, quick refusals add up to about ten seconds; an
    // attempt that hangs is cut after five.
    for (int i = 0; i < 100; ++i) {
      auto r = http.Do(Context::Background().WithTimeout(std::chrono::seconds(5)),
                       {.method = "POST", .url = url + "/a2a", .body = "{}"});
      if (r.has_value() && r->status == 200) return r->body;
      // Keeps the latest status or error text, so that the final failure says why the agent could
      // not be used.
      last = r.has_value() ? std::to_string(r->status) : r.error().message();
      // Waiting on a context that expires after 100 ms serves as the pause between attempts.
      Context::Background().WithTimeout(std::chrono::milliseconds(100)).Wait();
    }
    // Records the failure and goes on: the caller gets an empty text, which its own check then
    // rejects as well.
    ADD_FAILURE() << "agent at " << url << " never answered: " << last;
    return "";
  }

  // Shared with prov_, so both talk to the same engine.
  std::shared_ptr<docker::Client> cli_;
  std::shared_ptr<Provisioner> prov_;
  // Root of the host files of one test; empty until SetUp has got past the base class.
  fs::path tmp_;
};

// Follows one workspace through its life: start, agent answer, files, engine settings, stop, start
// from the kept volume, and removal of the volume. Each stage needs the state left by the one
// before.
TEST_F(ProvisionerEngineTest, StartRunsTheAgentWithItsFilesEnvironmentAndNetwork) {
  // config.yaml exists in the template and in config_files with different text, so reading it back
  // shows which was written last. The prompts exist in the template alone and must survive the
  // second copy.
  WriteFile(tmp_ / "tpl" / "config.yaml", "from: template\n");
  WriteFile(tmp_ / "tpl" / "prompts" / "system.md", "template prompt");
  // The escapes are the UTF-8 bytes of an accented letter, so the file name has to pass through
  // the archive and the engine unchanged.
  WriteFile(tmp_ / "tpl" / "prompts" / "syst\xc3\xa8me.md", "non-ASCII name");
  WorkspaceConfig cfg = Config();
  cfg.template_path = (tmp_ / "tpl").string();
  cfg.config_files = {{"config.yaml", "from: files\n"},
                      {".auth_token", "token-43-chars"},
                      {"skills/a/SKILL.md", "# a"},
                      {"skills/\xc3\xa9/SKILL.md", "# \xc3\xa9"}};
  cfg.env_vars = {{"SECRET_KEY", "v"}};
  const std::string name = ContainerName(cfg.workspace_id);

  // Created before Start, as the mount line is logged while the container is being prepared.
  logx::Capture logs;
  auto url = prov_->Start(Ctx(), cfg);
  ASSERT_TRUE(url.has_value()) << url.error().message();
  EXPECT_THAT(*url, StartsWith("http://127.0.0.1:"));
  // The answer carries the workspace id, which proves that the returned port leads to this
  // container and not to some other listener.
  EXPECT_THAT(AgentAnswer(*url), HasSubstr("\"workspace_id\":\"" + cfg.workspace_id + "\""));
  EXPECT_TRUE(logs.Contains("Provisioner: workspace mount = \"" +
                            WorkspaceVolumeName(cfg.workspace_id) + ":/workspace\" (access=\"\")"));

  // Configuration files land over the template's.
  auto config = prov_->ExecRead(Ctx(), name, "/configs/config.yaml");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(*config, "from: files\n");
  // With value_or("?") a failed read shows up as a text mismatch instead of reading an error as a
  // value.
  EXPECT_EQ(prov_->ExecRead(Ctx(), name, "/configs/prompts/system.md").value_or("?"),
            "template prompt");
  EXPECT_EQ(prov_->ExecRead(Ctx(), name, "/configs/skills/a/SKILL.md").value_or("?"), "# a");
  EXPECT_EQ(prov_->ExecRead(Ctx(), name, "/configs/skills/\xc3\xa9/SKILL.md").value_or("?"),
            "# \xc3\xa9");
  EXPECT_EQ(prov_->ExecRead(Ctx(), name, "/configs/prompts/syst\xc3\xa8me.md").value_or("?"),
            "non-ASCII name");
  EXPECT_EQ(prov_->ExecRead(Ctx(), name, "/configs/.auth_token").value_or("?"), "token-43-chars");

  jsonx::Json raw = Inspect(name);
  // A superset check, because the engine merges the image's own variables into the list.
  EXPECT_THAT(raw["Config"]["Env"].get<std::vector<std::string>>(),
              ::testing::IsSupersetOf({"WORKSPACE_ID=" + cfg.workspace_id,
                                       std::string("WORKSPACE_CONFIG_PATH=/configs"),
                                       std::string("TOLVANIX_URL=http://host.docker.internal:8080"),
                                       std::string("TIER=2"), std::string("SECRET_KEY=v")}));
  EXPECT_EQ(raw["HostConfig"]["Memory"], 512 << 20);
  EXPECT_EQ(raw["HostConfig"]["NanoCpus"], 1'000'000'000);
  EXPECT_EQ(raw["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped");
  EXPECT_EQ(raw["HostConfig"]["PortBindings"]["8000/tcp"][0]["HostIp"], "127.0.0.1");
  // Contains instead of an exact list, since the engine may add aliases of its own.
  EXPECT_THAT(
      raw["NetworkSettings"]["Networks"][kNetworkName]["Aliases"].get<std::vector<std::string>>(),
      Contains(name));
  EXPECT_EQ(prov_->IsRunning(Ctx(), cfg.workspace_id).running, true);

  // Stop removes the container, keeps the volume.
  ASSERT_TRUE(prov_->Stop(Ctx(), cfg.workspace_id).has_value());
  // A container that is gone is a definite answer: not running, and no error. Compare the
  // unreachable engine in the ExecRead test, where an error is set.
  RunningState stopped = prov_->IsRunning(Ctx(), cfg.workspace_id);
  EXPECT_FALSE(stopped.running);
  EXPECT_FALSE(stopped.error.has_value());
  // The workspace's container no longer exists here, so the answer has to come from the volume
  // itself.
  auto has = prov_->VolumeHasFile(Ctx(), cfg.workspace_id, "config.yaml");
  ASSERT_TRUE(has.has_value()) << has.error().message();
  EXPECT_TRUE(*has);

  // A start without files finds the volume's content again.
  WorkspaceConfig again = cfg;
  // With both sources cleared, nothing is left to write into /configs, and what is read afterwards
  // can only come from the volume.
  again.template_path.clear();
  again.config_files.clear();
  ASSERT_TRUE(prov_->Start(Ctx(), again).has_value());
  EXPECT_EQ(prov_->ExecRead(Ctx(), name, "/configs/config.yaml").value_or("?"), "from: files\n");

  ASSERT_TRUE(prov_->Stop(Ctx(), cfg.workspace_id).has_value());
  // Comes after Stop, because the engine refuses to remove a volume that a container still uses.
  ASSERT_TRUE(prov_->RemoveVolume(Ctx(), cfg.workspace_id).has_value());
  auto vol = cli_->VolumeInspect(Ctx(), ConfigVolumeName(cfg.workspace_id));
  ASSERT_FALSE(vol.has_value());
  EXPECT_TRUE(IsNotFound(vol.error()));
  // A removed volume answers false rather than failing. The fallback is true, so an error would
  // not pass for that answer.
  EXPECT_EQ(prov_->VolumeHasFile(Ctx(), cfg.workspace_id, "config.yaml").value_or(true), false);
}

// The container name is derived from the workspace id, so a second create would collide with the
// old container unless Start removed it first.
TEST_F(ProvisionerEngineTest, StartReplacesAnExistingContainer) {
  WorkspaceConfig cfg = Config();
  cfg.config_files = {{"config.yaml", "a: 1\n"}};
  const std::string name = ContainerName(cfg.workspace_id);
  ASSERT_TRUE(prov_->Start(Ctx(), cfg).has_value());
  // The engine's id tells the two containers apart, since both have the same name.
  std::string first = jsonx::GetString(Inspect(name), "Id");
  // Stopped but present: replaced as well.
  ASSERT_TRUE(cli_->ContainerStop(Ctx(), first, 1).has_value());
  ASSERT_TRUE(prov_->Start(Ctx(), cfg).has_value());
  std::string second = jsonx::GetString(Inspect(name), "Id");
  EXPECT_NE(first, second);
  // Looked up by the old id: the name now belongs to the new container and would be found.
  auto old = cli_->ContainerInspect(Ctx(), first);
  ASSERT_FALSE(old.has_value());
  EXPECT_TRUE(prov_->IsRunning(Ctx(), cfg.workspace_id).running);
}

// The configuration asks for a writable host directory, and the tier has to win over it. Besides
// the engine's settings, commands inside the container check the effect.
TEST_F(ProvisionerEngineTest, Tier1IsSandboxed) {
  WorkspaceConfig cfg = Config(1);
  cfg.workspace_path = (tmp_ / "host-workspace").string();
  // Without a file in the host directory, a failing cat further down would prove nothing about the
  // mount.
  WriteFile(fs::path(cfg.workspace_path) / "marker", "host");
  cfg.workspace_access = "read_write";
  cfg.config_files = {{"config.yaml", "t: 1\n"}};
  auto url = prov_->Start(Ctx(), cfg);
  ASSERT_TRUE(url.has_value()) << url.error().message();
  EXPECT_THAT(AgentAnswer(*url), HasSubstr("tolvanix-test-agent"));
  const std::string name = ContainerName(cfg.workspace_id);
  jsonx::Json raw = Inspect(name);
  EXPECT_EQ(raw["HostConfig"]["ReadonlyRootfs"], true);
  EXPECT_EQ(raw["HostConfig"]["Tmpfs"]["/tmp"], "rw,noexec,nosuid,size=64m");
  EXPECT_THAT(raw["HostConfig"]["Binds"].get<std::vector<std::string>>(),
              ElementsAre(ConfigVolumeName(cfg.workspace_id) + ":/configs"));
  EXPECT_EQ(raw["HostConfig"]["Memory"], 0);
  // The root filesystem refuses the write, while the tmpfs on /tmp accepts it, so the agent keeps
  // one place for temporary files.
  EXPECT_NE(Exec(name, {"touch", "/home/agent/x"}).exit_code, 0);
  EXPECT_EQ(Exec(name, {"touch", "/tmp/x"}).exit_code, 0);
  EXPECT_NE(Exec(name, {"cat", "/workspace/marker"}).exit_code, 0);
}

TEST_F(ProvisionerEngineTest, ReadOnlyHostWorkspace) {
  WorkspaceConfig cfg = Config();
  cfg.workspace_path = (tmp_ / "host-ro").string();
  WriteFile(fs::path(cfg.workspace_path) / "seen.txt", "host file");
  cfg.workspace_access = "read_only";
  ASSERT_TRUE(prov_->Start(Ctx(), cfg).has_value());
  const std::string name = ContainerName(cfg.workspace_id);
  EXPECT_EQ(Exec(name, {"cat", "/workspace/seen.txt"}).stdout_data, "host file");
  // Run as root, so that the refusal comes from the read-only mount and not from the ownership of
  // the directory.
  EXPECT_NE(Exec(name, {"touch", "/workspace/new"}, "0").exit_code, 0);
}

// Privileged tiers: the engine must accept the request; whether this engine
// can run a privileged container is its own matter, so only create.
TEST_F(ProvisionerEngineTest, PrivilegedTiersAreAcceptedByTheEngine) {
  for (int tier : {3, 4}) {
    SCOPED_TRACE(tier);
    WorkspaceConfig cfg = Config(tier);
    // The engine refuses a limit above its CPU count, so its real count goes into the request. On
    // a host with two CPUs, tier 4 is created with 2,000,000,000 instead of 4,000,000,000.
    auto info = cli_->Info(Ctx());
    ASSERT_TRUE(info.has_value());
    docker::CreateContainerRequest req = BuildCreateRequest(cfg, "", info->ncpu);
    const std::string name = ContainerName(cfg.workspace_id);
    auto id = cli_->ContainerCreate(Ctx(), name, req);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    jsonx::Json host = Inspect(name)["HostConfig"];
    EXPECT_EQ(host["Privileged"], true);
    EXPECT_EQ(host["PidMode"], "host");
    // The 64-bit factor is needed: 4096 × 2^20 is 4,294,967,296, which does not fit a 32-bit int.
    EXPECT_EQ(host["Memory"], (tier == 3 ? 2048 : 4096) * (int64_t{1} << 20));
    // Compared with the request rather than a constant, because the clamped value depends on the
    // machine the test runs on.
    EXPECT_EQ(host["NanoCpus"], req.host.nano_cpus);
    if (tier == 4) {
      EXPECT_EQ(host["NetworkMode"], "host");
      EXPECT_THAT(host["Binds"].get<std::vector<std::string>>(),
                  Contains("/var/run/docker.sock:/var/run/docker.sock"));
    }
  }
}

// Each Start replaces the container, so a session file that is still there was carried over by the
// volume. The steps build on one another: the file must survive two starts before the third
// deletes it.
TEST_F(ProvisionerEngineTest, ClaudeSessionVolumeSurvivesUnlessResetIsAsked) {
  WorkspaceConfig cfg = Config(2, "claude-code");
  const std::string name = ContainerName(cfg.workspace_id);
  const std::string session = "/root/.claude/sessions/s.txt";
  ASSERT_TRUE(prov_->Start(Ctx(), cfg).has_value());
  // Written as root, since the sessions directory lies below /root.
  ASSERT_EQ(Exec(name, {"sh", "-c", "echo kept > " + session}, "0").exit_code, 0);

  struct Step {
    const char* reset_env;  // WORKSPACE_RESET_SESSION, "" for unset
    bool reset_flag;
    bool kept;
  };
  // "yes" is not one of the accepted true texts, so it keeps the session, while "True" resets it.
  // The flag stays false in all three steps, leaving the variable as the one cause.
  for (const Step& s :
       {Step{"", false, true}, Step{"yes", false, true}, Step{"True", false, false}}) {
    SCOPED_TRACE(s.reset_env);
    WorkspaceConfig next = cfg;
    // An empty text means the variable is left out entirely, not passed as "".
    if (*s.reset_env) next.env_vars["WORKSPACE_RESET_SESSION"] = s.reset_env;
    next.reset_claude_session = s.reset_flag;
    logx::Capture logs;
    ASSERT_TRUE(prov_->Start(Ctx(), next).has_value());
    // After a reset cat finds no file, so its standard output is empty; its complaint goes to
    // standard error.
    EXPECT_EQ(Exec(name, {"cat", session}, "0").stdout_data, s.kept ? "kept\n" : "");
    EXPECT_EQ(logs.Contains("reset (fresh session)"), !s.kept);
  }
  // The last step deleted the file. It is written again so that its absence after the next start
  // is the flag's doing.
  ASSERT_EQ(Exec(name, {"sh", "-c", "echo again > " + session}, "0").exit_code, 0);
  WorkspaceConfig flag = cfg;
  flag.reset_claude_session = true;
  ASSERT_TRUE(prov_->Start(Ctx(), flag).has_value());
  EXPECT_NE(Exec(name, {"cat", session}, "0").exit_code, 0);

  // Tier 1: the volume exists, but only /configs is mounted.
  WorkspaceConfig t1 = Config(1, "claude-code");
  ASSERT_TRUE(prov_->Start(Ctx(), t1).has_value());
  // The volume is created for the claude-code runtime whatever the tier, and the tier decides only
  // about mounting it.
  EXPECT_TRUE(cli_->VolumeInspect(Ctx(), ClaudeSessionVolumeName(t1.workspace_id)).has_value());
  EXPECT_THAT(Inspect(ContainerName(t1.workspace_id))["HostConfig"]["Binds"]
                  .get<std::vector<std::string>>(),
              ElementsAre(ConfigVolumeName(t1.workspace_id) + ":/configs"));
}

TEST_F(ProvisionerEngineTest, ExecReadReturnsExactBytesAndRefusesFailures) {
  WorkspaceConfig cfg = Config();
  // The explicit length of 13 is needed because the literal contains NUL bytes, at which the
  // string would otherwise end. With the 70,000 bytes behind it the file is larger than 64 KiB, so
  // a reader that stops at a NUL or after one small buffer is caught.
  std::string binary = std::string("\x01\0\0\0\0\0\0\x05hello", 13) + std::string(70000, '\x02');
  cfg.config_files = {{"config.yaml", "x: 1\n"}, {"bin.dat", binary}};
  ASSERT_TRUE(prov_->Start(Ctx(), cfg).has_value());
  const std::string name = ContainerName(cfg.workspace_id);

  auto read = prov_->ExecRead(Ctx(), name, "/configs/bin.dat");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, binary);

  auto missing = prov_->ExecRead(Ctx(), name, "/configs/nope.yaml");
  ASSERT_FALSE(missing.has_value());
  // The exit status of cat becomes a not-found error, and the message keeps the command and the
  // status. Callers thus never get partial or empty output as if it were the file.
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().message(), "cat /configs/nope.yaml: exit status 1");

  ASSERT_TRUE(prov_->Stop(Ctx(), cfg.workspace_id).has_value());
  EXPECT_FALSE(prov_->ExecRead(Ctx(), name, "/configs/config.yaml").has_value());

  auto unreachable = docker::Client::New({.host = "unix:///nonexistent/docker.sock"});
  // Making the client succeeds although the socket does not exist; the connection fails later, in
  // the calls made through it.
  ASSERT_TRUE(unreachable.has_value());
  Provisioner offline(*unreachable);
  auto down = offline.ExecRead(Ctx(), name, "/configs/config.yaml");
  ASSERT_FALSE(down.has_value());
  EXPECT_TRUE(IsUnavailable(down.error()));
  RunningState state = offline.IsRunning(Ctx(), cfg.workspace_id);
  // An engine that cannot be reached says nothing about the container, so running stays true and
  // the error is set beside it. Callers have to look at the error before relying on the flag.
  EXPECT_TRUE(state.running);
  EXPECT_TRUE(state.error.has_value());
  EXPECT_FALSE(offline.VolumeHasFile(Ctx(), cfg.workspace_id, "config.yaml").has_value());
}

TEST_F(ProvisionerEngineTest, VolumeHasFileLooksForARegularFile) {
  // Fills a workspace's configuration volume through a container that never runs.
  auto fill = [&](const std::string& id, const std::map<std::string, std::string>& files,
                  const std::string& extra_dir) {
    // A failed assertion in here returns from the lambda and not from the test, which is why the
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(cli_->VolumeCreate(Ctx(), ConfigVolumeName(id)).has_value());
    docker::CreateContainerRequest req;
    req.config.image = testing::kProbeImage;
    req.host.binds = {ConfigVolumeName(id) + ":/configs"};
    // The container is created but not started: the engine can copy an archive into a mounted
    // volume without a running process.
    auto c = cli_->ContainerCreate(Ctx(),
                                   testing::UniqueDockerPrefix() + "-fill-" + id.substr(8, 4), req);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    docker::TarWriter tw;
    // Adds a directory entry, which makes it possible to place a directory under a name that
    // normally belongs to a file.
    if (!extra_dir.empty()) {
      ASSERT_TRUE(
          tw.WriteHeader({.name = extra_dir + "/", .type = docker::TarType::kDir, .mode = 0755})
              .has_value());
    }
    // The writer is finished in either case, but an archive without entries is not sent.
    auto tar = tw.Finish();
    ASSERT_TRUE(tar.has_value());
    if (!extra_dir.empty()) {
      ASSERT_TRUE(cli_->CopyToContainer(Ctx(), *c, "/configs", *tar).has_value());
    }
    if (!files.empty()) {
      auto ftar = FilesTar(files);
      ASSERT_TRUE(ftar.has_value());
      ASSERT_TRUE(cli_->CopyToContainer(Ctx(), *c, "/configs", *ftar).has_value());
    }
    // Removes the container and leaves the volume with its content. The leftover check at the end
    // relies on this, since it looks for containers that use the volume.
    ASSERT_TRUE(cli_->ContainerRemove(Ctx(), *c, true).has_value());
  };
  const std::string empty_file = testing::NewTestWorkspaceID();
  const std::string dir_named = testing::NewTestWorkspaceID();
  // This id is not given to fill, so its configuration volume was not created before the probe
  // asks about it.
  const std::string nothing = testing::NewTestWorkspaceID();
  ASSERT_NO_FATAL_FAILURE(fill(empty_file, {{"config.yaml", ""}, {"sub/x.txt", "x"}}, ""));
  ASSERT_NO_FATAL_FAILURE(fill(dir_named, {}, "config.yaml"));

  struct Case {
    std::string id;
    std::string rel;
    bool exists;
  };
  // An empty file counts as present, but a directory does not, whether it is a plain one such as
  // "sub" or one named config.yaml. Each negative answer must be false and not an error.
  for (const Case& c :
       {Case{empty_file, "config.yaml", true}, Case{empty_file, "sub/x.txt", true},
        Case{empty_file, "sub", false}, Case{empty_file, "other.yaml", false},
        Case{dir_named, "config.yaml", false}, Case{nothing, "config.yaml", false}}) {
    auto r = prov_->VolumeHasFile(Ctx(), c.id, c.rel);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.exists) << c.id << " " << c.rel;
  }

  // Whatever moment a deadline strikes, no probe container stays behind.
  for (int ms : {1, 5, 20, 50, 100, 200, 400, 800}) {
    (void)prov_->VolumeHasFile(Context::Background().WithTimeout(std::chrono::milliseconds(ms)),
                               empty_file, "config.yaml");
  }
  // Probe containers have no name to search for, so they are found by the volume they mount. No
  // workspace was started on this volume and the filling container is gone, so whatever is listed
  // was left by a probe.
  auto left = cli_->ContainerList(Ctx(), true, {{"volume", {ConfigVolumeName(empty_file)}}});
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty()) << left->size() << " probe container(s) left";
}

}  // namespace
}  // namespace tolvanix::provisioner
