// The create request of a workspace container, names, validation and error
// classification, without an engine.
#include "provisioner/docker_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include "base/log.h"

namespace tolvanix::provisioner {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// Sets a variable for the scope of a test and restores it after.
class ScopedEnv {
 public:
  // Reads the old value before changing anything, so the destructor can put it back. An empty
  // optional for value removes the variable for the scope instead of setting it to "".
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores by setting again or by unsetting, depending on whether the variable existed. Two
  // instances in one block are undone in reverse order of construction.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The pointer is kept, not the text, so the name must outlive the object; the tests pass string
  // literals.
  const char* name_;
  // Empty means the variable was unset before, which is a different state from being set to "".
  std::optional<std::string> old_;
};

// The id runs past twelve characters on purpose: names cut to twelve show "0123456789ab", while
// those built on the whole id show "0123456789abcdef-rest", so an expected text tells which rule
// was applied.
WorkspaceConfig Config(int tier, std::string runtime = "langgraph") {
  WorkspaceConfig cfg;
  cfg.workspace_id = "0123456789abcdef-rest";
  cfg.tier = tier;
  cfg.runtime = std::move(runtime);
  cfg.platform_url = "http://host.docker.internal:8080";
  return cfg;
}

// An id shorter than twelve characters is used whole, so "short" gives "ws-short" without padding
// or an error.
TEST(NamesTest, DeriveFromTheFirstTwelveCharacters) {
  EXPECT_EQ(ContainerName("0123456789abcdef"), "ws-0123456789ab");
  EXPECT_EQ(ConfigVolumeName("0123456789abcdef"), "ws-0123456789ab-configs");
  EXPECT_EQ(ClaudeSessionVolumeName("0123456789abcdef"), "ws-0123456789ab-claude-sessions");
  // Unlike the other names here, the workspace volume carries the whole id. Two ids that share
  // their first twelve characters would therefore share a container name but not this volume.
  EXPECT_EQ(WorkspaceVolumeName("0123456789abcdef"), "ws-0123456789abcdef-workspace");
  EXPECT_EQ(InternalURL("0123456789abcdef"), "http://ws-0123456789ab:8000");
  EXPECT_EQ(ContainerName("short"), "ws-short");
  EXPECT_EQ(ConfigVolumeName("short"), "ws-short-configs");
}

TEST(RuntimeImagesTest, UnknownRuntimesGetLanggraph) {
  struct Case {
    const char* runtime;
    const char* image;
  };
  // "codex" stands among the fallback cases: it has no image of its own in the table and ends up
  // with the same image as "" and "unknown".
  for (const Case& c :
       {Case{"langgraph", "workspace-template:langgraph"},
        Case{"gemini-cli", "workspace-template:gemini-cli"},
        Case{"claude-code", "workspace-template:claude-code"},
        Case{"hermes", "workspace-template:hermes"}, Case{"codex", "workspace-template:langgraph"},
        Case{"", "workspace-template:langgraph"},
        Case{"unknown", "workspace-template:langgraph"}}) {
    EXPECT_EQ(ImageForRuntime(c.runtime), c.image) << c.runtime;
  }
  // Pins the table's size, so adding or dropping a runtime has to be matched here.
  EXPECT_EQ(RuntimeImages().size(), 8u);
}

// Tier -1 shows that the environment gets the number exactly as configured, although the limits
// for such a tier are those of tier 2. A caller's TIER does not replace the fixed entry; both stay
// in the list, the caller's after it.
TEST(BuildEnvTest, FixedEntriesFirstThenTheCallersAll) {
  WorkspaceConfig cfg = Config(-1);
  cfg.env_vars = {{"SECRET", "s3"}, {"TIER", "override"}};
  EXPECT_THAT(BuildEnv(cfg),
              ElementsAre("WORKSPACE_ID=0123456789abcdef-rest", "WORKSPACE_CONFIG_PATH=/configs",
                          "PLATFORM_URL=http://host.docker.internal:8080",
                          "TOLVANIX_URL=http://host.docker.internal:8080", "TIER=-1",
                          "PLUGINS_DIR=/plugins", "PYTHONPATH=/app", "SECRET=s3", "TIER=override"));

  cfg.env_vars.clear();
  cfg.awareness_url = "http://aw";
  // Seven is the count of fixed entries once env_vars is empty. A URL without a namespace adds
  // nothing, since the two awareness entries come as a pair.
  EXPECT_EQ(BuildEnv(cfg).size(), 7u);  // a namespace is needed too
  cfg.awareness_namespace = "workspace:x";
  auto env = BuildEnv(cfg);
  ASSERT_EQ(env.size(), 9u);
  // With no caller variables left, the pair follows directly on the seven fixed entries, at
  // indexes 7 and 8.
  EXPECT_EQ(env[7], "AWARENESS_NAMESPACE=workspace:x");
  EXPECT_EQ(env[8], "AWARENESS_URL=http://aw");
}

TEST(WorkspaceMountTest, AccessModes) {
  struct Case {
    const char* path;
    const char* access;
    const char* mount;
  };
  // The host directory is bound only when there is a path and the access is not "none". An empty
  // access counts as read_write, and an empty path gives the named volume, without ":ro" even for
  // read_only.
  for (const Case& c : {Case{"/host/dir", "read_only", "/host/dir:/workspace:ro"},
                        Case{"/host/dir", "read_write", "/host/dir:/workspace"},
                        Case{"/host/dir", "", "/host/dir:/workspace"},
                        Case{"/host/dir", "none", "ws-0123456789abcdef-rest-workspace:/workspace"},
                        Case{"", "read_only", "ws-0123456789abcdef-rest-workspace:/workspace"}}) {
    WorkspaceConfig cfg = Config(2);
    cfg.workspace_path = c.path;
    cfg.workspace_access = c.access;
    EXPECT_EQ(WorkspaceMount(cfg), c.mount) << c.path << " " << c.access;
  }
}

// Each row is one tier with its expected limits and log text. Tiers outside 1 to 4 (0, 5, -1) get
// the tier 2 settings. CPU shares become nano_cpus as shares × 1,000,000,000 / 1024, so the 2048
// of tier 3 gives 2,000,000,000.
TEST(BuildCreateRequestTest, TierTable) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    int tier;
    bool readonly;
    bool privileged;
    const char* network_mode;
    int64_t memory;
    int64_t nano_cpus;
    const char* log;
  };
  const Case cases[] = {
      {1, true, false, "", 0, 0,
       "Provisioner: T1 sandboxed mode for ws-0123456789ab (readonly, no /workspace)"},
      {2, false, false, "", 512 * kMiB, 1'000'000'000,
       "Provisioner: T2 standard mode for ws-0123456789ab (512m memory, 1024 CPU shares)"},
      {0, false, false, "", 512 * kMiB, 1'000'000'000, "Provisioner: T2 standard mode"},
      {5, false, false, "", 512 * kMiB, 1'000'000'000, "Provisioner: T2 standard mode"},
      {-1, false, false, "", 512 * kMiB, 1'000'000'000, "Provisioner: T2 standard mode"},
      {3, false, true, "", 2048 * kMiB, 2'000'000'000,
       "Provisioner: T3 privileged mode for ws-0123456789ab (privileged, host PID, 2048m memory, "
       "2048 CPU shares)"},
      {4, false, true, "host", 4096 * kMiB, 4'000'000'000,
       "Provisioner: T4 full-host mode for ws-0123456789ab (privileged, host PID, host network, "
       "docker socket, 4096m memory, 4096 CPU shares)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tier);
    // Has to exist before the request is built, because the tier's line is logged during
    // BuildCreateRequest.
    logx::Capture logs;
    WorkspaceConfig cfg = Config(c.tier);
    // Set for all tiers, so that the tier 1 row proves the host directory is dropped there and not
    // merely absent from the input.
    cfg.workspace_path = "/host/dir";
    // 64 CPUs is far above the largest default limit of four, which keeps the clamp out of this
    // table.
    auto req = BuildCreateRequest(cfg, "", /*host_cpus=*/64);
    EXPECT_TRUE(logs.Contains(c.log));
    EXPECT_EQ(req.config.image, "workspace-template:langgraph");
    EXPECT_THAT(req.config.exposed_ports, ElementsAre("8000/tcp"));
    // The raw tier is expected even in the rows that fall back to tier 2, such as TIER=5.
    EXPECT_THAT(req.config.env, Contains("TIER=" + std::to_string(c.tier)));
    EXPECT_EQ(req.host.restart_policy, "unless-stopped");
    EXPECT_EQ(req.host.readonly_rootfs, c.readonly);
    EXPECT_EQ(req.host.privileged, c.privileged);
    // Sharing the host's process namespace goes together with privileged: tiers 3 and 4 have both,
    // the others neither.
    EXPECT_EQ(req.host.pid_mode, c.privileged ? "host" : "");
    EXPECT_EQ(req.host.network_mode, c.network_mode);
    EXPECT_EQ(req.host.memory_bytes, c.memory);
    EXPECT_EQ(req.host.nano_cpus, c.nano_cpus);
    if (c.tier == 1) {
      EXPECT_THAT(req.host.binds, ElementsAre("ws-0123456789ab-configs:/configs"));
      // The root filesystem is read-only in this tier, so /tmp needs a memory-backed mount to stay
      // writable.
      EXPECT_EQ(req.host.tmpfs.at("/tmp"), "rw,noexec,nosuid,size=64m");
    } else if (c.tier == 4) {
      EXPECT_THAT(req.host.binds,
                  ElementsAre("ws-0123456789ab-configs:/configs", "/host/dir:/workspace",
                              "/var/run/docker.sock:/var/run/docker.sock"));
    } else {
      EXPECT_THAT(req.host.binds,
                  ElementsAre("ws-0123456789ab-configs:/configs", "/host/dir:/workspace"));
    }
    if (c.tier == 4) {
      // The engine refuses host networking together with an endpoint or a
      // published port.
      EXPECT_TRUE(req.host.port_bindings.empty());
      EXPECT_TRUE(req.endpoints.empty());
    } else {
      // An empty host port lets the engine pick a free one, so several workspaces can publish 8000
      // at once; the address keeps it on loopback.
      EXPECT_EQ(req.host.port_bindings.at("8000/tcp"),
                (std::vector<docker::PortBinding>{{"127.0.0.1", ""}}));
      // The alias equals the container name, which is also the host part of InternalURL.
      EXPECT_THAT(req.endpoints.at("tolvanix-monorepo-net").aliases,
                  ElementsAre("ws-0123456789ab"));
    }
  }
}

TEST(BuildCreateRequestTest, ClaudeSessionMountIsDroppedInTier1) {
  // The volume is passed to both calls, and the tier alone decides whether it is mounted. In tier
  // 1 the configuration bind is the complete list.
  auto t2 = BuildCreateRequest(Config(2, "claude-code"), "ws-0123456789ab-claude-sessions", 0);
  EXPECT_THAT(t2.host.binds, Contains("ws-0123456789ab-claude-sessions:/root/.claude/sessions"));
  EXPECT_EQ(t2.config.image, "workspace-template:claude-code");
  auto t1 = BuildCreateRequest(Config(1, "claude-code"), "ws-0123456789ab-claude-sessions", 0);
  EXPECT_THAT(t1.host.binds, ElementsAre("ws-0123456789ab-configs:/configs"));
}

// Text that is not a number, zero and negative values are ignored without an error, leaving the
// default of 2048 MB for tier 3.
TEST(TierSettingsTest, OverridesApplyOnlyWhenPositive) {
  constexpr int64_t kMiB = 1 << 20;
  for (const char* bad : {"abc", "0", "-5"}) {
    ScopedEnv env("TIER3_MEMORY_MB", bad);
    EXPECT_EQ(TierMemoryMB(3), 2048) << bad;
  }
  {
    ScopedEnv env("TIER3_MEMORY_MB", "3000");
    // 3000 MB × 1,048,576 gives 3,145,728,000 bytes, more than a signed 32-bit number holds.
    EXPECT_EQ(BuildCreateRequest(Config(3), "", 0).host.memory_bytes, 3000 * kMiB);
  }
  {
    ScopedEnv env("TIER2_CPU_SHARES", "512");
    // Half of 1024 shares is half a CPU: 512 × 1,000,000,000 / 1024 = 500,000,000.
    EXPECT_EQ(BuildCreateRequest(Config(2), "", 0).host.nano_cpus, 500'000'000);
  }
  {
    // Settings whose product does not fit 64 bits: the largest limit, never
    // a wrapped one.
    ScopedEnv mem("TIER2_MEMORY_MB", "17592186044417");  // (2^64 + 2^20) bytes
    // If the memory product were allowed to wrap, 2^64 + 2^20 would leave 2^20, a limit of just 1
    // MiB in place of a huge one.
    ScopedEnv cpu("TIER2_CPU_SHARES", "9223372036854775807");
    docker::HostConfig host = BuildCreateRequest(Config(2), "", 0).host;
    EXPECT_EQ(host.memory_bytes, std::numeric_limits<int64_t>::max());
    // The shares are multiplied first and divided by 1024 after, so the product stops at the
    // 64-bit maximum and the division still applies: 9,007,199,254,740,991. Zero host CPUs keeps
    // the clamp from hiding this value.
    EXPECT_EQ(host.nano_cpus, std::numeric_limits<int64_t>::max() / 1024);
  }
  {
    // Tier 1 reads no setting.
    ScopedEnv mem("TIER1_MEMORY_MB", "100");
    EXPECT_EQ(BuildCreateRequest(Config(1), "", 0).host.memory_bytes, 0);
  }
}

TEST(TierSettingsTest, CPULimitIsClampedToTheHost) {
  logx::Capture logs;
  // Tier 4 asks for 4096 shares, or 4,000,000,000 nano_cpus; a host with two CPUs cuts that to
  // 2,000,000,000.
  EXPECT_EQ(BuildCreateRequest(Config(4), "", /*host_cpus=*/2).host.nano_cpus, 2'000'000'000);
  EXPECT_TRUE(logs.Contains("clamped to the host's 2 CPUs"));
  // Unknown host CPU count, or a limit within the host: unchanged.
  EXPECT_EQ(BuildCreateRequest(Config(4), "", 0).host.nano_cpus, 4'000'000'000);
  // Tier 3 asks for exactly the two CPUs the host has, the boundary at which nothing is cut.
  EXPECT_EQ(BuildCreateRequest(Config(3), "", 2).host.nano_cpus, 2'000'000'000);
}

TEST(ParseBoolTrueTest, Table) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    EXPECT_TRUE(ParseBoolTrue(yes)) << yes;
  }
  // The match is exact: mixed case such as "tRUE" and a leading space are refused, and so is
  // "yes".
  for (const char* no : {"", "yes", "0", "false", "tRUE", " true"}) {
    EXPECT_FALSE(ParseBoolTrue(no)) << no;
  }
}

TEST(ValidateTest, WorkspaceAccess) {
  // Both empty is valid, as is "none" with a directory: a directory is required by the access
  // modes that use it, not the other way round.
  EXPECT_TRUE(ValidateWorkspaceAccess("", "").has_value());
  EXPECT_TRUE(ValidateWorkspaceAccess("none", "/x").has_value());
  EXPECT_TRUE(ValidateWorkspaceAccess("read_only", "/x").has_value());
  EXPECT_TRUE(ValidateWorkspaceAccess("read_write", "/x").has_value());
  // Here the named volume is no substitute: asking for read_write without a directory is an error,
  // although WorkspaceMount alone would fall back to the volume.
  auto missing = ValidateWorkspaceAccess("read_write", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "workspace_access=\"read_write\" requires workspace_dir to be set");
  auto bad = ValidateWorkspaceAccess("rw", "/x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "workspace_access=\"rw\" — must be 'none', 'read_only', or 'read_write'");
}

TEST(ValidateTest, ConfigSource) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes running at the same time out of each other's
  // directories.
  fs::path root = fs::temp_directory_path() / ("tvx-cfgsrc-" + std::to_string(::getpid()));
  fs::create_directories(root / "good");
  std::ofstream(root / "good" / "config.yaml") << "name: x\n";
  // Creates a directory that is itself called config.yaml, to show that the name alone is not
  // enough: the template needs a file there.
  fs::create_directories(root / "dir" / "config.yaml");
  fs::create_directories(root / "empty");

  EXPECT_TRUE(ValidateConfigSource((root / "good").string(), {}).has_value());
  EXPECT_TRUE(ValidateConfigSource("", {{"config.yaml", "x"}}).has_value());
  // Either source is sufficient, so a template without config.yaml passes when the configuration
  // files supply it.
  EXPECT_TRUE(ValidateConfigSource((root / "empty").string(), {{"config.yaml", "x"}}).has_value());
  // An entry with empty content counts as no source, the same as a different file name or a
  // template path that does not exist. All four give the same error.
  for (auto st : {ValidateConfigSource((root / "dir").string(), {}),
                  ValidateConfigSource("", {{"config.yaml", ""}}),
                  ValidateConfigSource("", {{"other.yaml", "x"}}),
                  ValidateConfigSource((root / "missing").string(), {})}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(kErrNoConfigSource));
    EXPECT_EQ(st.error().message(),
              "no config.yaml source: template path missing config.yaml and configFiles empty");
  }
  fs::remove_all(root);
}

// The text decides, not the code: a kInternal error saying "not found" matches, while a kNotFound
// error saying "Not Found" does not, so the comparison is case-sensitive.
TEST(ClassifyTest, ErrorTextsAndRuntimeTags) {
  EXPECT_TRUE(IsContainerNotFound(Error(Code::kNotFound, "No such container: ws-x")));
  EXPECT_TRUE(IsContainerNotFound(Error(Code::kInternal, "network x not found")));
  EXPECT_FALSE(IsContainerNotFound(Error(Code::kUnavailable, "cannot reach the Docker engine")));
  EXPECT_FALSE(IsContainerNotFound(Error(Code::kNotFound, "Not Found")));

  EXPECT_TRUE(IsImageNotFoundErr(Error(Code::kNotFound, "No such image: workspace-template:x")));
  EXPECT_TRUE(
      IsImageNotFoundErr(Error(Code::kNotFound, "pull access denied: image foo not found")));
  // A "not found" about a network must not be taken for a missing image, so the text has to speak
  // of an image too.
  EXPECT_FALSE(
      IsImageNotFoundErr(Error(Code::kNotFound, "network tolvanix-monorepo-net not found")));

  EXPECT_EQ(RuntimeTagFromImage("workspace-template:hermes"), "hermes");
  // The last colon counts, which skips the one before a registry's port: "registry:5000/img:v2"
  // gives "v2".
  EXPECT_EQ(RuntimeTagFromImage("registry:5000/img:v2"), "v2");
  // Nothing follows the colon, so the whole text comes back instead of an empty tag; the same
  // happens when there is no colon.
  EXPECT_EQ(RuntimeTagFromImage("img:"), "img:");
  EXPECT_EQ(RuntimeTagFromImage("img"), "img");
}

}  // namespace
}  // namespace tolvanix::provisioner
