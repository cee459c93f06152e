// Provisioning against the real stores: the environment it builds, the
// failure paths of both provisioners, the start request and, with the real
// engine, a workspace created and started end to end. The control plane is
// a local fake; a scripted Start stands in only for the empty URL a real
// engine never answers.
#include "registry/provision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "db/keys.h"
#include "docker/client.h"
#include "events/broadcaster.h"
#include "pkg/provisionhook/provisionhook.h"
#include "provisioner/cp_provisioner.h"
#include "registry/paths.h"
#include "supervised/supervised.h"
#include "testing/docker/testdocker.h"
#include "testing/events.h"
#include "testing/net.h"
#include "testing/provision/provision.h"
#include "testing/registration/registration.h"
#include "testing/secrets/secrets.h"
#include "testing/wsauth/wsauth.h"
#include "wsauth/tokens.h"

namespace tolvanix::registry {
namespace {
using tolvanix::testing::TestPool;
using tolvanix::testing::TestRedis;

namespace fs = std::filesystem;
using jsonx::Json;
using test::ScopedEncryptionKey;
using testing::Column;
using testing::FakeControlPlane;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::RecordingMutator;
using testing::ScriptedStart;
using ::testing::StartsWith;

// Deps() passes this on, and the tests then look for the same text in the start configuration and
// in the control plane's request body.
constexpr char kPlatformURL[] = "http://platform.test:8080";
// What DecryptVersioned says of a sealed row while no key is loaded.
constexpr char kNoKeyError[] =
    "row was encrypted (version=1) but SECRETS_ENCRYPTION_KEY is unset; cannot decrypt";

// Each evaluation starts a deadline of its own, so consecutive calls in one test do not share a
// single budget of 90 seconds.
Context Ctx() { return Context::Background().WithTimeout(std::chrono::seconds(90)); }

using Event = tolvanix::testing::StoredEvent;
using tolvanix::testing::StructureEvents;

// The event expected after an announced failure. The tests pass it the same text they find in the
// row or the log, so the places that report a failure cannot drift apart.
Event Failed(const std::string& error) {
  return {"WORKSPACE_PROVISION_FAILED", {{"error", error}}};
}

// Goes through SealSecret as a real write would, so the form of the stored row depends on the
// encryption key loaded at that moment. The ASSERTs leave only this helper; the calling test runs
// on after a failure here.
void SetWorkspaceSecret(const std::string& ws, const std::string& key, const std::string& v) {
  auto sealed = SealSecret(v);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(UpsertWorkspaceSecret(Context(), TestPool(), ws, key, *sealed).has_value());
}
void SetGlobalSecret(const std::string& key, const std::string& v) {
  auto sealed = SealSecret(v);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_TRUE(UpsertGlobalSecret(Context(), TestPool(), key, *sealed).has_value());
}

// Asks the same token store that Deps() hands to the provisioners. A token counts only for the
// workspace it is validated against, so an intact token paired with another id gives false.
bool IsLiveToken(const std::string& ws, const std::string& token) {
  return wsauth::test::TestTokens().ValidateToken(Context(), ws, token).has_value();
}

// Gives each test an empty configs directory and dependencies on the real pool, Redis and
// broadcaster. Tests keep apart by working on rows of their own; global secrets belong to no
// workspace and are therefore cleared both before and after each test.
class ProvisionTest : public tolvanix::testing::BroadcasterTest {
 protected:
  void SetUp() override {
    tolvanix::testing::BroadcasterTest::SetUp();
    // A fatal assertion in the base set-up returns only from that function, so without this check
    // the set-up would carry on with stores that may not be there.
    if (HasFatalFailure()) return;
    // A global secret left behind by another test would be merged into the environments built here
    // and break the exact comparisons of whole maps.
    test::ClearGlobalSecrets();
    // The process id keeps parallel runs of the binary apart, and the test name keeps the tests of
    // one run apart.
    configs_ = fs::temp_directory_path() /
               ("prov-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(configs_);
  }
  void TearDown() override {
    ScopedEncryptionKey::Use("");
    test::ClearGlobalSecrets();
    hub_.Close();
    fs::remove_all(configs_);
  }

  // The provisioners and the mutator registry are passed as plain pointers, so the test keeps them
  // alive for the whole call. With run_background left empty, the tests that go through
  // CreateWorkspace look at the outcome as soon as it returns; the end-to-end test sets a runner
  // and has to wait for it.
  WorkspaceDeps Deps(provisioner::Provisioner* docker, provisioner::CPProvisioner* cp = nullptr,
                     const provisionhook::Registry* mutators = nullptr) {
    return WorkspaceDeps{.pool = TestPool(),
                         .redis = TestRedis(),
                         .events = *broadcaster_,
                         .tokens = wsauth::test::TestTokens(),
                         .access = access_,
                         .configs_dir = configs_.string(),
                         .platform_url = kPlatformURL,
                         .provisioner = docker,
                         .cp_prov = cp,
                         .env_mutators = mutators,
                         .run_background = {}};
  }
  // A row as its caller leaves it: "provisioning".
  static std::string NewRow(const std::string& name = "Prov Writer") {
    return testing::Insert({.status = "provisioning", .name = name});
  }
  static CreateWorkspacePayload Payload(const std::string& name = "Prov Writer") {
    CreateWorkspacePayload p;
    p.name = name;
    p.tier = 2;
    p.runtime = "langgraph";
    return p;
  }
  // A Docker provisioner whose engine refuses every connection.
  static std::shared_ptr<provisioner::Provisioner> Unreachable() {
    // Building the client succeeds although nothing listens on the port, so the refusal appears
    // only when a provisioner call reaches for the engine. EXPECT is used since ASSERT cannot
    // appear in a function that returns a value.
    auto cli = docker::Client::New(
        {.host = "tcp://127.0.0.1:" + std::to_string(tolvanix::testing::ClosedLoopbackPort()),
         .api_version = "1.41"});
    EXPECT_TRUE(cli.has_value());
    return std::make_shared<provisioner::Provisioner>(*cli);
  }

  AccessRule access_{TestPool()};
  // Starts out empty. A test that wants a template creates a subdirectory here, and a path below
  // it that was never created serves as a missing template.
  fs::path configs_;
};

// Covers the merge of both secret scopes and the rule that one unreadable row fails the whole load
// instead of being skipped.
TEST_F(ProvisionTest, SecretsMergeWithTheWorkspaceWinning) {
  std::string ws = NewRow();
  SetGlobalSecret("SHARED", "global-value");
  SetGlobalSecret("ONLY_GLOBAL", "g");
  SetWorkspaceSecret(ws, "SHARED", "workspace-value");
  LoadedSecrets got = loadWorkspaceSecrets(Ctx(), TestPool(), ws);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.env, (std::map<std::string, std::string>{{"ONLY_GLOBAL", "g"},
                                                         {"SHARED", "workspace-value"}}));

