// Export: a workspace and its live descendants as a bundle, their contents
// read from the running container, else from a workspace template.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bundles/bundle.h"

namespace tolvanix::db {
class Pool;
}
namespace tolvanix::docker {
class Client;
}

namespace tolvanix::bundles {

// The bundle of workspace id (removed or not) with its children that are not
// removed, each exported the same way; a child that fails is left out, and a
// workspace met twice (a parent cycle) is exported once. Errors: "workspace
// %s not found", "failed to fetch workspace: %w". docker may be null.
Result<Bundle> Export(const Context& ctx, db::Pool& pool, const std::string& workspace_id,
                      const std::string& configs_dir, docker::Client* docker);

// Fills the system prompt, "config.yaml" and skills from /configs of the
// running container, each trimmed; "container not running" (nothing
// changed) when it cannot be inspected or does not run.
Status loadFromContainer(Bundle& b, const Context& ctx, docker::Client& docker,
                         const std::string& container);

// The same from a template directory, untrimmed; what cannot be read is left out.
void loadFromConfigDir(Bundle& b, const std::string& dir);

// The template directory whose config.yaml names the workspace exactly, else
// the first (in name order) with a readable config.yaml; "" when none.
std::string findConfigDir(const std::string& configs_dir, std::string_view name);

// Standard output of the command in the container, trimmed, of at most the
// first kMaxExecOutput bytes of output; its exit status is not looked at.
Result<std::string> execInContainer(const Context& ctx, docker::Client& docker,
                                    const std::string& container,
                                    const std::vector<std::string>& cmd);

}  // namespace tolvanix::bundles
