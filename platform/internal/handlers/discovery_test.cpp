/*
 * Checks the discovery routes over HTTP against small workspace trees inserted straight into the
 * database. The trees are made of roots, children and strangers under another root, since the
 * parent links decide who may discover whom and who counts as a peer. Workspaces start without a
 * token, which lets most calls go through with just the caller header; a test that is about
 * authentication issues one first. The database may hold other roots, so assertions about root
 * peers do not count on an exact list.
 */
#include "handlers/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "db/keys.h"
#include "testing/http.h"
#include "testing/registration/registration.h"
#include "testing/routes/routes.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::handlers {
namespace {

using registry::testing::ChildOf;
using registry::testing::Insert;
using wsauth::test::BearerHeader;
using Json = jsonx::Json;

// The discovery routes of the route table.
class DiscoveryRoutesTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    // Stops here when the stores did not come up, since the server could not work without them.
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(srv_.Start());
  }

  using Answer = testing::JsonAnswer;
  Answer Get(const std::string& path, httpx::ClientHeaders headers = {}) {
    return testing::ReadJson(srv_.Do("GET", path, std::move(headers)));
  }
  // Sets just the claimed caller; a bearer token has to come in through headers, so a test can
  // claim an identity without proving it.
  Answer Discover(const std::string& caller, const std::string& target,
                  httpx::ClientHeaders headers = {}) {
    headers.emplace_back("X-Workspace-ID", caller);
    return Get("/registry/discover/" + target, std::move(headers));
  }
  Answer CheckAccess(const std::string& body) {
    return testing::CallJson(client_, {.method = "POST",
                                       .url = "http://" + srv_.Host() + "/registry/check-access",
                                       .body = body});
  }
  // Keeps the order of the answer, which the peer tests rely on.
  static std::vector<std::string> Ids(const Json& peers) {
    std::vector<std::string> out;
    for (const auto& p : peers) out.push_back(p["id"]);
    return out;
  }

  testing::RouteTableServer srv_;
  httpx::Client client_;
};

TEST_F(DiscoveryRoutesTest, DiscoverChecksTheCallerAndTheRule) {
  std::string root = Insert(), other_root = Insert();
  // Caller and target are siblings under root, while stranger hangs under a different root and so
  // has no tie to the target.
  std::string caller = ChildOf(root), target = ChildOf(root), stranger = ChildOf(other_root);

  Answer no_header = Get("/registry/discover/" + target);
  EXPECT_EQ(no_header.status, 400);
  EXPECT_EQ(no_header.Error(), "X-Workspace-ID header is required");

  // The stranger holds no token and is let past the token check, so this 403 comes from the access
  // rule.
  Answer refused = Discover(stranger, target);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Error(), "not authorized to discover this workspace");

  // From here on the caller must prove itself: the same call that needed no token before is now
  // refused, with different messages for an absent and for a wrong token.
  std::string token = wsauth::test::Issue(caller);
  EXPECT_EQ(Discover(caller, target).Error(), "missing workspace auth token");
  EXPECT_EQ(Discover(caller, target, BearerHeader("wrong")).Error(),
            "invalid workspace auth token");
  Answer ok = Discover(caller, target, BearerHeader(token));
  EXPECT_EQ(ok.status, 200) << ok.body.dump();

  // A workspace may discover itself even without a row; there is nothing to find.
  std::string ghost = testing::UniqueId();
  // Caller and target are the same id, so the rule allows the call and the lookup that follows
  // finds no row: a 404, not a 403.
  Answer none = Discover(ghost, ghost);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.Error(), "workspace not found");
}

TEST_F(DiscoveryRoutesTest, AnExternalTargetIsReachedAtItsRegisteredURL) {
  std::string root = Insert();
  // "localhost" stands in both the host and the query, so the test can tell a rewrite of the host
  // from a replacement throughout the text.
  std::string target = Insert({.parent = root,
                               .runtime = "external",
                               .url = "http://localhost:9000/a2a?via=localhost",
                               .name = "outside agent"});
  std::string in_container = Insert({.parent = root});  // no runtime: "langgraph"
  std::string external = Insert({.parent = root, .runtime = "external"});

  // Inside a container localhost means the container itself, so the host becomes
  // host.docker.internal for this caller; port, path and query stay as registered.
  Answer from_container = Discover(in_container, target);
  ASSERT_EQ(from_container.status, 200) << from_container.body.dump();
  EXPECT_EQ(from_container.body,
            Json({{"id", target},
                  {"url", "http://host.docker.internal:9000/a2a?via=localhost"},
                  {"name", "outside agent"}}));
  // An external caller runs outside the container network, so it gets the same target's URL
  // unchanged.
  EXPECT_EQ(Discover(external, target).body["url"], "http://localhost:9000/a2a?via=localhost");
}

