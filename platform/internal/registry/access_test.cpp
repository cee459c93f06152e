/*
 * Tests the access rule against real workspace rows, and the URL helpers of discovery without a
 * database. Rows are inserted to form small trees, then the rule is asked about pairs, usually in
 * both directions, with captured log lines showing why a refusal was given. Further tests put the
 * rule behind a hub as its filter and run it with a change feed, where remembered answers must
 * give way to changes in the hierarchy. All tests of the fixture reach the rule through one lazily
 * built object, which lives as long as the test.
 */
#include "registry/access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "base/freshness.h"
#include "base/log.h"
#include "db/change_feed.h"
#include "provisioner/provisioner.h"
#include "testing/registration/registration.h"
#include "testing/ws/fake_conn.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::registry {
namespace {

using testing::ChildOf;
using ::testing::ElementsAre;
using testing::Insert;
using tolvanix::testing::TestPool;

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char may hold, hence the unsigned
  // parameter.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

class AccessRuleTest : public tolvanix::testing::StoresTest {
 protected:
  // The rule over the test pool, one per test as the server has one.
  AccessRule& Rule() {
    // Built on first use and then kept, so later questions in a test can meet pairs allowed
    // earlier. The next test has a new fixture object and starts with nothing remembered.
    if (rule_ == nullptr) rule_ = std::make_unique<AccessRule>(TestPool());
    return *rule_;
  }