  // A sealed global row while no key is loaded ends the load, whoever hides it.
  test::InsertRawGlobalSecret("SEALED", std::string(40, 'x'), 1);
  SetWorkspaceSecret(ws, "SEALED", "plain");
  got = loadWorkspaceSecrets(Ctx(), TestPool(), ws);
  EXPECT_EQ(got.error, std::string("cannot decrypt global secret SEALED: ") + kNoKeyError);
  // SHARED and ONLY_GLOBAL can still be read, yet the map comes back empty: a failed load hands
  // out no partial environment that a caller might start a workspace with.
  EXPECT_THAT(got.env, IsEmpty());
  ASSERT_TRUE(got.failure.has_value());
  // The failure carries the version apart from the error text; the Docker path's log line also
  // names it, as "(version=1)".
  EXPECT_EQ(got.failure->version, 1);

  // The sealed global row would fail this load too, and the workspace row's own error would never
  // show.
  test::ClearGlobalSecrets();
  std::string other = NewRow();
  // Version 7 is one the platform does not know. It must be told apart from a missing key, because
  // loading a key would not help: the text asks for an upgrade instead.
  test::InsertRawWorkspaceSecret(other, "ODD", "x", 7);
  EXPECT_EQ(loadWorkspaceSecrets(Ctx(), TestPool(), other).error,
            "cannot decrypt workspace secret ODD: unknown encryption_version=7; platform "
            "upgrade required");
}

// A NULL namespace, an empty one and a missing row all fall back to "workspace:" plus the id; any
// other stored value is used as it stands. The second half checks how the start request picks its
// directory and access mode.
TEST_F(ProvisionTest, AwarenessNamespaceAndStartRequest) {
  std::string ws = NewRow();
  EXPECT_EQ(loadAwarenessNamespace(Ctx(), TestPool(), ws), "workspace:" + ws);  // NULL
  testing::Exec("UPDATE workspaces SET awareness_namespace = $2 WHERE id = $1", ws, "");
  EXPECT_EQ(loadAwarenessNamespace(Ctx(), TestPool(), ws), "workspace:" + ws);
  testing::Exec("UPDATE workspaces SET awareness_namespace = $2 WHERE id = $1", ws, "team:ns");
  EXPECT_EQ(loadAwarenessNamespace(Ctx(), TestPool(), ws), "team:ns");
  std::string unknown = tolvanix::testing::UniqueId();
  EXPECT_EQ(loadAwarenessNamespace(Ctx(), TestPool(), unknown), "workspace:" + unknown);

  std::string with_row = NewRow();
  testing::Exec(
      "UPDATE workspaces SET workspace_dir = $2, workspace_access = 'read_only' "
      "WHERE id = $1",
      with_row, "/srv/row");
  // Directory and access are resolved independently, each from the payload first, then the row,
  // then a default. The third case shows the split: "/p" comes from the payload while "read_only"
  // still comes from the row. The last two fall through to default_workspace_dir and "none", one
  // with a row that sets neither, the other with no row at all.
  struct Case {
    std::string id, payload_dir, payload_access, want_dir, want_access;
  } cases[] = {
      {with_row, "/p", "read_write", "/p", "read_write"},
      {with_row, "", "", "/srv/row", "read_only"},
      {with_row, "/p", "", "/p", "read_only"},
      {ws, "", "", "/env/dir", "none"},
      {unknown, "", "none", "/env/dir", "none"},
  };
  // No provisioner is needed, since buildProvisionerConfig only assembles the request and starts
  // nothing.
  WorkspaceDeps deps = Deps(nullptr);
  deps.awareness_url = "http://awareness.test";
  deps.default_workspace_dir = "/env/dir";
  for (const auto& c : cases) {
    CreateWorkspacePayload p = Payload();
    p.runtime = "Gemini";  // passed on unchecked
    p.workspace_dir = c.payload_dir;
    p.workspace_access = c.payload_access;
    // The template path, file, variable and namespace are distinct values, so two arguments
    // swapped on the way into the config would be noticed below.
    provisioner::WorkspaceConfig cfg = buildProvisionerConfig(
        Ctx(), deps, c.id, "/tpl", {{"a", "b"}}, p, {{"K", "V"}}, "ns", true);
    EXPECT_EQ(cfg.workspace_path, c.want_dir) << c.payload_dir << "|" << c.payload_access;
    EXPECT_EQ(cfg.workspace_access, c.want_access) << c.payload_dir << "|" << c.payload_access;
    EXPECT_EQ(cfg.workspace_id, c.id);
    EXPECT_EQ(cfg.template_path, "/tpl");
    EXPECT_EQ(cfg.config_files, (ConfigFiles{{"a", "b"}}));
    EXPECT_EQ(cfg.tier, 2);
    EXPECT_EQ(cfg.runtime, "Gemini");
    EXPECT_EQ(cfg.env_vars, (std::map<std::string, std::string>{{"K", "V"}}));
    EXPECT_EQ(cfg.platform_url, kPlatformURL);
    EXPECT_EQ(cfg.awareness_url, "http://awareness.test");
    EXPECT_EQ(cfg.awareness_namespace, "ns");
    EXPECT_TRUE(cfg.reset_claude_session);
  }
}

// The Docker path delivers the token as a file and rotates it: whatever was live before stops
// working, so a restarted container never competes with an older credential.
TEST_F(ProvisionTest, InjectedTokenReplacesTheLiveOnes) {
  std::string ws = NewRow();
  std::string old = wsauth::test::Issue(ws);
  provisioner::WorkspaceConfig cfg;
  logx::Capture logs;
  issueAndInjectToken(Ctx(), wsauth::test::TestTokens(), ws, &cfg);
  // Fatal, because at() on the next line would throw if the file were missing.
  ASSERT_EQ(cfg.config_files.count(".auth_token"), 1u);
  const std::string& token = cfg.config_files.at(".auth_token");
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(IsLiveToken(ws, token));
  EXPECT_FALSE(IsLiveToken(ws, old));
  // One token was live before the call and one is live after it, which means the old one was
  // revoked and a single new one issued.
  EXPECT_EQ(wsauth::test::LiveCount(ws), 1);
  EXPECT_TRUE(logs.Contains("Provisioner: injected fresh auth token for workspace " + ws +
                            " into config volume"));
  // The log may say that a token was injected but must never show it.
  for (const auto& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr(token)));
}

// Follows a successful start through the control plane, from stored secrets to the JSON body that
// is sent. The body and its environment are compared whole, so an extra field fails the test as
// surely as a missing one.
TEST_F(ProvisionTest, ControlPlaneGetsTheEnvironmentAndAToken) {
  FakeControlPlane cp;
  provisioner::CPProvisioner cp_prov(cp.URL(), "org-7");
  std::string ws = NewRow("Data Analyst");
  std::string older = wsauth::test::Issue(ws);
  SetGlobalSecret("API_KEY", "global-key");
  SetGlobalSecret("REGION", "eu");
  SetWorkspaceSecret(ws, "API_KEY", "workspace-key-123");
  SetWorkspaceSecret(ws, "GIT_AUTHOR_NAME", "Custom Author");
  // A secret can carry the name of the token variable. The token that arrives must still be the
  // issued one, so it has to be set after the secrets are merged.
  SetWorkspaceSecret(ws, "WORKSPACE_AUTH_TOKEN", "forged-by-a-secret");
  provisionhook::Registry mutators;
  auto recorder = std::make_shared<RecordingMutator>();
  mutators.Register(recorder);

  CreateWorkspacePayload p = Payload("Data Analyst");
  p.tier = 3;
  p.runtime = "claude-code";
  // A directory, a template path and a config file are all supplied here, and the comparison of
  // the body below shows that none of them reaches the control plane.
  p.workspace_dir = "/never/sent";
  logx::Capture logs;
  provisionWorkspaceCP(Deps(nullptr, &cp_prov, &mutators), ws, "/tpl", {{"config.yaml", "x"}}, p);

  auto requests = cp.Requests();
  ASSERT_EQ(requests.size(), 1u);
  Json body = requests[0];
  Json env = body["env"];
  std::string token = env.value("WORKSPACE_AUTH_TOKEN", "");
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(IsLiveToken(ws, token));
  // Differs from the Docker path, where issueAndInjectToken leaves only the new token live.
  EXPECT_TRUE(IsLiveToken(ws, older));  // nothing is revoked
  // The token differs on every run, so it is checked by itself and removed before the exact
  // comparison.
  env.erase("WORKSPACE_AUTH_TOKEN");
  // Secrets win over the derived identity key by key: GIT_AUTHOR_NAME keeps the workspace's
  // "Custom Author", while the other three are built from the name, "Data Analyst" becoming
  // data-analyst in the addresses. API_KEY holds the workspace's value rather than the global one.
  EXPECT_EQ(env, Json({{"API_KEY", "workspace-key-123"},
                       {"REGION", "eu"},
                       {"GIT_AUTHOR_NAME", "Custom Author"},
                       {"GIT_AUTHOR_EMAIL", "data-analyst@agents.tolvanix.ai"},
                       {"GIT_COMMITTER_NAME", "Tolvanix AI Data Analyst"},
                       {"GIT_COMMITTER_EMAIL", "data-analyst@agents.tolvanix.ai"},
                       {"FROM_MUTATOR", "mutator-value"}}));
  body.erase("env");
  EXPECT_EQ(body, Json({{"org_id", "org-7"},
                        {"workspace_id", ws},
                        {"runtime", "claude-code"},
                        {"tier", 3},
                        {"platform_url", kPlatformURL}}));

  // Success changes nothing in the row: the machine's agent registers itself.
  EXPECT_EQ(Column(ws, "status"), "provisioning");
  EXPECT_EQ(Column(ws, "url"), std::nullopt);
  EXPECT_THAT(StructureEvents(ws), IsEmpty());
  EXPECT_TRUE(logs.Contains("CPProvisioner: workspace " + ws +
                            " started as machine i-0abc via control plane"));
  // Neither the token nor a secret value may appear in any line logged during the start.
  for (const auto& line : logs.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr(token)));
    EXPECT_THAT(line, Not(HasSubstr("workspace-key-123")));
  }
}

