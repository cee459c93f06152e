// Path and directory rules of workspaces: confinement of caller-supplied
// relative paths, the template lookup by workspace name, the checks of a
// workspace's host directory and access mode, and the awareness namespace.
// Every check here is lexical: no symbolic link is resolved.
#pragma once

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

// The name of the template directory inside configs_dir that belongs to a
// workspace name, or "": first the directory named by the slug (blanks as
// "-", lower case), then, in name order, the first directory not starting
// with "ws-" whose config.yaml has a first "name:" line equal to the name
// ignoring case. Callers join the answer with configs_dir.
std::string findTemplateByName(const std::string& configs_dir, std::string_view workspace_name);

// A workspace's host directory: absolute, without "..", and neither a system
// directory nor under one. The error text goes to the client. Callers skip
// the check for an empty value.
Status validateWorkspaceDir(std::string_view dir);

// "" and "none" pass; "read_only" and "read_write" need a workspace directory;
// anything else fails. The error text goes to the client.
Status ValidateWorkspaceAccess(std::string_view access, std::string_view workspace_dir);

// "workspace:" followed by the id.
std::string workspaceAwarenessNamespace(std::string_view workspace_id);

}  // namespace tolvanix::registry
