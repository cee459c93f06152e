/*
 * Books the tokens of each reported call onto one database row per workspace and UTC day, and
 * reads the current day's totals back as JSON. Writer and reader meet only through that row's key:
 * both render todayUTC() with RFC3339Nano, so a change to the key on one side would make the other
 * miss the row. The write returns nothing to its caller, while the read logs the database's
 * message and hands back a fixed text.
 */
#include "a2a/token_usage.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "registry/lookup.h"

namespace tolvanix::a2a {
namespace {

// The sums are formed by the database on the conflicting row, so concurrent calls for one
// workspace add up instead of overwriting each other. ON CONFLICT needs a unique index on
// (workspace_id, period_start).
constexpr char kUpsertTokenUsageSQL[] =
    "INSERT INTO workspace_token_usage (workspace_id, period_start, input_tokens, output_tokens, "
    "call_count, estimated_cost_usd, updated_at) "
    "VALUES ($1, $2::timestamptz, $3, $4, 1, $5, now()) "
    "ON CONFLICT (workspace_id, period_start) DO UPDATE SET "
    "input_tokens = workspace_token_usage.input_tokens + EXCLUDED.input_tokens, "
    "output_tokens = workspace_token_usage.output_tokens + EXCLUDED.output_tokens, "
    "call_count = workspace_token_usage.call_count + 1, "
    "estimated_cost_usd = workspace_token_usage.estimated_cost_usd + EXCLUDED.estimated_cost_usd, "
    "updated_at = now()";

// An aggregate without GROUP BY yields one row even when nothing matches, which lets
// TodayTokenUsage read row 0 unchecked; COALESCE turns the NULL sums of that case into zeros.
constexpr char kTodaySQL[] =
    "SELECT COALESCE(SUM(input_tokens), 0)::bigint, COALESCE(SUM(output_tokens), 0)::bigint, "
    "COALESCE(SUM(call_count), 0)::bigint, COALESCE(SUM(estimated_cost_usd), 0)::float8 "
    "FROM workspace_token_usage WHERE workspace_id = $1 AND period_start = $2::timestamptz";

constexpr double kInputCostUSD = 0.000003;
constexpr double kOutputCostUSD = 0.000015;

}  // namespace

timefmt::SysTime todayUTC() {
  auto now = std::chrono::system_clock::now();
  // system_clock counts Unix time, so flooring to whole days gives midnight UTC whatever the
  // host's time zone.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::floor<std::chrono::days>(now));
}

void upsertTokenUsage(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                      int64_t input_tokens, int64_t output_tokens) {
  // A negative count would lower the stored totals: -5 becomes 0, and 25,000,000 becomes
  // 10,000,000.
  int64_t input = std::clamp<int64_t>(input_tokens, 0, maxTokensPerCall);
  int64_t output = std::clamp<int64_t>(output_tokens, 0, maxTokensPerCall);
  // A call without tokens does not raise call_count either.
  if (input == 0 && output == 0) return;
  // For example, 1,000 input and 200 output tokens cost 0.003 + 0.003 = 0.006 USD.
  double cost =
      static_cast<double>(input) * kInputCostUSD + static_cast<double>(output) * kOutputCostUSD;
  auto r = pool.Exec(ctx, kUpsertTokenUsageSQL, workspace_id, timefmt::RFC3339Nano(todayUTC()),
                     input, output, cost);
  if (!r.has_value()) {
    logx::Printf("upsertTokenUsage: failed for workspace {}: {}", workspace_id,
                 r.error().message());
  }
}

Result<jsonx::Json> TodayTokenUsage(const Context& ctx, db::Pool& pool,
                                    std::string_view workspace_id) {
  // The sums are zero for an unknown id too, so only this check tells a missing workspace from an
  // idle one.
  auto exists = registry::WorkspaceExists(ctx, pool, workspace_id);
  if (!exists.has_value()) {
    logx::Printf("metrics: workspace check failed for {}: {}", workspace_id,
                 exists.error().message());
    return Internal("failed to verify workspace");
  }
  if (!*exists) return NotFound("workspace not found");
  // Read once, so the query and both reported bounds describe the same day even if midnight passes
  // meanwhile.
  timefmt::SysTime start = todayUTC();
  timefmt::SysTime end = start + std::chrono::hours(24);
  auto rows = pool.Exec(ctx, kTodaySQL, workspace_id, timefmt::RFC3339Nano(start));
  if (!rows.has_value()) {
    logx::Printf("metrics: query failed for workspace {}: {}", workspace_id,
                 rows.error().message());
    return Internal("failed to fetch metrics");
  }
  const pqxx::row& row = (*rows)[0];
  return jsonx::Json{{"input_tokens", row[0].as<int64_t>()},
                     {"output_tokens", row[1].as<int64_t>()},
                     {"total_calls", row[2].as<int64_t>()},
                     {"estimated_cost_usd", fmt::format("{:.6f}", row[3].as<double>())},
                     {"period_start", timefmt::RFC3339Nano(start)},
                     {"period_end", timefmt::RFC3339Nano(end)}};
}

}  // namespace tolvanix::a2a
