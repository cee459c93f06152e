// What the plugin routes do inside a workspace's running container: find it,
// run commands in it (arguments as a list, never through a shell line built
// from request text), list its installed plugins and remove a plugin's block
// from the agent's memory file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "docker/client.h"
#include "plugins/manifest.h"

namespace tolvanix::plugins {

inline constexpr const char* kContainerPluginsDir = "/configs/plugins/";
inline constexpr const char* kContainerSkillsDir = "/configs/skills/";
inline constexpr const char* kContainerMemoryFile = "/configs/CLAUDE.md";

// "ws-" + the id's first 12 characters when docker is set and that container
// runs; "" otherwise.
std::string findRunningContainer(const Context& ctx, docker::Client* docker,
                                 std::string_view workspace_id);

struct ExecOutput {
  std::string stdout_text;           // trimmed of surrounding white space
  std::optional<int64_t> exit_code;  // nullopt when the engine would not tell
};
// Runs cmd as user ("" : the container's default user) and keeps its
// standard output. Fails only when the exec cannot be created, started or
// read; a command that runs and fails answers its output and exit code.
// env entries are "NAME=value", handed to the command as data.
Result<ExecOutput> execInContainerAs(const Context& ctx, docker::Client& docker,
                                     std::string_view container, std::string_view user,
                                     const std::vector<std::string>& cmd,
                                     const std::vector<std::string>& env = {});

// The plugins installed in the container in listing order, each read from its
// plugin.yaml (the name alone when that is missing or unreadable); names
// that break the plugin-name rule are skipped. Fails only when the listing
// command cannot be run.
Result<std::vector<PluginInfo>> readInstalledPlugins(const Context& ctx, docker::Client& docker,
                                                     std::string_view container);

// The "skills" of the installed plugin's manifest; none when it cannot be read.
std::vector<std::string> readPluginSkillsFromContainer(const Context& ctx, docker::Client& docker,
                                                       std::string_view container,
                                                       std::string_view name);

// Drops the plugin's block ("# Plugin: <name> /" up to its second blank
// line, another plugin's header or the end) from the memory file as root.
// The kept lines go to a scratch file in a fresh directory only root can
// write and are then written back into the file in place, so it keeps its
// owner and mode. A missing file (or a symbolic link in its place) is left
// alone. The command's exit code is the answer (nullopt when unknown).
Result<std::optional<int64_t>> stripPluginMarkersFromMemory(const Context& ctx,
                                                            docker::Client& docker,
                                                            std::string_view container,
                                                            std::string_view name);

}  // namespace tolvanix::plugins
