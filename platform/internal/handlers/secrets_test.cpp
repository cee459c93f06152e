/*
 * Drives the secrets routes over HTTP on a live test server backed by a test database, and checks
 * answers, log lines and requested restarts. The fixture binds the same routes twice, once over
 * the working pool with the real guards and once under "/broken" over a pool that cannot connect.
 * Both handlers report to one recording restarter, which the tests empty after their setup steps
 * so that later checks see only the change under test. Canvas mode, the encryption key and the
 * global secrets are shared beyond one test, so the fixture resets them around each.
 */
#include "handlers/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/timefmt.h"
#include "httpx/client.h"
#include "testing/http.h"
#include "testing/secrets/secrets.h"
#include "testing/wsauth/wsauth.h"
#include "wsauth/guards.h"

namespace tolvanix::handlers {
namespace {

using registry::test::ScopedEncryptionKey;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using wsauth::test::BearerHeader;
using Json = jsonx::Json;

// SetUp gives this to the admin guard and Admin() sends it, so the two have to stay the same.
constexpr const char* kAdminToken = "secrets-test-admin-token";

// The workspace ids the automatic restart was asked for.
class Restarts : public registry::Restarter {
 public:
  // The lock is needed because handlers call this while serving requests, and the test reads the
  // list from its own thread. The trigger is not recorded.
  void RestartByID(const std::string& id, registry::RestartTrigger) override {
    std::lock_guard lock(mu_);
    ids_.push_back(id);
  }
  // Empties the list while reading it, so a call returns only the ids since the previous one.
  // Tests also call it and drop the result, to discard restarts caused by their setup.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(ids_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ids_;  // guarded by mu_
};

using Answer = testing::JsonAnswer;

// The secrets routes bound as the route table binds them, plus two sets the
// table does not have: the bundle route without its group guard (to reach
// the handler's own token check) and every route over a pool that cannot
// connect (to reach the failure answers).
class SecretsRoutesTest : public testing::StoresTest {
 protected:
  // The base class goes first, because the handler is built on the pool it brings up. Canvas mode
  // is forced off so that a test has to turn it on to be admitted without a token.
  void SetUp() override {
    testing::StoresTest::SetUp();
    wsauth::SetCanvasProxyActiveForTest(false);
    registry::test::ClearGlobalSecrets();
    handler_ = std::make_unique<SecretsHandler>(testing::TestPool(), wsauth::test::TestTokens(),
                                                &restarts_);
    auto& e = srv_.engine;
    Bind(e, "", *handler_, wsauth::WorkspaceAuth(wsauth::test::TestTokens()),
         wsauth::AdminAuth(wsauth::test::TestTokens(), kAdminToken));
    e.GET("/raw/workspaces/:id/secrets/values",
          [this](auto& req, auto& res) { handler_->Values(req, res); });
    broken_pool_ = wsauth::test::UnreachablePool();
    // Stops here on a null pool, which the next lines would dereference.
    ASSERT_NE(broken_pool_, nullptr);
    // The tokens sit on the broken pool too, so the bundle route under "/broken" already fails in
    // its token check, before a secret is loaded.
    broken_tokens_ = std::make_unique<wsauth::Tokens>(*broken_pool_);
    broken_ = std::make_unique<SecretsHandler>(*broken_pool_, *broken_tokens_, &restarts_);
    // Guards that let each request through, so the "/broken" routes need no credentials and the
    // answer comes from the handler.
    auto pass = [](httpx::Request& req, httpx::Response& res, const httpx::Handler& next) {
      next(req, res);
    };
    Bind(e, "/broken", *broken_, pass, pass);
    // Started last, once the routes are bound and both handlers exist.
    ASSERT_NO_FATAL_FAILURE(srv_.Start());
  }
  // Undoes what would leak into the next test: the canvas override, the encryption key and the
  // global rows. A leftover global secret would show up in the listings and bundles of other
  // workspaces. Workspaces may stay, because the tests create fresh ones.
  void TearDown() override {
    wsauth::SetCanvasProxyActiveForTest(std::nullopt);
    ScopedEncryptionKey::Use("");
    registry::test::ClearGlobalSecrets();
  }