// Walks through the stages at which this path can fail, in the order they run: loading secrets,
// the mutators, then the request itself. Only a failure of the last one is announced as an event.
TEST_F(ProvisionTest, ControlPlaneFailures) {
  FakeControlPlane cp;
  provisioner::CPProvisioner cp_prov(cp.URL(), "org-7");
  provisionhook::Registry refusing;
  refusing.Register(std::make_shared<RecordingMutator>("installation token refused"));

  // Decryption: the text goes into the row, nothing is announced or sent.
  std::string sealed = NewRow();
  // Marked as version 1 while no key is loaded, so the load stops before a request is built.
  test::InsertRawWorkspaceSecret(sealed, "TOKEN", std::string(40, 's'), 1);
  provisionWorkspaceCP(Deps(nullptr, &cp_prov), sealed, "", {}, Payload());
  EXPECT_EQ(Column(sealed, "status"), "failed");
  EXPECT_EQ(Column(sealed, "last_sample_error"),
            std::string("cannot decrypt workspace secret TOKEN: ") + kNoKeyError);
  EXPECT_THAT(StructureEvents(sealed), IsEmpty());

  // The mutator chain: the same, with the chain's text.
  std::string mutated = NewRow();
  provisionWorkspaceCP(Deps(nullptr, &cp_prov, &refusing), mutated, "", {}, Payload());
  EXPECT_EQ(Column(mutated, "status"), "failed");
  EXPECT_EQ(Column(mutated, "last_sample_error"),
            "provisionhook \"recorder\": installation token refused");
  EXPECT_THAT(StructureEvents(mutated), IsEmpty());
  // Checked after both early failures: neither the unreadable secret nor the refusing mutator let
  // a request out.
  EXPECT_THAT(cp.Requests(), IsEmpty());

  // The start: announced as well. A control plane that repeats the request
  // in its error cannot put the secrets or the token into the row.
  std::string refused = NewRow();
  SetWorkspaceSecret(refused, "API_KEY", "very-secret-value");
  // From here the fake answers with status 400 and repeats the request in its error text, which
  // puts the secret and the token into the very message that is to be stored.
  cp.Echo(400);
  logx::Capture logs;
  provisionWorkspaceCP(Deps(nullptr, &cp_prov), refused, "", {}, Payload());
  ASSERT_EQ(cp.Requests().size(), 1u);
  // Taken from what the fake received, since the token is not returned to the caller and the test
  // needs its exact text to search the stored error for it.
  std::string token = cp.Requests()[0]["env"].value("WORKSPACE_AUTH_TOKEN", "");
  // An empty string is a substring of every text, so the search below would be meaningless without
  // a token.
  ASSERT_FALSE(token.empty());
  std::optional<std::string> sample = Column(refused, "last_sample_error");
  ASSERT_TRUE(sample.has_value());
  EXPECT_THAT(*sample, StartsWith("cp provisioner: provision failed (400): bad request: {"));
  // Only the value is replaced. The variable's name stays readable, which tells an operator what
  // the control plane was sent.
  EXPECT_THAT(*sample, HasSubstr("\"API_KEY\":\"[redacted]\""));
  EXPECT_THAT(*sample, Not(HasSubstr("very-secret-value")));
  EXPECT_THAT(*sample, Not(HasSubstr(token)));
  EXPECT_EQ(Column(refused, "status"), "failed");
  // The event holds the same redacted text as the row, so the secret does not leak through the
  // broadcast either.
  EXPECT_THAT(StructureEvents(refused), ::testing::ElementsAre(Failed(*sample)));
  EXPECT_TRUE(
      logs.Contains("CPProvisioner: failed to start workspace " + refused + ": " + *sample));
  for (const auto& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr("very-secret-value")));
}

