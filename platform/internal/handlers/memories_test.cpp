/*
 * Drives the agent memory routes through a running server and a real database, checking answers
 * against the stored rows. Each test makes its own workspaces with New, writes through Commit or
 * by SQL where the routes would refuse or be slow, and reads back through Contents or Stored.
 * Fresh workspaces keep the tests' LOCAL and TEAM rows apart, so exact result lists can be
 * expected.
 */
#include "handlers/memories.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "memories/memories.h"
#include "testing/http.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using jsonx::Json;
using Answer = testing::JsonAnswer;

// A workspace with its own token.
struct Ws {
  std::string id, token;
};

// The memory routes of the route table over real HTTP.
class MemoriesRoutesTest : public testing::StoresTest {
 protected:
  // A fatal assertion only leaves the function it stands in, so a failed base setup still returns
  // here. Both checks stop the server from being started on top of one.
  void SetUp() override {
    testing::StoresTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(srv_.Start());
  }

  // An empty parent leaves the workspace a root, which decides whether it may write GLOBAL. The
  // token comes last, once the row has its final place in the tree.
  Ws New(const std::string& parent = "", const std::string& status = "online") {
    Ws w{wsauth::test::NewWorkspace(status), ""};
    if (!parent.empty()) {
      auto r = testing::TestPool().Exec(Context(),
                                        "UPDATE workspaces SET parent_id = $2 WHERE id = $1",
                                        w.id, parent);
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }
    w.token = wsauth::test::Issue(w.id);
    return w;
  }
  // The path is appended to "/memories", so it holds either a query such as "?q=cat" or "/" and a
  // memory id.
  Answer Call(const Ws& w, const std::string& method, const std::string& path,
              std::string body = "") {
    return testing::CallJson(
        client_, {.method = method,
                  .url = "http://" + srv_.Host() + "/workspaces/" + w.id + "/memories" + path,
                  .headers = {{"Authorization", "Bearer " + w.token},
                              {"Content-Type", "application/json"}},
                  .body = std::move(body)});
  }
  // Writes through the route and returns the new id. An empty namespace is left out of the body,
  // so the server's default applies. A refused write fails the test but does not stop it.
  std::string Commit(const Ws& w, const std::string& content, const std::string& scope,
                     const std::string& ns = "") {
    Json body = {{"content", content}, {"scope", scope}};
    if (!ns.empty()) body["namespace"] = ns;
    Answer a = Call(w, "POST", "", body.dump());
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return jsonx::GetString(a.body, "id");
  }
  // The contents a search answers, in order.
  std::vector<std::string> Contents(const Ws& w, const std::string& query) {
    Answer a = Call(w, "GET", query);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    std::vector<std::string> out;
    for (const Json& m : a.body) out.push_back(m["content"].get<std::string>());
    return out;
  }
  // Reads the row past the routes, so it shows what was really stored, without the wrapping a
  // search may add. An empty result stands for a missing row and for a failed query alike.
  std::string Stored(const std::string& id) {
    auto r = testing::TestPool().Exec(Context(),
                                      "SELECT content FROM agent_memories WHERE id = $1", id);
    return r.has_value() && !r->empty() ? (*r)[0][0].as<std::string>() : "";
  }

  // Declared before the client, so it is destroyed after it.
  testing::RouteTableServer srv_;
  httpx::Client client_;
};

TEST_F(MemoriesRoutesTest, CommitRedactsAndRefusesBadBodies) {
  Ws w = New();
  Answer a = Call(w, "POST", "", R"({"content":"use MY_API_KEY=abc123 later","scope":"LOCAL"})");
  ASSERT_EQ(a.status, 201) << a.body.dump();
  EXPECT_EQ(a.body["scope"], "LOCAL");
  EXPECT_EQ(a.body["namespace"], "general");
  // Redaction happens before the insert: the whole assignment, name and value, gives way to the
  // marker and the text around it stays.
  EXPECT_EQ(Stored(a.body["id"]), "use [REDACTED:API_KEY] later");

  // An empty error checks the status alone.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"content":"c","scope":"local"})", 400, "scope must be LOCAL, TEAM, or GLOBAL"},
      {R"({"content":"c","scope":"LOCAL","namespace":")" + std::string(51, 'n') + "\"}", 400,
       "namespace must be <= 50 characters"},
      {R"({"scope":"LOCAL"})", 400, ""},
      {"[1]", 400, ""},
  };
  for (const Case& c : cases) {
    Answer r = Call(w, "POST", "", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.Error(), c.error) << c.body;
    }
  }
  // The longest namespace allowed: 50 characters pass, where 51 were refused above.
  EXPECT_EQ(Call(w, "POST", "", Json({{"content", "c"}, {"scope", "TEAM"},
                                      {"namespace", std::string(50, 'n')}}).dump())
                .status,
            201);
}

