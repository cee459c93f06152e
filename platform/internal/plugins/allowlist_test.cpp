/*
 * Exercises the allowlist functions against the test database, and once against a port where
 * nothing listens. The fixture creates workspace rows and wraps the three calls under test. The
 * cases cover whose list governs a workspace, how a PUT replaces and echoes the list, and that
 * refused requests leave the stored list unchanged.
 */
#include "plugins/allowlist.h"

#include <gtest/gtest.h>

#include <string>

#include "db/postgres.h"
#include "testing/net.h"
#include "testing/stores.h"

namespace tolvanix::plugins {
namespace {

class AllowlistTest : public testing::StoresTest {
 protected:
  std::string Workspace(const std::string& parent = "") {
    std::string id = testing::UniqueId();
    auto r = testing::TestPool().Exec(
        Context(), "INSERT INTO workspaces (id, name, status, parent_id) VALUES ($1, 'w', 'online', $2)",
        id, parent.empty() ? std::optional<std::string>() : std::optional<std::string>(parent));
    // EXPECT rather than ASSERT, because a fatal assertion can be used only in functions returning
    // void.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return id;
  }
  Answer<jsonx::Json> Put(const std::string& org, const std::string& body) {
    return PutAllowlist(Context(), testing::TestPool(), org, body);
  }
  jsonx::Json Get(const std::string& org) {
    auto a = GetAllowlist(Context(), testing::TestPool(), org);
    EXPECT_TRUE(a.has_value()) << a.error().Text();
    // After a failed call the test goes on with a JSON null, which then fails the caller's
    // comparison instead of dereferencing an error.
    return a.value_or(jsonx::Json());
  }
  AllowlistDecision Check(const std::string& ws, const std::string& plugin) {
    return checkOrgPluginAllowlist(Context(), testing::TestPool(), ws, plugin);
  }
};

// The organisation is one level up: a root's own list governs the root and
// its children, a grandchild is governed by its parent's list.
TEST_F(AllowlistTest, InstallsAreCheckedAgainstTheParentsList) {
  // Three levels are needed: with two, taking the parent and taking the topmost ancestor would
  // give the same result.
  const std::string root = Workspace(), child = Workspace(root), grandchild = Workspace(child);
  ASSERT_TRUE(Put(root, R"({"plugins": ["a", "b"], "enabled_by": "ops"})").has_value());
  struct Case {
    std::string ws, plugin;
    bool blocked;
  } cases[] = {
      {root, "a", false}, {root, "c", true},         {child, "b", false},
      {child, "c", true}, {grandchild, "c", false},  // child's list is empty
      {testing::UniqueId(), "c", false},               // no row: never blocked
  };
  // The grandchild may install "c" although root's list lacks it, since its organisation is child
  // and child has no entries yet.
  for (const auto& c : cases) {
    AllowlistDecision d = Check(c.ws, c.plugin);
    EXPECT_EQ(d.blocked, c.blocked) << c.plugin;
    if (c.blocked) {
      EXPECT_EQ(d.status, 403);
      EXPECT_EQ(d.reason, "plugin \"c\" is not in the org allowlist");
    }
  }
  // Giving child an entry changes the grandchild's answer for "c" from allowed to blocked, with
  // root's list untouched.
  ASSERT_TRUE(Put(child, R"({"plugins": ["z"], "enabled_by": "ops"})").has_value());
  EXPECT_TRUE(Check(grandchild, "c").blocked);
  EXPECT_FALSE(Check(grandchild, "z").blocked);
}

TEST_F(AllowlistTest, PutReplacesTheWholeListAndEchoesWhatWasSent) {
  const std::string org = Workspace();
  EXPECT_EQ(Get(org), jsonx::Json({{"org_id", org}, {"plugins", jsonx::Json::array()}, {"allow_all", true}}));

  // Sent out of order and with a repeat: the answer returns all three names as sent, while the
  // later GET shows two rows sorted by name.
  auto put = Put(org, R"({"plugins": ["b", "a", "b"], "enabled_by": "alice"})");
  ASSERT_TRUE(put.has_value()) << put.error().Text();
  EXPECT_EQ(*put, jsonx::Json({{"org_id", org}, {"plugins", {"b", "a", "b"}}, {"allow_all", false}}));
  jsonx::Json got = Get(org);
  ASSERT_EQ(got["plugins"].size(), 2u);
  EXPECT_EQ(got["plugins"][0]["plugin_name"], "a");
  EXPECT_EQ(got["plugins"][1]["plugin_name"], "b");
  EXPECT_EQ(got["plugins"][0]["enabled_by"], "alice");
  EXPECT_TRUE(got["plugins"][0]["enabled_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(got["allow_all"], false);

  // A single entry afterwards shows that "a" and "b" were removed and not merged with "c".
  ASSERT_TRUE(Put(org, R"({"plugins": ["c"], "enabled_by": "bob"})").has_value());
  EXPECT_EQ(Get(org)["plugins"].size(), 1u);

  // Leaving out "plugins" clears the list. The PUT answers null for it, whereas a GET of an empty
  // list gives an array.
  auto cleared = Put(org, R"({"enabled_by": "bob"})");
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(*cleared, jsonx::Json({{"org_id", org}, {"plugins", nullptr}, {"allow_all", true}}));
  EXPECT_EQ(Get(org)["allow_all"], true);
}

TEST_F(AllowlistTest, RefusalsLeaveTheListAsItWas) {
  const std::string org = Workspace();
  ASSERT_TRUE(Put(org, R"({"plugins": ["keep"], "enabled_by": "ops"})").has_value());
  // "ok" stands before "a/b" so that a check made while inserting would already have stored a
  // name. The last two cases have valid bodies, because body errors are answered before the
  // organisation is looked up. "not-a-uuid" makes the query itself fail, hence 500 and not 404.
  struct Case {
    std::string org, body;
    int status;
    jsonx::Json want;  // null: only "error" is checked for presence
  } cases[] = {
      {org, R"({"plugins": ["ok", "a/b"], "enabled_by": "ops"})", 400,
       {{"error", "invalid plugin name"},
        {"plugin_name", "a/b"},
        {"detail", "invalid plugin name: must not contain path separators or '..'"}}},
      {org, R"({"plugins": [".."], "enabled_by": "ops"})", 400, nullptr},
      {org, R"({"plugins": ["x"]})", 400, {{"error", "enabled_by is required"}}},
      {org, R"({"plugins": ["x"], "enabled_by": ""})", 400, {{"error", "enabled_by is required"}}},
      {org, "", 400, nullptr},
      {org, R"({"plugins": "x", "enabled_by": "ops"})", 400, nullptr},
      {testing::UniqueId(), R"({"plugins": ["x"], "enabled_by": "ops"})", 404, {{"error", "org not found"}}},
      {"not-a-uuid", R"({"plugins": ["x"], "enabled_by": "ops"})", 500, {{"error", "failed to verify org"}}},
  };
  for (const auto& c : cases) {
    auto a = Put(c.org, c.body);
    ASSERT_FALSE(a.has_value()) << c.body;
    EXPECT_EQ(a.error().status, c.status) << c.body;
    if (c.want.is_null()) {
      EXPECT_FALSE(jsonx::GetString(a.error().body, "error").empty()) << c.body;
    } else {
      EXPECT_EQ(a.error().body, c.want) << c.body;
    }
  }
  // Read once after all cases: a refusal that had cleared or replaced the list would show here.
  EXPECT_EQ(Get(org)["plugins"][0]["plugin_name"], "keep");

  // GET checks the organisation the same way, so it gives the same two answers as PUT.
  for (auto [id, status, text] : {std::tuple{testing::UniqueId(), 404, "org not found"},
                                  std::tuple{std::string("x"), 500, "failed to verify org"}}) {
    auto a = GetAllowlist(Context(), testing::TestPool(), id);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().status, status);
    EXPECT_EQ(a.error().body, jsonx::Json({{"error", text}}));
  }
}

TEST_F(AllowlistTest, DatabaseOutageRefusesTheInstall) {
  auto down = db::Pool::Open("postgres://u@127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()) +
                             "/x?connect_timeout=2");
  // Opening the pool succeeds with no server behind the port; the failure appears at the first
  // query.
  ASSERT_TRUE(down.has_value());
  // The context's ten seconds leave room for the two-second connection timeout to expire first,
  // and bound the test if it does not.
  AllowlistDecision d = checkOrgPluginAllowlist(Context().WithTimeout(std::chrono::seconds(10)),
                                                **down, testing::UniqueId(), "a");
  EXPECT_TRUE(d.blocked);
  EXPECT_EQ(d.status, 500);
  // This text belongs to the organisation lookup, the first query of the check, which shows that
  // the outage stopped it there.
  EXPECT_EQ(d.reason, "failed to verify org");
}

}  // namespace
}  // namespace tolvanix::plugins
