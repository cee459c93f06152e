/*
 * Runs the secret store against the test database: key checks, sealing, upserts, deletes, the
 * merge of global and workspace secrets, and the choice of workspaces a global change reaches.
 * SetWorkspace and SetGlobal seal a value and upsert it; the tests then read the raw row back or
 * call the function under test. The encryption key is state shared outside the fixture, so whether
 * a ScopedEncryptionKey is alive when a row is written decides the version that row gets, and the
 * key loaded later decides whether it opens.
 */
#include "registry/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/crypto.h"
#include "testing/secrets/secrets.h"
#include "testing/stores.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::registry {
namespace {
using test::ScopedEncryptionKey;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using tolvanix::testing::TestPool;

// Global secrets belong to no workspace, so rows left by one test would enter another test's
// merge; they are cleared before each test. Workspace rows stay apart because a test creates the
// workspaces it writes to.
class SecretsStoreTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    test::ClearGlobalSecrets();
  }
  // Use changes the key beyond the scope of the test that called it, so it is reset here after
  // each test.
  void TearDown() override { ScopedEncryptionKey::Use(""); }

  // Seals under the key in force at the call, so a test switches modes by changing the key between
  // calls. ASSERT returns only from this helper: after a failed write the test is marked failed,
  // but its body runs on.
  static void SetWorkspace(const std::string& ws, const std::string& key, const std::string& v) {
    auto sealed = SealSecret(v);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    auto st = UpsertWorkspaceSecret(Context(), TestPool(), ws, key, *sealed);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  static void SetGlobal(const std::string& key, const std::string& v) {
    auto sealed = SealSecret(v);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    auto st = UpsertGlobalSecret(Context(), TestPool(), key, *sealed);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
};

// Lower case, dots, hyphens and even a lone space pass. The NUL cases give an explicit length
// because a string built from the bare literal would end at the NUL: "NUL\0KEY" would shrink from
// 7 bytes to the valid key "NUL".
TEST(SecretKeyTest, RefusesKeysThatWouldSetAnotherVariable) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"OPENAI_API_KEY", true},
      {"lower.case-and spaces", true},
      {" ", true},
      {"", false},
      {"A=B", false},
      {"=", false},
      {"TRAILING=", false},
      {std::string("NUL\0KEY", 7), false},
      {std::string("\0", 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.key));
    auto st = ValidateSecretKey(c.key);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st.has_value()) {
      EXPECT_TRUE(IsInvalidArgument(st.error()));
    }
  }
}

// No key is loaded here, so sealing must pass the bytes through unchanged and mark them with the
// plaintext version.
TEST_F(SecretsStoreTest, PlainModeStoresTheValueWithVersionZero) {
  std::string ws = wsauth::test::NewWorkspace();
  SetWorkspace(ws, "PLAIN", "plain value");
  auto row = test::ReadRaw(ws, "PLAIN");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->bytes, "plain value");
  EXPECT_EQ(row->version, crypto::kEncryptionVersionPlaintext);
}

TEST_F(SecretsStoreTest, EncryptedModeSealsWithVersionOneAndOpensAgain) {
  ScopedEncryptionKey key;
  std::string ws = wsauth::test::NewWorkspace();
  const std::string value = "sk-very-secret";
  SetWorkspace(ws, "SEALED", value);
  SetGlobal("SEALED_GLOBAL", value);
  // One body checks both tables: ReadRaw takes an empty owner to mean the global table. The braced
  // list needs a single element type, hence std::string() beside ws.
  for (const auto& [owner, k] :
       {std::pair{ws, "SEALED"}, std::pair{std::string(), "SEALED_GLOBAL"}}) {
    SCOPED_TRACE(k);
    auto row = test::ReadRaw(owner, k);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->version, crypto::kEncryptionVersionAESGCM);
    // AES-GCM does not pad, so the overhead is constant: the 14-byte value is stored as 42 bytes.
    EXPECT_EQ(row->bytes.size(), value.size() + 28);
    EXPECT_EQ(row->bytes.find(value), std::string::npos);
    // Opens the bytes read from the table, not SealSecret's own result, so binary data must
    // survive the trip through the database.
    auto plain = OpenSecret({k, row->bytes, row->version});
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(*plain, value);
  }
}

