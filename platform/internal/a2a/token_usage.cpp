#include "a2a/token_usage.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"

namespace tolvanix::a2a {
namespace {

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

constexpr double kInputCostUSD = 0.000003;
constexpr double kOutputCostUSD = 0.000015;

}  // namespace

timefmt::SysTime todayUTC() {
  auto now = std::chrono::system_clock::now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::floor<std::chrono::days>(now));
}

void upsertTokenUsage(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                      int64_t input_tokens, int64_t output_tokens) {
  int64_t input = std::clamp<int64_t>(input_tokens, 0, maxTokensPerCall);
  int64_t output = std::clamp<int64_t>(output_tokens, 0, maxTokensPerCall);
  if (input == 0 && output == 0) return;
  double cost =
      static_cast<double>(input) * kInputCostUSD + static_cast<double>(output) * kOutputCostUSD;
  auto r = pool.Exec(ctx, kUpsertTokenUsageSQL, workspace_id, timefmt::RFC3339Nano(todayUTC()),
                     input, output, cost);
  if (!r.has_value()) {
    logx::Printf("upsertTokenUsage: failed for workspace {}: {}", workspace_id,
                 r.error().message());
  }
}

}  // namespace tolvanix::a2a