  // The lambdas bound here keep a reference to h, so the handler must live as long as the engine
  // serves requests.
  static void Bind(httpx::Engine& e, const std::string& prefix, SecretsHandler& h,
                   httpx::Middleware workspace_guard, httpx::Middleware admin_guard) {
    // Turns a member function into a route handler. The pointer fn is captured by value because it
    // is a parameter of this lambda and is gone when a request arrives; h refers to the handler
    // itself, which stays.
    auto op = [&h](void (SecretsHandler::*fn)(httpx::Request&, httpx::Response&) const) {
      return [&h, fn](httpx::Request& req, httpx::Response& res) { (h.*fn)(req, res); };
    };
    auto ws = e.Group(prefix + "/workspaces/:id", {workspace_guard});
    ws.GET("/secrets", op(&SecretsHandler::List));
    ws.GET("/secrets/values", op(&SecretsHandler::Values));
    ws.POST("/secrets", op(&SecretsHandler::Set));
    ws.PUT("/secrets", op(&SecretsHandler::Set));
    ws.DELETE("/secrets/:key", op(&SecretsHandler::Delete));
    ws.GET("/model", op(&SecretsHandler::GetModel));
    // Both bases lead to the same three handlers over the same store. PUT is the exception: it is
    // bound for "/settings/secrets" alone, after the loop.
    for (const char* base : {"/settings/secrets", "/admin/secrets"}) {
      e.GET(prefix + base, op(&SecretsHandler::ListGlobal), {admin_guard});
      e.POST(prefix + base, op(&SecretsHandler::SetGlobal), {admin_guard});
      e.DELETE(prefix + base + "/:key", op(&SecretsHandler::DeleteGlobal), {admin_guard});
    }
    e.PUT(prefix + "/settings/secrets", op(&SecretsHandler::SetGlobal), {admin_guard});
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              httpx::ClientHeaders headers = {}) {
    // An empty body is sent without a content type, which is how the empty-body case in
    // BadKeysAndBodiesChangeNothing travels.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return testing::CallJson(client_,
                             {method, "http://" + srv_.Host() + path, std::move(headers), body});
  }
  Answer Admin(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call(method, path, body, BearerHeader(kAdminToken));
  }
  // A same-origin canvas request: the group admits it without a token.
  httpx::ClientHeaders Canvas() const { return {{"Referer", "http://" + srv_.Host() + "/"}}; }

  static std::string Secrets(const std::string& ws) { return "/workspaces/" + ws + "/secrets"; }
  // Goes through the JSON library so that keys and values are escaped; malformed bodies are
  // written by hand in the tests.
  static std::string Body(const std::string& key, const std::string& value) {
    return Json{{"key", key}, {"value", value}}.dump();
  }
  // The restarts asked for so far.
  std::vector<std::string> TakeRestarts() { return restarts_.Take(); }

