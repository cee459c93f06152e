// The Docker Engine API's request and answer shapes that the server uses, as
// typed structs with their JSON forms. `raw` keeps the whole answer for fields
// not lifted into the struct.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace tolvanix::docker {

struct PortBinding {
  std::string host_ip{};
  std::string host_port{};  // "" lets the engine pick a free port

  bool operator==(const PortBinding&) const = default;
};

// "Config" of a container create request.
struct ContainerConfig {
  std::string image{};
  std::vector<std::string> env{};            // "NAME=value"
  std::vector<std::string> cmd{};            // empty: the image's default
  std::vector<std::string> exposed_ports{};  // "8000/tcp"
  std::string user{};
  std::string working_dir{};
  std::map<std::string, std::string> labels{};
};

// "HostConfig" of a container create request.
struct HostConfig {
  std::vector<std::string> binds{};  // "source:target[:ro]"
  std::map<std::string, std::vector<PortBinding>> port_bindings{};
  std::string restart_policy{};  // "unless-stopped", ""
  bool privileged = false;
  std::string pid_mode{};
  std::string network_mode{};
  bool readonly_rootfs = false;
  std::map<std::string, std::string> tmpfs{};  // path -> options
  int64_t memory_bytes = 0;                    // 0: no limit
  int64_t nano_cpus = 0;                       // 0: no limit
  bool auto_remove = false;
  // The engine's init process as the first process, which passes signals on
  // (a command that ignores SIGTERM as process 1 would wait out every stop).
  bool init = false;
};

struct EndpointSettings {
  std::vector<std::string> aliases{};
};

struct CreateContainerRequest {
  ContainerConfig config{};
  HostConfig host{};
  // Network name -> endpoint; empty leaves the engine's default.
  std::map<std::string, EndpointSettings> endpoints{};
};

// The create body the engine takes: Config fields at the top level, then
// "HostConfig" and "NetworkingConfig".
jsonx::Json ToJson(const CreateContainerRequest& req);

struct ContainerInfo {
  std::string id{};
  std::string name{};   // without the leading "/"
  std::string image{};  // the image id ("sha256:...")
  bool running = false;
  std::string status{};  // "created", "running", "exited", ...
  int64_t exit_code = 0;
  // "8000/tcp" -> bindings reported by the engine.
  std::map<std::string, std::vector<PortBinding>> ports{};
  jsonx::Json raw{};
};
ContainerInfo ContainerInfoFromJson(const jsonx::Json& j);

struct ContainerSummary {
  std::string id{};
  std::vector<std::string> names{};  // without the leading "/"
  std::string image{};
  std::string state{};
};

struct VolumeInfo {
  std::string name{};
  std::string mountpoint{};
  jsonx::Json raw{};
};

struct NetworkInfo {
  std::string id{};
  std::string name{};
  std::string driver{};
};

struct ImageInfo {
  std::string id{};
  std::string created{};
  jsonx::Json raw{};
};

struct VersionInfo {
  std::string version{};      // engine version
  std::string api_version{};  // highest API version the engine speaks
  std::string min_api_version{};
};

struct EngineInfo {
  int64_t ncpu = 0;
  int64_t mem_total = 0;
  jsonx::Json raw{};
};

struct CopyToOptions {
  // Refuse to replace a directory by a file (and the reverse).
  bool no_overwrite_dir_non_dir = true;
  // Keep the archive's owner ids instead of root.
  bool copy_uid_gid = false;
};

struct ExecConfig {
  std::vector<std::string> cmd{};
  std::string user{};  // "" runs as the container's default user
  std::string working_dir{};
  std::vector<std::string> env{};
  bool attach_stdin = false;
  bool attach_stdout = true;
  bool attach_stderr = false;
  bool tty = false;
};
jsonx::Json ToJson(const ExecConfig& cfg);

struct ExecState {
  bool running = false;
  int64_t exit_code = 0;
  int64_t pid = 0;
};

}  // namespace tolvanix::docker