TEST_F(DiscoveryRoutesTest, AContainerTargetIsReachedAtItsNetworkURL) {
  std::string root = Insert();
  std::string caller = ChildOf(root);
  std::string online = Insert({.parent = root, .status = "online", .name = "worker"});
  std::string paused = Insert({.parent = root, .status = "paused"});
  // Paused like the one before, but with a cached internal URL, which sets the two cases apart.
  std::string cached = Insert({.parent = root, .status = "paused"});
  ASSERT_TRUE(db::CacheInternalURL(testing::TestRedis(), Context(), cached, "http://ws-cached:8000")
                  .has_value());

  Answer a = Discover(caller, online);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  std::string want = "http://ws-" + online.substr(0, 12) + ":8000";
  EXPECT_EQ(a.body, Json({{"id", online}, {"url", want}, {"name", "worker"}}));
  // The lookup also stores the derived URL in Redis, so Discover has a side effect that later
  // calls can use.
  EXPECT_EQ(db::GetCachedInternalURL(testing::TestRedis(), Context(), online).value_or(""), want);

  Answer p = Discover(caller, paused);
  EXPECT_EQ(p.status, 503);
  EXPECT_EQ(p.body, Json({{"error", "workspace not available"}, {"status", "paused"}}));
  // A cached URL wins over the status: this target is paused too, yet it is found instead of
  // answered with 503.
  EXPECT_EQ(Discover(caller, cached).body["url"], "http://ws-cached:8000");
  // These two have cache entries, one written by the lookup and one by the test; they are removed
  // so that they do not outlive it in the shared Redis.
  for (const auto& id : {online, cached})
    db::ClearWorkspaceKeys(testing::TestRedis(), Context(), id);
}

TEST_F(DiscoveryRoutesTest, PeersOfARootAndOfAChild) {
  // The tree: root has the children a, b and a removed one, and a has the child grandchild. The
  // other two roots show that live roots are peers of each other and removed ones are not.
  std::string root = Insert({.role = "lead"});
  std::string other_root = Insert();
  std::string removed_root = Insert({.status = "removed"});
  std::string a = Insert({.parent = root, .url = "http://a.example", .role = ""});
  std::string b = ChildOf(root);
  std::string removed_child = ChildOf(root, "removed");
  std::string grandchild = ChildOf(a);
  // Sets the card and the task count directly, so that the full record compared below has values
  // other than the defaults.
  ASSERT_TRUE(
      testing::TestPool()
          .Exec(Context(),
                "UPDATE workspaces SET agent_card = $2::jsonb, active_tasks = 4 WHERE id = $1", a,
                R"({"name":"a"})")
          .has_value());

  Answer of_root = Get("/registry/" + root + "/peers");
  ASSERT_EQ(of_root.status, 200) << of_root.body.dump();
  std::vector<std::string> ids = Ids(of_root.body);
  // A set is enough for presence and absence, because other roots in the database may appear at
  // unknown positions.
  std::set<std::string> id_set(ids.begin(), ids.end());
  EXPECT_TRUE(id_set.count(other_root));
  EXPECT_FALSE(id_set.count(root));
  EXPECT_FALSE(id_set.count(removed_root));
  EXPECT_FALSE(id_set.count(removed_child));
  // The other roots of the database first, then the children.
  ASSERT_GE(ids.size(), 3u);
  // Just the tail can be checked exactly, as the number of roots before it is unknown; the order
  // of a and b between themselves is left open.
  EXPECT_THAT(std::vector<std::string>(ids.end() - 2, ids.end()),
              ::testing::UnorderedElementsAre(a, b));

  Answer of_a = Get("/registry/" + a + "/peers");
  ASSERT_EQ(of_a.status, 200) << of_a.body.dump();
  // A child's peers come in a fixed order of groups: its sibling b, its own child, and its parent
  // last. The removed sibling is left out here too.
  EXPECT_THAT(Ids(of_a.body), ::testing::ElementsAre(b, grandchild, root));
  EXPECT_EQ(of_a.body[2]["role"], "lead");
  EXPECT_EQ(of_a.body[2]["parent_id"], nullptr);
  EXPECT_EQ(of_a.body[0]["parent_id"], root);

  Answer of_b = Get("/registry/" + b + "/peers");
  Json a_record = of_b.body[0];
  // Compares the whole record, so an added or missing field fails as well. The role was stored as
  // "" and is reported as null, and the name is the "ws-" default with the id's first 8
  // characters.
  EXPECT_EQ(a_record, Json({{"id", a},
                            {"name", "ws-" + a.substr(0, 8)},
                            {"role", nullptr},
                            {"tier", 1},
                            {"status", "online"},
                            {"agent_card", {{"name", "a"}}},
                            {"url", "http://a.example"},
                            {"parent_id", root},
                            {"active_tasks", 4}}));
  EXPECT_EQ(of_b.body[1]["url"], "");  // the parent: no URL stored
  EXPECT_EQ(of_b.body[1]["agent_card"], nullptr);

  Answer unknown = Get("/registry/" + testing::UniqueId() + "/peers");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error(), "workspace not found");
  std::string token = wsauth::test::Issue(b);
  // The same request succeeded above while b had no token; issuing one is what makes it 401
  // without the header.
  EXPECT_EQ(Get("/registry/" + b + "/peers").status, 401);
  EXPECT_EQ(Get("/registry/" + b + "/peers", BearerHeader(token)).status, 200);
}

TEST_F(DiscoveryRoutesTest, CheckAccessAnswersForAnyTwoIds) {
  std::string root = Insert(), other_root = Insert();
  std::string child = ChildOf(root), stranger = ChildOf(other_root);
  wsauth::test::Issue(child);  // tokens play no part here
  EXPECT_EQ(CheckAccess(Json({{"caller_id", child}, {"target_id", root}}).dump()).body,
            Json({{"allowed", true}}));
  // The two are children of different roots. A refusal by the rule is still a 200 here, carried in
  // the "allowed" field rather than in the status.
  EXPECT_EQ(CheckAccess(Json({{"caller_id", child}, {"target_id", stranger}}).dump()).body,
            Json({{"allowed", false}}));
  Answer missing = CheckAccess(Json({{"target_id", root}}).dump());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.Error(), "field \"caller_id\" is required");
}

}  // namespace
}  // namespace tolvanix::handlers
