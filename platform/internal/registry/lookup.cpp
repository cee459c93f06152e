#include "registry/lookup.h"

namespace tolvanix::registry {
namespace {

constexpr const char* kExistsSQL = "SELECT EXISTS (SELECT 1 FROM workspaces WHERE id = $1)";

}  // namespace

Result<bool> WorkspaceExists(const Context& ctx, db::Pool& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto rows, pool.Exec(ctx, kExistsSQL, id));
  return rows[0][0].as<bool>();
}

}  // namespace tolvanix::registry
