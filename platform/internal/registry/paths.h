// Path and directory rules of workspaces: confinement of caller-supplied
// relative paths, the template lookups by workspace name, the check of a
// workspace's host directory and the awareness namespace. (The access mode's
// check is provisioner::ValidateWorkspaceAccess.)
// Every check here is lexical: no symbolic link is resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvanix::registry {

// Lexical cleaning: repeated separators, "." elements and trailing
// separators removed, ".." resolved against the element before it (at the
// root it stays at the root). "" gives ".".
std::string CleanPath(std::string_view path);

// Confines a caller-supplied relative path to root: the absolute, cleaned
// path under root, or an error ("path is empty", "absolute paths are not
// allowed", "path escapes root", "root abs: ..."). root itself is accepted.
Result<std::string> resolveInsideRoot(std::string_view root, std::string_view user_path);

// The rest of the first line of a configuration file that, trimmed of white
// space, begins with key (such as "name:"), itself trimmed; nullopt when no
// line does. A line scan, not YAML: quotes and comments stay in the value.
// The error says why the file could not be opened.
Result<std::optional<std::string>> ConfigLineValue(const std::string& file, std::string_view key);

// The name of the template directory inside configs_dir that belongs to a
// workspace name, or "": first the directory named by the slug (blanks as
// "-", lower case), then, in name order, the first directory not starting
// with "ws-" whose config.yaml has a first "name:" line equal to the name
// ignoring case. Callers join the answer with configs_dir.
std::string findTemplateByName(const std::string& configs_dir, std::string_view workspace_name);

// An organisation template for a workspace name: findTemplateByName inside
// configs_dir/org-templates; path is that directory and label
// "org-templates/<name>", or both empty when none matches or the match is gone.
struct OrgTemplate {
  std::string path;
  std::string label;
};
OrgTemplate resolveOrgTemplate(const std::string& configs_dir, std::string_view workspace_name);

// A workspace's host directory: absolute, without "..", and neither a system
// directory nor under one. The error text goes to the client. Callers skip
// the check for an empty value.
Status validateWorkspaceDir(std::string_view dir);

// "workspace:" followed by the id.
std::string workspaceAwarenessNamespace(std::string_view workspace_id);

}  // namespace tolvanix::registry