  // Declared first so that it is destroyed last, since both handlers hold a pointer to it. For the
  // same reason the broken pool stands before the tokens and the handler built on it.
  Restarts restarts_;
  std::unique_ptr<SecretsHandler> handler_;  // made once the stores are up
  std::unique_ptr<db::Pool> broken_pool_;
  std::unique_ptr<wsauth::Tokens> broken_tokens_;
  std::unique_ptr<SecretsHandler> broken_;
  httpx::Client client_;
  wsauth::test::LiveServer srv_;  // last: stops before the handlers go
};

// Follows a key from a global value to a workspace value that hides it and, after the delete, back
// to the global one.
TEST_F(SecretsRoutesTest, WorkspaceSecretsSetListBundleDelete) {
  logx::Capture logs;
  std::string ws = wsauth::test::NewWorkspace();
  std::string token = wsauth::test::Issue(ws);
  auto auth = BearerHeader(token);
  ASSERT_EQ(Admin("POST", "/settings/secrets", Body("SHARED", "v-global-shared")).status, 200);
  ASSERT_EQ(Admin("POST", "/settings/secrets", Body("ONLY_GLOBAL", "v-global-only")).status, 200);
  // Drops the restarts of the two global sets, so the next check sees just the workspace's own two
  // changes.
  TakeRestarts();

  Answer set = Call("POST", Secrets(ws), Body("SHARED", "v-own-shared"), auth);
  ASSERT_EQ(set.status, 200) << set.response.body;
  EXPECT_EQ(set.body, Json({{"status", "saved"}, {"key", "SHARED"}}));
  // PUT is the same operation; a value of one blank is a value.
  EXPECT_EQ(Call("PUT", Secrets(ws), Body("ONLY_MINE", " "), auth).status, 200);
  // Two changes ask for two restarts; the handler does not fold them into one.
  EXPECT_THAT(TakeRestarts(), ElementsAre(ws, ws));

  Answer list = Call("GET", Secrets(ws), "", auth);
  ASSERT_EQ(list.status, 200) << list.response.body;
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : list.body) {
    entries.emplace_back(e["key"], e["scope"]);
    // The exact count of fields would catch an extra one, such as the value itself.
    EXPECT_EQ(e.size(), 5u) << e.dump();
    EXPECT_EQ(e["has_value"], true);
    EXPECT_TRUE(timefmt::ParseRFC3339(e.value("created_at", "")).has_value()) << e.dump();
    EXPECT_TRUE(timefmt::ParseRFC3339(e.value("updated_at", "")).has_value()) << e.dump();
  }
  // Workspace keys come before global ones, and SHARED appears once, under the workspace.
  // ONLY_MINE precedes SHARED although it was stored later, so the order is not that of insertion.
  EXPECT_THAT(entries,
              ElementsAre(std::pair{"ONLY_MINE", "workspace"}, std::pair{"SHARED", "workspace"},
                          std::pair{"ONLY_GLOBAL", "global"}));
  // The values set above start with "v-", apart from the blank one, so a single substring covers
  // them.
  EXPECT_THAT(list.response.body, Not(HasSubstr("v-")));

  Answer values = Call("GET", Secrets(ws) + "/values", "", auth);
  ASSERT_EQ(values.status, 200) << values.response.body;
  EXPECT_EQ(
      values.body,
      Json({{"SHARED", "v-own-shared"}, {"ONLY_GLOBAL", "v-global-only"}, {"ONLY_MINE", " "}}));

  Answer del = Call("DELETE", Secrets(ws) + "/SHARED", "", auth);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, Json({{"status", "deleted"}, {"key", "SHARED"}}));
  EXPECT_THAT(TakeRestarts(), ElementsAre(ws));
  // The workspace's row is gone and the global SHARED is out of this route's reach, so the second
  // delete is a 404 and restarts nothing.
  Answer again = Call("DELETE", Secrets(ws) + "/SHARED", "", auth);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Error(), "secret not found");
  EXPECT_THAT(TakeRestarts(), IsEmpty());
  // The global value shows through again.
  EXPECT_EQ(Call("GET", Secrets(ws) + "/values", "", auth).body.value("SHARED", ""),
            "v-global-shared");

  // The capture has run since the start of the test, so this covers the log lines of the sets,
  // reads and deletes above.
  for (const auto& line : logs.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("v-global"))) << line;
    EXPECT_THAT(line, Not(HasSubstr("v-own"))) << line;
  }
}

