#include "registry/budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tolvanix::registry {
namespace {

// Creation stores any limit, so the remaining amount must not overflow at
// the ends of the range (the sanitizers abort on it).
TEST(BudgetJsonTest, RemainingIsLimitMinusSpendAndStaysInRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::optional<int64_t> limit;
    int64_t spend;
    jsonx::Json remaining;
  } cases[] = {
      {std::nullopt, 0, nullptr},      {1000, 1500, -500}, {-5, 10, -15}, {kMin, 1, kMin},
      {kMin, 1'000'000'000'000, kMin}, {kMax, 0, kMax},
  };
  for (const auto& c : cases) {
    jsonx::Json out = BudgetJson(Budget{c.limit, c.spend});
    EXPECT_EQ(out["budget_remaining"], c.remaining) << c.limit.value_or(0) << " - " << c.spend;
    EXPECT_EQ(out["monthly_spend"], c.spend);
  }
}

}  // namespace
}  // namespace tolvanix::registry
