// The provisioner's failure paths and engine-dependent corners against a fake
// engine on loopback, where the answers can be chosen.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <optional>

#include "base/log.h"
#include "provisioner/docker_config.h"
#include "provisioner/provisioner.h"
#include "testing/docker/fake_engine.h"

namespace tolvanix::provisioner {
namespace {

using testing::FakeEngine;
using ::testing::HasSubstr;

// Sixteen characters, while the container and volume names derived from it carry just the first
// twelve. The expectations below therefore show which places use the whole id and which use the
// shortened form.
constexpr const char* kId = "feedfacecafe0001";
constexpr const char* kName = "ws-feedfacecafe";

// Builds a fresh context on each call, so every operation gets its own twenty seconds. The limit
// turns a call that hangs into a failed test.
Context Ctx() { return Context::Background().WithTimeout(std::chrono::seconds(20)); }

// The defaults stay clear of the special branches in Start: tier 2 is not host networking, and
// "langgraph" needs no claude-sessions volume. No template path or config files are set, so a
// successful start makes no copy calls.
WorkspaceConfig Config(int tier = 2, std::string runtime = "langgraph") {
  WorkspaceConfig cfg;
  cfg.workspace_id = kId;
  cfg.tier = tier;
  cfg.runtime = std::move(runtime);
  return cfg;
}

// A fake that lets a start succeed: the container "fakeid" with the given
// port map.
void AnswerHappyStart(FakeEngine& fake, const std::string& ports = "{}") {
  // The id returned here has to match the two paths below, because Start uses the id from the
  // create answer for the start call and for each inspection.
  fake.Answer("POST", "/containers/create", 201, R"({"Id":"fakeid"})");
  // The port map is spliced in as raw JSON, so it must be a complete object. The image digest is
  // deliberately longer than the nineteen characters that the log line keeps.
  fake.Answer(
      "GET", "/containers/fakeid/json", 200,
      R"({"Id":"fakeid","Image":"sha256:0123456789abcdef0123456789","State":{"Running":true},)"
      R"("NetworkSettings":{"Ports":)" +
          ports + "}}");
  fake.Answer("POST", "/containers/fakeid/start", 204, "");
}

// Hands back the parsed body of the one create request. A missing or unparsable body is recorded
// as a failure and comes back as an empty value, so the caller's own checks still run instead of
// reading past the end of the list.
jsonx::Json CreateBody(const FakeEngine& fake) {
  auto seen = fake.Requests("POST", "/containers/create");
  EXPECT_EQ(seen.size(), 1u);
  if (seen.empty()) return {};
  auto body = jsonx::Parse(seen[0].body);
  EXPECT_TRUE(body.has_value());
  return body.has_value() ? *body : jsonx::Json();
}

TEST(FakeEngineStartTest, PublishedPortBecomesTheURL) {
  FakeEngine fake;
  AnswerHappyStart(fake, R"({"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":"41234"}]})");
  Provisioner p(fake.Client());
  // Has to be in place before Start runs, since the checks below look for lines logged during the
  // call.
  logx::Capture logs;
  auto url = p.Start(Ctx(), Config());
  ASSERT_TRUE(url.has_value()) << url.error().message();
  EXPECT_EQ(*url, "http://127.0.0.1:41234");
  // The raw target pins both the API version prefix and the name parameter, which a check on the
  // path alone would not show.
  EXPECT_EQ(fake.Requests("POST", "/containers/create").at(0).raw_target,
            "/v1.41/containers/create?name=ws-feedfacecafe");
  // Start removes whatever container holds the name before it creates the new one, so one DELETE
  // by name is expected even on a first start.
  EXPECT_EQ(fake.Requests("DELETE", "/containers/ws-feedfacecafe").size(), 1u);
  EXPECT_TRUE(logs.Contains("Provisioner: config volume ws-feedfacecafe-configs ready"));
  // The nineteen characters kept are "sha256:" (seven) and the first twelve digits of the digest.
  EXPECT_TRUE(
      logs.Contains("Provisioner: started container ws-feedfacecafe (image: sha256:0123456789ab)"));
  EXPECT_TRUE(logs.Contains(
      "Provisioner: started container ws-feedfacecafe for workspace feedfacecafe0001 at "
      "http://127.0.0.1:41234 (internal: http://ws-feedfacecafe:8000)"));
}

TEST(FakeEngineStartTest, NoPortBindingFallsBackToTheInternalURL) {
  FakeEngine fake;
  // With the default "{}" no inspection ever shows a binding, so HostURL uses up its three tries.
  // Its two pauses of 500 ms make this test take about a second.
  AnswerHappyStart(fake);
  Provisioner p(fake.Client());
  auto url = p.Start(Ctx(), Config());
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, InternalURL(kId));
  // One inspection for the log line, three looking for the port.
  EXPECT_EQ(fake.Requests("GET", "/containers/fakeid/json").size(), 4u);
}

TEST(FakeEngineStartTest, HostNetworkTierUsesTheHostLoopbackAndAClampedCPULimit) {
  FakeEngine fake;
  AnswerHappyStart(fake);
  // Two CPUs on the host cap the limit for tier 4, which shows in the request as 2 × 1,000,000,000
  // = 2,000,000,000 NanoCpus.
  fake.Answer("GET", "/info", 200, R"({"NCPU":2,"MemTotal":1})");
  Provisioner p(fake.Client());
  auto url = p.Start(Ctx(), Config(4));
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, "http://127.0.0.1:8000");
  // The single inspection is the one for the log line. Tier 4 takes the fixed loopback URL and
  // never looks for a published port.
  EXPECT_EQ(fake.Requests("GET", "/containers/fakeid/json").size(), 1u);
  jsonx::Json body = CreateBody(fake);
  // With the host's own network there is nothing to attach or publish, so both sections must be
  // absent and not merely empty.
  EXPECT_FALSE(body.contains("NetworkingConfig"));
  EXPECT_FALSE(body["HostConfig"].contains("PortBindings"));
  EXPECT_EQ(body["HostConfig"]["NetworkMode"], "host");
  EXPECT_EQ(body["HostConfig"]["NanoCpus"], 2'000'000'000);
}

TEST(FakeEngineStartTest, MissingImageNamesTheImageAndItsTag) {
  FakeEngine fake;
  // A missing image shows up at create, because Start treats its earlier image inspection as
  // informational. The tag after the colon, "hermes", becomes the argument of the suggested build
  // command, and the engine's text is kept at the end.
  fake.Answer("POST", "/containers/create", 404,
              R"({"message":"No such image: workspace-template:hermes"})");
  Provisioner p(fake.Client());
  auto url = p.Start(Ctx(), Config(2, "hermes"));
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().message(),
            "docker image \"workspace-template:hermes\" not found — run 'bash "
            "workspace-template/build-all.sh hermes' to build it (underlying error: No such "
            "image: workspace-template:hermes)");
}