// Mixes readable and unreadable rows: one that does not open must fail the whole bundle, and the
// answer must name it.
TEST_F(SecretsRoutesTest, EncryptedBundleIsAllOrNothing) {
  std::string ws = wsauth::test::NewWorkspace();
  std::string other = wsauth::test::NewWorkspace();
  std::string token = wsauth::test::Issue(ws);
  std::string other_token = wsauth::test::Issue(other);
  auto auth = BearerHeader(token);
  {
    // The key is in force only inside this block; rows stored here are sealed under it.
    ScopedEncryptionKey key;
    ASSERT_EQ(Call("POST", Secrets(ws), Body("SEALED", "v-sealed"), auth).status, 200);
    auto row = registry::test::ReadRaw(ws, "SEALED");
    ASSERT_TRUE(row.has_value());
    // Version 1 marks a sealed row. Its bytes are 28 longer than the plaintext, so the 8 bytes of
    // "v-sealed" are stored as 36.
    EXPECT_EQ(row->version, 1);
    EXPECT_EQ(row->bytes.size(), std::string("v-sealed").size() + 28);
    EXPECT_EQ(Call("GET", Secrets(ws) + "/values", "", auth).body, Json({{"SEALED", "v-sealed"}}));
    // A global sealed under the key, later unreadable.
    ASSERT_EQ(Admin("POST", "/admin/secrets", Body("BROKEN", "v-broken")).status, 200);
  }
  // The key is gone from the configuration: sealed rows no longer open.
  ASSERT_EQ(Call("POST", Secrets(ws), Body("BROKEN", "v-own-plain"), auth).status, 200);
  // PLAIN and the workspace's own BROKEN are stored without a key and stay readable, so the
  // failure below comes from the two sealed rows alone.
  ASSERT_EQ(Call("POST", Secrets(ws), Body("PLAIN", "v-plain"), auth).status, 200);

  logx::Capture logs;
  Answer a = Call("GET", Secrets(ws) + "/values", "", auth);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.Error(), "one or more secrets failed to decrypt; refusing to return partial bundle");
  // The failing global counts although the workspace's own key hides it.
  EXPECT_EQ(a.body["failed_keys"], Json({"global:BROKEN", "workspace:SEALED"}));
  // Just "error" and "failed_keys": the values that did open, such as that of PLAIN, must not come
  // along.
  EXPECT_EQ(a.body.size(), 2u) << a.response.body;
  EXPECT_TRUE(logs.Contains(
      "secrets.Values: decrypt workspace SEALED failed (version=1): row was encrypted "
      "(version=1) but SECRETS_ENCRYPTION_KEY is unset; cannot decrypt"));
  EXPECT_TRUE(logs.Contains("secrets.Values: decrypt global BROKEN failed (version=1): "));

  // Every workspace's bundle fails on the global, while listings still work.
  Answer b = Call("GET", Secrets(other) + "/values", "", BearerHeader(other_token));
  // This workspace has no secrets of its own, so the failure comes from the global row alone.
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body["failed_keys"], Json({"global:BROKEN"}));
  // Three entries are SEALED, BROKEN and PLAIN; the global BROKEN is hidden by the workspace's
  // own. Listings work because they do not open values.
  EXPECT_EQ(Call("GET", Secrets(ws), "", auth).body.size(), 3u);
  EXPECT_EQ(Admin("GET", "/settings/secrets").body.size(), 1u);
}

