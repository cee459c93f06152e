// Pieces shared by the monitors; not part of the package's interface.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/postgres.h"
#include "db/redis.h"
#include "monitor/monitor.h"

namespace tolvanix::monitor::internal {

// Bounds each store or engine call of a pass, so a hung peer delays a pass
// instead of stopping the loop for good. Callbacks get the monitor's own ctx.
inline constexpr std::chrono::seconds kCallTimeout{30};

inline Context CallContext(const Context& ctx) { return ctx.WithTimeout(kCallTimeout); }

// The first column of every row of a query, as text.
template <typename... Args>
Result<std::vector<std::string>> SelectIDs(const Context& ctx, db::Pool& pool, std::string_view sql,
                                           Args&&... args) {
  ASSIGN_OR_RETURN(pqxx::result rows,
                   pool.Exec(CallContext(ctx), sql, std::forward<Args>(args)...));
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) {
    if (!row[0].is_null()) ids.push_back(row[0].as<std::string>());
  }
  return ids;
}

// Runs one guarded "status = 'offline'" update ($1 = id); true when it
// changed the row.
Result<bool> MarkOffline(const Context& ctx, db::Pool& pool, std::string_view sql,
                         const std::string& id);

}  // namespace tolvanix::monitor::internal
