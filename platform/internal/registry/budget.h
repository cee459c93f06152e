// A workspace's monthly budget (budget_limit, USD cents; null: no limit) and
// the spend its agent reports in heartbeats (monthly_spend; null reads as 0).
//
// Errors carry the client's text and the code of its HTTP status; the
// detail of a database failure goes to the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"

namespace tolvanix::registry {

struct Budget {
  std::optional<int64_t> limit;
  int64_t spend = 0;
};

// {"budget_limit", "monthly_spend", "budget_remaining"}: the remaining amount
// goes negative once the spend passes the limit, and is null without one.
jsonx::Json BudgetJson(const Budget& b);

// The budget of a workspace that is not removed. NotFound "workspace not
// found"; Internal "query failed".
Result<Budget> GetBudget(const Context& ctx, db::Pool& pool, std::string_view id);

// Sets the limit from the body {"budget_limit": cents or null}; a number's
// fraction is dropped. The value is checked before the workspace is looked
// up. InvalidArgument for a bad body or value; NotFound "workspace not
// found" (also when the check fails); Internal "update failed". The budget
// as read back, or nullopt when that re-read failed after the update.
Result<std::optional<Budget>> PatchBudget(const Context& ctx, db::Pool& pool, std::string_view id,
                                          std::string_view body);

}  // namespace tolvanix::registry