TEST_F(MemoriesRoutesTest, GlobalOnlyFromRootsWithItsActivityRow) {
  Ws root = New();
  Ws child = New(root.id);
  Answer refused = Call(child, "POST", "", R"({"content":"x","scope":"GLOBAL"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Error(), "only root workspaces can write GLOBAL memories");
  // The refused write left no row behind.
  EXPECT_TRUE(Contents(child, "").empty());

  std::string id = Commit(root, "org rule Bearer tok123", "GLOBAL", "policy");
  const std::string redacted = "org rule [REDACTED:BEARER_TOKEN]";
  EXPECT_EQ(Stored(id), redacted);
  auto rows = testing::TestPool().Exec(
      Context(),
      "SELECT source_id, summary, request_body::text, status FROM activity_logs "
      "WHERE workspace_id = $1 AND activity_type = 'memory_write_global'",
      root.id);
  // Both checks are fatal because the row is indexed below.
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0].as<std::string>(), root.id);
  EXPECT_EQ((*rows)[0][1].as<std::string>(),
            "GLOBAL memory written: id=" + id + " namespace=policy");
  // The hash covers the redacted content, not the text that was sent. Comparing parsed JSON keeps
  // key order and spacing in the database's text out of the test.
  EXPECT_EQ(jsonx::ParseOrThrow((*rows)[0][2].as<std::string>()),
            Json({{"content_sha256", memories::Sha256Hex(redacted)},
                  {"memory_id", id},
                  {"namespace", "policy"}}));
  EXPECT_EQ((*rows)[0][3].as<std::string>(), "ok");

  // Wrapped for everyone, its own writer included.
  const std::string wrapped = "[MEMORY id=" + id + " scope=GLOBAL from=" + root.id + "]: " + redacted;
  EXPECT_EQ(Contents(root, ""), std::vector<std::string>{wrapped});
  // The child finds the row although it wrote none itself: GLOBAL reaches beyond the writer's own
  // rows.
  std::vector<std::string> global = Contents(child, "?scope=GLOBAL&namespace=policy");
  EXPECT_EQ(global, std::vector<std::string>{wrapped});
  Answer all = Call(root, "GET", "");
  EXPECT_FALSE(all.body[0].contains("similarity_score"));
  EXPECT_EQ(all.body[0]["workspace_id"], root.id);
  EXPECT_EQ(all.body[0]["namespace"], "policy");
}

// The tree is root with children a, b and the removed one, a grandchild below a, and an unrelated
// root. Each of them holds one TEAM row, so the contents found name the workspaces a search
// covers.
TEST_F(MemoriesRoutesTest, TeamSearchCoversParentAndSiblingsOnly) {
  Ws root = New();
  Ws a = New(root.id);
  Ws b = New(root.id);
  Ws grandchild = New(a.id);
  Ws gone = New(root.id, "removed");
  Ws other_root = New();
  Commit(root, "team root", "TEAM");
  Commit(a, "team a", "TEAM");
  Commit(b, "team b", "TEAM");
  Commit(grandchild, "team grandchild", "TEAM");
  // A removed workspace's token no longer passes: its row is written directly.
  auto r = testing::TestPool().Exec(
      Context(), "INSERT INTO agent_memories (workspace_id, content, scope) VALUES ($1, $2, 'TEAM')",
      gone.id, "team gone");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Commit(other_root, "team other", "TEAM");
  Commit(a, "local a", "LOCAL");

  // Only membership matters here, so the order of the answers is dropped.
  auto set = [](std::vector<std::string> v) { return std::set<std::string>(v.begin(), v.end()); };
  EXPECT_EQ(set(Contents(root, "?scope=TEAM")),
            (std::set<std::string>{"team root", "team a", "team b"}));
  EXPECT_EQ(set(Contents(a, "?scope=TEAM")),
            (std::set<std::string>{"team root", "team a", "team b"}));
  // The team reaches one level up: the grandchild sees its parent a and itself, but neither root
  // nor b, which is its parent's sibling.
  EXPECT_EQ(set(Contents(grandchild, "?scope=TEAM")),
            (std::set<std::string>{"team a", "team grandchild"}));
  // Without a scope: every own row, whatever its scope.
  EXPECT_EQ(set(Contents(a, "")), (std::set<std::string>{"team a", "local a"}));
  EXPECT_EQ(Contents(a, "?scope=LOCAL"), std::vector<std::string>{"local a"});
}

