/*
 * Exercises the approval routes over HTTP, from filing a request to its decision or expiry, and
 * compares the answers with the stored rows and events. The fixture sets up a parent and a child
 * workspace; File, Decide and Listed act as the child with its own token, while Pending uses the
 * admin token. AgeBy shifts a creation time so that expiry can be tested without waiting. The
 * cases cover escalation to the parent, bodies that are refused, decisions that are final,
 * deciders racing for one request, and the sweep and limit of the pending listing.
 */
#include "handlers/approvals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "testing/events.h"
#include "testing/http.h"
#include "testing/registration/registration.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using jsonx::Json;
using testing::StoredEvent;
using testing::StructureEvents;
using Answer = testing::JsonAnswer;

// The server is started with this value and Pending sends the same one, so the two cannot drift
// apart.
constexpr char kAdminToken[] = "approvals-admin-token";

// The approval routes of the route table. A child workspace under a parent
// files the requests; its calls carry its own token, the pending listing
// the admin token.
class ApprovalRoutesTest : public testing::BroadcasterTest {
 protected:
  void SetUp() override {
    testing::BroadcasterTest::SetUp();
    // The lines below dereference broadcaster_, so a base setup that failed must stop here.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(
        srv_.Start({.hub = &hub_, .broadcaster = &*broadcaster_, .admin_token = kAdminToken}));
    parent_ = registry::testing::Insert();
    child_ = registry::testing::ChildOf(parent_);
    token_ = wsauth::test::Issue(child_);
  }

  // Takes the client as a parameter so that parallel callers can each bring their own. The path is
  // complete here, while Call puts the child's approvals path in front.
  Answer CallAs(httpx::Client& client, const std::string& path, const std::string& token,
                const std::string& method = "GET", std::string body = "") {
    return testing::CallJson(client, {.method = method,
                                      .url = "http://" + srv_.Host() + path,
                                      .headers = {{"Authorization", "Bearer " + token},
                                                  {"Content-Type", "application/json"}},
                                      .body = std::move(body)});
  }
  Answer Call(const std::string& method, const std::string& path, std::string body = "") {
    return CallAs(client_, "/workspaces/" + child_ + "/approvals" + path, token_, method,
                  std::move(body));
  }
  // The id of a new request of the child.
  std::string File(const Json& body) {
    Answer a = Call("POST", "", body.dump());
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return jsonx::GetString(a.body, "approval_id");
  }
  Answer Decide(const std::string& id, const Json& body) {
    return Call("POST", "/" + id + "/decide", body.dump());
  }
  Answer Pending() { return CallAs(client_, "/approvals/pending", kAdminToken); }
  // The child's request of this id as List shows it; null when not listed.
  Json Listed(const std::string& id) {
    // The route lists the 50 newest requests, so one pushed out by newer rows also comes back as
    // null.
    for (const Json& row : Call("GET", "").body) {
      if (row["id"] == id) return row;
    }
    return nullptr;
  }
  // Moves a request's creation time back.
  void AgeBy(const std::string& id, const std::string& interval) {
    // The database's own clock is used, so "11 minutes" puts a request past the ten-minute limit
    // at once. A failed assertion leaves only this helper; the test goes on.
    auto r = testing::TestPool().Exec(
        Context(), "UPDATE approval_requests SET created_at = now() - $2::interval WHERE id = $1",
        id, interval);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  testing::RouteTableServer srv_;
  httpx::Client client_;
  std::string parent_, child_, token_;
};