TEST_F(SecretsStoreTest, UpsertKeepsCreatedAtAndTakesTheNewVersion) {
  std::string ws = wsauth::test::NewWorkspace();
  SetWorkspace(ws, "ROTATE", "first");
  SetGlobal("ROTATE_GLOBAL", "first");
  auto ws_before = test::ReadRaw(ws, "ROTATE");
  auto global_before = test::ReadRaw("", "ROTATE_GLOBAL");
  ASSERT_TRUE(ws_before.has_value() && global_before.has_value());

  // The key is configured between the two writes.
  ScopedEncryptionKey key;
  // The rows now hold version 0. If the upsert replaced the bytes but left that version,
  // OpenSecret would return the ciphertext as if it were the value.
  SetWorkspace(ws, "ROTATE", "second");
  SetGlobal("ROTATE_GLOBAL", "second");
  for (const auto& [owner, k, before] :
       {std::tuple{ws, "ROTATE", *ws_before},
        std::tuple{std::string(), "ROTATE_GLOBAL", *global_before}}) {
    SCOPED_TRACE(k);
    auto after = test::ReadRaw(owner, k);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(before.version, 0);
    EXPECT_EQ(after->version, 1);
    EXPECT_NE(after->bytes, before.bytes);
    EXPECT_EQ(after->created_us, before.created_us);
    // The second write must stamp its own time here, while created_us above must still be the
    // first write's.
    EXPECT_GT(after->updated_us, before.updated_us);
    EXPECT_EQ(OpenSecret({k, after->bytes, after->version}).value_or(""), "second");
  }
}

