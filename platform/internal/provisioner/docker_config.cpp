/*
 * Translates a workspace configuration into the request that creates its Docker container,
 * together with the names, validation and error checks around it. BuildCreateRequest is the
 * centre: it gathers image, environment and mounts, lets ApplyTierConfig adjust the host settings
 * for the tier, then caps the CPU limit. Names are derived from the workspace id alone, so
 * separate calls arrive at the same container and volumes without stored state. Tier limits are
 * read from environment variables at each call, with built-in defaults.
 */
#include "provisioner/docker_config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/log.h"
#include "envx/envx.h"

namespace tolvanix::provisioner {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kNanoPerCPU = 1'000'000'000;
constexpr const char* kTier1Tmpfs = "rw,noexec,nosuid,size=64m";
constexpr const char* kDockerSocketBind = "/var/run/docker.sock:/var/run/docker.sock";

std::string_view Id12(std::string_view id) { return id.substr(0, std::min<size_t>(12, id.size())); }

// A setting too large for the engine's 64-bit fields is the largest limit
// the engine takes rather than a product that wraps to a tiny or no limit.
int64_t SaturatingMul(int64_t a, int64_t b) {
  // The builtin reports overflow instead of wrapping. For example, 10,000,000,000,000 MiB would be
  // about 1.05e19 bytes, above the int64 maximum of about 9.22e18, so the maximum is returned.
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

// The variable name is assembled from both parts: tier 3 with "MEMORY_MB" reads TIER3_MEMORY_MB.
int64_t TierSetting(const char* what, int tier, int64_t fallback) {
  const std::string name = fmt::format("TIER{}_{}", tier, what);
  return envx::Int64(name.c_str(), fallback);
}

int64_t DefaultMemoryMB(int tier) {
  switch (tier) {
    case 3:
      return kDefaultTier3MemoryMB;
    case 4:
      return kDefaultTier4MemoryMB;
    default:
      return kDefaultTier2MemoryMB;
  }
}

int64_t DefaultCPUShares(int tier) {
  switch (tier) {
    case 3:
      return kDefaultTier3CPUShares;
    case 4:
      return kDefaultTier4CPUShares;
    default:
      return kDefaultTier2CPUShares;
  }
}

}  // namespace

const Sentinel kErrNoConfigSource{
    "no config.yaml source: template path missing config.yaml and configFiles empty"};

// Keeps at most 12 characters of the id: "0123456789abcdef" gives "ws-0123456789ab", and a shorter
// id is used whole. The config and session volume names and InternalURL build on this, so changing
// it would detach existing workspaces from their volumes.
std::string ContainerName(std::string_view workspace_id) {
  return "ws-" + std::string(Id12(workspace_id));
}
std::string ConfigVolumeName(std::string_view workspace_id) {
  return ContainerName(workspace_id) + "-configs";
}
std::string ClaudeSessionVolumeName(std::string_view workspace_id) {
  return ContainerName(workspace_id) + "-claude-sessions";
}
std::string WorkspaceVolumeName(std::string_view workspace_id) {
  // Uses the full id, unlike the other volume names, so it cannot be derived from ContainerName.
  return "ws-" + std::string(workspace_id) + "-workspace";
}
std::string InternalURL(std::string_view workspace_id) {
  return "http://" + ContainerName(workspace_id) + ":8000";
}

const std::map<std::string, std::string>& RuntimeImages() {
  // Built once on first use; initialization of a local static is thread-safe, and the returned
  // reference stays valid while the program runs.
  static const std::map<std::string, std::string> images = [] {
    std::map<std::string, std::string> m;
    for (const char* rt : {"langgraph", "claude-code", "openclaw", "deepagents", "crewai",
                           "autogen", "hermes", "gemini-cli"}) {
      m[rt] = std::string("workspace-template:") + rt;
    }
    return m;
  }();
  return images;
}

std::string ImageForRuntime(std::string_view runtime) {
  const auto& images = RuntimeImages();
  auto it = images.find(std::string(runtime));
  // An unknown or empty runtime falls back to the default image and raises no error.
  return it == images.end() ? kDefaultImage : it->second;
}

// Accepts exactly these spellings; "yes", "tRUE" or " true" with a space are all false.
bool ParseBoolTrue(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

// Empty access means the same as "none" and needs no path. The two sharing modes need a directory,
// though only its presence is checked here, not whether it exists.
Status ValidateWorkspaceAccess(std::string_view access, std::string_view workspace_path) {
  if (access.empty() || access == "none") return Ok();
  if (access == "read_only" || access == "read_write") {
    if (!workspace_path.empty()) return Ok();
    return InvalidArgument(
        fmt::format("workspace_access={} requires workspace_dir to be set", logx::Quote(access)));
  }
  return InvalidArgument(fmt::format(
      "workspace_access={} — must be 'none', 'read_only', or 'read_write'", logx::Quote(access)));
}

Status ValidateConfigSource(std::string_view template_path,
                            const std::map<std::string, std::string>& config_files) {
  if (!template_path.empty()) {
    struct stat st {};
    std::string path = std::string(template_path) + "/config.yaml";
    // A directory named config.yaml does not count. The template file may be empty, whereas the
    // in-memory entry below must have content.
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return Ok();
  }
  if (auto it = config_files.find("config.yaml"); it != config_files.end() && !it->second.empty()) {
    return Ok();
  }
  return Fail(Error(kErrNoConfigSource, Code::kFailedPrecondition));
}

// The list is not deduplicated: env_vars come last, so a key such as TIER appears a second time,
// after the built-in entry.
std::vector<std::string> BuildEnv(const WorkspaceConfig& cfg) {
  std::vector<std::string> env = {
      "WORKSPACE_ID=" + cfg.workspace_id,
      "WORKSPACE_CONFIG_PATH=/configs",
      "PLATFORM_URL=" + cfg.platform_url,
      "TOLVANIX_URL=" + cfg.platform_url,
      fmt::format("TIER={}", cfg.tier),
      "PLUGINS_DIR=/plugins",
      "PYTHONPATH=/app",
  };
  // The two values are added as a pair or not at all, so the agent never sees a namespace without
  // a URL.
  if (!cfg.awareness_namespace.empty() && !cfg.awareness_url.empty()) {
    env.push_back("AWARENESS_NAMESPACE=" + cfg.awareness_namespace);
    env.push_back("AWARENESS_URL=" + cfg.awareness_url);
  }
  for (const auto& [k, v] : cfg.env_vars) env.push_back(k + "=" + v);
  return env;
}

// A host directory is mounted only when a path is set and access is not "none"; otherwise the
// workspace gets its own named volume. With a path, every access value except "none" and
// "read_only", including the empty one, mounts it writable.
std::string WorkspaceMount(const WorkspaceConfig& cfg) {
  if (!cfg.workspace_path.empty() && cfg.workspace_access != "none") {
    if (cfg.workspace_access == "read_only") return cfg.workspace_path + ":/workspace:ro";
    return cfg.workspace_path + ":/workspace";
  }
  return WorkspaceVolumeName(cfg.workspace_id) + ":/workspace";
}

int64_t TierMemoryMB(int tier) { return TierSetting("MEMORY_MB", tier, DefaultMemoryMB(tier)); }
int64_t TierCPUShares(int tier) { return TierSetting("CPU_SHARES", tier, DefaultCPUShares(tier)); }

TierResources ApplyTierResources(docker::HostConfig& host, int tier) {
  TierResources r{TierMemoryMB(tier), TierCPUShares(tier)};
  host.memory_bytes = SaturatingMul(r.memory_mb, kMiB);
  // 1024 shares equal one CPU, so 2048 shares give 2,000,000,000 nano-CPUs. Multiplying before
  // dividing keeps fractions: 512 shares give half a CPU, where dividing first would give zero.
  host.nano_cpus = SaturatingMul(r.cpu_shares, kNanoPerCPU) / 1024;
  return r;
}

// Expects host.binds to be filled already: tier 1 replaces the list and tier 4 appends to it.
void ApplyTierConfig(docker::HostConfig& host, const WorkspaceConfig& cfg,
                     const std::string& config_mount, const std::string& name) {
  if (cfg.tier == 1) {
    // Assigning the whole list drops the workspace and session mounts, leaving only the
    // configuration volume.
    host.binds = {config_mount};
    host.readonly_rootfs = true;
    // With a read-only root filesystem, this in-memory mount gives programs a writable /tmp.
    host.tmpfs["/tmp"] = kTier1Tmpfs;
    logx::Printf("Provisioner: T1 sandboxed mode for {} (readonly, no /workspace)", name);
    return;
  }
  // Any other value is the standard tier.
  const int tier = cfg.tier == 3 || cfg.tier == 4 ? cfg.tier : 2;
  const auto [mb, shares] = ApplyTierResources(host, tier);
  if (tier == 2) {
    logx::Printf("Provisioner: T2 standard mode for {} ({}m memory, {} CPU shares)", name, mb,
                 shares);
    return;
  }
  // Tiers 3 and 4 share these two settings; tier 4 goes on to add the host's network and the
  // Docker socket.
  host.privileged = true;
  host.pid_mode = "host";
  if (tier == 3) {
    logx::Printf(
        "Provisioner: T3 privileged mode for {} (privileged, host PID, {}m memory, {} CPU shares)",
        name, mb, shares);
    return;
  }
  host.network_mode = "host";
  host.binds.push_back(kDockerSocketBind);
  logx::Printf(
      "Provisioner: T4 full-host mode for {} (privileged, host PID, host network, docker socket, "
      "{}m memory, {} CPU shares)",
      name, mb, shares);
}

// A host CPU count of zero or less disables the cap. With 4 host CPUs, a limit of 8,000,000,000 is
// lowered to 4,000,000,000, while one of exactly 4,000,000,000 is left alone.
void ClampNanoCPUs(docker::HostConfig& host, int64_t host_cpus, const std::string& name) {
  if (host_cpus <= 0 || host.nano_cpus <= host_cpus * kNanoPerCPU) return;
  host.nano_cpus = host_cpus * kNanoPerCPU;
  logx::Printf("Provisioner: CPU limit of {} clamped to the host's {} CPUs", name, host_cpus);
}

docker::CreateContainerRequest BuildCreateRequest(const WorkspaceConfig& cfg,
                                                  const std::string& session_volume,
                                                  int64_t host_cpus) {
  const std::string name = ContainerName(cfg.workspace_id);
  docker::CreateContainerRequest req;
  req.config.image = ImageForRuntime(cfg.runtime);
  req.config.env = BuildEnv(cfg);
  req.config.exposed_ports = {kAgentPort};

  const std::string workspace_mount = WorkspaceMount(cfg);
  logx::Printf("Provisioner: workspace mount = {} (access={})", logx::Quote(workspace_mount),
               logx::Quote(cfg.workspace_access));
  const std::string config_mount = ConfigVolumeName(cfg.workspace_id) + ":/configs";
  // Must be set before ApplyTierConfig, which rewrites or extends this list.
  req.host.binds = {config_mount, workspace_mount};
  if (!session_volume.empty()) {
    req.host.binds.push_back(session_volume + ":/root/.claude/sessions");
    logx::Printf("Provisioner: claude-sessions volume {} mounted at /root/.claude/sessions",
                 session_volume);
  }
  req.host.restart_policy = "unless-stopped";
  const bool host_network = cfg.tier == 4;
  // The empty host port lets Docker pick a free one, so several workspaces can run side by side,
  // reachable from the loopback interface only. With host networking there is no port mapping to
  // make.
  if (!host_network) req.host.port_bindings[kAgentPort] = {{"127.0.0.1", ""}};
  ApplyTierConfig(req.host, cfg, config_mount, name);
  // Comes after the tier step, since that is where the CPU limit is set.
  ClampNanoCPUs(req.host, host_cpus, name);
  // Joins the shared network under the container's name, the host part that InternalURL uses. Tier
  // 4 is left out because Docker does not combine host networking with another network.
  if (!host_network) req.endpoints[kNetworkName] = {{name}};
  return req;
}

// Matches on message text and is case-sensitive. The second phrase is broad, so a message about a
// missing image can match here too.
bool IsContainerNotFound(const Error& e) {
  const std::string& m = e.message();
  return m.find("No such container") != std::string::npos ||
         m.find("not found") != std::string::npos;
}

bool IsImageNotFoundErr(const Error& e) {
  std::string m = e.message();
  // Taking unsigned char matters: passing a negative char to tolower is undefined, and messages
  // may hold non-ASCII bytes.
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
  // "not found" alone is not enough; the word "image" must also occur, which keeps messages about
  // other missing objects out.
  return m.find("no such image") != std::string::npos ||
         (m.find("not found") != std::string::npos && m.find("image") != std::string::npos);
}

// "workspace-template:hermes" gives "hermes" and "app:v2" gives "v2". Without a colon, or with
// nothing after the last one, as in "app:", the whole string comes back.
std::string RuntimeTagFromImage(std::string_view image) {
  constexpr std::string_view kPrefix = "workspace-template:";
  if (image.starts_with(kPrefix)) return std::string(image.substr(kPrefix.size()));
  size_t colon = image.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < image.size()) {
    return std::string(image.substr(colon + 1));
  }
  return std::string(image);
}

}  // namespace tolvanix::provisioner
