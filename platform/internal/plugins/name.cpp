#include "plugins/name.h"

namespace tolvanix::plugins {

Status validatePluginName(std::string_view name) {
  if (name.empty()) return InvalidArgument("plugin name is required");
  if (name == "." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return InvalidArgument("invalid plugin name: must not contain path separators or '..'");
  }
  return Ok();
}

}  // namespace tolvanix::plugins