// The Docker path treats this failure the other way round from the control-plane path: it records
// an event and leaves last_sample_error alone, where the other fills that column and records no
// event.
TEST_F(ProvisionTest, DockerDecryptFailureIsAnnouncedAndLeavesTheSampleError) {
  ScriptedStart docker(tolvanix::testing::DockerClient());
  std::string ws = NewRow();
  // Seeded with a value so that an untouched column can be told from one that was cleared or
  // overwritten.
  testing::Exec("UPDATE workspaces SET last_sample_error = $2 WHERE id = $1", ws, "earlier");
  test::InsertRawGlobalSecret("SEALED", std::string(40, 'x'), 1);
  logx::Capture logs;
  provisionWorkspace(Deps(&docker), ws, "", ensureDefaultConfig(ws, Payload()), Payload());
  EXPECT_THAT(docker.Started(), IsEmpty());
  EXPECT_EQ(Column(ws, "status"), "failed");
  EXPECT_EQ(Column(ws, "last_sample_error"), "earlier");
  EXPECT_THAT(StructureEvents(ws),
              ::testing::ElementsAre(
                  Failed(std::string("cannot decrypt global secret SEALED: ") + kNoKeyError)));
  EXPECT_TRUE(logs.Contains(
      std::string("Provisioner: FATAL — failed to decrypt global secret SEALED (version=1): ") +
      kNoKeyError + " — aborting provision of workspace " + ws));
}

