/*
 * Reads and updates the budget columns of a workspace row and renders them as JSON. PatchBudget
 * goes from body to value to database: LimitOf turns the JSON value into cents or a cleared limit
 * before any query runs, then the row is checked, updated and read back. FromRow decodes both
 * reads by column position, so their two SELECT lists must stay the same.
 */
#include "registry/budget.h"

#include <cmath>
#include <limits>

#include "base/log.h"

namespace tolvanix::registry {
namespace {

constexpr char kGetSQL[] =
    "SELECT budget_limit, COALESCE(monthly_spend, 0) FROM workspaces "
    "WHERE id = $1 AND status != 'removed'";
constexpr char kLiveSQL[] = "SELECT 1 FROM workspaces WHERE id = $1 AND status != 'removed'";
constexpr char kSetSQL[] =
    "UPDATE workspaces SET budget_limit = $2, updated_at = now() WHERE id = $1";
// Has no status filter, so a workspace removed just after the update still yields its stored
// budget.
constexpr char kReReadSQL[] =
    "SELECT budget_limit, COALESCE(monthly_spend, 0) FROM workspaces WHERE id = $1";

constexpr char kNotFound[] = "workspace not found";
constexpr char kNotInteger[] = "budget_limit must be an integer (USD cents) or null";

Budget FromRow(const pqxx::row& row) {
  Budget b;
  if (!row[0].is_null()) b.limit = row[0].as<int64_t>();
  b.spend = row[1].as<int64_t>();
  return b;
}

// The limit the value asks for: nullopt clears it.
Result<std::optional<int64_t>> LimitOf(const jsonx::Json& v) {
  // An engaged result holding an empty optional: null is a valid request to clear the limit, not
  // an error.
  if (v.is_null()) return std::optional<int64_t>();
  // Checked before the signed branch because a value above the signed range would not survive the
  // cast: 9223372036854775808 is refused here.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return InvalidArgument(kNotInteger);
    }
    return std::optional<int64_t>(static_cast<int64_t>(v.get<uint64_t>()));
  }
  if (v.is_number_integer()) {
    if (v.get<int64_t>() < 0) return InvalidArgument("budget_limit must be >= 0 (USD cents)");
    return std::optional<int64_t>(v.get<int64_t>());
  }
  // What is left besides floats is strings, booleans, arrays and objects; "100" in quotes is
  // refused.
  if (!v.is_number_float()) return InvalidArgument(kNotInteger);
  double d = v.get<double>();
  // Tested before truncation, so -0.5 is refused instead of becoming 0.
  if (d < 0) return InvalidArgument("budget_limit must be >= 0 (USD cents)");
  // Drops the fraction, so 1500.9 becomes 1500. The range test must come before the cast, which is
  // undefined for a double outside int64_t.
  double whole = std::trunc(d);
  // 2^63 is the first double past the signed 64-bit range.
  if (!(whole < 9223372036854775808.0)) return InvalidArgument(kNotInteger);
  return std::optional<int64_t>(static_cast<int64_t>(whole));
}

}  // namespace

jsonx::Json BudgetJson(const Budget& b) {
  jsonx::Json out = {
      {"budget_limit", nullptr}, {"monthly_spend", b.spend}, {"budget_remaining", nullptr}};
  if (b.limit.has_value()) {
    out["budget_limit"] = *b.limit;
    // Creation stores any limit: one near the bottom of the range stays there.
    int64_t remaining = 0;
    // The subtraction can only overflow downwards with a positive spend and upwards with a
    // negative one, so the sign of the spend picks the end to clamp to.
    if (__builtin_sub_overflow(*b.limit, b.spend, &remaining)) {
      remaining =
          b.spend > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    out["budget_remaining"] = remaining;
  }
  return out;
}

Result<Budget> GetBudget(const Context& ctx, db::Pool& pool, std::string_view id) {
  auto rows = pool.Exec(ctx, kGetSQL, id);
  if (!rows.has_value()) {
    logx::Printf("GetBudget: query failed for {}: {}", id, rows.error().message());
    return Internal("query failed");
  }
  if (rows->empty()) return NotFound(kNotFound);
  return FromRow((*rows)[0]);
}

Result<std::optional<Budget>> PatchBudget(const Context& ctx, db::Pool& pool, std::string_view id,
                                          std::string_view body) {
  auto parsed = jsonx::Parse(body);
  if (!parsed.has_value()) return InvalidArgument(parsed.error().message());
  if (!parsed->is_object()) return InvalidArgument("request body must be a JSON object");
  auto it = parsed->find("budget_limit");
  if (it == parsed->end()) return InvalidArgument("budget_limit field is required");
  ASSIGN_OR_RETURN(std::optional<int64_t> limit, LimitOf(*it));

  auto live = pool.Exec(ctx, kLiveSQL, id);
  if (!live.has_value() || live->empty()) return NotFound(kNotFound);
  auto set = pool.Exec(ctx, kSetSQL, id, limit);
  if (!set.has_value()) {
    logx::Printf("PatchBudget: update failed for {}: {}", id, set.error().message());
    return Internal("update failed");
  }
  auto rows = pool.Exec(ctx, kReReadSQL, id);
  if (!rows.has_value() || rows->empty()) {
    logx::Printf("PatchBudget: re-read failed for {}: {}", id,
                 rows.has_value() ? "no row" : rows.error().message());
    // The update has already been made, so this is a success without a budget rather than an
    // error.
    return std::optional<Budget>();
  }
  return std::optional<Budget>(FromRow((*rows)[0]));
}

}  // namespace tolvanix::registry
