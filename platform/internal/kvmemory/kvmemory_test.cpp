#include "kvmemory/kvmemory.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "testing/stores.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::kvmemory {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// 2100-01-01T00:00:00.5Z: far enough ahead that short expiries are live.
const system_clock::time_point kNow =
    system_clock::time_point(seconds(4102444800)) + std::chrono::milliseconds(500);

class KVMemoryTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    if (HasFatalFailure()) return;
    ws_ = wsauth::test::NewWorkspace();
  }
  // The stored expiry of a key as UTC text, whether live or not.
  std::string StoredExpiry(const std::string& key) {
    auto r = testing::TestPool().Exec(
        Context(),
        "SELECT to_char(expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') "
        "FROM workspace_memory WHERE workspace_id = $1 AND key = $2",
        ws_, key);
    EXPECT_TRUE(r.has_value() && r->size() == 1);
    return r.has_value() && r->size() == 1 ? (*r)[0][0].c_str() : "";
  }
  std::string ws_;
};

// Beyond about 292 years either way the time to live is clamped, so the
// expiry neither overflows nor wraps around to the other side of now.
TEST_F(KVMemoryTest, TimeToLiveIsClampedToTheNanosecondSpan) {
  struct Case {
    int64_t ttl;
    const char* stored;
  };
  const std::vector<Case> cases = {
      {1, "2100-01-01 00:00:01.500000"},
      {0, "2100-01-01 00:00:00.500000"},
      {-1, "2099-12-31 23:59:59.500000"},
      {9223372036, "2392-04-11 23:47:16.500000"},  // the last whole second within the span
      {9223372037, "2392-04-11 23:47:17.354775"},
      {kMax, "2392-04-11 23:47:17.354775"},
      {-9223372037, "1807-09-23 00:12:43.645225"},
      {kMin, "1807-09-23 00:12:43.645225"},
  };
  for (const Case& c : cases) {
    std::string key = "ttl" + std::to_string(c.ttl);
    SetRequest req{.key = key, .value = "1", .ttl_seconds = c.ttl};
    auto out = Set(Context(), testing::TestPool(), ws_, req, kNow);
    ASSERT_TRUE(out.has_value()) << c.ttl << ": " << out.error().message();
    EXPECT_EQ(StoredExpiry(key), c.stored) << c.ttl;
  }
  // Reads print the far expiry in RFC 3339, the zeros of the fraction dropped.
  auto far = Get(Context(), testing::TestPool(), ws_, "ttl" + std::to_string(kMax));
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ((*far)["expires_at"], "2392-04-11T23:47:17.354775Z");
  auto whole = Get(Context(), testing::TestPool(), ws_, "ttl9223372036");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ((*whole)["expires_at"], "2392-04-11T23:47:16.5Z");
}

}  // namespace
}  // namespace tolvanix::kvmemory
