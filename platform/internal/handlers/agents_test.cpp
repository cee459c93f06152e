/*
 * Drives the agent model routes over HTTP against a running route table and checks each answer
 * together with what the database holds afterwards. The fixture starts the server, creates a
 * workspace and keeps a token per workspace, so that a call can authenticate as the workspace in
 * its path. Rows reads the agents table and AgentEvents the stored events, which lets a test
 * compare reply, row history and announcements of one operation. The cases cover assigning,
 * replacing and removing, a replacement the database refuses, moves between workspaces, and
 * assignments racing for one workspace.
 */
#include "handlers/agents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/events.h"
#include "testing/http.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"
#include "wsauth/guards.h"

namespace tolvanix::handlers {
namespace {

using jsonx::Json;
using Answer = testing::JsonAnswer;
using testing::StoredEvent;

// The agent model routes of the route table. A call carries the token of the
// workspace it addresses, or comes from the same-origin canvas.
class AgentRoutesTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // server would start on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(srv_.Start());
    ws_ = NewWorkspace();
  }
  // Call may have switched the canvas override on. It is not a member of the fixture, so it would
  // outlast the test and reach the next one.
  void TearDown() override { wsauth::SetCanvasProxyActiveForTest(std::nullopt); }

  // Creates a workspace, hangs it under the parent if one is given, and issues its token. A
  // workspace that Call addresses by token must come from here: for an unknown id, tokens_[ws]
  // inserts an empty text and the header carries no token.
  std::string NewWorkspace(std::optional<std::string> parent = std::nullopt) {
    std::string id = wsauth::test::NewWorkspace();
    if (parent.has_value()) {
      auto r = testing::TestPool().Exec(
          Context(), "UPDATE workspaces SET parent_id = $2 WHERE id = $1", id, *parent);
      EXPECT_TRUE(r.has_value());
    }
    tokens_[id] = wsauth::test::Issue(id);
    return id;
  }
  // The canvas branch leaves the override on until TearDown, so a token call placed after a canvas
  // call in the same test would run with it still set. The tests here make their canvas calls
  // last.
  Answer Call(const std::string& ws, const std::string& method, const std::string& path,
              std::string body = "", bool canvas = false) {
    httpx::ClientHeaders headers = {{"Content-Type", "application/json"}};
    if (canvas) {
      wsauth::SetCanvasProxyActiveForTest(true);
      // The origin names the very host the request goes to, which makes the call same-origin. No
      // token is sent on this branch.
      headers.push_back({"Origin", "http://" + srv_.Host()});
    } else {
      headers.push_back({"Authorization", "Bearer " + tokens_[ws]});
    }
    return testing::CallJson(client_, {.method = method,
                                       .url = "http://" + srv_.Host() + "/workspaces/" + ws + path,
                                       .headers = std::move(headers),
                                       .body = std::move(body)});
  }
  Answer Assign(const std::string& ws, const std::string& model, bool canvas = false) {
    return Call(ws, "POST", "/agent", Json({{"model", model}}).dump(), canvas);
  }
  // Every row of the workspace: status, model, reason, whether it has ended.
  std::vector<std::string> Rows(const std::string& ws) {
    // Each row becomes one text such as "active model-two - false". The COALESCE is needed because
    // a null reason would turn the whole concatenation into null. Sorting by status and model
    // makes the result independent of the order of inserts.
    auto r = testing::TestPool().Exec(
        Context(),
        "SELECT status || ' ' || model || ' ' || COALESCE(removal_reason, '-') || ' ' || "
        "(removed_at IS NOT NULL)::text FROM agents WHERE workspace_id = $1 ORDER BY status, model",
        ws);
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> out;
    // A failed query is reported above and then gives an empty list, so the error is not
    // dereferenced.
    for (const auto& row : r.value_or(pqxx::result())) out.push_back(row[0].as<std::string>());
    return out;
  }
  // Keeps the order of StructureEvents and drops the other event types, so a test can compare the
  // whole list exactly.
  std::vector<StoredEvent> AgentEvents(const std::string& ws) {
    std::vector<StoredEvent> out;
    for (StoredEvent& e : testing::StructureEvents(ws)) {
      if (e.type.starts_with("AGENT_")) out.push_back(std::move(e));
    }
    return out;
  }

  testing::RouteTableServer srv_;
  httpx::Client client_;
  std::string ws_;
  std::map<std::string, std::string> tokens_;
};