// Checks the bundle's token rule twice: through the group guard, and on the "/raw" route where
// only the handler's own check stands.
TEST_F(SecretsRoutesTest, BundleDemandsTheWorkspaceTokenEvenFromTheCanvas) {
  std::string ws = wsauth::test::NewWorkspace();
  std::string token = wsauth::test::Issue(ws);
  std::string other_token = wsauth::test::Issue(wsauth::test::NewWorkspace());
  // No token is issued for this one, which is the case the token check lets through.
  std::string legacy = wsauth::test::NewWorkspace();
  wsauth::SetCanvasProxyActiveForTest(true);
  ASSERT_EQ(Call("POST", Secrets(ws), Body("K", "v"), BearerHeader(token)).status, 200);

  // The canvas may list, but not read values.
  EXPECT_EQ(Call("GET", Secrets(ws), "", Canvas()).status, 200);
  // Rows with a "/raw" path skip the group guard, so their answers show the handler's check. A
  // token of another workspace counts as invalid, while a header that is not a bearer token counts
  // as missing. An empty error goes with a 200.
  struct Case {
    const char* name;
    std::string path;
    httpx::ClientHeaders headers;
    int status;
    std::string error;
  } cases[] = {
      {"canvas without token", Secrets(ws) + "/values", Canvas(), 401,
       "missing workspace auth token"},
      {"own token", Secrets(ws) + "/values", BearerHeader(token), 200, ""},
      {"handler: no token",
       "/raw" + Secrets(ws) + "/values",
       {},
       401,
       "missing workspace auth token"},
      {"handler: another workspace's token", "/raw" + Secrets(ws) + "/values",
       BearerHeader(other_token), 401, "invalid workspace auth token"},
      {"handler: malformed header",
       "/raw" + Secrets(ws) + "/values",
       {{"Authorization", "Basic " + token}},
       401,
       "missing workspace auth token"},
      {"handler: own token", "/raw" + Secrets(ws) + "/values", BearerHeader(token), 200, ""},
      // A workspace that never had a token is let through; no secrets at all
      // give an empty object.
      {"handler: legacy workspace", "/raw" + Secrets(legacy) + "/values", {}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("GET", c.path, "", c.headers);
    EXPECT_EQ(a.status, c.status) << a.response.body;
    EXPECT_EQ(a.Error(), c.error);
  }
  EXPECT_EQ(Call("GET", "/raw" + Secrets(legacy) + "/values").response.body, "{}");
}

// Sends refused bodies to a workspace route and a global one, then checks that neither table nor
// the restart list changed.
TEST_F(SecretsRoutesTest, BadKeysAndBodiesChangeNothing) {
  std::string ws = wsauth::test::NewWorkspace();
  auto auth = BearerHeader(wsauth::test::Issue(ws));
  const std::string kKeyRule = "secret key must not contain \"=\" or NUL";
  // The rows go from the body as a whole to single fields and then to the key rule. An empty
  // string or null counts as a missing field, whereas a number is a type error. An empty value is
  // refused too, although a single blank is accepted elsewhere in these tests.
  struct Case {
    std::string body;
    std::string error;  // "" : any parser text
  } cases[] = {
      {"", "request body is empty"},
      {"[1]", "request body must be a JSON object"},
      {"{\"key\":", ""},
      {R"({"value": "v"})", "field \"key\" is required"},
      {R"({"key": "", "value": "v"})", "field \"key\" is required"},
      {R"({"key": null, "value": "v"})", "field \"key\" is required"},
      {R"({"key": "K"})", "field \"value\" is required"},
      {R"({"key": "K", "value": ""})", "field \"value\" is required"},
      {R"({"key": 7, "value": "v"})", "field \"key\" must be a string"},
      {R"({"key": "K", "value": 7})", "field \"value\" must be a string"},
      {R"({"key": "A=B", "value": "v"})", kKeyRule},
      {R"({"key": "=", "value": "v"})", kKeyRule},
      {R"({"key": "A\u0000B", "value": "v"})", kKeyRule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Both set routes share one body check, so the same input must give the same text on each.
    for (Answer a :
         {Call("POST", Secrets(ws), c.body, auth), Admin("PUT", "/settings/secrets", c.body)}) {
      EXPECT_EQ(a.status, 400) << a.response.body;
      // The wording for cut-off JSON belongs to the parser, so only the status is checked there.
      if (!c.error.empty()) {
        EXPECT_EQ(a.Error(), c.error);
      }
    }
  }
  // Compares the raw text, so an empty listing has to be "[]" and not null.
  EXPECT_EQ(Call("GET", Secrets(ws), "", auth).response.body, "[]");
  EXPECT_EQ(Admin("GET", "/settings/secrets").response.body, "[]");
  EXPECT_THAT(TakeRestarts(), IsEmpty());
}

// Uses canvas requests because they pass the group guard without a token tied to one workspace, so
// the handler's own id check is what answers.
TEST_F(SecretsRoutesTest, WorkspaceRoutesRefuseIdsThatAreNotLowerCaseUUIDs) {
  std::string ws = wsauth::test::NewWorkspace();
  wsauth::SetCanvasProxyActiveForTest(true);
  ASSERT_EQ(Call("POST", Secrets(ws), Body("MODEL_PROVIDER", "m-1"), Canvas()).status, 200);
  TakeRestarts();
  // The ids fail for different reasons: upper case, no UUID form at all, 37 characters, and the
  // right length with a "g" as the last of the 36.
  for (const std::string& id :
       {wsauth::test::Upper(ws), std::string("not-a-uuid"), ws + "0", ws.substr(0, 35) + "g"}) {
    SCOPED_TRACE(id);
    for (Answer a : {Call("GET", Secrets(id), "", Canvas()),
                     Call("GET", Secrets(id) + "/values", "", Canvas()),
                     Call("POST", Secrets(id), Body("K", "v"), Canvas()),
                     Call("DELETE", Secrets(id) + "/MODEL_PROVIDER", "", Canvas())}) {
      EXPECT_EQ(a.status, 400) << a.response.body;
      // For the bundle route this also fixes the order of checks: a canvas request without a token
      // gets the 400 for its id, not the 401.
      EXPECT_EQ(a.Error(), "invalid workspace ID");
    }
  }
  EXPECT_THAT(TakeRestarts(), IsEmpty());
  // The model route hands the id to the database as it came.
  Answer upper = Call("GET", "/workspaces/" + wsauth::test::Upper(ws) + "/model", "", Canvas());
  // The database reads a UUID in either case, so the upper-case id finds the row stored under the
  // lower-case one.
  EXPECT_EQ(upper.status, 200);
  EXPECT_EQ(upper.body, Json({{"model", "m-1"}, {"source", "workspace_secrets"}}));
  Answer bad = Call("GET", "/workspaces/not-a-uuid/model", "", Canvas());
  // Text that is no UUID makes the query itself fail, hence 500 here where the other routes answer
  // 400.
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.Error(), "query failed");
}

// Walks the model route through its answers: no row, a global row only, a row of the workspace, a
// row that does not open, and no row again.
TEST_F(SecretsRoutesTest, ModelComesFromTheWorkspaceSecretOnly) {
  std::string ws = wsauth::test::NewWorkspace();
  auto auth = BearerHeader(wsauth::test::Issue(ws));
  const std::string model = "/workspaces/" + ws + "/model";
  const Json kDefault = {{"model", ""}, {"source", "default"}};
  EXPECT_EQ(Call("GET", model, "", auth).body, kDefault);
  ASSERT_EQ(Admin("POST", "/settings/secrets", Body("MODEL_PROVIDER", "global-model")).status, 200);
  // The global MODEL_PROVIDER does not change the answer, although the bundle route would merge it
  // in.
  EXPECT_EQ(Call("GET", model, "", auth).body, kDefault);
  TakeRestarts();

  ScopedEncryptionKey key;
  ASSERT_EQ(Call("POST", Secrets(ws), Body("MODEL_PROVIDER", "provider:model-x"), auth).status,
            200);
  EXPECT_THAT(TakeRestarts(), ElementsAre(ws));
  Answer a = Call("GET", model, "", auth);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Json({{"model", "provider:model-x"}, {"source", "workspace_secrets"}}));

  // Swaps the key under a row that is already stored, so the query succeeds and opening the value
  // fails.
  ScopedEncryptionKey::Use(registry::test::kOtherKey);
  Answer wrong_key = Call("GET", model, "", auth);
  EXPECT_EQ(wrong_key.status, 500);
  EXPECT_EQ(wrong_key.Error(), "failed to decrypt");

  // Deleting works under the wrong key because the value is not opened, and the route falls back
  // to the default.
  ASSERT_EQ(Call("DELETE", Secrets(ws) + "/MODEL_PROVIDER", "", auth).status, 200);
  EXPECT_EQ(Call("GET", model, "", auth).body, kDefault);
}