 private:
  std::unique_ptr<AccessRule> rule_;
};

TEST_F(AccessRuleTest, TableOfRelations) {
  std::string r1 = Insert(), r2 = Insert();
  std::string a = ChildOf(r1), b = ChildOf(r1), a1 = ChildOf(a), a1x = ChildOf(a1), b1 = ChildOf(b);
  std::string removed = ChildOf(r1, "removed"), under_removed = ChildOf(removed);
  std::string paused_root = Insert({.status = "paused"});
  // A chain of 35 generations: chain[0] is the root.
  std::vector<std::string> chain{Insert()};
  // The indexes run from 0 to 34 to straddle the walk bound. For chain[33] the walk starts at its
  // parent chain[32], and lookup k finds chain[32-k], so the 32nd finds chain[0]. From chain[34]
  // the 32nd lookup only gets to chain[1], which is why chain[1] is allowed and chain[0] refused.
  for (int i = 1; i <= 34; ++i) chain.push_back(ChildOf(chain.back()));
  // An id without a row is allowed only towards itself, since equal texts are answered before any
  // lookup.
  std::string unknown = tolvanix::testing::UniqueId();

  struct Case {
    const char* name;
    std::string x, y;
    bool want;
  } cases[] = {
      {"self", a, a, true},
      {"self without a row", unknown, unknown, true},
      {"siblings", a, b, true},
      {"two roots", r1, r2, true},
      {"root and a paused root", r1, paused_root, true},
      {"parent and child", r1, a, true},
      {"grandparent and grandchild", r1, a1, true},
      {"great-grandparent", r1, a1x, true},
      {"root and a child of another root", r2, a, false},
      {"cousins", a1, b1, false},
      {"uncle and nephew", b, a1, false},
      {"33 generations apart", chain[0], chain[33], true},
      {"33 generations apart, not from a root", chain[1], chain[34], true},
      {"34 generations apart", chain[0], chain[34], false},
      {"unknown id", unknown, a, false},
      {"not a uuid", "not-a-uuid", a, false},
      {"removed sibling", removed, a, true},
      {"child of a removed workspace", under_removed, removed, true},
      {"removed workspace's child and its grandparent", under_removed, r1, true},
      {"the same workspace written in capitals", Upper(a1), a1, true},
      {"capitals in a walk", Upper(r1), a1x, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rule().CanCommunicate(Context(), c.x, c.y), c.want) << c.name;
    // The relation is symmetric, but a remembered pair is kept under caller and target in that
    // order. The swapped question therefore can't be answered from the first and tests the other
    // side of the walk.
    EXPECT_EQ(Rule().CanCommunicate(Context(), c.y, c.x), c.want) << c.name << " (swapped)";
  }
}

TEST_F(AccessRuleTest, LookupFailuresRefuseAndAreLogged) {
  std::string a = Insert();
  std::string unknown = tolvanix::testing::UniqueId();
  {
    // Each block captures anew, so a line logged for one question can't satisfy the check of
    // another.
    logx::Capture logs;
    EXPECT_FALSE(Rule().CanCommunicate(Context(), unknown, a));
    EXPECT_TRUE(
        logs.Contains("CanCommunicate: lookup caller " + unknown + ": workspace not found"));
  }
  {
    logx::Capture logs;
    EXPECT_FALSE(Rule().CanCommunicate(Context(), a, unknown));
    EXPECT_TRUE(
        logs.Contains("CanCommunicate: lookup target " + unknown + ": workspace not found"));
  }
  auto broken = wsauth::test::UnreachablePool();
  ASSERT_NE(broken, nullptr);
  {
    logx::Capture logs;
    AccessRule broken_rule(*broken);
    // The unreachable pool fails the whole query, which is logged under the caller even though
    // both ids have rows. Insert still writes through the test pool.
    EXPECT_FALSE(broken_rule.CanCommunicate(Context(), a, Insert()));
    EXPECT_TRUE(logs.Contains("CanCommunicate: lookup caller " + a + ": "));
  }
  // An ended context refuses at once instead of waiting for the database.
  Context ended = Context().WithCancel();
  ended.Cancel();
  // Two roots would be allowed, so only the ended context can cause this refusal.
  EXPECT_FALSE(Rule().CanCommunicate(ended, Insert(), Insert()));
}

TEST_F(AccessRuleTest, ALoopingParentChainEndsAfterTheWalkBound) {
  std::string l1 = Insert(), l2 = ChildOf(l1), below_l2 = ChildOf(l2);
  // Closes the loop: l1 and l2 are now each other's parent, and l1 shares the parent l2 with
  // below_l2.
  testing::Exec("UPDATE workspaces SET parent_id = $2 WHERE id = $1", l1, l2);
  std::string outsider = Insert();

  logx::Capture logs;
  // The outsider is a root, so only the target's side walks. It starts at l2, alternates between
  // l1 and l2 without meeting the outsider, and stops after 32 lookups, hence l2 in the log line.
  EXPECT_FALSE(Rule().CanCommunicate(Context(), outsider, l1));
  EXPECT_TRUE(logs.Contains("isAncestorOf: walk exceeded maxAncestorWalk=32 from " + l2 +
                            " — corrupt parent chain?"));
  // An answer found on the way still counts.
  EXPECT_TRUE(Rule().CanCommunicate(Context(), l1, below_l2));
  EXPECT_TRUE(Rule().CanCommunicate(Context(), below_l2, l1));
}

// What an agent client of the hub receives, with the rule as the filter.
TEST_F(AccessRuleTest, HubDeliversToAgentsOnlyEventsOfReachableWorkspaces) {
  std::string root = Insert(), other_root = Insert();
  std::string me = ChildOf(root), sibling = ChildOf(root), child = ChildOf(me);
  std::string cousin = ChildOf(ChildOf(other_root));

  // The filter holds a pointer to the rule, which belongs to the fixture and so outlives this
  // local hub.
  ws::Hub hub(Rule().HubAccessChecker());
  auto agent = std::make_shared<ws::testing::FakeConn>();
  auto canvas = std::make_shared<ws::testing::FakeConn>();
  ASSERT_TRUE(hub.Attach(agent, me));
  // The client attached with an empty id is not filtered: it gets all eight events, including
  // those the agent must not see.
  ASSERT_TRUE(hub.Attach(canvas, ""));

  auto event = [](const std::string& type, const std::string& workspace) {
    return models::WSMessage{type, workspace, {}, "{}"};
  };
  hub.Broadcast(event("SIBLING", sibling));
  hub.Broadcast(event("OTHER_ROOT", other_root));
  hub.Broadcast(event("PARENT", root));
  hub.Broadcast(event("COUSIN", cousin));
  hub.Broadcast(event("CHILD", child));
  hub.Broadcast(event("UNKNOWN", tolvanix::testing::UniqueId()));
  hub.Broadcast(event("NO_WORKSPACE", ""));
  // Sent last and allowed for the agent, so its arrival shows that the refused events before it
  // were dropped and are not merely late.
  hub.Broadcast(event("SELF", me));

  // Each client's queue keeps order: once SELF arrived, everything before it has.
  ASSERT_EQ(canvas->WaitWritten(8).size(), 8u);
  std::vector<std::string> got;
  for (const auto& m : agent->WaitWritten(4)) got.push_back(jsonx::Json::parse(m)["event"]);
  EXPECT_THAT(got, ElementsAre("SIBLING", "PARENT", "CHILD", "SELF"));
  hub.Close();
}

// With the database's change feed listening, allowed pairs are remembered; a
// change to the hierarchy made by hand (or by another server) counts for the
// very next question.
TEST_F(AccessRuleTest, HierarchyChangesMadeByHandCountForTheNextQuestion) {
  using namespace std::chrono_literals;
  db::ChangeFeed feed(tolvanix::testing::TestPool(), tolvanix::testing::Stores()->database_url,
                      {.catch_up_wait = 30s, .round_trip_limit = 30s});
  // The feed has to be listening before the first question, or the pairs asked below might not be
  // remembered.
  ASSERT_TRUE(feed.WaitUpForTest(30s));
  std::string p = Insert(), q = Insert();
  struct Case {
    const char* name;
    const char* sql;  // $1 = the first of two siblings under p, $2 = q
  } cases[] = {
      {"moved under another root", "UPDATE workspaces SET parent_id = $2 WHERE id = $1"},
      {"row deleted", "DELETE FROM workspaces WHERE id = $1 AND $2::uuid IS NOT NULL"},
  };
  // What memory alone answers, as of a moment the feed has caught up with.
  auto peek = [this](const std::string& caller, const std::string& target) {
    // Taken on entry, after the caller's last change was committed, so catching up to this moment
    // covers that change.
    auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(db::ChangeFeed::CaughtUp(tolvanix::testing::TestPool(), since, Context()));
    FreshnessScope scope(since);
    return Rule().PeekCanCommunicate(caller, target);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New siblings for each case, because the case before has moved or deleted its own and pairs
    // are remembered by id.
    std::string a = ChildOf(p), b = ChildOf(p);
    EXPECT_FALSE(peek(a, b));  // never asked: it would have to look
    ASSERT_TRUE(Rule().CanCommunicate(Context(), a, b));
    // Both orders are asked, as each is a remembered pair of its own and both must be forgotten.
    ASSERT_TRUE(Rule().CanCommunicate(Context(), b, a));
    EXPECT_TRUE(peek(a, b));
    // Goes straight to the database without ForgetAccessAnswers, so only the feed can tell the
    // rule about it.
    ASSERT_TRUE(tolvanix::testing::TestPool().Exec(Context(), c.sql, a, q).has_value());
    EXPECT_FALSE(peek(a, b));
    // After the move the parents are q and p, two separate roots, and neither walk meets the other
    // workspace; after the deletion one id has no row.
    EXPECT_FALSE(Rule().CanCommunicate(Context(), a, b));
    EXPECT_FALSE(Rule().CanCommunicate(Context(), b, a));
  }
}

TEST(DiscoveryHelpersTest, ContainerReachableURLReplacesTheFirstOfEachHostText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://localhost:9000", "http://host.docker.internal:9000"},
      {"http://127.0.0.1:9000/a", "http://host.docker.internal:9000/a"},
      {"http://localhost:9000/localhost", "http://host.docker.internal:9000/localhost"},
      {"http://127.0.0.1:1/127.0.0.1/localhost/localhost",
       "http://host.docker.internal:1/127.0.0.1/host.docker.internal/localhost"},
      {"https://agent.example.com/a2a", "https://agent.example.com/a2a"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainerReachableURL(c.in), c.want) << c.in;
  // Discovery's fallback address.
  EXPECT_EQ(provisioner::InternalURL("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
            "http://ws-a0eebc99-9c0:8000");
}

}  // namespace
}  // namespace tolvanix::registry
