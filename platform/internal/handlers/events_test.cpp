/*
 * Checks the event listings from the HTTP answer down to the table. EventListTest writes rows
 * straight into structure_events and reads them back through the route table with the admin token.
 * The failure test instead binds a handler to a live server by hand, because it needs a pool that
 * cannot reach its database.
 */
#include "handlers/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/timefmt.h"
#include "db/db.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using Json = jsonx::Json;

// The routes capture h by reference, so the handler must outlive the engine's last request.
void Bind(httpx::Engine& e, const EventsHandler& h) {
  e.GET("/events", [&h](auto& req, auto& res) { h.List(req, res); });
  e.GET("/events/:workspaceId", [&h](auto& req, auto& res) { h.ListByWorkspace(req, res); });
}

template <typename Server>
Json GetJson(Server& srv, const std::string& path, int want_status,
             httpx::ClientHeaders headers = {}) {
  auto r = srv.Do("GET", path, std::move(headers));
  EXPECT_EQ(r.status, want_status) << r.body;
  auto j = jsonx::Parse(r.body);
  EXPECT_TRUE(j.has_value()) << r.body;
  // A body that does not parse becomes null, so the caller's comparison fails too instead of
  // reading an empty result.
  return j.value_or(Json());
}

constexpr char kAdminToken[] = "events-test-admin-token";

// The event routes of the route table, called with the admin token.
class EventListTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is checked before
    // the server starts.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(srv_.Start({.admin_token = kAdminToken}));
  }
  Json Get(const std::string& path, int want_status) {
    return GetJson(srv_, path, want_status, wsauth::test::BearerHeader(kAdminToken));
  }

  testing::RouteTableServer srv_;
};

// n events of one workspace, created 1..n seconds after the newest stored
// one, type "E<i>".
void InsertEvents(const std::string& workspace_id, int n) {
  // The subquery sees the table as it was before the insert, so all rows count from one base time
  // and E<n> is the newest of all stored events, whatever earlier tests left.
  auto r = testing::TestPool().Exec(
      Context(),
      "INSERT INTO structure_events (event_type, workspace_id, payload, created_at) "
      "SELECT 'E' || i, $1::uuid, jsonb_build_object('i', i), "
      "(SELECT coalesce(max(created_at), now()) FROM structure_events) + make_interval(secs => i) "
      "FROM generate_series(1, $2) AS i",
      workspace_id, n);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

TEST_F(EventListTest, ListAnswersTheHundredNewestNewestFirst) {
  std::string ws = testing::UniqueId();
  ASSERT_NO_FATAL_FAILURE(InsertEvents(ws, 150));
  for (const std::string& path : {std::string("/events"), "/events/" + ws}) {
    Json got = Get(path, 200);
    ASSERT_TRUE(got.is_array()) << path;
    // Of 150 rows the limit keeps 100, from E150 down to E51.
    ASSERT_EQ(got.size(), 100u) << path;
    EXPECT_EQ(got[0]["event_type"], "E150") << path;
    EXPECT_EQ(got[99]["event_type"], "E51") << path;
    const Json& e = got[0];
    EXPECT_EQ(e["workspace_id"], ws);
    EXPECT_EQ(e["payload"], Json({{"i", 150}}));
    EXPECT_EQ(e["id"].get<std::string>().size(), 36u);
    auto created = timefmt::ParseRFC3339(e["created_at"].get<std::string>());
    EXPECT_TRUE(created.has_value()) << e["created_at"];
  }
}

TEST_F(EventListTest, EventWithoutWorkspaceListsNullAndUnknownWorkspaceIsEmpty) {
  // The payload is the JSON value null, not an SQL NULL. One hour past the newest row puts this
  // event first in the listing.
  auto r = testing::TestPool().Exec(
      Context(),
      "INSERT INTO structure_events (event_type, payload, created_at) SELECT "
      "'GLOBAL', 'null', coalesce(max(created_at), now()) + "
      "interval '1 hour' FROM structure_events");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Json all = Get("/events", 200);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0]["event_type"], "GLOBAL");
  EXPECT_TRUE(all[0]["workspace_id"].is_null());
  EXPECT_TRUE(all[0]["payload"].is_null());
  // An unknown workspace is no error: it answers 200 with an empty array.
  EXPECT_EQ(Get("/events/" + testing::UniqueId(), 200), Json::array());
}

TEST(EventListFailureTest, QueryFailureAnswers500) {
  ASSERT_NO_FATAL_FAILURE(testing::RequireStores());
  auto broken = wsauth::test::UnreachablePool();
  EventsHandler h(*broken);
  wsauth::test::LiveServer srv;
  Bind(srv.engine, h);
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  for (const std::string& path : {std::string("/events"), "/events/" + testing::UniqueId()}) {
    EXPECT_EQ(GetJson(srv, path, 500), Json({{"error", "query failed"}})) << path;
  }
}

}  // namespace
}  // namespace tolvanix::handlers
