// The writes of a workspace's files.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "provisioner/docker_config.h"
#include "provisioner/files.h"
#include "provisioner/provisioner.h"
#include "registry/paths.h"
#include "wsfiles/wsfiles.h"

namespace tolvanix::wsfiles {
namespace {

namespace fs = std::filesystem;

// How long the write container stays up: the archive copy needs it running.
constexpr const char* kEphemeralLife = "10";
// Grace period given to the engine's stop: the sleep has this long to end on its signal before it
// is killed.
constexpr int kEphemeralStopSeconds = 5;

// The keys as the archive names its entries: cleaned, so "a/../b" is "b"
// and no entry ever names a ".." or an empty element.
templates::FileMap CleanKeys(const templates::FileMap& files) {
  // Keys that clean to the same path, such as "a.md" and "./a.md", collapse into one entry, and
  // the one visited last wins.
  templates::FileMap out;
  for (const auto& [key, content] : files) out[registry::CleanPath(key)] = content;
  return out;
}

// ReplaceFiles asks this first: a set that brings its own configuration needs neither the probe
// for an existing one nor the default.
bool HasConfigKey(const templates::FileMap& files) {
  for (const auto& [key, content] : files) {
    if (templates::IsConfigKey(key)) return true;
  }
  return false;
}

tl::unexpected<Error> NoDocker() { return Internal("docker not available"); }

// The volume is mounted at /configs, the directory a running workspace container uses, so copies
// and removals name the same paths in both cases.
docker::CreateContainerRequest EphemeralRequest(std::string_view volume,
                                                std::vector<std::string> cmd) {
  docker::CreateContainerRequest req;
  req.config.image = provisioner::kHelperImage;
  req.config.cmd = std::move(cmd);
  // To the engine a source without a leading slash is a named volume, created when it does not
  // exist, so a workspace that never ran can be written too.
  req.host.binds = {std::string(volume) + ":/configs"};
  // Without an init the sleep would be process 1 and ignore the stop signal, and each write would
  // wait out the whole grace period.
  req.host.init = true;
  return req;
}

}  // namespace

// The copy adds and overwrites; files already below dest that the set does not name stay as they
// are.
Status Files::copyFilesToContainer(const Context& ctx, std::string_view container,
                                   std::string_view dest, const templates::FileMap& files) const {
  if (docker_ == nullptr) return NoDocker();
  ASSIGN_OR_RETURN(std::string tar, provisioner::FilesTar(CleanKeys(files)));
  return docker_->CopyToContainer(ctx, container, dest, std::move(tar));
}

Status Files::writeViaEphemeral(const Context& ctx, std::string_view volume,
                                const templates::FileMap& files) const {
  if (docker_ == nullptr) return NoDocker();
  // The helper object must live to the end of the function: its going out of scope removes the
  // container, which covers every early return below.
  auto c = provisioner::HelperContainer::Create(
      ctx, *docker_, EphemeralRequest(volume, {"sleep", kEphemeralLife}));
  if (!c.has_value()) return WrapErr("failed to create ephemeral container", c.error());
  if (auto st = docker_->ContainerStart(ctx, c->id()); !st.has_value()) {
    return WrapErr("failed to start ephemeral container", st.error());
  }
  RETURN_IF_ERROR(copyFilesToContainer(ctx, c->id(), "/configs", files));
  // The files are in the volume once the copy answered; the stop only ends
  // the container before its removal, so its failure changes nothing.
  (void)docker_->ContainerStop(ctx, c->id(), kEphemeralStopSeconds);
  return Ok();
}

// The removal is the container's own command, so no exec is needed, and its end is the container's
// end.
Status Files::deleteViaEphemeral(const Context& ctx, std::string_view volume,
                                 std::string_view path) const {
  if (docker_ == nullptr) return NoDocker();
  auto c = provisioner::HelperContainer::Create(
      ctx, *docker_,
      EphemeralRequest(volume, {"rm", "-rf", "/configs/" + registry::CleanPath(path)}));
  if (!c.has_value()) return WrapErr("failed to create ephemeral container", c.error());
  // The wait must follow the start: returning at once would remove the container while rm may
  // still be running. The "not-running" condition also answers when rm has already ended.
  RETURN_IF_ERROR(docker_->ContainerStart(ctx, c->id()));
  // The removal's own exit status is not looked at, as in a running container.
  ASSIGN_OR_RETURN(int64_t status, docker_->ContainerWait(ctx, c->id(), "not-running"));
  (void)status;
  return Ok();
}

// A failed copy into a running container ends the call; only a failed volume write moves on to the
// template directory.
Result<Source> Files::ReplaceFiles(const Context& ctx, std::string_view workspace_id,
                                   const templates::FileMap& files) const {
  RETURN_IF_ERROR(templates::CheckFileCount(files.size()));
  ASSIGN_OR_RETURN(const std::string name, WorkspaceName(ctx, workspace_id));
  for (const auto& [key, content] : files) RETURN_IF_ERROR(templates::validateWritePath(key));

  if (auto container = findContainer(ctx, workspace_id)) {
    if (auto st = copyFilesToContainer(ctx, *container, "/configs", files); !st.has_value()) {
      logx::Printf("ReplaceFiles: copyFilesToContainer failed for {}: {}", workspace_id,
                   st.error().message());
      return Internal("failed to write files to workspace");
    }
    // The probe runs after the copy, and only for a set without a configuration of its own.
    if (!HasConfigKey(files)) {
      auto test = execInContainer(ctx, *container, {"test", "-f", "/configs/config.yaml"});
      // An exit status the engine never reported is no answer: a config.yaml
      // that may be there is not replaced on a guess.
      bool missing = !test.has_value() || (test->exit_code.has_value() && *test->exit_code != 0);
      // Status 1, which test gives for an absent file, counts as missing; status 0 and an
      // unreported status do not.
      if (missing) {
        templates::FileMap config = {
            {std::string(templates::kConfigFile), templates::generateDefaultConfig(name, files)}};
        // Best effort: the posted files are in place either way.
        (void)copyFilesToContainer(ctx, *container, "/configs", config);
      }
    }
    return Source::kContainer;
  }

  // Without a Docker client this fails at once, which is how such a server comes to write into the
  // template directory.
  auto st = writeViaEphemeral(ctx, provisioner::ConfigVolumeName(workspace_id), files);
  if (st.has_value()) return Source::kVolume;
  std::optional<std::string> tmpl = resolveTemplateDir(name);
  if (!tmpl.has_value()) {
    logx::Printf("ReplaceFiles: writeViaEphemeral failed and no template dir for {}: {}",
                 workspace_id, st.error().message());
    return Internal("failed to write files to workspace");
  }
  std::error_code ec;
  fs::create_directories(*tmpl, ec);  // writeFiles reports what cannot be written
  // This error goes out unchanged, so a key that leads out through a link still answers "path
  // traversal blocked".
  RETURN_IF_ERROR(templates::writeFiles(*tmpl, files));
  return Source::kTemplate;
}

// Unlike a set write, a single write has no template fallback and fails when Docker is not
// available.
Status Files::WriteFile(const Context& ctx, std::string_view workspace_id, std::string_view path,
                        std::string_view content) const {
  RETURN_IF_ERROR(templates::validateWritePath(path));
  // Only the existence of the workspace matters here; the name is dropped.
  RETURN_IF_ERROR(WorkspaceName(ctx, workspace_id));
  const templates::FileMap one = {{std::string(path), std::string(content)}};
  auto container = findContainer(ctx, workspace_id);
  Status st = container.has_value()
                  ? copyFilesToContainer(ctx, *container, "/configs", one)
                  : writeViaEphemeral(ctx, provisioner::ConfigVolumeName(workspace_id), one);
  // The error is rebuilt as Internal, since the engine's own code may be kNotFound, for a missing
  // image say, and would reach the client as a 404.
  if (!st.has_value())
    return Internal(fmt::format("failed to write file: {}", st.error().message()));
  return Ok();
}

Status Files::DeleteFile(const Context& ctx, std::string_view workspace_id,
                         std::string_view path) const {
  // Paths such as "" and "a/.." are refused here; they would otherwise clean to /configs itself
  // and rm would take the whole directory.
  RETURN_IF_ERROR(templates::validateWritePath(path));
  RETURN_IF_ERROR(WorkspaceName(ctx, workspace_id));
  // Starts as success and changes only when a command could not be run; the exit status of rm has
  // no part in it.
  Status st;
  if (auto container = findContainer(ctx, workspace_id)) {
    auto out =
        execInContainer(ctx, *container, {"rm", "-rf", "/configs/" + registry::CleanPath(path)});
    if (!out.has_value()) st = Fail(out.error());
  } else {
    st = deleteViaEphemeral(ctx, provisioner::ConfigVolumeName(workspace_id), path);
  }
  if (!st.has_value()) return Internal(fmt::format("failed to delete: {}", st.error().message()));
  return Ok();
}

}  // namespace tolvanix::wsfiles
