// The archives copied into a workspace's "/configs": a template directory's
// tree, or an in-memory file map. Built whole in memory, entry names relative
// to "/configs" with "/" separators.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace tolvanix::provisioner {

inline constexpr const char* kConfigsDir = "/configs";

// The tree below template_path (the root itself gets no entry), depth first
// in lexical order, headers from the file system. Symbolic links are archived
// as links, other special files are left out.
// Failures: "failed to create tar from %s: %w", "failed to close tar writer: %w".
Result<std::string> TemplateTar(const std::string& template_path);

// One regular file per entry (mode 0644, no owner, epoch time), preceded by a
// directory entry (0755) for each distinct immediate parent.
Result<std::string> FilesTar(const std::map<std::string, std::string>& files);

}  // namespace tolvanix::provisioner
