#include "artifacts/links.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "db/postgres.h"
#include "testing/artifacts/fake_artifacts.h"
#include "testing/stores.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::artifacts {
namespace {

using testing::FakeArtifacts;

constexpr const char* kToken = "cf-api-secret-token";
constexpr const char* kNamespace = "team ns";  // escaped as one path segment
constexpr const char* kNotConfigured =
    "Cloudflare Artifacts not configured — set CF_ARTIFACTS_API_TOKEN and CF_ARTIFACTS_NAMESPACE";

class LinksTest : public testing::StoresTest {
 protected:
  void SetUp() override {
    testing::StoresTest::SetUp();
    if (HasFatalFailure()) return;
    ws_ = wsauth::test::NewWorkspace();
  }
  Links Make(db::Pool& pool, std::string token = kToken, std::string ns = kNamespace) {
    return Links(pool,
                 {.base_url = fake_.BaseURL() + "/", .api_token = token, .namespace_name = ns},
                 httpx::Client(ClientOptions("")));
  }
  Links Make() { return Make(testing::TestPool()); }
  static std::string Error(const Reply& r) { return jsonx::GetString(r.body, "error"); }
  std::string Api() const { return "/v1/api/namespaces/team%20ns"; }

  FakeArtifacts fake_;
  std::string ws_;
};

TEST_F(LinksTest, UnconfiguredRoutesAnswer503WithoutAnyCall) {
  logx::Capture cap;
  for (auto [token, ns] : {std::pair{"", kNamespace}, std::pair{kToken, ""}}) {
    Links links = Make(testing::TestPool(), token, ns);
    EXPECT_FALSE(links.configured());
    for (const Reply& r : {links.Create(Context(), ws_, "{}"), links.Get(Context(), ws_),
                           links.Fork(Context(), ws_, R"({"name":"f"})"),
                           links.Token(Context(), ws_, "{}")}) {
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(Error(r), kNotConfigured);
    }
  }
  EXPECT_TRUE(fake_.Calls().empty());
  EXPECT_TRUE(cap.Contains(
      "artifacts: CF_ARTIFACTS_API_TOKEN or CF_ARTIFACTS_NAMESPACE not set — demo endpoints will "
      "return 503"));
}

TEST_F(LinksTest, CreateLinksTheDefaultNameOnceAndStoresTheURLWithoutCredentials) {
  Links links = Make();
  Reply r = links.Create(Context(), ws_, R"({"description":"docs"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string name = "tolvanix-ws-" + ws_;
  EXPECT_EQ(r.body["workspace_id"], ws_);
  EXPECT_EQ(r.body["cf_repo_name"], name);
  EXPECT_EQ(r.body["cf_namespace"], kNamespace);
  EXPECT_EQ(r.body["remote_url"], "https://git.example.test/ns/" + name);
  EXPECT_EQ(r.body["description"], "docs");
  EXPECT_TRUE(r.body.contains("id") && r.body.contains("created_at"));

  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, Api() + "/repos");
  EXPECT_EQ(calls[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(calls[0].json, jsonx::Json({{"name", name}, {"description", "docs"}}));

  Reply again = links.Create(Context(), ws_, "{}");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Error(again), "workspace already has a linked Artifacts repo — delete it first");
  EXPECT_EQ(fake_.Calls().size(), 1u);

  // A link without a remote URL or description leaves both out.
  std::string other = wsauth::test::NewWorkspace();
  fake_.Script(200, FakeArtifacts::Envelope({{"name", "bare"}}));
  Reply bare = links.Create(Context(), other, "{}");
  ASSERT_EQ(bare.status, 201);
  EXPECT_FALSE(bare.body.contains("remote_url"));
  EXPECT_FALSE(bare.body.contains("description"));
}

TEST_F(LinksTest, CreateRefusesBadNamesAndImportURLsAndImportsFromHTTPS) {
  Links links = Make();
  const std::string name63 = "a" + std::string(61, 'b') + "_";
  const std::string name64 = name63 + "c";
  constexpr const char* kPattern = "repo name must match ^[a-zA-Z0-9][a-zA-Z0-9_-]{0,62}$";
  struct Case {
    std::string body;
    std::string error;
  } refused[] = {
      {R"({"name":"-lead"})", kPattern},
      {jsonx::Dump({{"name", name64}}), kPattern},
      {R"({"name":"a.b"})", kPattern},
      {R"({"import_url":"http://git.example.test/r.git"})", "import_url must use https://"},
      {R"({"import_url":"HTTPS://git.example.test/r.git"})", "import_url must use https://"},
      {R"({"name": 5})", "field \"name\" must be a string"},
      {"", "request body is empty"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    Reply r = links.Create(Context(), ws_, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Error(r), c.error);
  }
  EXPECT_TRUE(fake_.Calls().empty());

  Reply ok = links.Create(Context(), ws_,
                          jsonx::Dump({{"name", name63},
                                       {"description", "not sent on import"},
                                       {"import_url", "https://git.example.test/r.git"},
                                       {"import_branch", "main"},
                                       {"import_depth", 1},
                                       {"read_only", true}}));
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(ok.body["cf_repo_name"], name63);
  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, Api() + "/repos/" + name63 + "/import");
  EXPECT_EQ(calls[0].json, jsonx::Json({{"url", "https://git.example.test/r.git"},
                                        {"branch", "main"},
                                        {"depth", 1},
                                        {"read_only", true}}));
}

TEST_F(LinksTest, ServiceFailuresMapToTheirAnswers) {
  Links links = Make();
  struct Case {
    const char* name;
    int status;
    std::string body;
    int want_status;
    std::string want_error;
  } cases[] = {
      {"refusal keeps 4xx", 409, FakeArtifacts::Failure(1009, "name taken"), 409, "name taken"},
      {"server error", 503, FakeArtifacts::Failure(7, "overloaded"), 502, "upstream service error"},
      {"success false", 200, FakeArtifacts::Failure(3, "quota exceeded"), 502, "quota exceeded"},
      {"no errors given", 200, R"({"success":false,"errors":[]})", 502, "unknown error"},
      {"not JSON", 200, "<html>", 502, "non-JSON body (status 200)"},
      {"undecodable result", 200, FakeArtifacts::Envelope({{"name", 7}}), 502,
       "upstream service error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Script(c.status, c.body);
    Reply r = links.Create(Context(), ws_, "{}");
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(Error(r), c.want_error);
  }
  // Nothing was linked, and an unreachable service is an upstream error too.
  Links gone(testing::TestPool(),
             {.base_url = "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()),
              .api_token = kToken,
              .namespace_name = kNamespace},
             httpx::Client(ClientOptions("")));
  Reply r = gone.Create(Context(), ws_, "{}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(Error(r), "upstream service error");
}

TEST_F(LinksTest, AFailedLinkLookupAnswers500BeforeTheServiceIsCalled) {
  auto broken = wsauth::test::UnreachablePool();
  ASSERT_NE(broken, nullptr);
  Links links = Make(*broken);
  for (const Reply& r : {links.Create(Context(), ws_, "{}"), links.Get(Context(), ws_),
                         links.Fork(Context(), ws_, R"({"name":"f"})"),
                         links.Token(Context(), ws_, "{}")}) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Error(r), "query failed");
  }
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(LinksTest, ConcurrentCreatesLeaveOneLink) {
  Links links = Make();
  std::vector<int> statuses(4);
  {
    std::vector<std::jthread> racers;
    for (int& s : statuses) {
      racers.emplace_back([&links, &s, this] { s = links.Create(Context(), ws_, "{}").status; });
    }
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 3);
  auto rows = testing::TestPool().Exec(
      Context(), "SELECT count(*) FROM workspace_artifacts WHERE workspace_id = $1", ws_);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)[0][0].as<int>(), 1);
}

TEST_F(LinksTest, GetShowsTheLinkWithTheLiveRecordOrWhyNot) {
  Links links = Make();
  Reply none = links.Get(Context(), ws_);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Error(none), "no Artifacts repo linked to this workspace");

  ASSERT_EQ(links.Create(Context(), ws_, R"({"name":"repo1"})").status, 201);
  Reply ok = links.Get(Context(), ws_);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["cf_status"], "ok");
  EXPECT_EQ(ok.body["artifact"]["cf_repo_name"], "repo1");
  EXPECT_EQ(ok.body["cf_repo"], jsonx::Json({{"name", "repo1"},
                                             {"id", "repo-repo1"},
                                             {"remote_url", "https://git.example.test/ns/repo1"},
                                             {"created_at", "2026-01-02T03:04:05Z"},
                                             {"updated_at", "2026-01-02T03:04:05Z"}}));
  EXPECT_EQ(fake_.Calls().back().method, "GET");
  EXPECT_EQ(fake_.Calls().back().path, Api() + "/repos/repo1");

  fake_.Script(503, "{}");
  Reply down = links.Get(Context(), ws_);
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(down.body["cf_status"], "unavailable");
  EXPECT_EQ(down.body["cf_error"], "upstream service error");
  EXPECT_EQ(down.body["artifact"], ok.body["artifact"]);
  EXPECT_FALSE(down.body.contains("cf_repo"));
}

TEST_F(LinksTest, ForkCopiesTheLinkedRepositoryUnderANewName) {
  Links links = Make();
  Reply none = links.Fork(Context(), ws_, R"({"name":"copy"})");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Error(none), "no Artifacts repo linked to this workspace");