TEST_F(AgentRoutesTest, AssignReplaceRemoveKeepTheHistory) {
  // The workspace has no agent yet, so PATCH answering 400 here, not 404, shows that the body is
  // checked before the agent is looked up.
  for (const char* body : {"{}", R"({"model": ""})", "not json"}) {
    EXPECT_EQ(Call(ws_, "POST", "/agent", body).status, 400) << body;
    EXPECT_EQ(Call(ws_, "PATCH", "/agent", body).status, 400) << body;
  }
  const std::vector<std::pair<std::string, std::string>> none = {
      {"PATCH", "no active agent to replace"}, {"DELETE", "no active agent to remove"}};
  for (const auto& [method, text] : none) {
    // The valid body takes PATCH past the body check, so that the 404 comes from the absent agent.
    Answer a = Call(ws_, method, "/agent", R"({"model": "m"})");
    EXPECT_EQ(a.status, 404) << method;
    EXPECT_EQ(a.body, Json({{"error", text}})) << method;
  }
  std::string other = NewWorkspace();
  Answer no_source =
      Call(ws_, "POST", "/agent/move", Json({{"target_workspace_id", other}}).dump());
  EXPECT_EQ(no_source.body, Json({{"error", "no active agent in source workspace"}}));
  EXPECT_TRUE(Rows(ws_).empty());

  Answer first = Assign(ws_, "model-one");
  ASSERT_EQ(first.status, 201);
  std::string first_id = first.body["agent_id"];
  // The id is generated, so it is taken from the answer; comparing the whole body still proves
  // that there are no further keys.
  EXPECT_EQ(first.body, Json({{"agent_id", first_id}, {"model", "model-one"}}));
  // The refused assignment must leave the first agent active: the PATCH below still reports
  // model-one as the old model.
  Answer again = Assign(ws_, "model-two");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body,
            Json({{"error", "workspace already has an active agent, use PATCH to replace"}}));

  Answer replaced = Call(ws_, "PATCH", "/agent", R"({"model": "model-two"})");
  ASSERT_EQ(replaced.status, 200);
  std::string second_id = replaced.body["agent_id"];
  // A replacement ends the old row and adds one with its own id; it does not rewrite the model in
  // place.
  EXPECT_NE(second_id, first_id);
  EXPECT_EQ(replaced.body,
            Json({{"agent_id", second_id}, {"model", "model-two"}, {"old_model", "model-one"}}));
  EXPECT_EQ(Rows(ws_), (std::vector<std::string>{"active model-two - false",
                                                 "replaced model-one model_replaced true"}));

  Answer removed = Call(ws_, "DELETE", "/agent");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, Json({{"status", "removed"}, {"agent_id", second_id}}));
  // Removal ends the second row in place and leaves the reason of the first untouched. "removed"
  // sorts before "replaced", hence the order.
  EXPECT_EQ(Rows(ws_), (std::vector<std::string>{"removed model-two manual_removal true",
                                                 "replaced model-one model_replaced true"}));

  // Exactly three events: the refused calls above, the 409 included, announced nothing.
  EXPECT_EQ(AgentEvents(ws_),
            (std::vector<StoredEvent>{
                {"AGENT_ASSIGNED", {{"agent_id", first_id}, {"model", "model-one"}}},
                {"AGENT_REPLACED",
                 {{"agent_id", second_id}, {"model", "model-two"}, {"old_model", "model-one"}}},
                {"AGENT_REMOVED", {{"agent_id", second_id}, {"model", "model-two"}}}}));
}

// A workspace created as "removed" still takes an agent, and only an id without a workspace gives
// 404. The calls come from the canvas because neither id has an entry in tokens_.
TEST_F(AgentRoutesTest, AssignLooksOnlyAtTheWorkspacesExistence) {
  std::string removed = wsauth::test::NewWorkspace("removed");
  EXPECT_EQ(Assign(removed, "m", /*canvas=*/true).status, 201);
  Answer missing = Assign(testing::UniqueId(), "m", /*canvas=*/true);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, Json({{"error", "workspace not found"}}));
}