TEST_F(SecretsStoreTest, OpenFollowsTheRowVersion) {
  ScopedEncryptionKey key;
  // These bytes serve several cases below, so ScopedEncryptionKey must load kTestKey: the third
  // case opens them with that key.
  auto sealed = SealSecret("v");
  ASSERT_TRUE(sealed.has_value());
  // An empty want means opening must fail. An empty error beside it leaves the message unchecked,
  // as for the row sealed under another key.
  struct Case {
    const char* name;
    std::string key;  // loaded before opening; "" is plain mode
    StoredSecret row;
    std::optional<std::string> want;
    std::string error;
  } cases[] = {
      {"plain row with a key loaded", std::string(test::kTestKey), {"K", "plain", 0}, "plain", ""},
      {"plain row in plain mode", "", {"K", "plain", 0}, "plain", ""},
      {"sealed row with its key", std::string(test::kTestKey), {"K", sealed->bytes, 1}, "v", ""},
      {"sealed row in plain mode",
       "",
       {"K", sealed->bytes, 1},
       std::nullopt,
       "row was encrypted (version=1) but SECRETS_ENCRYPTION_KEY is unset; cannot decrypt"},
      {"sealed row under another key",
       std::string(test::kOtherKey),
       {"K", sealed->bytes, 1},
       std::nullopt,
       ""},
      {"unknown version",
       std::string(test::kTestKey),
       {"K", "x", 2},
       std::nullopt,
       "unknown encryption_version=2; platform upgrade required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case loads its own key, so none depends on what the case before it left. The row's
    // version picks the method: version 0 opens with or without a key.
    ScopedEncryptionKey::Use(c.key);
    auto plain = OpenSecret(c.row);
    // Must be an ASSERT: the lines below dereference plain or take its error according to want,
    // which is valid only when the two agree.
    ASSERT_EQ(plain.has_value(), c.want.has_value());
    if (c.want.has_value()) {
      EXPECT_EQ(*plain, *c.want);
    } else if (!c.error.empty()) {
      EXPECT_EQ(plain.error().message(), c.error);
    }
  }
}

TEST_F(SecretsStoreTest, MergeTakesGlobalsFirstAndWorkspaceKeysWin) {
  std::string ws = wsauth::test::NewWorkspace();
  std::string other = wsauth::test::NewWorkspace();
  SetGlobal("SHARED", "global");
  SetGlobal("ONLY_GLOBAL", "g");
  SetWorkspace(ws, "SHARED", "mine");
  SetWorkspace(ws, "ONLY_MINE", "m");
  SetWorkspace(other, "OTHERS", "not mine");

  // SHARED is first set to "global" and then replaced by "mine"; OTHERS belongs to the second
  // workspace and must not appear.
  MergedSecrets merged = LoadMergedSecrets(Context(), TestPool(), ws);
  EXPECT_TRUE(merged.Complete());
  EXPECT_EQ(merged.values, (std::map<std::string, std::string>{
                               {"SHARED", "mine"}, {"ONLY_GLOBAL", "g"}, {"ONLY_MINE", "m"}}));

  // The listing is two sorted runs, not one: ONLY_GLOBAL sorts before ONLY_MINE but comes last
  // because it is global, and the hidden global SHARED is left out.
  auto listing = ListMergedSecretInfo(Context(), TestPool(), ws);
  ASSERT_TRUE(listing.has_value()) << listing.error().message();
  EXPECT_FALSE(listing->global_error.has_value());
  std::vector<std::pair<std::string, SecretScope>> got;
  for (const auto& e : listing->entries) got.emplace_back(e.key, e.scope);
  EXPECT_THAT(got, ElementsAre(std::pair{"ONLY_MINE", SecretScope::kWorkspace},
                               std::pair{"SHARED", SecretScope::kWorkspace},
                               std::pair{"ONLY_GLOBAL", SecretScope::kGlobal}));
}

TEST_F(SecretsStoreTest, MergeCollectsEveryRowThatFailsToOpen) {
  std::string ws = wsauth::test::NewWorkspace();
  {
    // The key lives only to the end of this block, so the two rows stay sealed with version 1
    // while later writes are plain.
    ScopedEncryptionKey key;
    SetGlobal("SEALED_GLOBAL", "hidden by the workspace");
    SetWorkspace(ws, "SEALED_OWN", "x");
  }
  // Plain mode now: the sealed rows cannot be opened; plain rows still can.
  SetWorkspace(ws, "SEALED_GLOBAL", "own value");
  SetGlobal("PLAIN_GLOBAL", "p");
  // Inserted raw because SealSecret stamps only the current version and could not produce a row
  // with version 9.
  test::InsertRawWorkspaceSecret(ws, "FUTURE", "?", 9);

  MergedSecrets merged = LoadMergedSecrets(Context(), TestPool(), ws);
  EXPECT_FALSE(merged.Complete());
  std::vector<std::string> names;
  for (const auto& f : merged.failures) names.push_back(f.Name());
  // Globals are read first; the workspace rows come in no fixed order.
  ASSERT_EQ(names.size(), 3u);
  // Listed although the workspace has its own SEALED_GLOBAL: a replaced global is still opened,
  // and its failure is kept.
  EXPECT_EQ(names[0], "global:SEALED_GLOBAL");
  EXPECT_THAT(std::vector<std::string>(names.begin() + 1, names.end()),
              UnorderedElementsAre("workspace:SEALED_OWN", "workspace:FUTURE"));
  EXPECT_EQ(merged.values.at("PLAIN_GLOBAL"), "p");
  // The failed global does not block the workspace's value for the same key.
  EXPECT_EQ(merged.values.at("SEALED_GLOBAL"), "own value");
}

TEST_F(SecretsStoreTest, DeleteReportsWhetherARowWent) {
  std::string ws = wsauth::test::NewWorkspace();
  SetWorkspace(ws, "GONE", "v");
  SetGlobal("GONE", "v");
  // The fallback is the opposite of the expected value in each of these checks, so a query error
  // fails the test instead of passing as "deleted" or "not deleted".
  EXPECT_EQ(DeleteWorkspaceSecret(Context(), TestPool(), ws, "GONE").value_or(false), true);
  EXPECT_EQ(DeleteWorkspaceSecret(Context(), TestPool(), ws, "GONE").value_or(true), false);
  EXPECT_FALSE(test::ReadRaw("", "GONE") == std::nullopt);  // the global stays
  EXPECT_EQ(DeleteGlobalSecret(Context(), TestPool(), "GONE").value_or(false), true);
  EXPECT_EQ(DeleteGlobalSecret(Context(), TestPool(), "GONE").value_or(true), false);
}

TEST_F(SecretsStoreTest, TransactionFormRollsBackWithItsCaller) {
  std::string ws = wsauth::test::NewWorkspace();
  auto sealed = SealSecret("v");
  ASSERT_TRUE(sealed.has_value());
  // The callback writes and then returns an error without throwing; Tx must roll back on that as
  // well.
  auto st = TestPool().Tx(Context(), [&](pqxx::work& w) -> Status {
    UpsertWorkspaceSecret(w, ws, "IN_TX", *sealed);
    UpsertWorkspaceSecret(w, ws, "IN_TX", *sealed);  // an upsert, not a duplicate
    return Internal("caller gives up");
  });
  EXPECT_FALSE(st.has_value());
  EXPECT_FALSE(test::ReadRaw(ws, "IN_TX").has_value());

  // A workspace that does not exist is refused by the reference.
  auto orphan = TestPool().Tx(Context(), [&](pqxx::work& w) -> Status {
    UpsertWorkspaceSecret(w, testing::UniqueId(), "K", *sealed);
    // The callback itself reports success, so the error in orphan can only come from the database
    // refusing the row.
    return Ok();
  });
  EXPECT_FALSE(orphan.has_value());
}

TEST_F(SecretsStoreTest, GlobalChangeReachesOnlyWorkspacesThatUseTheGlobal) {
  // Without a runtime the column keeps what NewWorkspace stored. The check inside is EXPECT
  // because ASSERT returns void, which a lambda returning a string does not allow.
  auto make = [](const std::string& status, std::optional<std::string> runtime) {
    std::string id = wsauth::test::NewWorkspace(status);
    if (runtime.has_value()) {
      auto r = TestPool().Exec(Context(), "UPDATE workspaces SET runtime = $2 WHERE id = $1", id,
                               *runtime);
      EXPECT_TRUE(r.has_value());
    }
    return id;
  };
  std::string online = make("online", std::nullopt);
  std::string failed = make("failed", "langgraph");
  std::string offline = make("offline", "claude-code");
  std::string hibernated = make("hibernated", std::nullopt);
  std::string paused = make("paused", std::nullopt);
  std::string removed = make("removed", std::nullopt);
  std::string external = make("online", "external");
  std::string own_value = make("online", std::nullopt);
  // Only a secret of the same key hides the global: own_value drops out, while other_key, holding
  // a different key, is still reached.
  SetWorkspace(own_value, "AFFECTS", "mine");
  std::string other_key = make("online", std::nullopt);
  SetWorkspace(other_key, "SOMETHING_ELSE", "x");

  // No global named AFFECTS is written in this test: the answer depends on the workspaces and
  // their own secrets, not on the global row.
  auto ids = WorkspacesAffectedByGlobalKey(Context(), TestPool(), "AFFECTS");
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  // Only membership is checked, so other workspaces in the table that also qualify do not disturb
  // the test.
  std::set<std::string> got(ids->begin(), ids->end());
  for (const auto& id : {online, failed, offline, hibernated, other_key}) {
    EXPECT_TRUE(got.contains(id)) << id;
  }
  for (const auto& id : {paused, removed, external, own_value}) {
    EXPECT_FALSE(got.contains(id)) << id;
  }
}

TEST_F(SecretsStoreTest, MergeReportsTablesItCouldNotRead) {
  std::string ws = wsauth::test::NewWorkspace();
  // Written through the working pool, so the empty values below come from the failed read and not
  // from a workspace without secrets.
  SetWorkspace(ws, "K", "v");
  auto broken = wsauth::test::UnreachablePool();
  ASSERT_NE(broken, nullptr);
  MergedSecrets merged = LoadMergedSecrets(Context(), *broken, ws);
  EXPECT_FALSE(merged.Complete());
  EXPECT_TRUE(merged.global_error.has_value());
  // Both errors must be set: a failed global read does not stop the workspace read.
  EXPECT_TRUE(merged.workspace_error.has_value());
  EXPECT_TRUE(merged.values.empty());
  // failures is for rows that were read but not opened; a table that could not be read adds none.
  EXPECT_TRUE(merged.failures.empty());
}

}  // namespace
}  // namespace tolvanix::registry
