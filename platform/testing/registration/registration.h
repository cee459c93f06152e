// Test helpers for the registry and discovery tests (registry and handlers):
// workspace rows with a place in the hierarchy, column reads and counts of
// stored events.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "db/postgres.h"
#include "testing/stores.h"

namespace tolvanix::registry::testing {

struct NewRow {
  std::optional<std::string> parent = std::nullopt;
  std::string status = "online";
  std::optional<std::string> runtime = std::nullopt;
  std::optional<std::string> url = std::nullopt;
  std::optional<std::string> role = std::nullopt;
  std::string name = "";  // "": "ws-" and the id's first 8 characters
};

// Inserts a workspace row; its id.
inline std::string Insert(const NewRow& row = {}) {
  std::string id = tolvanix::testing::UniqueId();
  std::string name = row.name.empty() ? "ws-" + id.substr(0, 8) : row.name;
  auto r = tolvanix::testing::TestPool().Exec(
      Context(),
      "INSERT INTO workspaces (id, name, status, parent_id, runtime, url, role) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7)",
      id, name, row.status, row.parent, row.runtime, row.url, row.role);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return id;
}

inline std::string ChildOf(const std::string& parent, const std::string& status = "online") {
  return Insert({.parent = parent, .status = status});
}

inline void Exec(const std::string& sql, const std::string& id, const std::string& value) {
  auto r = tolvanix::testing::TestPool().Exec(Context(), sql, id, value);
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

inline void SetStatus(const std::string& id, const std::string& status) {
  Exec("UPDATE workspaces SET status = $2 WHERE id = $1", id, status);
}

// A column of the row as text; nullopt for NULL or no row.
inline std::optional<std::string> Column(const std::string& id, const std::string& column) {
  // The column name comes from the test itself, never from outside input.
  auto r = tolvanix::testing::TestPool().Exec(
      Context(), "SELECT " + column + "::text FROM workspaces WHERE id = $1", id);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r.has_value() || r->empty() || (*r)[0][0].is_null()) return std::nullopt;
  return (*r)[0][0].as<std::string>();
}

inline int64_t EventCount(const std::string& workspace_id, const std::string& type) {
  auto r = tolvanix::testing::TestPool().Exec(
      Context(),
      "SELECT count(*) FROM structure_events WHERE workspace_id = $1 AND event_type = $2",
      workspace_id, type);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.has_value() ? (*r)[0][0].as<int64_t>() : -1;
}

inline int64_t EventCount(const std::string& workspace_id) {
  auto r = tolvanix::testing::TestPool().Exec(
      Context(), "SELECT count(*) FROM structure_events WHERE workspace_id = $1", workspace_id);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.has_value() ? (*r)[0][0].as<int64_t>() : -1;
}

// The payload of the newest stored event of that type, as text ("" when none).
inline std::string LastPayload(const std::string& workspace_id, const std::string& type) {
  auto r = tolvanix::testing::TestPool().Exec(
      Context(),
      "SELECT payload::text FROM structure_events WHERE workspace_id = $1 AND "
      "event_type = $2 ORDER BY created_at DESC LIMIT 1",
      workspace_id, type);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.has_value() && !r->empty() ? (*r)[0][0].as<std::string>() : "";
}

}  // namespace tolvanix::registry::testing