  ASSERT_EQ(links.Create(Context(), ws_, R"({"name":"origin"})").status, 201);
  EXPECT_EQ(links.Fork(Context(), ws_, "{}").status, 400);
  EXPECT_EQ(Error(links.Fork(Context(), ws_, R"({"name":"_x"})")),
            "repo name must match ^[a-zA-Z0-9][a-zA-Z0-9_-]{0,62}$");
  EXPECT_EQ(fake_.Calls().size(), 1u);

  Reply fork = links.Fork(Context(), ws_, R"({"name":"copy","default_branch_only":true})");
  ASSERT_EQ(fork.status, 201) << fork.body;
  EXPECT_EQ(fork.body["fork"]["name"], "copy");
  EXPECT_EQ(fork.body["fork"]["remote_url"], "https://git.example.test/ns/copy");
  EXPECT_EQ(fork.body["remote_url"], "https://git.example.test/ns/copy");
  EXPECT_EQ(fork.body["object_count"], 42);
  auto call = fake_.Calls().back();
  EXPECT_EQ(call.path, Api() + "/repos/origin/fork");
  EXPECT_EQ(call.json, jsonx::Json({{"name", "copy"}, {"default_branch_only", true}}));
}

TEST_F(LinksTest, TokenClampsItsLifetimeChecksItsScopeAndNeverLogsTokens) {
  logx::Capture cap;
  Links links = Make();
  Reply none = links.Token(Context(), ws_, "{}");
  EXPECT_EQ(none.status, 404);
  ASSERT_EQ(links.Create(Context(), ws_, R"({"name":"repo1"})").status, 201);

  Reply bad = links.Token(Context(), ws_, R"({"scope":"admin"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Error(bad), "scope must be \"read\" or \"write\"");
  EXPECT_EQ(fake_.Calls().size(), 1u);

  struct Case {
    std::string body;
    jsonx::Json sent;
  } cases[] = {
      {"{}", {{"repo", "repo1"}, {"scope", "write"}, {"ttl", 3600}}},
      {R"({"scope":"read","ttl":9999999})", {{"repo", "repo1"}, {"scope", "read"}, {"ttl", 604800}}},
      {R"({"ttl":-5})", {{"repo", "repo1"}, {"scope", "write"}, {"ttl", 3600}}},
      {R"({"ttl":120})", {{"repo", "repo1"}, {"scope", "write"}, {"ttl", 120}}},
  };
  std::vector<std::string> minted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = links.Token(Context(), ws_, c.body);
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(fake_.Calls().back().path, Api() + "/tokens");
    EXPECT_EQ(fake_.Calls().back().json, c.sent);
    std::string token = jsonx::GetString(r.body, "token");
    minted.push_back(token);
    EXPECT_EQ(r.body["clone_url"], "http://x:" + token + "@127.0.0.1:" +
                                       fake_.BaseURL().substr(fake_.BaseURL().rfind(':') + 1) +
                                       "/git/repo1.git");
    EXPECT_EQ(r.body["scope"], c.sent["scope"]);
    EXPECT_EQ(r.body["message"], "Save this token — it cannot be retrieved again.");
    EXPECT_FALSE(jsonx::GetString(r.body, "token_id").empty());
  }
  // A refused mint is logged, with neither the API token nor a minted one.
  fake_.Script(403, FakeArtifacts::Failure(10, "forbidden"));
  Reply refused = links.Token(Context(), ws_, "{}");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Error(refused), "forbidden");
  EXPECT_TRUE(cap.Contains("artifacts: CreateToken failed for workspace " + ws_ +
                           ": cloudflare artifacts: HTTP 403 — code 10: forbidden"));
  for (const std::string& line : cap.Lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    for (const std::string& t : minted) EXPECT_EQ(line.find(t), std::string::npos) << line;
  }
}

