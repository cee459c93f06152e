// The Docker provisioner: one container per workspace on the local Docker
// Engine, with its configuration volume, tier limits, environment, network
// alias and configuration files. It holds no state besides its engine client;
// the workspace registry decides when to call it and records the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "docker/client.h"

namespace tolvanix::provisioner {

// What a provisioner's Start gets (also the control-plane provisioner's).
struct WorkspaceConfig {
  std::string workspace_id;
  std::string template_path;                        // host directory copied into /configs; "" none
  std::map<std::string, std::string> config_files;  // relative path -> bytes, after the template
  std::string workspace_path;                       // host directory bound at /workspace; "" none
  int tier = 0;                                     // 1..4; anything else counts as 2 for limits
  std::string runtime;
  std::map<std::string, std::string> env_vars;
  std::string platform_url;
  std::string awareness_url;
  std::string awareness_namespace;
  std::string workspace_access;  // "none", "read_only", "read_write"
  bool reset_claude_session = false;
};

// The answer of IsRunning: an error comes only with running == true, so a
// caller that looks at the flag alone treats an unknown container as running.
struct RunningState {
  bool running = true;
  std::optional<Error> error;
};

// What the health sweep asks of the Docker provisioner.
class ContainerChecker {
 public:
  virtual ~ContainerChecker() = default;
  virtual RunningState IsRunning(const Context& ctx, std::string_view workspace_id) = 0;
};

// The deadline callers put on Start's context.
inline constexpr std::chrono::seconds kProvisionTimeout{180};
inline constexpr const char* kNetworkName = "tolvanix-monorepo-net";
inline constexpr const char* kAgentPort = "8000/tcp";
inline constexpr const char* kDefaultImage = "workspace-template:langgraph";
// Probe and helper containers run this image; it is never pulled.
inline constexpr const char* kHelperImage = "alpine:latest";

// "no config.yaml source: template path missing config.yaml and configFiles empty"
extern const Sentinel kErrNoConfigSource;

// Names; id12 is the first 12 characters of the id (all of a shorter one).
std::string ContainerName(std::string_view workspace_id);            // "ws-" + id12
std::string ConfigVolumeName(std::string_view workspace_id);         // + "-configs"
std::string ClaudeSessionVolumeName(std::string_view workspace_id);  // + "-claude-sessions"
std::string WorkspaceVolumeName(std::string_view workspace_id);      // "ws-" + id + "-workspace"
// "http://" + ContainerName + ":8000": the agent on the Docker network.
std::string InternalURL(std::string_view workspace_id);

// "" and "none" pass; "read_only"/"read_write" need a workspace path.
Status ValidateWorkspaceAccess(std::string_view access, std::string_view workspace_path);
// A template with a regular config.yaml, or a non-empty "config.yaml" file;
// else kErrNoConfigSource.
Status ValidateConfigSource(std::string_view template_path,
                            const std::map<std::string, std::string>& config_files);

class Provisioner : public ContainerChecker {
 public:
  // The engine client from the Docker environment variables, once the engine
  // answers a ping; no_proxy is the NO_PROXY setting. Failure: "failed to
  // connect to Docker: %w".
  static Result<std::shared_ptr<Provisioner>> New(const std::string& no_proxy);
  explicit Provisioner(std::shared_ptr<docker::Client> cli) : cli_(std::move(cli)) {}

  std::shared_ptr<docker::Client> DockerClient() const { return cli_; }

  // Creates and starts the workspace's container (replacing an old one) and
  // answers the agent's URL: the port published on 127.0.0.1, or InternalURL
  // when none is reported. On failure no container of this start runs.
  // Virtual only so that tests of the callers can stand in for the answers
  // a real engine never gives (an empty URL).
  virtual Result<std::string> Start(const Context& ctx, const WorkspaceConfig& cfg);
  // Force-removes the container (volumes stay); failures are only logged.
  Status Stop(const Context& ctx, std::string_view workspace_id);
  // Removes the configuration and session volumes (never the workspace volume).
  Status RemoveVolume(const Context& ctx, std::string_view workspace_id);
  RunningState IsRunning(const Context& ctx, std::string_view workspace_id) override;
  // Releases the client's idle connections.
  Status Close();

  // Copies the template directory's tree into /configs of the container.
  Status CopyTemplateToContainer(const Context& ctx, std::string_view container_id,
                                 const std::string& template_path);
  // Writes the files (relative path -> bytes) into /configs of the container.
  Status WriteFilesToContainer(const Context& ctx, std::string_view container_id,
                               const std::map<std::string, std::string>& files);
  // What "cat path" prints in the running container. A command that fails
  // (missing file) is a kNotFound error, never content.
  Result<std::string> ExecRead(const Context& ctx, std::string_view container_name,
                               std::string_view file_path);
  // Whether the workspace's configuration volume holds a regular file at
  // rel_path, through a short-lived probe container. A missing volume is
  // false; an engine that cannot be asked is an error.
  Result<bool> VolumeHasFile(const Context& ctx, std::string_view workspace_id,
                             std::string_view rel_path);

 private:
  // The published agent port, or InternalURL after three tries.
  std::string HostURL(const Context& ctx, std::string_view container_id,
                      std::string_view workspace_id);

  std::shared_ptr<docker::Client> cli_;
};

}  // namespace tolvanix::provisioner