TEST_F(ApprovalRoutesTest, FilingAnnouncesAndEscalatesToTheParent) {
  Answer filed = Call("POST", "", R"({"action": "deploy"})");
  ASSERT_EQ(filed.status, 201);
  EXPECT_EQ(filed.body["status"], "pending");
  std::string id = filed.body["approval_id"];

  // Absent optional keys are stored as empty texts and an empty object.
  Json row = Listed(id);
  // Stops the test when the request is not listed, before a key is erased from null.
  ASSERT_TRUE(row.is_object());
  EXPECT_TRUE(jsonx::GetString(row, "created_at").ends_with("Z"));
  // The time differs on each run, so only its form is checked; without it the remaining keys can
  // be compared exactly.
  row.erase("created_at");
  EXPECT_EQ(row, Json({{"id", id},
                       {"task_id", ""},
                       {"action", "deploy"},
                       {"reason", ""},
                       {"status", "pending"},
                       {"decided_by", nullptr},
                       {"decided_at", nullptr}}));
  // The listing does not carry the context, as the exact comparison above shows, so the default is
  // read from the table.
  auto context = testing::TestPool().Exec(
      Context(), "SELECT context::text FROM approval_requests WHERE id = $1", id);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(std::string((*context)[0][0].c_str()), "{}");

  EXPECT_EQ(StructureEvents(child_),
            (std::vector<StoredEvent>{
                {"APPROVAL_REQUESTED",
                 {{"approval_id", id}, {"action", "deploy"}, {"reason", ""}, {"task_id", ""}}}}));
  // The parent's event names the child it came from and, unlike the child's own event, carries no
  // task id.
  EXPECT_EQ(StructureEvents(parent_), (std::vector<StoredEvent>{{"APPROVAL_ESCALATED",
                                                                 {{"approval_id", id},
                                                                  {"from_workspace_id", child_},
                                                                  {"action", "deploy"},
                                                                  {"reason", ""}}}}));

  // A root workspace's request is only announced on itself.
  std::string root_token = wsauth::test::Issue(parent_);
  Answer root = CallAs(client_, "/workspaces/" + parent_ + "/approvals", root_token, "POST",
                       R"({"action": "a", "task_id": "t1", "reason": "r", "context": {"x": 1}})");
  ASSERT_EQ(root.status, 201);
  // The two are the child's escalation and the parent's own request; a third would mean that a
  // root had escalated as well.
  EXPECT_EQ(StructureEvents(parent_).size(), 2u);
  EXPECT_EQ(StructureEvents(parent_).back().type, "APPROVAL_REQUESTED");

  struct Case {
    std::string body;
    std::string error;
  };
  // An empty expected error means that only the status counts, as for "[", where the text would
  // come from the parser. A context must be an object, so a string and an array are both refused.
  for (const Case& c : std::vector<Case>{
           {"{}", "field \"action\" is required"},
           {R"({"action": ""})", "field \"action\" is required"},
           {R"({"action": "a", "context": "x"})", "field \"context\" must be an object"},
           {R"({"action": "a", "context": [1]})", "field \"context\" must be an object"},
           {"[", ""},
       }) {
    Answer a = Call("POST", "", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.Error(), c.error) << c.body;
    }
  }
}

TEST_F(ApprovalRoutesTest, DecisionsAreMadeOnce) {
  std::string denied = File({{"action", "rm -rf"}});
  std::string approved = File({{"action", "deploy"}});

  struct Case {
    Json body;
    std::string error;
  };
  // All four bodies go to a request that is decided further down, which also shows that a refused
  // body does not use it up. The decision is case-sensitive: "Approved" does not pass.
  for (const Case& c : std::vector<Case>{
           {{{"decision", "Approved"}}, "decision must be 'approved' or 'denied'"},
           {{{"decision", "yes"}}, "decision must be 'approved' or 'denied'"},
           {{{"decided_by", "x"}}, "field \"decision\" is required"},
           {{{"decision", 1}}, "field \"decision\" must be a string"},
       }) {
    Answer a = Decide(denied, c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump();
    EXPECT_EQ(a.Error(), c.error) << c.body.dump();
  }

  // Leaves decided_by out; the row and the event below show that "human" is stored in its place.
  EXPECT_EQ(Decide(denied, {{"decision", "denied"}}).body,
            Json({{"status", "denied"}, {"approval_id", denied}}));
  EXPECT_EQ(Decide(approved, {{"decision", "approved"}, {"decided_by", "alice"}}).status, 200);
  const Json gone = {{"error", "approval not found or already decided"}};
  // A request already decided, an unknown id and an id that is no UUID all give the same body, so
  // the caller cannot tell them apart.
  EXPECT_EQ(Decide(denied, {{"decision", "approved"}}).body, gone);
  EXPECT_EQ(Decide(testing::UniqueId(), {{"decision", "approved"}}).body, gone);
  EXPECT_EQ(Decide("not-a-uuid", {{"decision", "approved"}}).body, gone);

  Json row = Listed(denied);
  EXPECT_EQ(row["status"], "denied");
  EXPECT_EQ(row["decided_by"], "human");
  EXPECT_TRUE(row["decided_at"].is_string());
  EXPECT_EQ(Listed(approved)["decided_by"], "alice");

  std::vector<StoredEvent> events = StructureEvents(child_);
  // Refused and repeated decisions announced nothing. The assertion also guards the indexes below,
  // which follow the order of the calls: the denial is third, the approval fourth.
  ASSERT_EQ(events.size(), 4u);  // two requests, two decisions
  EXPECT_EQ(
      events[2],
      (StoredEvent{"APPROVAL_DENIED",
                   {{"approval_id", denied}, {"decision", "denied"}, {"decided_by", "human"}}}));
  EXPECT_EQ(events[3],
            (StoredEvent{
                "APPROVAL_APPROVED",
                {{"approval_id", approved}, {"decision", "approved"}, {"decided_by", "alice"}}}));

  // Another workspace cannot decide the child's request through its own path.
  std::string other = registry::testing::Insert();
  std::string other_token = wsauth::test::Issue(other);
  std::string open = File({{"action", "x"}});
  Answer foreign = CallAs(client_, "/workspaces/" + other + "/approvals/" + open + "/decide",
                          other_token, "POST", R"({"decision": "approved"})");
  // The token is valid for the workspace in the path, so the 404 comes from the request belonging
  // to another one.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(Listed(open)["status"], "pending");
}

TEST_F(ApprovalRoutesTest, ParallelDecisionsGiveOneWinner) {
  std::string id = File({{"action", "deploy"}});
  constexpr int kDeciders = 8;
  std::vector<int> statuses(kDeciders);
  // Lets no thread go before the eighth has arrived, so that the decisions overlap as closely as
  // possible.
  std::latch start(kDeciders);
  std::vector<std::thread> deciders;
  for (int i = 0; i < kDeciders; ++i) {
    deciders.emplace_back([&, i] {
      httpx::Client client;
      // Four threads approve and four deny, so the winner also has to hold against the opposite
      // decision.
      Json body = {{"decision", i % 2 == 0 ? "approved" : "denied"}};
      start.arrive_and_wait();
      // Each thread writes its own element of a vector that is already at full size, so no lock is
      // needed; the joins below come before the reads.
      statuses[i] = CallAs(client, "/workspaces/" + child_ + "/approvals/" + id + "/decide", token_,
                           "POST", body.dump())
                        .status;
    });
  }
  for (auto& t : deciders) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 404), kDeciders - 1);
  EXPECT_EQ(StructureEvents(child_).size(), 2u);  // the request and one decision
}

