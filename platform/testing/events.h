// Test support for code that records and pushes events: a fixture with a hub
// and a broadcaster over the test stores, and the stored structure events of
// a workspace. Header-only; the test binary links events and ws through its
// package.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "db/postgres.h"
#include "events/broadcaster.h"
#include "testing/stores.h"
#include "ws/hub.h"

namespace tolvanix::testing {

// A StoresTest with a hub and a broadcaster. The broadcaster takes the stores
// when made, so it is built in SetUp, once they exist. The hub is closed when
// the fixture goes, after the members of the test's own fixture; a fixture
// whose members must see it closed first calls hub_.Close() itself.
class BroadcasterTest : public StoresTest {
 protected:
  void SetUp() override {
    StoresTest::SetUp();
    if (HasFatalFailure()) return;
    broadcaster_.emplace(hub_, TestPool(), TestRedis());
  }
  ~BroadcasterTest() override { hub_.Close(); }

  ws::Hub hub_;
  std::optional<events::Broadcaster> broadcaster_;
};

// One row of structure_events, as the tests compare them.
struct StoredEvent {
  std::string type;
  jsonx::Json payload;
  bool operator==(const StoredEvent&) const = default;
};
inline void PrintTo(const StoredEvent& e, std::ostream* os) {
  *os << e.type << " " << e.payload.dump();
}

// The workspace's stored structure events, oldest first.
inline std::vector<StoredEvent> StructureEvents(const std::string& workspace_id) {
  auto r = TestPool().Exec(Context(),
                           "SELECT event_type, payload::text FROM structure_events "
                           "WHERE workspace_id = $1 ORDER BY created_at",
                           workspace_id);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  std::vector<StoredEvent> out;
  for (const auto& row : r.value_or(pqxx::result())) {
    out.push_back({row[0].as<std::string>(), jsonx::Json::parse(row[1].as<std::string>())});
  }
  return out;
}

}  // namespace tolvanix::testing