// Sorts workspaces into those a global change must restart and those it must leave alone, then
// changes global keys over the different routes and checks both groups.
TEST_F(SecretsRoutesTest, GlobalRoutesAndTheWorkspacesTheyRestart) {
  // Creates a workspace in a given status and, unless runtime is null, overwrites its runtime. It
  // uses EXPECT because ASSERT returns without a value and cannot stand in a lambda that returns
  // an id.
  auto make = [](const std::string& status, const char* runtime) {
    std::string id = wsauth::test::NewWorkspace(status);
    if (runtime != nullptr) {
      EXPECT_TRUE(testing::TestPool()
                      .Exec(Context(), "UPDATE workspaces SET runtime = $2 WHERE id = $1", id,
                            std::string(runtime))
                      .has_value());
    }
    return id;
  };
  // Being offline, failed or hibernated does not exempt a workspace. What exempts it is being
  // paused or removed, or having the "external" runtime even while online.
  std::vector<std::string> reached = {make("online", nullptr), make("failed", "langgraph"),
                                      make("offline", "claude-code"), make("hibernated", nullptr)};
  std::vector<std::string> spared = {make("paused", nullptr), make("removed", nullptr),
                                     make("online", "external")};
  // Online like the first of the reached ones, so the keys it sets below are the only reason it is
  // spared.
  std::string own = make("online", nullptr);
  spared.push_back(own);
  // Its own values hide every global key below.
  auto own_auth = BearerHeader(wsauth::test::Issue(own));
  for (const char* key : {"GLOBAL_A", "GLOBAL_B", "GLOBAL_C"}) {
    ASSERT_EQ(Call("POST", Secrets(own), Body(key, "v-own"), own_auth).status, 200);
  }
  // Discards the three restarts that the workspace's own sets asked for.
  TakeRestarts();

  // Counts the known ids instead of comparing whole lists, so the order and further workspaces in
  // the database do not matter. A reached workspace must appear exactly once, not merely at least
  // once.
  auto check_restarts = [&](const char* step) {
    SCOPED_TRACE(step);
    std::vector<std::string> got = TakeRestarts();
    for (const auto& id : reached) EXPECT_EQ(std::count(got.begin(), got.end(), id), 1) << id;
    for (const auto& id : spared) EXPECT_EQ(std::count(got.begin(), got.end(), id), 0) << id;
  };

  logx::Capture logs;
  struct Set {
    const char* method;
    const char* path;
    const char* key;
  } sets[] = {{"PUT", "/settings/secrets", "GLOBAL_A"},
              {"POST", "/settings/secrets", "GLOBAL_B"},
              {"POST", "/admin/secrets", "GLOBAL_C"}};
  for (const auto& s : sets) {
    Answer a = Admin(s.method, s.path, Body(s.key, "v"));
    EXPECT_EQ(a.status, 200) << a.response.body;
    EXPECT_EQ(a.body, Json({{"status", "saved"}, {"key", s.key}, {"scope", "global"}}));
    check_restarts(s.key);
  }
  EXPECT_TRUE(logs.Contains("Global secret GLOBAL_A changed: auto-restarting "));

  // The keys were stored over two different bases, and both bases must list all three.
  for (const char* path : {"/settings/secrets", "/admin/secrets"}) {
    Answer list = Admin("GET", path);
    ASSERT_EQ(list.status, 200);
    std::vector<std::string> keys;
    for (const auto& e : list.body) {
      keys.push_back(e["key"]);
      EXPECT_EQ(e["scope"], "global");
      EXPECT_EQ(e["has_value"], true);
      EXPECT_FALSE(e.contains("value"));
    }
    EXPECT_THAT(keys, ElementsAre("GLOBAL_A", "GLOBAL_B", "GLOBAL_C"));
  }

  Answer del = Admin("DELETE", "/admin/secrets/GLOBAL_A");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, Json({{"status", "deleted"}, {"key", "GLOBAL_A"}, {"scope", "global"}}));
  // The delete reaches the same group as the set did: the spared workspace still has its own
  // GLOBAL_A, so losing the global one changes nothing for it.
  check_restarts("delete");
  Answer missing = Admin("DELETE", "/settings/secrets/GLOBAL_A");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Error(), "secret not found");
  // A delete that found no row changed no environment, so it restarts nobody.
  EXPECT_THAT(TakeRestarts(), IsEmpty());
  // Admin routes keep their guard.
  EXPECT_EQ(Call("POST", "/settings/secrets", Body("GLOBAL_D", "v")).status, 401);
}

