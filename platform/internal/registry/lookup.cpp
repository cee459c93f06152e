/*
 * Each call runs one query with the id bound as a parameter and converts the first row; a failed
 * query goes back to the caller as the Result's error.
 */
#include "registry/lookup.h"

namespace tolvanix::registry {
namespace {

constexpr const char* kExistsSQL = "SELECT EXISTS (SELECT 1 FROM workspaces WHERE id = $1)";
// LookUpWorkspace reads these columns by position, so their order must match its indexes. The
// COALESCE is why it reads runtime without a null check.
constexpr const char* kLookUpSQL =
    "SELECT status, parent_id::text, COALESCE(runtime, 'langgraph'), name FROM workspaces "
    "WHERE id = $1";

}  // namespace

Result<bool> WorkspaceExists(const Context& ctx, db::Pool& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto rows, pool.Exec(ctx, kExistsSQL, id));
  // SELECT EXISTS yields one row even when the answer is false, so rows needs no empty check.
  return rows[0][0].as<bool>();
}

Result<std::optional<WorkspaceRef>> LookUpWorkspace(const Context& ctx, db::Pool& pool,
                                                    std::string_view id) {
  ASSIGN_OR_RETURN(auto rows, pool.Exec(ctx, kLookUpSQL, id));
  if (rows.empty()) return std::optional<WorkspaceRef>();
  const pqxx::row& row = rows[0];
  WorkspaceRef ref;
  if (!row[0].is_null()) ref.status = row[0].as<std::string>();
  if (!row[1].is_null()) ref.parent_id = row[1].as<std::string>();
  ref.runtime = row[2].as<std::string>();
  ref.name = row[3].as<std::string>();
  return std::optional<WorkspaceRef>(std::move(ref));
}

}  // namespace tolvanix::registry