TEST_F(MemoriesRoutesTest, TextSearchPathsAndLimits) {
  Ws w = New();
  Commit(w, "the cats are sleeping", "LOCAL");
  Commit(w, "100% sure", "LOCAL");
  Commit(w, "Zebra crossing", "LOCAL");
  // Two bytes or more: full text with stemming ("cat" finds "cats").
  EXPECT_EQ(Contents(w, "?q=cat"), std::vector<std::string>{"the cats are sleeping"});
  EXPECT_TRUE(Contents(w, "?q=ze").empty());  // no word "ze"
  // One byte: a case-insensitive substring, the byte unescaped.
  EXPECT_EQ(Contents(w, "?q=z"), std::vector<std::string>{"Zebra crossing"});
  // "%25" decodes to "%", which acts as a pattern wildcard, so all three rows match although only
  // one holds the sign. "_" stands for any one character and matches them all too.
  EXPECT_EQ(Contents(w, "?q=%25").size(), 3u);
  EXPECT_EQ(Contents(w, "?q=_").size(), 3u);
  // Newest first without a text.
  EXPECT_EQ(Contents(w, "").front(), "Zebra crossing");

  // Sixty rows are more than the limit of 50, so the count of answers shows the limit at work and
  // not the end of the data.
  Ws many = New();
  auto r = testing::TestPool().Exec(
      Context(),
      "INSERT INTO agent_memories (workspace_id, content, scope) "
      "SELECT $1, 'm' || g, 'LOCAL' FROM generate_series(1, 60) g",
      many.id);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  for (const char* q : {"?limit=0", "?limit=500", "?limit=abc", "?limit=-1", ""}) {
    EXPECT_EQ(Contents(many, q).size(), 50u) << q;
  }
  // Leading digits count and the rest is ignored, unlike "abc", which has none and falls back to
  // 50.
  EXPECT_EQ(Contents(many, "?limit=7abc").size(), 7u);
}

TEST_F(MemoriesRoutesTest, DeleteOnlyOwnRows) {
  Ws w = New();
  Ws other = New();
  std::string mine = Commit(w, "mine", "GLOBAL");
  std::string theirs = Commit(other, "theirs", "LOCAL");
  const std::string not_found = "memory not found or not owned by this workspace";
  // A foreign row, a malformed id and a well-formed unused one must give the same answer, so a
  // caller cannot learn that another workspace's memory exists.
  for (const std::string& id : {theirs, std::string("not-a-uuid"), testing::UniqueId()}) {
    Answer a = Call(w, "DELETE", "/" + id);
    EXPECT_EQ(a.status, 404) << id;
    EXPECT_EQ(a.Error(), not_found) << id;
  }
  // The 404 alone would not show that the foreign row survived.
  EXPECT_EQ(Stored(theirs), "theirs");
  Answer ok = Call(w, "DELETE", "/" + mine);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, Json({{"status", "deleted"}}));
  EXPECT_EQ(Stored(mine), "");
  // A repeated delete is not a success, since the row is gone.
  EXPECT_EQ(Call(w, "DELETE", "/" + mine).status, 404);
}

}  // namespace
}  // namespace tolvanix::handlers
