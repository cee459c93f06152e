/*
 * Exercises the control-plane client over real loopback HTTP against a scripted server, and its
 * factory against changed environment variables. A test sets the fake's answer, calls the client,
 * then inspects the recorded requests. The server's handler and the test body run concurrently, so
 * the script and the recording share one mutex. Exact bodies, targets and messages are compared,
 * which makes key order, escaping and error wording part of what is pinned down.
 */
#include "provisioner/cp_provisioner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "httpx/router.h"
#include "httpx/server.h"
#include "testing/net.h"

namespace tolvanix::provisioner {
namespace {

using namespace std::chrono_literals;

// A fake control plane on 127.0.0.1:0: every request lands in the fallback,
// is recorded and gets the scripted answer.
class FakeControlPlane {
 public:
  // A copy of what arrived, so it stays valid after the handler's request object is gone.
  struct Seen {
    std::string method, target, body;
    httpx::Headers headers;
  };

  FakeControlPlane() {
    engine_.Fallback([this](httpx::Request& req, httpx::Response& res) {
      bool hold;
      {
        // The lock covers recording and answering but ends before the wait below. Held across the
        // wait, it would block Seen_() and every other request until the client gave up.
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.target, req.body, req.headers});
        hold = hold_;
        if (!hold) res.Text(status_, body_, content_type_);
      }
      // Answers nothing until the client gives up.
      if (hold) {
        req.ctx.Wait();
        res.Empty(504);
      }
    });
    server_ = std::make_unique<httpx::Server>(engine_);
    // Port 0 lets the system choose a free port, so tests do not collide; URL() reads the chosen
    // one back.
    auto st = server_->Start("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // Applies to every later request until the next call, so one fake can serve a whole table of
  // cases.
  void Answer(int status, std::string body, std::string content_type = "application/json") {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    content_type_ = std::move(content_type);
  }
  // Nothing resets the flag: a fake that holds once keeps holding for the rest of its life.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // Returns a copy taken under the lock, so callers may index it while the server still runs.
  std::vector<Seen> Seen_() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  int status_ = 201;                               // guarded by mu_
  std::string body_ = "{}";                        // guarded by mu_
  std::string content_type_ = "application/json";  // guarded by mu_
  bool hold_ = false;                              // guarded by mu_
  std::vector<Seen> seen_;                         // guarded by mu_
  httpx::Engine engine_;
  std::unique_ptr<httpx::Server> server_;  // after engine_: stops first
};

// Sets or unsets one environment variable for a scope and puts the former state back on
// destruction. Copying is disabled because two owners would both restore. The environment belongs
// to the whole process, so no other thread should be reading it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before Set runs, since setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const char* v) {
    if (v != nullptr) {
      ::setenv(name_, v, 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Empty optional means the variable was not set, which is restored by unsetting it and differs
  // from an empty string.
  std::optional<std::string> old_;
};

// Fills fields that must not be sent (template, config file, workspace path, awareness URL) as
// well as those that must, so an exact body comparison exposes a leak. Both variable values
// contain "secret", which lets one search over the log lines cover them.
WorkspaceConfig SampleConfig() {
  WorkspaceConfig cfg;
  cfg.workspace_id = "ws-123";
  cfg.template_path = "/srv/templates/x";
  cfg.config_files = {{"config.yaml", "name: x"}};
  cfg.workspace_path = "/home/me/repo";
  cfg.tier = 3;
  cfg.runtime = "claude-code";
  cfg.env_vars = {{"OPENAI_API_KEY", "sk-very-secret"}, {"GITHUB_TOKEN", "ghs_secret"}};
  cfg.platform_url = "http://platform:8080";
  cfg.awareness_url = "http://awareness";
  return cfg;
}

// The rows cover a missing and an empty organization id, both errors even with a URL present; an
// id whose spaces are kept; an empty CP_PROVISION_URL that falls through to TOLVANIX_CP_URL, whose
// trailing slash survives; and the built-in default.
TEST(NewCPProvisionerTest, SettingsTable) {
  struct Case {
    const char *org, *cp_provision, *cp_url;
    std::string want_base;  // "" : an error is expected
  } cases[] = {
      {nullptr, "http://a", nullptr, ""},
      {"", "http://a", nullptr, ""},
      {" org-1 ", "http://a", "http://b", "http://a"},
      {"org-1", "", "http://b/", "http://b/"},
      {"org-1", nullptr, nullptr, std::string(kDefaultControlPlaneURL)},
  };
  for (const auto& c : cases) {
    // The three guards live for one iteration, so each row starts from the original environment
    // and not from the previous row's.
    ScopedEnv a("TOLVANIX_ORG_ID", c.org);
    ScopedEnv b("CP_PROVISION_URL", c.cp_provision);
    ScopedEnv d("TOLVANIX_CP_URL", c.cp_url);
    auto p = NewCPProvisioner("");
    if (c.want_base.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message(), "TOLVANIX_ORG_ID required for control plane provisioner");
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ((*p)->base_url(), c.want_base);
    EXPECT_EQ((*p)->org_id(), c.org);
    EXPECT_TRUE((*p)->Close().has_value());
  }
}

// Compares the whole body as text, because parsing it first would lose the key order. The
// environment comes out with GITHUB_TOKEN first although SampleConfig lists OPENAI_API_KEY first.
TEST(CPProvisionerTest, StartSendsOnlyTheFiveFieldsInOrder) {
  FakeControlPlane cp;
  cp.Answer(201, R"({"instance_id":"i-0abc","private_ip":"10.0.0.5","state":"pending"})");
  CPProvisioner p(cp.URL(), "org-9");
  logx::Capture logs;
  auto id = p.Start(Context(), SampleConfig());
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "i-0abc");

  auto seen = cp.Seen_();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/cp/workspaces/provision");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].headers.Has("Authorization"));
  EXPECT_EQ(seen[0].body,
            R"({"org_id":"org-9","workspace_id":"ws-123","runtime":"claude-code","tier":3,)"
            R"("platform_url":"http://platform:8080",)"
            R"("env":{"GITHUB_TOKEN":"ghs_secret","OPENAI_API_KEY":"sk-very-secret"}})");
  EXPECT_TRUE(logs.Contains("CP provisioner: workspace ws-123 → EC2 instance i-0abc (pending)"));
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST(CPProvisionerTest, TheWorkspaceTokenTravelsInTheEnvironmentOnly) {
  FakeControlPlane cp;
  CPProvisioner p(cp.URL(), "org-9");
  WorkspaceConfig cfg = SampleConfig();
  cfg.config_files[".auth_token"] = "tok-43-chars";
  // Gives the variable a competing value, so the check below proves that the token file wins and
  // not merely that the variable exists.
  cfg.env_vars["WORKSPACE_AUTH_TOKEN"] = "from a secret";
  logx::Capture logs;
  ASSERT_TRUE(p.Start(Context(), cfg).has_value());
  auto body = jsonx::Parse(cp.Seen_().at(0).body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["env"]["WORKSPACE_AUTH_TOKEN"], "tok-43-chars");
  EXPECT_EQ(body->size(), 6u);  // no files key
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("tok-43"), std::string::npos) << line;
}

// A base ending in "/" yields a double slash in the target, since the client joins by plain
// concatenation. An empty environment must still be sent as an object, not as null or a missing
// key.
TEST(CPProvisionerTest, EmptyEnvironmentAndTrailingSlashBase) {
  FakeControlPlane cp;
  CPProvisioner p(cp.URL() + "/", "org-9");
  WorkspaceConfig cfg;
  cfg.workspace_id = "w";
  ASSERT_TRUE(p.Start(Context(), cfg).has_value());
  auto seen = cp.Seen_();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "//cp/workspaces/provision");
  EXPECT_NE(seen[0].body.find(R"("env":{})"), std::string::npos) << seen[0].body;
}

// An accepted answer without an id, even an empty or non-JSON one, succeeds with an empty string.
// On failure the "error" field is preferred; otherwise the body is quoted verbatim, including its
// trailing newline.
TEST(CPProvisionerTest, AnswerTable) {
  struct Case {
    int status;
    std::string body, content_type;
    std::optional<std::string> want_id;  // nullopt: an error
    std::string want_error;
  } cases[] = {
      {201, R"({"instance_id":"i-1","state":"running"})", "application/json", "i-1", ""},
      {201, "", "application/json", "", ""},
      {201, "not json", "text/plain", "", ""},
      {200, R"({"instance_id":"i-2","error":"quota reached"})", "application/json", std::nullopt,
       "cp provisioner: provision failed (200): quota reached"},
      {200, R"({"instance_id":"i-2"})", "application/json", std::nullopt,
       R"(cp provisioner: provision failed (200): {"instance_id":"i-2"})"},
      {500, R"({"error":"no capacity"})", "application/json", std::nullopt,
       "cp provisioner: provision failed (500): no capacity"},
      {502, "upstream down\n", "text/plain", std::nullopt,
       "cp provisioner: provision failed (502): upstream down\n"},
  };
  FakeControlPlane cp;
  CPProvisioner p(cp.URL(), "org");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    cp.Answer(c.status, c.body, c.content_type);
    auto id = p.Start(Context(), SampleConfig());
    if (c.want_id) {
      ASSERT_TRUE(id.has_value()) << id.error().message();
      EXPECT_EQ(*id, *c.want_id);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().message(), c.want_error);
    }
  }
}

