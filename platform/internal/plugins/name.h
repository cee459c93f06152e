// The plugin-name rule shared by every place that turns a caller's name into
// a path under a plugins or skills directory (sources, install, uninstall,
// download, the allowlist, organisation templates, bundles).
#pragma once

#include <string_view>

#include "base/error.h"

namespace tolvanix::plugins {

// Fails (kInvalidArgument) with "plugin name is required" for an empty name
// and with "invalid plugin name: must not contain path separators or '..'"
// for a name holding "/", "\" or "..", or for the name "." itself, which
// would address the directory that holds the plugins. Case, length and other
// characters are not limited.
Status validatePluginName(std::string_view name);

}  // namespace tolvanix::plugins
