/*
 * Drives the checkpoint routes over HTTP against a running route table, with the stores of the
 * base fixture behind it. SetUp makes two workspaces with a token each, and the tests use the same
 * workflow id in both to show that their checkpoints stay apart. Requests pass through Call, which
 * picks the token by workspace; Record and Steps are the posting and listing shorthands built on
 * it.
 */
#include "handlers/checkpoints.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "testing/http.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using jsonx::Json;
using Answer = testing::JsonAnswer;

// The checkpoint routes of the route table; every call carries the token of
// the workspace it addresses.
class CheckpointRoutesTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    // A fatal assertion in the base SetUp just returns from that function, so this check keeps the
    // server from starting without its stores.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(srv_.Start());
    a_ = wsauth::test::NewWorkspace();
    b_ = wsauth::test::NewWorkspace();
    tokens_[a_] = wsauth::test::Issue(a_);
    tokens_[b_] = wsauth::test::Issue(b_);
  }

  // The path is appended after "/checkpoints": "" addresses the collection for a POST, "/wf" the
  // workflow "wf". The workspace must be one that SetUp put into tokens_, since indexing the map
  // with another id would insert an empty token and send that.
  Answer Call(const std::string& ws, const std::string& method, const std::string& path,
              std::string body = "") {
    return testing::CallJson(
        client_, {.method = method,
                  .url = "http://" + srv_.Host() + "/workspaces/" + ws + "/checkpoints" + path,
                  .headers = {{"Authorization", "Bearer " + tokens_[ws]},
                              {"Content-Type", "application/json"}},
                  .body = std::move(body)});
  }
  Answer Record(const std::string& ws, const Json& body) {
    return Call(ws, "POST", "", body.dump());
  }
  // The listed steps' names, in the listing's order.
  std::vector<std::string> Steps(const std::string& ws, const std::string& wf) {
    // For workflows that have checkpoints: a 404 answer's body is an error object, not an array of
    // steps.
    std::vector<std::string> out;
    for (const Json& c : Call(ws, "GET", "/" + wf).body) out.push_back(c["step_name"]);
    return out;
  }

  testing::RouteTableServer srv_;
  httpx::Client client_;
  std::string a_, b_;
  std::map<std::string, std::string> tokens_;
};

TEST_F(CheckpointRoutesTest, RecordingAStepAgainReplacesIt) {
  Answer first = Record(a_, {{"workflow_id", "wf"},
                             {"step_name", "fetch"},
                             {"step_index", 1},
                             {"payload", {{"rows", 10}}}});
  ASSERT_EQ(first.status, 201);
  std::string id = first.body["id"];
  EXPECT_EQ(
      first.body,
      Json({{"id", id}, {"workspace_id", a_}, {"workflow_id", "wf"}, {"step_name", "fetch"}}));
  // Taken before the second POST, because replacing the step leaves no other trace of its first
  // completion time.
  Json before = Call(a_, "GET", "/wf").body[0];

  Answer again = Record(
      a_,
      {{"workflow_id", "wf"}, {"step_name", "fetch"}, {"step_index", 4}, {"payload", "second"}});
  ASSERT_EQ(again.status, 201);
  // The same id shows that the existing row was updated, not deleted and inserted anew.
  EXPECT_EQ(again.body["id"], id);

  Answer list = Call(a_, "GET", "/wf");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u);
  Json step = list.body[0];
  EXPECT_EQ(step["id"], id);
  EXPECT_EQ(step["workspace_id"], a_);
  EXPECT_EQ(step["step_index"], 4);
  EXPECT_EQ(step["payload"], "second");
  auto completed = timefmt::ParseRFC3339(jsonx::GetString(step, "completed_at"));
  auto first_completed = timefmt::ParseRFC3339(jsonx::GetString(before, "completed_at"));
  ASSERT_TRUE(completed.has_value() && first_completed.has_value());
  // Equality is allowed, since both writes may fall on the same timestamp at the precision the
  // answer carries.
  EXPECT_GE(*completed, *first_completed);
}

TEST_F(CheckpointRoutesTest, ListsByIndexDescendingPerWorkspace) {
  // Recorded as 1, 3, 2, so the expected three, two, one matches neither the order of insertion,
  // nor its reverse, nor the names' alphabetical order in either direction; just the index
  // explains it.
  for (auto [name, index] :
       std::vector<std::pair<std::string, int>>{{"one", 1}, {"three", 3}, {"two", 2}}) {
    ASSERT_EQ(
        Record(a_, {{"workflow_id", "wf"}, {"step_name", name}, {"step_index", index}}).status,
        201);
  }
  EXPECT_EQ(Steps(a_, "wf"), (std::vector<std::string>{"three", "two", "one"}));

  // Without index or payload: 0 and JSON null, both listed.
  ASSERT_EQ(Record(b_, {{"workflow_id", "wf"}, {"step_name", "bare"}}).status, 201);
  Answer bare = Call(b_, "GET", "/wf");
  ASSERT_EQ(bare.body.size(), 1u);  // the same workflow id elsewhere is another set
  EXPECT_EQ(bare.body[0]["step_index"], 0);
  ASSERT_TRUE(bare.body[0].contains("payload"));
  EXPECT_TRUE(bare.body[0]["payload"].is_null());

  // Workspace b deletes its one "wf" step first; that a still lists three afterwards shows the
  // delete is bound to the workspace as well as to the workflow id.
  EXPECT_EQ(Call(b_, "DELETE", "/wf").body, Json({{"deleted", 1}, {"workflow_id", "wf"}}));
  EXPECT_EQ(Steps(a_, "wf").size(), 3u);
  EXPECT_EQ(Call(a_, "DELETE", "/wf").body, Json({{"deleted", 3}, {"workflow_id", "wf"}}));

  const Json none = {{"error", "no checkpoints found for workflow"}};
  // Both methods answer an emptied workflow with the same 404, so a repeated delete is an error
  // and not a count of 0.
  for (const char* method : {"GET", "DELETE"}) {
    Answer a = Call(a_, method, "/wf");
    EXPECT_EQ(a.status, 404) << method;
    EXPECT_EQ(a.body, none) << method;
  }
  EXPECT_EQ(Call(a_, "GET", "/never").status, 404);
}

TEST_F(CheckpointRoutesTest, BodiesThatDoNotBind) {
  struct Case {
    std::string body;
    std::string error;
  };
  // An empty workflow_id is refused like an absent one. For step_index, the fraction 1.5 and the
  // string "1" fail on type, while 4294967296, which is 2 to the power 32, is an integer too large
  // for 32 bits and gets the range message.
  for (const Case& c : std::vector<Case>{
           {R"({"step_name": "s"})", "field \"workflow_id\" is required"},
           {R"({"workflow_id": "", "step_name": "s"})", "field \"workflow_id\" is required"},
           {R"({"workflow_id": "w"})", "field \"step_name\" is required"},
           {R"({"workflow_id": "w", "step_name": "s", "step_index": 1.5})",
            "field \"step_index\" must be an integer"},
           {R"({"workflow_id": "w", "step_name": "s", "step_index": "1"})",
            "field \"step_index\" must be an integer"},
           {R"({"workflow_id": "w", "step_name": "s", "step_index": 4294967296})",
            "field \"step_index\" must be an integer in range"},
           {"", "request body is empty"},
       }) {
    Answer a = Call(a_, "POST", "", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.Error(), c.error) << c.body;
  }
  // Several refused bodies named workflow "w", so a 404 here shows that none of them stored a
  // checkpoint.
  EXPECT_EQ(Call(a_, "GET", "/w").status, 404);
}

}  // namespace
}  // namespace tolvanix::handlers