TEST_F(ApprovalRoutesTest, ThePendingListingExpiresOldRequestsFirst) {
  std::string old_decided = File({{"action", "a"}});
  std::string old_pending = File({{"action", "b"}});
  std::string recent = File({{"action", "c"}});
  // With the limit at ten minutes, 11 falls beyond it and 9 stays within it.
  AgeBy(old_decided, "11 minutes");
  AgeBy(old_pending, "11 minutes");
  AgeBy(recent, "9 minutes");

  // Expiry is lazy: before a listing, an old request is pending and decidable.
  EXPECT_EQ(Listed(old_pending)["status"], "pending");
  // Decided before the listing runs, so that the sweep meets an old request it must leave alone.
  EXPECT_EQ(Decide(old_decided, {{"decision", "approved"}}).status, 200);

  // This call carries out the expiry as well, so the checks on the swept rows have to come after
  // it.
  Answer pending = Pending();
  ASSERT_EQ(pending.status, 200);
  std::vector<std::string> ids;
  for (const Json& row : pending.body) ids.push_back(row["id"]);
  // The listing spans all workspaces and may hold requests of others, so ids are counted and the
  // list is not compared as a whole.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), recent), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), old_pending), 0);

  Json swept = Listed(old_pending);
  EXPECT_EQ(swept["status"], "denied");
  EXPECT_EQ(swept["decided_by"], "auto-expired");
  EXPECT_EQ(Listed(old_decided)["decided_by"], "human");  // a decision is never redone
  // An expired request counts as decided and can no longer be approved.
  EXPECT_EQ(Decide(old_pending, {{"decision", "approved"}}).status, 404);
  EXPECT_EQ(StructureEvents(child_).back().type, "APPROVAL_APPROVED");  // the sweep raises none

  // At most 50, the newest first, with the workspace's name.
  auto many = testing::TestPool().Exec(
      Context(),
      "INSERT INTO approval_requests (workspace_id, task_id, action, reason, created_at) "
      "SELECT $1, '', 'bulk-' || g, '', now() + g * interval '1 s' FROM generate_series(1, 60) g",
      child_);
  ASSERT_TRUE(many.has_value()) << many.error().message();
  pending = Pending();
  ASSERT_EQ(pending.body.size(), 50u);
  // The 60 rows are dated 1 to 60 seconds ahead, which puts them before the requests filed above.
  // Row 0 is bulk-60 and row 49 is bulk-11; the ten oldest are cut off.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(pending.body[i]["action"], "bulk-" + std::to_string(60 - i)) << i;
  }
  EXPECT_EQ(pending.body[0]["workspace_id"], child_);
  EXPECT_EQ(pending.body[0]["workspace_name"], registry::testing::Column(child_, "name"));
  EXPECT_EQ(pending.body[0]["status"], "pending");
  // Pins the number of keys, so a column added to this listing has to be added here too.
  EXPECT_EQ(pending.body[0].size(), 7u);

  // The listing is an admin route; a workspace's own list is its alone.
  EXPECT_EQ(CallAs(client_, "/approvals/pending", token_).status, 401);
  // The child has 63 requests by now, 3 filed and 60 inserted, so its own list is cut at 50 as
  // well.
  EXPECT_EQ(Call("GET", "").body.size(), 50u);
}

}  // namespace
}  // namespace tolvanix::handlers
