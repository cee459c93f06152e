// What the server reads of a plugin: its manifest "plugin.yaml", the rule
// that matches it to a workspace runtime, the plugins directory's listing and
// the install limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tolvanix::plugins {

// The summary of one plugin. A list is nullopt when its key is missing or
// holds no text item; supported_on_runtime is set only by the installed
// listing when the workspace's runtime is known.
struct PluginInfo {
  std::string name;
  std::string version{};
  std::string description{};
  std::string author{};
  std::optional<std::vector<std::string>> tags{};
  std::optional<std::vector<std::string>> skills{};
  std::optional<std::vector<std::string>> runtimes{};
  std::optional<bool> supported_on_runtime{};
};
// {"name", "version", "description", "author", "tags", "skills", "runtimes"}
// with null lists, plus "supported_on_runtime" when set.
jsonx::Json ToJson(const PluginInfo& p);
jsonx::Json ToJson(const std::vector<PluginInfo>& list);

// Manifests larger than this are read as absent.
inline constexpr size_t kMaxManifestBytes = 1 << 20;

// The summary from manifest bytes: "version", "description" and "author" when
// they are texts (a plain 1.0 or true is not), and the text items of the
// "tags", "skills" and "runtimes" sequences. Bytes that are not a YAML
// mapping give the fallback name alone; the name never comes from the data.
PluginInfo parseManifestYAML(std::string_view fallback_name, std::string_view data);
// parseManifestYAML of dir/plugin.yaml; the name alone when it cannot be read.
PluginInfo readPluginManifest(const std::string& dir, std::string_view fallback_name);
// True when the plugin names no runtime, else when one of its runtimes
// equals runtime with "-" and "_" taken as the same (case matters).
bool supportsRuntime(const PluginInfo& p, std::string_view runtime);
// The subdirectories of plugins_dir (symbolic links left out) in name order,
// those that support runtime when it is not empty; [] when unreadable.
std::vector<PluginInfo> listRegistryFiltered(const std::string& plugins_dir,
                                             std::string_view runtime);

// The install limits, read afresh from the environment at each call.
struct InstallLimits {
  int64_t body_max_bytes;                     // PLUGIN_INSTALL_BODY_MAX_BYTES
  std::chrono::nanoseconds fetch_timeout;     // PLUGIN_INSTALL_FETCH_TIMEOUT
  int64_t max_dir_bytes;                      // PLUGIN_INSTALL_MAX_DIR_BYTES
};
inline constexpr int64_t kDefaultInstallBodyMaxBytes = 64 << 10;
inline constexpr std::chrono::nanoseconds kDefaultInstallFetchTimeout = std::chrono::minutes(5);
inline constexpr int64_t kDefaultInstallMaxDirBytes = 100 << 20;
InstallLimits CurrentInstallLimits();

// A duration as hours, minutes and seconds with unit letters: 5m0s, 1h30m0s,
// 1.5s, 250ms.
std::string FormatDuration(std::chrono::nanoseconds d);

// The first call in the process writes "Plugin install limits: body=%d bytes
// timeout=%s  staged=%d bytes" through write (the log by default); later
// calls write nothing.
void logInstallLimitsOnce(const std::function<void(std::string_view)>& write = {});

}  // namespace tolvanix::plugins