// The mutators run after the secrets are merged and the git identity is filled in, and before
// anything starts. A refusal here goes into the row and into an event, while the control-plane
// path only writes the row.
TEST_F(ProvisionTest, DockerMutatorSeesSecretsAndIdentityThenRefuses) {
  ScriptedStart docker(tolvanix::testing::DockerClient());
  std::string ws = NewRow();
  SetGlobalSecret("SHARED", "global");
  SetWorkspaceSecret(ws, "SHARED", "mine");
  // Presence decides, not content: the default address fills a missing key only, so an empty
  // secret keeps the derived one out.
  SetWorkspaceSecret(ws, "GIT_COMMITTER_EMAIL", "");
  provisionhook::Registry mutators;
  auto recorder = std::make_shared<RecordingMutator>("access_tokens returned 401: nope");
  mutators.Register(recorder);

  provisionWorkspace(Deps(&docker, nullptr, &mutators), ws, "", ensureDefaultConfig(ws, Payload()),
                     Payload());
  // What the mutator saw holds no auth token. On this path the token travels as the file
  // .auth_token and is not part of the environment.
  EXPECT_EQ(recorder->seen, (provisionhook::EnvMap{
                                {"SHARED", "mine"},
                                {"GIT_AUTHOR_NAME", "Tolvanix AI Prov Writer"},
                                {"GIT_AUTHOR_EMAIL", "prov-writer@agents.tolvanix.ai"},
                                {"GIT_COMMITTER_NAME", "Tolvanix AI Prov Writer"},
                                {"GIT_COMMITTER_EMAIL", ""},  // a secret, though empty
                            }));
  EXPECT_THAT(docker.Started(), IsEmpty());
  const std::string text = "provisionhook \"recorder\": access_tokens returned 401: nope";
  EXPECT_EQ(Column(ws, "status"), "failed");
  EXPECT_EQ(Column(ws, "last_sample_error"), text);
  EXPECT_THAT(StructureEvents(ws), ::testing::ElementsAre(Failed(text)));
}