TEST(FakeEngineStartTest, FailuresBeforeTheContainerStartsReportTheirStep) {
  {
    FakeEngine fake;
    // Creating the config volume is the first engine call in Start, so a failure here must end it
    // before anything that exists has been touched.
    fake.Answer("POST", "/volumes/create", 500, R"({"message":"disk full"})");
    auto url = Provisioner(fake.Client()).Start(Ctx(), Config());
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message(),
              "failed to create config volume ws-feedfacecafe-configs: disk full");
    // The old container is left alone.
    EXPECT_TRUE(fake.Requests("DELETE", "/containers/ws-feedfacecafe").empty());
  }
  {
    FakeEngine fake;
    // A 400 is not a missing image, so the error takes the plain wrapping without the build hint.
    fake.Answer("POST", "/containers/create", 400, R"({"message":"invalid mount config"})");
    auto url = Provisioner(fake.Client()).Start(Ctx(), Config());
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message(), "failed to create container: invalid mount config");
  }
}

// A start whose caller's context ends still removes the container it created,
// on a context of its own.
TEST(FakeEngineStartTest, AFailedStartRemovesTheNewContainerAfterTheContextEnded) {
  FakeEngine fake;
  AnswerHappyStart(fake);
  Context ctx = Context::Background().WithCancel();
  // Replaces the successful start answer set above. Cancelling inside the handler guarantees that
  // the context ends while Start is waiting for this very response, not before or after.
  fake.On("POST", "/containers/fakeid/start", [&](httpx::Request& req, httpx::Response& res) {
    ctx.Cancel();
    req.ctx.Wait();  // until the client gives up
    res.Empty(204);
  });
  // The promise can be fulfilled once; a second removal would make set_value throw.
  std::promise<void> removed;
  // Registered under the new container's id. The removal by name that comes before the create uses
  // another path and cannot satisfy this check.
  fake.On("DELETE", "/containers/fakeid", [&](httpx::Request& req, httpx::Response& res) {
    EXPECT_EQ(req.Query("force"), "1");
    removed.set_value();
    res.Empty(204);
  });
  Provisioner p(fake.Client());
  auto url = p.Start(ctx, Config());
  ASSERT_FALSE(url.has_value());
  EXPECT_THAT(url.error().message(), HasSubstr("failed to start container: "));
  EXPECT_THAT(url.error().message(), HasSubstr("context canceled"));
  // The wait is bounded so that a removal that never comes fails the test instead of blocking it.
  EXPECT_EQ(removed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(FakeEngineTest, NewNeedsAnEngineThatAnswers) {
  FakeEngine fake;
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  std::optional<std::string> saved;
  if (const char* v = ::getenv("DOCKER_HOST")) saved = v;
  // Provisioner::New takes the engine address from the environment, so each case sets DOCKER_HOST
  // just before the call.
  auto with_host = [](const std::string& host) {
    ::setenv("DOCKER_HOST", host.c_str(), 1);
    return Provisioner::New("");
  };
  auto up = with_host(fmt::format("tcp://127.0.0.1:{}", fake.port()));
  auto down = with_host("unix:///nonexistent/docker.sock");
  auto bad = with_host("ssh://somewhere");
  // The variable belongs to the whole process. It is put back before any ASSERT, since a failed
  // ASSERT returns at once and would leave later tests with the wrong host.
  if (saved) {
    ::setenv("DOCKER_HOST", saved->c_str(), 1);
  } else {
    ::unsetenv("DOCKER_HOST");
  }
  EXPECT_TRUE(up.has_value());
  // Exactly one ping reaches the fake, from the first case; the other two addresses never lead to
  // it.
  EXPECT_EQ(fake.Requests("GET", "/_ping").size(), 1u);
  ASSERT_FALSE(down.has_value());
  EXPECT_THAT(down.error().message(),
              HasSubstr("failed to connect to Docker: cannot reach the Docker engine at "
                        "unix:///nonexistent/docker.sock"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "failed to connect to Docker: unsupported DOCKER_HOST \"ssh://somewhere\"");
}

TEST(FakeEngineTest, IsRunningTreatsUnknownAsRunning) {
  FakeEngine fake;
  fake.Answer("GET", "/containers/ws-feedfacecafe/json", 500, R"({"message":"engine hiccup"})");
  Provisioner p(fake.Client());
  // A 500 says nothing about the container, so the result is running together with the error. A
  // caller that looks only at the flag will not mistake an engine fault for a stopped workspace.
  RunningState broken = p.IsRunning(Ctx(), kId);
  EXPECT_TRUE(broken.running);
  ASSERT_TRUE(broken.error.has_value());
  EXPECT_EQ(broken.error->message(), "engine hiccup");

  // A later answer for the same route replaces the earlier one. The 404 is a definite reply, so
  // the container counts as not running and no error is set.
  fake.Answer("GET", "/containers/ws-feedfacecafe/json", 404,
              R"({"message":"No such container: ws-feedfacecafe"})");
  RunningState gone = p.IsRunning(Ctx(), kId);
  EXPECT_FALSE(gone.running);
  EXPECT_FALSE(gone.error.has_value());

  fake.Answer("GET", "/containers/ws-feedfacecafe/json", 200, R"({"State":{"Running":false}})");
  EXPECT_FALSE(p.IsRunning(Ctx(), kId).running);
}

TEST(FakeEngineTest, StopNeverFails) {
  FakeEngine fake;
  fake.Answer("DELETE", "/containers/ws-feedfacecafe", 500, R"({"message":"busy"})");
  logx::Capture logs;
  // The engine's refusal appears only in the log; the returned status is still Ok.
  EXPECT_TRUE(Provisioner(fake.Client()).Stop(Ctx(), kId).has_value());
  EXPECT_TRUE(logs.Contains("Provisioner: force-remove warning for ws-feedfacecafe: busy"));
  EXPECT_TRUE(logs.Contains("Provisioner: stopped and removed container ws-feedfacecafe"));
}

TEST(FakeEngineTest, RemoveVolumeFailsOnlyForTheConfigVolume) {
  {
    FakeEngine fake;
    fake.Answer("DELETE", "/volumes/ws-feedfacecafe-configs", 409,
                R"({"message":"volume is in use"})");
    auto st = Provisioner(fake.Client()).RemoveVolume(Ctx(), kId);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "failed to remove volume ws-feedfacecafe-configs: volume is in use");
    // The config volume goes first, and its failure returns before the session volume is tried.
    EXPECT_TRUE(fake.Requests("DELETE", "/volumes/ws-feedfacecafe-claude-sessions").empty());
  }
  {
    FakeEngine fake;
    // Here the config volume is removed and only the session volume fails, which is worth a
    // warning but not an error.
    fake.Answer("DELETE", "/volumes/ws-feedfacecafe-claude-sessions", 500, R"({"message":"x"})");
    logx::Capture logs;
    EXPECT_TRUE(Provisioner(fake.Client()).RemoveVolume(Ctx(), kId).has_value());
    EXPECT_TRUE(logs.Contains("Provisioner: removed config volume ws-feedfacecafe-configs"));
    EXPECT_TRUE(
        logs.Contains("Provisioner: claude-sessions volume cleanup warning for "
                      "ws-feedfacecafe-claude-sessions: x"));
    // The workspace volume is never touched.
    for (const auto& s : fake.Requests())
      EXPECT_THAT(s.path, ::testing::Not(HasSubstr("-workspace")));
  }
}

TEST(FakeEngineProbeTest, MissingProbeImageIsAnError) {
  FakeEngine fake;
  fake.Answer("POST", "/containers/create", 404, R"({"message":"No such image: alpine:latest"})");
  // The config volume is found, so the probe gets as far as its create. The engine's message must
  // come back unchanged, without the build hint that Start gives for workspace images.
  auto r = Provisioner(fake.Client()).VolumeHasFile(Ctx(), kId, "config.yaml");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "No such image: alpine:latest");
  auto body = CreateBody(fake);
  EXPECT_EQ(body["Image"], "alpine:latest");
  EXPECT_EQ(body["Cmd"], jsonx::Json({"test", "-f", "/vol/config.yaml"}));
  // The config volume is mounted read-only, so looking for a file cannot alter it.
  EXPECT_EQ(body["HostConfig"]["Binds"], jsonx::Json({"ws-feedfacecafe-configs:/vol:ro"}));
  EXPECT_FALSE(body.contains("NetworkingConfig"));
}

TEST(FakeEngineProbeTest, AVolumeThatCannotBeInspectedIsAnErrorUnlessItIsMissing) {
  FakeEngine fake;
  // A missing volume cannot hold the file, so the answer is a plain false. The 500 further down
  // leaves the question open and must come back as an error.
  fake.Answer("GET", "/volumes/ws-feedfacecafe-configs", 404,
              R"({"message":"get ws-feedfacecafe-configs: no such volume"})");
  auto missing = Provisioner(fake.Client()).VolumeHasFile(Ctx(), kId, "config.yaml");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  fake.Answer("GET", "/volumes/ws-feedfacecafe-configs", 500, R"({"message":"driver failed"})");
  auto broken = Provisioner(fake.Client()).VolumeHasFile(Ctx(), kId, "config.yaml");
  EXPECT_FALSE(broken.has_value());
}

TEST(FakeEngineProbeTest, AContextEndingDuringTheWaitStillRemovesTheProbe) {
  FakeEngine fake;
  fake.Answer("POST", "/containers/create", 201, R"({"Id":"probe1"})");
  Context ctx = Context::Background().WithCancel();
  // Cancels during the wait and holds the reply until the client has gone. The zero status sent
  // afterwards would mean that the file exists, and it must not be taken as the result.
  fake.On("POST", "/containers/probe1/wait", [&](httpx::Request& req, httpx::Response& res) {
    ctx.Cancel();
    req.ctx.Wait();
    res.Text(200, R"({"StatusCode":0})", "application/json");
  });
  std::promise<void> removed;
  fake.On("DELETE", "/containers/probe1", [&](httpx::Request&, httpx::Response& res) {
    removed.set_value();
    res.Empty(204);
  });
  auto r = Provisioner(fake.Client()).VolumeHasFile(ctx, kId, "config.yaml");
  ASSERT_FALSE(r.has_value());
  // The context's own message is expected with no prefix, because VolumeHasFile checks the context
  // before it looks at the outcome of the wait.
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(removed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace tolvanix::provisioner
