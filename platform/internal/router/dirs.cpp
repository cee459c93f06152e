/*
 * Finds the plugin and template directories by trying candidates in order, and reads a workspace's
 * runtime from the database. The relative candidates depend on the process's working directory at
 * the time of the call.
 */
#include <filesystem>

#include "db/db.h"
#include "registry/lookup.h"
#include "router/router.h"

namespace tolvanix::router {

namespace fs = std::filesystem;

namespace {

std::string Absolute(const fs::path& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  // Normalising is textual: /a/configs/../plugins becomes /a/plugins without looking at the disk,
  // so it also works for a directory that does not exist.
  return (ec ? p : abs).lexically_normal().string();
}

bool HasSubdirectory(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  // The error_code overloads keep an unreadable directory from throwing; the error ends the loop
  // and counts as having no subdirectory.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2)) return true;
  }
  return false;
}

}  // namespace

std::string FindPluginsDir(const std::string& configs_dir) {
  const fs::path candidates[] = {fs::path(configs_dir) / "../plugins", "../plugins", "plugins"};
  for (const auto& c : candidates) {
    if (HasSubdirectory(c)) return Absolute(c);
  }
  return Absolute(candidates[0]);
}

std::string FindOrgDir(const std::string& configs_dir) {
  const fs::path candidates[] = {"org-templates", "../org-templates",
                                 fs::path(configs_dir) / "../org-templates"};
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_directory(c, ec)) return Absolute(c);
  }
  return "org-templates";
}

Result<std::string> LookupRuntime(db::Pool& pool, const std::string& workspace_id) {
  Context ctx = Context::Detached(std::chrono::seconds(10));
  ASSIGN_OR_RETURN(auto ref, registry::LookUpWorkspace(ctx, pool, workspace_id));
  if (!ref.has_value()) return NotFound("sql: no rows in result set");
  return ref->runtime;
}

}  // namespace tolvanix::router