// A start that succeeds without reporting a URL must not write one: the row, both cached URLs and
// the events stay as they were, although the request itself was complete.
TEST_F(ProvisionTest, DockerStartWithAnEmptyURLLeavesTheRow) {
  ScriptedStart docker(tolvanix::testing::DockerClient());
  std::string ws = NewRow();
  SetWorkspaceSecret(ws, "API_KEY", "k");
  provisionhook::Registry mutators;
  mutators.Register(std::make_shared<RecordingMutator>());
  CreateWorkspacePayload p = Payload();
  ConfigFiles files = ensureDefaultConfig(ws, p);

  // The last argument asks for a fresh session and arrives as reset_claude_session.
  provisionWorkspaceOpts(Deps(&docker, nullptr, &mutators), ws, "", files, p, true);
  ASSERT_EQ(docker.Started().size(), 1u);
  // Kept in a local vector because cfg refers to its first element for the rest of the test.
  const std::vector<provisioner::WorkspaceConfig> started = docker.Started();
  const provisioner::WorkspaceConfig& cfg = started[0];
  // The generated config.yaml is handed on unchanged, with the token file added beside it.
  EXPECT_EQ(cfg.config_files.at("config.yaml"), files.at("config.yaml"));
  EXPECT_TRUE(IsLiveToken(ws, cfg.config_files.at(".auth_token")));
  EXPECT_EQ(cfg.env_vars.at("API_KEY"), "k");
  EXPECT_EQ(cfg.env_vars.at("FROM_MUTATOR"), "mutator-value");
  EXPECT_EQ(cfg.awareness_namespace, "workspace:" + ws);
  EXPECT_EQ(cfg.workspace_access, "none");
  EXPECT_TRUE(cfg.reset_claude_session);

  EXPECT_EQ(Column(ws, "status"), "provisioning");
  EXPECT_EQ(Column(ws, "url"), std::nullopt);
  EXPECT_FALSE(db::GetCachedURL(TestRedis(), Context(), ws).has_value());
  EXPECT_FALSE(db::GetCachedInternalURL(TestRedis(), Context(), ws).has_value());
  EXPECT_THAT(StructureEvents(ws), IsEmpty());
}

// A probe that fails says nothing about what the volume holds, so provisioning goes on and the
// start reports the real trouble. Compare EmptyVolumeWithoutSourceFails, where the engine does
// answer and the attempt ends at the check.
TEST_F(ProvisionTest, DockerProbeErrorProceedsToAStartThatFails) {
  auto docker = Unreachable();
  std::string ws = NewRow();
  logx::Capture logs;
  // Nothing to configure from: the volume is asked, and cannot answer.
  provisionWorkspace(Deps(docker.get()), ws, "", {}, Payload());
  EXPECT_TRUE(logs.Contains("Provisioner: config.yaml preflight probe failed for " + ws));
  EXPECT_TRUE(logs.Contains("(proceeding)"));
  // The token is issued before the start is tried, so it exists even though no container follows.
  EXPECT_TRUE(logs.Contains("Provisioner: injected fresh auth token for workspace " + ws));
  std::optional<std::string> sample = Column(ws, "last_sample_error");
  ASSERT_TRUE(sample.has_value());
  // Engine objects are named "ws-" plus the first 12 characters of the workspace id.
  EXPECT_THAT(*sample, StartsWith("failed to create config volume ws-" + ws.substr(0, 12)));
  EXPECT_EQ(Column(ws, "status"), "failed");
  EXPECT_THAT(StructureEvents(ws), ::testing::ElementsAre(Failed(*sample)));
  EXPECT_TRUE(logs.Contains("Provisioner: failed to start workspace " + ws + ": " + *sample));
}

