/*
 * Runs each workspace as a Docker container: prepares its volumes, creates and starts the
 * container, finds the URL to reach it, and later stops it, queries it or removes its volumes.
 * Container and volume names are derived from the workspace id, so no record of a workspace is
 * kept here between calls. Start works in a fixed order: volumes, removal of the old container,
 * create, start, file copies, URL. Creation and the cleanup of a failed start run on detached
 * contexts with their own time limit, so the end of the caller's context cannot leave a container
 * behind unnoticed.
 */
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "provisioner/docker_config.h"
#include "provisioner/provisioner.h"

namespace tolvanix::provisioner {
namespace {

// Bounds the ping in New, so an engine that does not answer holds up startup for about five
// seconds at most.
constexpr auto kStartupPingTimeout = std::chrono::seconds(5);
// Pauses fall only between tries, so three tries cost at most two waits, one second in total,
// besides the inspections themselves.
constexpr int kPortTries = 3;
constexpr auto kPortWait = std::chrono::milliseconds(500);
// With host networking the agent listens on the host's own port.
constexpr const char* kHostNetworkAgentURL = "http://127.0.0.1:8000";

// Nineteen characters keep "sha256:" and twelve digits of an image id, or a timestamp down to
// whole seconds. Shorter strings come back whole.
std::string Prefix19(const std::string& s) { return s.substr(0, std::min<size_t>(19, s.size())); }

}  // namespace

// Best effort: the result is dropped because callers already have an error to report. The removal
// is forced, so it also works if the container is running, and the call blocks until the engine
// answers or the timeout passes.
void ForceRemoveDetached(docker::Client& cli, const std::string& id) {
  Context cleanup = Context::Detached(kEngineCallTimeout);
  (void)cli.ContainerRemove(cleanup, id, /*force=*/true);
}

// The caller's context is checked first because the create itself no longer follows it; otherwise
// a cancelled caller would still get a container. The empty name lets the engine pick one, so
// helpers running at the same time do not collide.
Result<HelperContainer> HelperContainer::Create(const Context& ctx, docker::Client& cli,
                                                const docker::CreateContainerRequest& req) {
  RETURN_IF_ERROR(ctx.Err());
  ASSIGN_OR_RETURN(std::string id, cli.ContainerCreate(Context::Detached(kEngineCallTimeout), "", req));
  return HelperContainer(cli, std::move(id));
}

Result<std::shared_ptr<Provisioner>> Provisioner::New(const std::string& no_proxy) {
  auto cli = docker::Client::FromEnv(no_proxy);
  if (!cli.has_value()) return WrapErr("failed to connect to Docker", cli.error());
  // Without an engine the server runs without container operations rather
  // than failing every one of them later.
  if (auto st = (*cli)->Ping(Context::Detached(kStartupPingTimeout)); !st.has_value()) {
    return WrapErr("failed to connect to Docker", st.error());
  }
  return std::make_shared<Provisioner>(std::move(*cli));
}

// Errors are returned only up to the moment the container has started. After that, failed copies
// are logged and the caller still gets a URL.
Result<std::string> Provisioner::Start(const Context& ctx, const WorkspaceConfig& cfg) {
  const std::string name = ContainerName(cfg.workspace_id);
  const std::string config_volume = ConfigVolumeName(cfg.workspace_id);

  // Docker accepts the creation of a volume that already exists and keeps its contents, so a
  // restarted workspace finds its earlier configuration.
  if (auto v = cli_->VolumeCreate(ctx, config_volume); !v.has_value()) {
    return WrapErr(fmt::format("failed to create config volume {}", config_volume), v.error());
  }
  logx::Printf("Provisioner: config volume {} ready", config_volume);

  std::string session_volume;
  if (cfg.runtime == "claude-code") {
    session_volume = ClaudeSessionVolumeName(cfg.workspace_id);
    auto reset_env = cfg.env_vars.find("WORKSPACE_RESET_SESSION");
    // Either the config flag or a true value in the workspace's environment is enough to ask for a
    // reset.
    bool reset = cfg.reset_claude_session ||
                 (reset_env != cfg.env_vars.end() && ParseBoolTrue(reset_env->second));
    if (reset) {
      // An old container would keep the volume in use and the reset would
      // silently not happen; it is replaced below anyway.
      (void)cli_->ContainerRemove(ctx, name, /*force=*/true);
      // A failed removal is only logged. The create below then finds the old volume, and the
      // workspace goes on with its previous session.
      if (auto st = cli_->VolumeRemove(ctx, session_volume, /*force=*/true); !st.has_value()) {
        logx::Printf("Provisioner: claude-sessions volume reset warning for {}: {}", session_volume,
                     st.error().message());
      } else {
        logx::Printf("Provisioner: claude-sessions volume {} reset (fresh session)",
                     session_volume);
      }
    }
    if (auto v = cli_->VolumeCreate(ctx, session_volume); !v.has_value()) {
      return WrapErr(fmt::format("failed to create claude-sessions volume {}", session_volume),
                     v.error());
    }
  }

  // Only needed to keep the CPU limit within what the engine accepts.
  int64_t host_cpus = 0;
  // If the engine gives no information, host_cpus stays 0 and the start goes on.
  if (auto info = cli_->Info(ctx); info.has_value()) host_cpus = info->ncpu;
  docker::CreateContainerRequest req = BuildCreateRequest(cfg, session_volume, host_cpus);
  // Refers into req, so req must stay alive and unchanged until the error message after the create
  // has been built.
  const std::string& image = req.config.image;

  (void)cli_->ContainerRemove(ctx, name, /*force=*/true);

  // Serves the log only. A missing image does not stop the start here; the create reports it with
  // a fuller message.
  if (auto img = cli_->ImageInspect(ctx, image); img.has_value()) {
    logx::Printf("Provisioner: creating {} from image {} (ID: {}, created: {})", name, image,
                 Prefix19(img->id), Prefix19(img->created));
  } else {
    logx::Printf("Provisioner: creating {} from image {} (inspect failed: {})", name, image,
                 img.error().message());
  }

  // A create cut off by the deadline may still happen in the engine, so it
  // runs on a context of its own; a start past the deadline then fails and
  // removes the container.
  if (auto st = ctx.Err(); !st.has_value())
    return WrapErr("failed to create container", st.error());
  auto created = cli_->ContainerCreate(Context::Detached(kEngineCallTimeout), name, req);
  if (!created.has_value()) {
    const Error& e = created.error();
    // The original code is kept while the text is replaced, so callers can still tell this error
    // by its code. For "workspace-template:hermes" the hint names the tag "hermes".
    if (IsImageNotFoundErr(e)) {
      return Fail(Error(e.code(),
                        fmt::format("docker image {} not found — run 'bash "
                                    "workspace-template/build-all.sh {}' to build it "
                                    "(underlying error: {})",
                                    logx::Quote(image), RuntimeTagFromImage(image), e.message())));
    }
    return WrapErr("failed to create container", created.error());
  }
  const std::string id = *created;

  // This call does follow the caller's context, so it may fail because that context has ended. The
  // removal therefore needs a detached one.
  if (auto st = cli_->ContainerStart(ctx, id); !st.has_value()) {
    ForceRemoveDetached(*cli_, id);
    return WrapErr("failed to start container", st.error());
  }
  if (auto info = cli_->ContainerInspect(ctx, id); info.has_value()) {
    logx::Printf("Provisioner: started container {} (image: {})", name, Prefix19(info->image));
  }

  if (!cfg.template_path.empty()) {
    if (auto st = CopyTemplateToContainer(ctx, id, cfg.template_path); !st.has_value()) {
      logx::Printf("Provisioner: warning — failed to copy template to container {}: {}", name,
                   st.error().message());
    }
  }
  // Written after the template into the same directory, so a config file with the same relative
  // path replaces the template's copy.
  if (!cfg.config_files.empty()) {
    if (auto st = WriteFilesToContainer(ctx, id, cfg.config_files); !st.has_value()) {
      logx::Printf("Provisioner: warning — failed to write config files to container {}: {}", name,
                   st.error().message());
    }
  }

  // Tier 4 shares the host's network and has no port mapping to look up. The other tiers ask the
  // engine for the published port.
  std::string url = cfg.tier == 4 ? kHostNetworkAgentURL : HostURL(ctx, id, cfg.workspace_id);
  logx::Printf("Provisioner: started container {} for workspace {} at {} (internal: {})", name,
               cfg.workspace_id, url, InternalURL(cfg.workspace_id));
  return url;
}

std::string Provisioner::HostURL(const Context& ctx, std::string_view container_id,
                                 std::string_view workspace_id) {
  for (int attempt = 1; attempt <= kPortTries; ++attempt) {
    auto info = cli_->ContainerInspect(ctx, container_id);
    // Only a missing binding is worth another try. A failed inspection goes straight to the
    // internal URL.
    if (!info.has_value()) break;
    if (auto it = info->ports.find(kAgentPort); it != info->ports.end() && !it->second.empty()) {
      const docker::PortBinding& b = it->second.front();
      return fmt::format("http://{}:{}", b.host_ip.empty() ? "127.0.0.1" : b.host_ip, b.host_port);
    }
    // The engine may publish the port a moment after the start.
    if (attempt < kPortTries) std::this_thread::sleep_for(kPortWait);
  }
  return InternalURL(workspace_id);
}

// A failed removal is logged and not passed on, so Ok does not prove that the container is gone.
Status Provisioner::Stop(const Context& ctx, std::string_view workspace_id) {
  const std::string name = ContainerName(workspace_id);
  if (auto st = cli_->ContainerRemove(ctx, name, /*force=*/true); !st.has_value()) {
    logx::Printf("Provisioner: force-remove warning for {}: {}", name, st.error().message());
  }
  logx::Printf("Provisioner: stopped and removed container {}", name);
  return Ok();
}

// The config volume decides the result, and its failure returns before the session volume is
// touched. The runtime is not known here, so the session volume is tried for every workspace and a
// failure there is only logged.
Status Provisioner::RemoveVolume(const Context& ctx, std::string_view workspace_id) {
  const std::string config_volume = ConfigVolumeName(workspace_id);
  if (auto st = cli_->VolumeRemove(ctx, config_volume, /*force=*/true); !st.has_value()) {
    return WrapErr(fmt::format("failed to remove volume {}", config_volume), st.error());
  }
  logx::Printf("Provisioner: removed config volume {}", config_volume);
  const std::string session_volume = ClaudeSessionVolumeName(workspace_id);
  if (auto st = cli_->VolumeRemove(ctx, session_volume, /*force=*/true); !st.has_value()) {
    logx::Printf("Provisioner: claude-sessions volume cleanup warning for {}: {}", session_volume,
                 st.error().message());
  } else {
    logx::Printf("Provisioner: removed claude-sessions volume {}", session_volume);
  }
  return Ok();
}

RunningState Provisioner::IsRunning(const Context& ctx, std::string_view workspace_id) {
  auto info = cli_->ContainerInspect(ctx, ContainerName(workspace_id));
  if (info.has_value()) return RunningState{info->running, std::nullopt};
  if (IsContainerNotFound(info.error())) return RunningState{false, std::nullopt};
  // Any other error leaves the state unknown. It is reported as running with the error attached,
  // so a passing engine fault does not look like a stopped container.
  return RunningState{true, info.error()};
}

Status Provisioner::Close() {
  cli_->Close();
  return Ok();
}

}  // namespace tolvanix::provisioner