// Covers three stages: a server that never answers, a URL that cannot be parsed, and a port where
// nobody listens. KindOf still finds the timeout beneath the added prefix, so wrapping must
// preserve the error's kind.
TEST(CPProvisionerTest, TransportFailures) {
  FakeControlPlane slow;
  slow.Hold();
  // The short timeout ends the wait; with the default of 120 seconds this test would stall for
  // that long.
  CPProvisioner p(slow.URL(), "org", 200ms);
  auto id = p.Start(Context(), SampleConfig());
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message().rfind("cp provisioner: send: ", 0), 0u) << id.error().message();
  EXPECT_EQ(httpx::KindOf(id.error()), httpx::ClientErrorKind::kTimeout);

  CPProvisioner bad("::not a url", "org");
  auto built = bad.Start(Context(), SampleConfig());
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message().rfind("cp provisioner: create request: ", 0), 0u)
      << built.error().message();

  CPProvisioner closed("http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()), "o");
  auto refused = closed.IsRunning(Context(), "ws");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(httpx::KindOf(refused.error()), httpx::ClientErrorKind::kRefused);
}

// The comparison is case-sensitive, so "Running" is false. The 404 row has a body that is not
// JSON, which reads as an object without a state and gives false, not an error.
TEST(CPProvisionerTest, IsRunningTable) {
  struct Case {
    int status;
    std::string body;
    bool want;
  } cases[] = {
      {200, R"({"state":"running"})", true},  {200, R"({"state":"Running"})", false},
      {200, R"({"state":"stopped"})", false}, {404, "404 page not found", false},
      {500, R"({"state":"running"})", true},  // the status code is not looked at
  };
  FakeControlPlane cp;
  CPProvisioner p(cp.URL(), "org");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    cp.Answer(c.status, c.body);
    auto r = p.IsRunning(Context(), "ws-1");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // Calls are made one after another, so the last recorded request belongs to the last table row.
  EXPECT_EQ(cp.Seen_().back().method, "GET");
  EXPECT_EQ(cp.Seen_().back().target, "/cp/workspaces/ws-1/status?instance_id=ws-1");
  // An id can never reach another path or add query keys.
  ASSERT_TRUE(p.IsRunning(Context(), "a/b?x=1&y").has_value());
  EXPECT_EQ(cp.Seen_().back().target,
            "/cp/workspaces/a%2Fb%3Fx%3D1%26y/status?instance_id=a%2Fb%3Fx%3D1%26y");
}

}  // namespace
}  // namespace tolvanix::provisioner