// A workspace removed while its provisioning ran stays removed when the
// start then fails, on both paths: "failed" would bring it back into the
// listings and into the restarts of a global secret change.
TEST_F(ProvisionTest, AFailedStartLeavesAWorkspaceRemovedMeanwhile) {
  auto docker = Unreachable();
  FakeControlPlane cp;
  // Makes the control plane refuse, so both paths reach their start and fail there.
  cp.Echo(400);
  provisioner::CPProvisioner cp_prov(cp.URL(), "org-7");
  // The rows are inserted as already removed, which is the state a failing start would find if the
  // removal happened while it ran.
  std::string docker_ws = testing::Insert({.status = "removed"});
  std::string cp_ws = testing::Insert({.status = "removed"});

  provisionWorkspace(Deps(docker.get()), docker_ws, "", ensureDefaultConfig(docker_ws, Payload()),
                     Payload());
  provisionWorkspaceCP(Deps(nullptr, &cp_prov), cp_ws, "", {}, Payload());
  // Proves that the request was really made; without it the unchanged row could simply mean that
  // provisioning had stopped earlier.
  ASSERT_EQ(cp.Requests().size(), 1u);
  for (const std::string& ws : {docker_ws, cp_ws}) {
    EXPECT_EQ(Column(ws, "status"), "removed") << ws;
    EXPECT_EQ(Column(ws, "last_sample_error"), std::nullopt) << ws;
  }
}

// The real engine from here on.
class ProvisionEngineTest : public ProvisionTest {
 protected:
  // The client is built only after the stores are ready and Docker has been checked for, so
  // docker_ is null until then.
  void SetUp() override {
    ProvisionTest::SetUp();
    if (HasFatalFailure()) return;
    TOLVANIX_REQUIRE_DOCKER();
    docker_ = std::make_shared<provisioner::Provisioner>(tolvanix::testing::DockerClient());
  }
  void TearDown() override {
    // Container, configuration, session and workspace volumes all begin so.
    for (const auto& id : cleanup_) tolvanix::testing::RemoveByPrefix("ws-" + id.substr(0, 12));
    ProvisionTest::TearDown();
  }

  std::shared_ptr<provisioner::Provisioner> docker_;
  // Ids whose containers and volumes TearDown removes. A test adds its id as soon as it knows it,
  // before its assertions, so that a failing test cleans up as well.
  std::vector<std::string> cleanup_;
};

// With a template directory that does not exist, no config.yaml among the files and a volume the
// engine reports as empty, there is nothing to start from. The row then fails with advice instead
// of a container that could not run.
TEST_F(ProvisionEngineTest, EmptyVolumeWithoutSourceFails) {
  std::string ws = NewRow();
  cleanup_.push_back(ws);
  // The token file is added after the check, so it is never a source.
  provisionWorkspace(Deps(docker_.get()), ws, (configs_ / "no-config-here").string(),
                     {{".auth_token", "not-a-config"}}, Payload());
  const std::string msg = "cannot start workspace " + ws +
                          ": no config.yaml source and config volume is empty — delete the "
                          "workspace or provide a template";
  EXPECT_EQ(Column(ws, "status"), "failed");
  EXPECT_EQ(Column(ws, "last_sample_error"), msg);
  EXPECT_THAT(StructureEvents(ws), ::testing::ElementsAre(Failed(msg)));
  EXPECT_FALSE(docker_->IsRunning(Ctx(), ws).running);
  // The check comes before the token is issued, so a refused start leaves no live token behind.
  EXPECT_EQ(wsauth::test::LiveCount(ws), 0);
}

