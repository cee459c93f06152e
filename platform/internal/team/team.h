// Teams: a workspace whose template lists "sub_workspaces" expands into one
// child workspace per entry (the expanded workspace as parent, its tier,
// status "provisioning", a canvas place at (0, 0)), and collapses again by
// removing its live direct children. Parent and children may then talk under
// the access rule.
//
// A child whose entry names a template directory inside the configs
// directory is started in the background through the Docker provisioner with
// PARENT_ID as its only variable of the team's: no secrets, token or
// mutator output reach it. A start that fails marks a child still
// "provisioning" failed with the reason and announces it.
//
// Errors carry the client's text and the code of its HTTP status; every
// failure once children are being made is logged and skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "registry/workspace.h"

namespace tolvanix::team {

// The template directory of a workspace name: configs_dir/normalizeName(name)
// when that holds a config.yaml; else, in name order, the first directory
// whose config.yaml has the exact name (read as JSON, member name matched
// ignoring case, then as YAML). Links are not followed to directories.
std::optional<std::string> findTemplateDirByName(const std::string& configs_dir,
                                                 std::string_view name);

struct Child {
  std::string id;
  std::string name;
  std::string role;  // "" when the entry declares none
};

// The children made, in the template's order. 404 "workspace not found";
// 400 "no config found for workspace", "workspace has no sub_workspaces
// defined in config"; 500 "lookup failed", "failed to read config", "failed
// to parse config". Announces WORKSPACE_PROVISIONING per child, then
// WORKSPACE_EXPANDED on the parent.
Result<std::vector<Child>> Expand(const Context& ctx, const registry::WorkspaceDeps& deps,
                                  std::string_view parent_id);

// The names of the live direct children removed (their containers stopped
// first); a child whose status update failed is left out. Grandchildren
// stay. 500 "failed to query children". Announces WORKSPACE_REMOVED per
// child, then WORKSPACE_COLLAPSED on the parent, also for none.
Result<std::vector<std::string>> Collapse(const Context& ctx, const registry::WorkspaceDeps& deps,
                                          std::string_view parent_id);

}  // namespace tolvanix::team