// The global table out of reach for a scope, renamed away and back.
class HiddenGlobalTable {
 public:
  HiddenGlobalTable() { Rename("global_secrets", "global_secrets_hidden"); }
  // Puts the name back when the test body ends, before TearDown clears the global secrets.
  ~HiddenGlobalTable() { Rename("global_secrets_hidden", "global_secrets"); }
  HiddenGlobalTable(const HiddenGlobalTable&) = delete;
  HiddenGlobalTable& operator=(const HiddenGlobalTable&) = delete;

 private:
  static void Rename(const std::string& from, const std::string& to) {
    // A table name cannot be a bound parameter, so it is joined into the statement; the names come
    // from the two calls above.
    auto st = testing::TestPool().ExecBatch("ALTER TABLE " + from + " RENAME TO " + to);
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
};

// One failed table, two answers: the listing carries on with what it has, and the bundle refuses.
TEST_F(SecretsRoutesTest, UnreadableGlobalTable) {
  std::string ws = wsauth::test::NewWorkspace();
  auto auth = BearerHeader(wsauth::test::Issue(ws));
  ASSERT_EQ(Call("POST", Secrets(ws), Body("OWN", "v-own"), auth).status, 200);
  logx::Capture logs;
  // Hidden only now, after the workspace's key is stored and the log capture has begun.
  HiddenGlobalTable hidden;
  // The listing goes on with the workspace's keys.
  Answer list = Call("GET", Secrets(ws), "", auth);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.size(), 1u) << list.response.body;
  EXPECT_TRUE(logs.Contains("List global secrets (merged) error: "));
  // The bundle would miss every global key: it is refused, not cut short.
  Answer values = Call("GET", Secrets(ws) + "/values", "", auth);
  EXPECT_EQ(values.status, 500) << values.response.body;
  EXPECT_EQ(values.Error(), "query failed");
  EXPECT_TRUE(logs.Contains("secrets.Values: load secrets of " + ws + " failed: "));
}