TEST(StripCredentials, DropsOnlyTheUserInformationOfTheAuthority) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://user:pass@git.example.test/ns/r.git", "https://git.example.test/ns/r.git"},
      {"https://user:p@ss@git.example.test/r", "https://git.example.test/r"},
      {"http://user:pass@127.0.0.1:8080/r", "http://127.0.0.1:8080/r"},
      {"https://git.example.test/r", "https://git.example.test/r"},
      {"https://git.example.test/a@b", "https://git.example.test/a@b"},
      {"https://git.example.test/r?who=a@b", "https://git.example.test/r?who=a@b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StripCredentials(c.in), c.want) << c.in;
}

TEST(ValidateBaseURL, PlainHTTPOnlyForLoopback) {
  for (const char* ok : {"https://artifacts.example.test", "https://h.example.test/prefix/",
                         "http://127.0.0.1:9000", "http://localhost:1", "http://[::1]:8"}) {
    EXPECT_TRUE(ValidateBaseURL(ok).has_value()) << ok;
  }
  auto plain = ValidateBaseURL("http://artifacts.example.test");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(),
            "invalid CF_ARTIFACTS_BASE_URL: plain http is allowed only for a loopback host");
  for (const char* bad : {"artifacts.example.test", "ftp://h.example.test",
                          "https://u:p@h.example.test", "http://127.0.0.1.example.test"}) {
    auto r = ValidateBaseURL(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid CF_ARTIFACTS_BASE_URL: ")) << bad;
  }
}

}  // namespace
}  // namespace tolvanix::artifacts