// Ending the old agent and inserting the new one must stand or fall together, or a refused insert
// would leave the workspace without an agent. The trigger fires for one model name only, so it may
// stay in the database after the test, and its script can be run again.
TEST_F(AgentRoutesTest, AFailedReplacementKeepsTheOldAgent) {
  // A trigger stands in for an insert the database refuses.
  auto trigger = testing::TestPool().ExecBatch(
      "CREATE OR REPLACE FUNCTION refuse_agent_model() RETURNS trigger AS $$ "
      "BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql; "
      "DROP TRIGGER IF EXISTS refuse_agent_model ON agents; "
      "CREATE TRIGGER refuse_agent_model BEFORE INSERT ON agents FOR EACH ROW "
      "WHEN (NEW.model = 'refused-model') EXECUTE FUNCTION refuse_agent_model();");
  ASSERT_TRUE(trigger.has_value()) << trigger.error().message();
  ASSERT_EQ(Assign(ws_, "kept").status, 201);
  Answer a = Call(ws_, "PATCH", "/agent", R"({"model": "refused-model"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, Json({{"error", "failed to assign replacement"}}));
  EXPECT_EQ(Rows(ws_), (std::vector<std::string>{"active kept - false"}));
}

TEST_F(AgentRoutesTest, MoveAnnouncesOnTheSourceFirst) {
  std::string parent = NewWorkspace();
  std::string source = NewWorkspace(parent);
  std::string sibling = NewWorkspace(parent);
  std::string stranger = NewWorkspace(NewWorkspace());  // under another root
  auto move = [&](const std::string& target, bool canvas = false) {
    return Call(source, "POST", "/agent/move", Json({{"target_workspace_id", target}}).dump(),
                canvas);
  };
  EXPECT_EQ(Call(source, "POST", "/agent/move", "{}").status, 400);
  // The source has no agent at this point, yet the answer names the target: its existence is
  // checked before the source's agent.
  Answer missing = move(testing::UniqueId());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, Json({{"error", "target workspace not found"}}));

  ASSERT_EQ(Assign(source, "mover").status, 201);
  // The source holds the active agent and is the target as well, so the check for an occupied
  // target answers.
  Answer self = move(source);
  EXPECT_EQ(self.status, 409);
  EXPECT_EQ(self.body, Json({{"error", "target workspace already has an active agent"}}));
  // The stranger has no agent, so nothing but the access rule stands in the way of this move.
  Answer refused = move(stranger);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, Json({{"error", "not authorised to move agent to target workspace"}}));

  Answer moved = move(sibling);
  ASSERT_EQ(moved.status, 200);
  std::string id = moved.body["agent_id"];
  EXPECT_EQ(moved.body, Json({{"agent_id", id},
                              {"model", "mover"},
                              {"from_workspace", source},
                              {"to_workspace", sibling}}));
  // A move takes the row along and leaves no ended row behind at the source; at the target the
  // agent is active without a reason.
  EXPECT_TRUE(Rows(source).empty());
  EXPECT_EQ(Rows(sibling), (std::vector<std::string>{"active mover - false"}));
  // Both workspaces store an event for the same agent. AgentEvents reads one workspace at a time
  // and cannot show which came first, so the query orders them across workspaces.
  auto order = testing::TestPool().Exec(
      Context(),
      "SELECT workspace_id::text FROM structure_events WHERE event_type = 'AGENT_MOVED' "
      "AND payload->>'agent_id' = $1 ORDER BY created_at",
      id);
  ASSERT_TRUE(order.has_value());
  ASSERT_EQ(order->size(), 2u);
  EXPECT_EQ((*order)[0][0].as<std::string>(), source);
  EXPECT_EQ((*order)[1][0].as<std::string>(), sibling);
  EXPECT_EQ(AgentEvents(sibling).back(),
            (StoredEvent{"AGENT_MOVED",
                         {{"agent_id", id}, {"model", "mover"}, {"source_workspace_id", source}}}));

  // The canvas is not held to the access rule.
  ASSERT_EQ(Call(sibling, "POST", "/agent/move", Json({{"target_workspace_id", stranger}}).dump(),
                 /*canvas=*/true)
                .status,
            200);
  EXPECT_EQ(Rows(stranger), (std::vector<std::string>{"active mover - false"}));
}

TEST_F(AgentRoutesTest, ConcurrentAssignsLeaveOneActiveAgent) {
  constexpr int kCallers = 8;
  std::atomic<int> created = 0, conflicts = 0;
  {
    // The jthreads join when this block ends, so both counters are final before they are read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        // Each thread has its own client, which is why the request is built here and not through
        // Assign, which uses the shared client_.
        httpx::Client client;
        Answer a = testing::CallJson(
            client, {.method = "POST",
                     .url = "http://" + srv_.Host() + "/workspaces/" + ws_ + "/agent",
                     .headers = {{"Authorization", "Bearer " + tokens_[ws_]},
                                 {"Content-Type", "application/json"}},
                     .body = Json({{"model", "m" + std::to_string(i)}}).dump()});
        (a.status == 201 ? created : conflicts)++;
        // The line above counts every answer but 201 as a conflict; this check makes sure that
        // those really are 409.
        EXPECT_TRUE(a.status == 201 || a.status == 409) << a.status;
      });
    }
  }
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(conflicts.load(), kCallers - 1);
  auto active = testing::TestPool().Exec(
      Context(), "SELECT count(*) FROM agents WHERE workspace_id = $1 AND status = 'active'", ws_);
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ((*active)[0][0].as<int64_t>(), 1);
}

}  // namespace
}  // namespace tolvanix::handlers
