// Daily token-usage totals per workspace (table workspace_token_usage), fed
// by the usage that agents report in their A2A answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "db/postgres.h"

namespace tolvanix::a2a {

// The most input or output tokens one call may add.
inline constexpr int64_t maxTokensPerCall = 10'000'000;

// Midnight UTC that opens the current UTC day.
timefmt::SysTime todayUTC();

// Clamps each count to 0..maxTokensPerCall and, unless both are then 0, adds
// them, one call and their estimated cost (3 USD per million input and 15 USD
// per million output tokens) to the workspace's row for today, in one
// statement. The workspace is not looked up. A failure is only logged.
void upsertTokenUsage(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                      int64_t input_tokens, int64_t output_tokens);

// The workspace's usage of the current UTC day: {"input_tokens",
// "output_tokens", "total_calls", "estimated_cost_usd" (decimal text with six
// digits after the point), "period_start", "period_end" (the day's start and
// the next day's, RFC 3339 UTC)}; zeros when nothing was recorded. The
// workspace may be in any status. NotFound "workspace not found"; Internal
// "failed to verify workspace" or "failed to fetch metrics".
Result<jsonx::Json> TodayTokenUsage(const Context& ctx, db::Pool& pool,
                                    std::string_view workspace_id);

}  // namespace tolvanix::a2a
