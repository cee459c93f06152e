/*
 * Draws 200 identifiers, checks the layout of each and collects them in a set to expose repeats.
 */
#include "crypto/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace tolvanix::crypto {
namespace {

// 8-4-4-4-12 lower-case hex digits, version 4, variant 10xx.
bool CanonicalV4(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
    if (dash ? id[i] != '-' : !hex) return false;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth, where 8, 9, a
  // and b are the digits with top bits 10.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(UUIDTest, VersionFourInCanonicalFormAndDistinct) {
  EXPECT_FALSE(CanonicalV4("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));  // version 1
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUIDv4();
    EXPECT_TRUE(CanonicalV4(id)) << id;
    seen.insert(id);
  }
  // A single repeat would leave 199 entries.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tolvanix::crypto
