#include "plugins/container.h"

#include "base/strings.h"
#include "docker/stream.h"
#include "plugins/name.h"
#include "provisioner/provisioner.h"

namespace tolvanix::plugins {

namespace {

// Bounds what one command may print (a manifest, a directory listing).
constexpr size_t kMaxExecOutput = 4 << 20;

// The memory filter. The header arrives in the environment, so no character
// of a plugin name is ever part of the shell or awk text, and awk compares it
// with each line's start literally (index, not a pattern). The scratch file
// lives in a fresh 0700 directory of root's in the sticky /tmp, where the
// agent can neither plant a link nor move the directory; the result is
// written back through the existing file, which keeps its owner and mode.
constexpr const char* kMemoryFilterScript = R"sh(f=/configs/CLAUDE.md
[ -f "$f" ] && [ ! -L "$f" ] || exit 1
d=$(mktemp -d /tmp/tolvanix-memory.XXXXXX) || exit 1
awk 'BEGIN { h = ENVIRON["TOLVANIX_PLUGIN_HEADER"]; skip = 0; blanks = 0 }
{
  if (index($0, h) == 1) { skip = 1; blanks = 0; next }
  if (!skip) { print; next }
  if ($0 ~ /^[ \t\r\f\v]*$/) { if (++blanks == 2) { print; skip = 0 } ; next }
  if (index($0, "# Plugin: ") == 1) { print; skip = 0; next }
}' "$f" >"$d/kept" && cat "$d/kept" >"$f"
rc=$?
rm -rf "$d"
exit $rc)sh";

}  // namespace

std::string findRunningContainer(const Context& ctx, docker::Client* docker,
                                 std::string_view workspace_id) {
  if (docker == nullptr) return "";
  std::string name = provisioner::ContainerName(workspace_id);
  auto info = docker->ContainerInspect(ctx, name);
  if (!info.has_value() || !info->running) return "";
  return name;
}

Result<ExecOutput> execInContainerAs(const Context& ctx, docker::Client& docker,
                                     std::string_view container, std::string_view user,
                                     const std::vector<std::string>& cmd,
                                     const std::vector<std::string>& env) {
  docker::ExecConfig cfg{.cmd = cmd,
                         .user = std::string(user),
                         .env = env,
                         .attach_stdout = true,
                         .attach_stderr = true};
  ASSIGN_OR_RETURN(docker::ExecResult r,
                   docker::RunExec(ctx, docker, container, cfg, kMaxExecOutput));
  return ExecOutput{std::string(TrimSpace(r.stdout_data)), r.exit_code};
}

Result<std::vector<PluginInfo>> readInstalledPlugins(const Context& ctx, docker::Client& docker,
                                                     std::string_view container) {
  ASSIGN_OR_RETURN(ExecOutput listing,
                   execInContainerAs(ctx, docker, container, "",
                                     {"sh", "-c", "ls -1 /configs/plugins/ 2>/dev/null || true"}));
  std::vector<PluginInfo> out;
  std::string_view rest = listing.stdout_text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string name(TrimSpace(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (name.empty() || !validatePluginName(name).has_value()) continue;
    auto manifest = execInContainerAs(ctx, docker, container, "",
                                      {"cat", kContainerPluginsDir + name + "/plugin.yaml"});
    if (!manifest.has_value() || manifest->stdout_text.empty()) {
      out.push_back(PluginInfo{name});
    } else {
      out.push_back(parseManifestYAML(name, manifest->stdout_text));
    }
  }
  return out;
}

std::vector<std::string> readPluginSkillsFromContainer(const Context& ctx, docker::Client& docker,
                                                       std::string_view container,
                                                       std::string_view name) {
  auto manifest =
      execInContainerAs(ctx, docker, container, "",
                        {"cat", kContainerPluginsDir + std::string(name) + "/plugin.yaml"});
  if (!manifest.has_value() || manifest->stdout_text.empty()) return {};
  return parseManifestYAML(name, manifest->stdout_text).skills.value_or(std::vector<std::string>{});
}

Result<std::optional<int64_t>> stripPluginMarkersFromMemory(const Context& ctx,
                                                            docker::Client& docker,
                                                            std::string_view container,
                                                            std::string_view name) {
  ASSIGN_OR_RETURN(ExecOutput r, execInContainerAs(
                                     ctx, docker, container, "root", {"sh", "-c", kMemoryFilterScript},
                                     {"TOLVANIX_PLUGIN_HEADER=# Plugin: " + std::string(name) + " /"}));
  return r.exit_code;
}

}  // namespace tolvanix::plugins
