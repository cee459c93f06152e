// Listing and importing org templates: the templates under the org-templates
// directory, and the creation of a whole workspace tree from one of them (or
// from an inline template) inside the import request. Each node becomes a
// workspaces row with its canvas place and "WORKSPACE_PROVISIONING"; an
// external node goes online at once; any other node, with a Docker
// provisioner, gets its configuration files, plugins, prompts and ".env"
// secrets and one background provisioning task. Schedules and chat channels
// are written for every node, and the channel manager reloads once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "orgtemplates/document.h"
#include "orgtemplates/env.h"
#include "registry/provision.h"
#include "registry/workspace.h"

namespace tolvanix::channels {
class Manager;
}

namespace tolvanix::orgtemplates {

struct ImporterDeps {
  // The workspace service's dependencies (pool, events, configs directory,
  // the Docker provisioner or null, the background runner).
  registry::WorkspaceDeps workspace;
  channels::Manager* channels = nullptr;  // null: no adapters, no reload
  std::string org_dir;                    // the org-templates directory
};

// One import's answer: 201 or 207 with {"org", "workspaces", "count"[, "error"]},
// or 400 / 404 with {"error"} when nothing was created.
struct ImportAnswer {
  int status = 201;
  jsonx::Json body;
};

class Importer {
 public:
  explicit Importer(ImporterDeps deps);

  // [{"dir", "name", "description", "workspaces"}] in directory name order;
  // directories reached through links and documents that cannot be read or
  // parsed are left out.
  jsonx::Json ListTemplates() const;

  // The import request body as sent.
  ImportAnswer Import(std::string_view body) const;

  // Creates the node and its subtree, appending one result entry per
  // workspace to results (pre-order). An error means the failing node has no
  // row and nothing after it was attempted.
  Status createWorkspaceTree(const OrgWorkspace& node, const std::optional<std::string>& parent_id,
                             const OrgDefaults& defaults, const std::string& base_dir,
                             jsonx::Json& results) const;

 private:
  registry::ConfigFiles PluginFiles(const std::vector<std::string>& names) const;
  void WriteSecrets(const std::string& id, const OrgWorkspace& node, const EnvMap& env) const;
  void WriteSchedules(const std::string& id, const OrgWorkspace& node,
                      const std::string& base_dir) const;
  // The channel types written; skipped entries go to *skipped.
  std::vector<std::string> WriteChannels(const std::string& id, const OrgWorkspace& node,
                                         const EnvMap& env, jsonx::Json* skipped) const;

  ImporterDeps deps_;
  std::string plugins_dir_;  // absolute <configs>/../plugins
};

// The node's plugin names: defaults first (repeats dropped), then the
// node's, where "!name" or "-name" removes a name already in the list.
std::vector<std::string> mergePlugins(const std::vector<std::string>& defaults,
                                      const std::vector<std::string>& node);
// Default entries with a key and roles, then the node's: a non-empty list
// replaces, an empty one removes.
CategoryRouting mergeCategoryRouting(const CategoryRouting& defaults, const CategoryRouting& node);
// "category_routing:\n    key: [role, ...]\n" with keys sorted; "" for none.
Result<std::string> renderCategoryRoutingYAML(const CategoryRouting& routing);
// existing + block, with a line end between them when existing lacks one.
std::string appendYAMLBlock(std::string existing, std::string_view block);

}  // namespace tolvanix::orgtemplates