// Sends each kind of request to the handler on the unreachable pool. Clients must get a fixed
// short text, while the details go to the log where the handler writes one.
TEST_F(SecretsRoutesTest, StoreFailuresAnswerFixedTextsAndRestartNothing) {
  std::string ws = wsauth::test::NewWorkspace();
  logx::Capture logs;
  // The bundle row differs from the rest: its text and log line come from the token check, which
  // fails before the secrets are queried.
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    std::string error;
    std::string log;  // "" : nothing is logged
  } cases[] = {
      {"GET", Secrets(ws), "", "query failed", "List secrets error: "},
      {"GET", Secrets(ws) + "/values", "", "auth check failed",
       "wsauth: secrets.Values: token check for " + ws + " failed: "},
      {"POST", Secrets(ws), Body("K", "v-value"), "failed to save secret", "Set secret error: "},
      {"DELETE", Secrets(ws) + "/K", "", "failed to delete secret", ""},
      {"GET", "/workspaces/" + ws + "/model", "", "query failed", ""},
      {"GET", "/settings/secrets", "", "query failed", "List global secrets error: "},
      {"POST", "/admin/secrets", Body("K", "v-value"), "failed to save",
       "Set global secret error: "},
      {"DELETE", "/settings/secrets/K", "", "failed to delete", ""},
  };
  for (const auto& c : cases) {
    // The inner parentheses build a std::string first; without them the expression would add two
    // character pointers and not compile.
    SCOPED_TRACE(c.method + (" " + c.path));
    Answer a = Call(c.method, "/broken" + c.path, c.body);
    EXPECT_EQ(a.status, 500) << a.response.body;
    EXPECT_EQ(a.Error(), c.error);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Contains(c.log)) << c.log;
    }
  }
  // Called directly, because over the routes a failed save or delete returns before getting here.
  // The failure is logged and does not reach the caller.
  broken_->restartAllAffectedByGlobalKey("K");
  EXPECT_TRUE(
      logs.Contains("Global secret K: failed to list affected workspaces for auto-restart: "));
  // Covers the failed requests and the direct call alike, as the broken handler reports to the
  // same recorder.
  EXPECT_THAT(TakeRestarts(), IsEmpty());
  // Both POST bodies carry "v-value", so this would catch a store error that repeats the secret in
  // its message.
  for (const auto& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr("v-value"))) << line;
}

}  // namespace
}  // namespace tolvanix::handlers
