// Test helpers for code built on the secrets tables (the registry and
// handlers tests): raw rows, the global table's reset and the encryption key.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "db/postgres.h"
#include "testing/stores.h"

namespace tolvanix::registry::test {

// A fixed 32-byte key; tests that need a second key use kOtherKey.
inline constexpr std::string_view kTestKey = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kOtherKey = "fedcba9876543210fedcba9876543210";

// Loads a key for the scope (empty: plain mode); plain mode again afterwards.
class ScopedEncryptionKey {
 public:
  explicit ScopedEncryptionKey(std::string_view key = kTestKey) { Use(key); }
  ~ScopedEncryptionKey() { Use(""); }
  ScopedEncryptionKey(const ScopedEncryptionKey&) = delete;
  ScopedEncryptionKey& operator=(const ScopedEncryptionKey&) = delete;

  static void Use(std::string_view key) {
    auto st = crypto::SetKeyForTest(key);
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
};

// The global table is shared by every workspace's bundle; tests that count
// on its content start from an empty one.
inline void ClearGlobalSecrets() {
  auto r = tolvanix::testing::TestPool().Exec(Context(), "DELETE FROM global_secrets");
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

// A row written behind the package's back (a corrupt or foreign row).
inline void InsertRawWorkspaceSecret(const std::string& workspace_id, const std::string& key,
                                     const std::string& bytes, int version) {
  auto r = tolvanix::testing::TestPool().Exec(
      Context(),
      "INSERT INTO workspace_secrets (workspace_id, key, encrypted_value, "
      "encryption_version) VALUES ($1, $2, $3, $4)",
      workspace_id, key, pqxx::binarystring(bytes.data(), bytes.size()), version);
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

inline void InsertRawGlobalSecret(const std::string& key, const std::string& bytes, int version) {
  auto r = tolvanix::testing::TestPool().Exec(
      Context(),
      "INSERT INTO global_secrets (key, encrypted_value, encryption_version) "
      "VALUES ($1, $2, $3)",
      key, pqxx::binarystring(bytes.data(), bytes.size()), version);
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

// A row as stored, with its times as microseconds since the epoch.
struct RawRow {
  std::string bytes;
  int version = -1;
  long long created_us = 0;
  long long updated_us = 0;
};

// workspace_id empty: the global row of the key.
inline std::optional<RawRow> ReadRaw(const std::string& workspace_id, const std::string& key) {
  constexpr const char* kCols =
      "SELECT encrypted_value, encryption_version, "
      "(extract(epoch FROM created_at) * 1000000)::bigint, "
      "(extract(epoch FROM updated_at) * 1000000)::bigint ";
  auto r =
      workspace_id.empty()
          ? tolvanix::testing::TestPool().Exec(
                Context(), std::string(kCols) + "FROM global_secrets WHERE key = $1", key)
          : tolvanix::testing::TestPool().Exec(
                Context(),
                std::string(kCols) + "FROM workspace_secrets WHERE workspace_id = $1 AND key = $2",
                workspace_id, key);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r.has_value() || r->empty()) return std::nullopt;
  const auto& row = (*r)[0];
  return RawRow{pqxx::binarystring(row[0]).str(), row[1].as<int>(), row[2].as<long long>(),
                row[3].as<long long>()};
}

}  // namespace tolvanix::registry::test
