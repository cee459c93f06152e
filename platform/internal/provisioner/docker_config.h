// The pieces of a workspace container's create request: image, environment,
// mounts and tier limits. Pure functions (they read the tier settings from the
// environment and write the log lines), so the request is testable without an
// engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "docker/client.h"
#include "docker/types.h"
#include "provisioner/provisioner.h"

namespace tolvanix::provisioner {

inline constexpr int64_t kDefaultTier2MemoryMB = 512;
inline constexpr int64_t kDefaultTier2CPUShares = 1024;
inline constexpr int64_t kDefaultTier3MemoryMB = 2048;
inline constexpr int64_t kDefaultTier3CPUShares = 2048;
inline constexpr int64_t kDefaultTier4MemoryMB = 4096;
inline constexpr int64_t kDefaultTier4CPUShares = 4096;

// Runtime -> image; filled once, read-only.
const std::map<std::string, std::string>& RuntimeImages();
// The runtime's image; kDefaultImage for an empty or unknown runtime.
std::string ImageForRuntime(std::string_view runtime);

// "1", "t", "T", "true", "TRUE", "True".
bool ParseBoolTrue(std::string_view s);

// The container's environment list, fixed entries first, then cfg.env_vars.
std::vector<std::string> BuildEnv(const WorkspaceConfig& cfg);
// The bind text for /workspace: the host directory (":ro" for read_only) or
// the named workspace volume.
std::string WorkspaceMount(const WorkspaceConfig& cfg);

// TIER<n>_MEMORY_MB / TIER<n>_CPU_SHARES when positive, else the defaults.
int64_t TierMemoryMB(int tier);
int64_t TierCPUShares(int tier);
struct TierResources {
  int64_t memory_mb;
  int64_t cpu_shares;
};
// The tier's memory and CPU settings on a host configuration: memory MB ×
// 1 MiB, shares as nano_cpus (1024 shares = one CPU). Returned for the log line.
TierResources ApplyTierResources(docker::HostConfig& host, int tier);
// The tier table on a host configuration; config_mount is the "/configs"
// bind, name the container name for the log line.
void ApplyTierConfig(docker::HostConfig& host, const WorkspaceConfig& cfg,
                     const std::string& config_mount, const std::string& name);
// The engine refuses a CPU limit above its host's CPU count; 0 host CPUs
// (unknown) leaves the limit alone.
void ClampNanoCPUs(docker::HostConfig& host, int64_t host_cpus, const std::string& name);

// The full create request of the workspace's container. session_volume is
// the claude-code session volume to mount ("" for none); host_cpus as for
// ClampNanoCPUs. Tier 4 (host networking) gets no network endpoint and no
// port binding, which the engine refuses together with host networking.
docker::CreateContainerRequest BuildCreateRequest(const WorkspaceConfig& cfg,
                                                  const std::string& session_volume,
                                                  int64_t host_cpus);

// Bound on an engine call that runs on a context of its own.
inline constexpr std::chrono::seconds kEngineCallTimeout{30};

// Force-removes a container on a fresh short context of its own, so an
// expired request or provisioning deadline cannot leave it behind.
void ForceRemoveDetached(docker::Client& cli, const std::string& id);

// An unnamed short-lived container (probes, file copies into a volume). It is
// created on a context of its own, since a create cut off by the caller's
// deadline may still happen in the engine and leave a container nobody
// removes, and it is force-removed with ForceRemoveDetached when this goes,
// whatever became of the caller's context.
class HelperContainer {
 public:
  // Fails with the caller's end before the create, or the engine's error.
  static Result<HelperContainer> Create(const Context& ctx, docker::Client& cli,
                                        const docker::CreateContainerRequest& req);
  HelperContainer(HelperContainer&& o) noexcept : cli_(o.cli_), id_(std::move(o.id_)) {
    o.id_.clear();
  }
  HelperContainer& operator=(HelperContainer&&) = delete;
  ~HelperContainer() {
    if (!id_.empty()) ForceRemoveDetached(*cli_, id_);
  }
  const std::string& id() const { return id_; }

 private:
  HelperContainer(docker::Client& cli, std::string id) : cli_(&cli), id_(std::move(id)) {}
  docker::Client* cli_;
  std::string id_;
};

// Failure classification by the engine's error text.
bool IsContainerNotFound(const Error& e);
bool IsImageNotFoundErr(const Error& e);
// "workspace-template:hermes" -> "hermes"; else the part after the last ":".
std::string RuntimeTagFromImage(std::string_view image);

}  // namespace tolvanix::provisioner
