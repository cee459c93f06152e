// Lookups of one workspace row by id, for every package that asks about a
// workspace it was handed. An id that is not a uuid is the database's error,
// like any failed query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/postgres.h"

namespace tolvanix::registry {

// Whether a row has the id, in any status (a removed workspace keeps its row).
Result<bool> WorkspaceExists(const Context& ctx, db::Pool& pool, std::string_view id);

// What callers ask of a workspace they only know by id.
struct WorkspaceRef {
  std::string status;                    // "" when null
  std::optional<std::string> parent_id;  // nullopt: a root
  std::string runtime;                   // "langgraph" when null
  std::string name;
};

// The row with the id, in any status; nullopt when no row has it.
Result<std::optional<WorkspaceRef>> LookUpWorkspace(const Context& ctx, db::Pool& pool,
                                                    std::string_view id);

}  // namespace tolvanix::registry