// Creates a workspace as a request would, with provisioning in the background, then reads the
// result back from the container, the row, Redis and the events.
TEST_F(ProvisionEngineTest, CreateStartsTheContainerEndToEnd) {
  supervised::TaskSet tasks;
  WorkspaceDeps deps = Deps(docker_.get());
  // The lambda holds a reference to tasks, which is declared first and so outlives deps.
  deps.run_background = [&tasks](std::string name, std::function<void()> task) {
    tasks.Start(std::move(name), std::move(task));
  };
  CreateWorkspacePayload p;
  p.name = "E2E Writer";
  p.role = "writes";
  auto created = CreateWorkspace(Ctx(), deps, p);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  const std::string id = created->id;
  cleanup_.push_back(id);
  EXPECT_EQ(created->status, "provisioning");
  // CreateWorkspace returns while the container may still be starting, so nothing below can be
  // checked until the background work has finished.
  tasks.WaitIdle();

  const std::string name = "ws-" + id.substr(0, 12);
  EXPECT_EQ(provisioner::ContainerName(id), name);
  EXPECT_TRUE(docker_->IsRunning(Ctx(), id).running);
  // The payload left tier and runtime open. Generating the config again from tier 1 and
  // "langgraph" must give the same text as the file in the container, which shows that the
  // defaults were applied before the file was written.
  CreateWorkspacePayload as_created = p;  // with creation's defaults
  as_created.tier = 1;
  as_created.runtime = "langgraph";
  auto config = docker_->ExecRead(Ctx(), name, "/configs/config.yaml");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(*config, ensureDefaultConfig(id, as_created).at("config.yaml"));
  auto token = docker_->ExecRead(Ctx(), name, "/configs/.auth_token");
  ASSERT_TRUE(token.has_value()) << token.error().message();
  // The file's content is validated exactly as read, so a stray newline in it would fail here.
  EXPECT_TRUE(IsLiveToken(id, *token));

  // The URL is stored and cached; the row waits for the agent to register.
  std::optional<std::string> url = Column(id, "url");
  ASSERT_TRUE(url.has_value());
  // The port differs from run to run, so only the prefix is compared. Registration looks for this
  // same prefix when it decides to keep a stored URL.
  EXPECT_THAT(*url, StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(db::GetCachedURL(TestRedis(), Context(), id).value_or(""), *url);
  EXPECT_EQ(db::GetCachedInternalURL(TestRedis(), Context(), id).value_or(""),
            provisioner::InternalURL(id));
  EXPECT_EQ(Column(id, "status"), "provisioning");
  // Only creation's own event is there. The one for coming online is recorded when the agent
  // registers, and no registration happens in this test.
  EXPECT_THAT(StructureEvents(id),
              ::testing::ElementsAre(
                  Event{"WORKSPACE_PROVISIONING", {{"name", "E2E Writer"}, {"tier", 1}}}));
}

// Where creation lets provisioning start from, with a scripted Start.
TEST_F(ProvisionTest, CreateChoosesTheSourceAndTheProvisioner) {
  // Two templates are laid out: "named", which a payload can ask for directly, and
  // "crewai-default", which is found through the runtime's name plus "-default".
  fs::create_directories(configs_ / "named");
  std::ofstream(configs_ / "named" / "config.yaml") << "name: Named\nruntime: crewai\n";
  fs::create_directories(configs_ / "crewai-default");
  std::ofstream(configs_ / "crewai-default" / "config.yaml") << "runtime: crewai\n";
  ScriptedStart docker(tolvanix::testing::DockerClient());
  // A named template that exists is used. If it is missing, the default directory of the runtime
  // is tried, and failing that a config is generated. The last case names no template at all and
  // gets a generated config even though crewai-default exists, so that directory only stands in
  // for a missing named one.
  struct Case {
    std::string template_name, runtime;
    std::string want_template;  // relative to the configs directory; "" none
    bool generated;
  } cases[] = {
      {"named", "", "named", false},
      {"missing", "crewai", "crewai-default", false},
      {"missing", "autogen", "", true},
      {"missing", "not-known", "", true},  // falls back to langgraph-default, absent
      {"", "crewai", "", true},
  };
  for (const auto& c : cases) {
    // Clears the previous case's start, so the size check below counts this case alone.
    docker.ClearStarted();
    CreateWorkspacePayload p;
    p.name = "Src";
    p.template_name = c.template_name;
    p.runtime = c.runtime;
    auto created = CreateWorkspace(Ctx(), Deps(&docker), p);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    ASSERT_EQ(docker.Started().size(), 1u) << c.template_name;
    const auto started = docker.Started();
    const auto& cfg = started[0];
    EXPECT_EQ(cfg.template_path,
              c.want_template.empty() ? "" : (configs_ / c.want_template).string())
        << c.template_name << "/" << c.runtime;
    // A workspace gets its config.yaml from one source: generated cases carry it among the files,
    // the others leave it to the template path. The token file is added in both.
    EXPECT_EQ(cfg.config_files.count("config.yaml"), c.generated ? 1u : 0u) << c.template_name;
    EXPECT_EQ(cfg.config_files.count(".auth_token"), 1u);
  }

  // The control plane takes precedence over the Docker provisioner.
  FakeControlPlane cp;
  provisioner::CPProvisioner cp_prov(cp.URL(), "org-1");
  docker.ClearStarted();
  CreateWorkspacePayload p;
  p.name = "Both";
  auto created = CreateWorkspace(Ctx(), Deps(&docker, &cp_prov), p);
  ASSERT_TRUE(created.has_value());
  EXPECT_THAT(docker.Started(), IsEmpty());
  ASSERT_EQ(cp.Requests().size(), 1u);
  EXPECT_EQ(cp.Requests()[0].value("workspace_id", ""), created->id);
}

}  // namespace
}  // namespace tolvanix::registry
