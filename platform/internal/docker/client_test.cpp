// The client against a fake engine on loopback: version negotiation, path
// escaping, the engine's errors, the hijacked exec stream; and the pure
// helpers (frames, escaping, versions, tar).
#include "docker/client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "docker/stream.h"
#include "docker/tar.h"
#include "testing/docker/fake_engine.h"
#include "testing/net.h"
#include "testing/result.h"

namespace tolvanix::docker {
namespace {

using testing::FakeEngine;
using testing::ErrorIs;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds one multiplexed frame: the stream number in byte 0, three zero bytes, the payload length
// in bytes 4 to 7 with the highest first, then the payload. Frame(1, "out1 ") has 5 in byte 7; a
// payload of 256 bytes would have 1 in byte 6 and 0 in byte 7.
std::string Frame(uint8_t stream, std::string_view payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  uint32_t n = static_cast<uint32_t>(payload.size());
  f[4] = static_cast<char>(n >> 24);
  f[5] = static_cast<char>(n >> 16);
  f[6] = static_cast<char>(n >> 8);
  f[7] = static_cast<char>(n);
  return f + std::string(payload);
}

// Each call gets a fresh limit of 20 seconds, so a hanging exchange fails the test and does not
// block the run.
Context Ctx() { return Context::Background().WithTimeout(std::chrono::seconds(20)); }

TEST(DemultiplexTest, SplitsStreamsAndDropsACutLastFrame) {
  // A payload that itself looks like a frame header stays intact.
  const std::string tricky = Frame(2, "not-a-header") + std::string("\0\0\x01", 3);
  // The third frame carries 23 bytes that start with a header for stream 2, yet they all belong to
  // stdout. The empty last frame adds nothing and must not count as cut.
  std::string raw = Frame(1, "out1 ") + Frame(2, "err") + Frame(1, tricky) + Frame(1, "");
  Demuxed d = Demultiplex(raw);
  EXPECT_EQ(d.stdout_data, "out1 " + tricky);
  EXPECT_EQ(d.stderr_data, "err");
  EXPECT_FALSE(d.cut);

  // 12 bytes are a full header of 8 and 4 bytes of payload, "lost", where 12 were announced. The
  // incomplete payload is dropped, and cut reports it.
  std::string cut = raw + Frame(1, "lost payload").substr(0, 12);
  d = Demultiplex(cut);
  EXPECT_EQ(d.stdout_data, "out1 " + tricky);
  EXPECT_TRUE(d.cut);

  d = Demultiplex(raw + "\x01\0\0");  // less than a header
  EXPECT_EQ(d.stdout_data, "out1 " + tricky);
  EXPECT_TRUE(d.cut);
  EXPECT_EQ(Demultiplex("").stdout_data, "");
}

TEST(EscapeTest, NamesCannotChangeThePathOrQuery) {
  EXPECT_EQ(EscapePath("ws-abc"), "ws-abc");
  // Covers the characters that would end the path, start a query or fragment, add a segment or
  // begin an escape.
  EXPECT_EQ(EscapePath("a b?force=1#x/y%"), "a%20b%3Fforce%3D1%23x%2Fy%25");
  // The colons stay in either mode; the slash stays because of the second argument.
  EXPECT_EQ(EscapePath("registry:5000/img:tag", true), "registry:5000/img:tag");
  EXPECT_EQ(EscapeQuery("/configs&x=1"), "%2Fconfigs%26x%3D1");
}

TEST(CompareVersionsTest, Numeric) {
  EXPECT_EQ(CompareVersions("1.41", "1.41"), 0);
  // Compared as text, "1.9" would come after "1.41"; as numbers, 9 is less than 41.
  EXPECT_LT(CompareVersions("1.9", "1.41"), 0);
  EXPECT_GT(CompareVersions("1.45", "1.41"), 0);
  EXPECT_GT(CompareVersions("2.0", "1.99"), 0);
  // The missing third part counts as 0, which is less than 1.
  EXPECT_LT(CompareVersions("1.4", "1.4.1"), 0);
}

TEST(TarTest, RoundTrip) {
  TarWriter tw;
  ASSERT_TRUE(tw.WriteHeader({.name = "dir/", .type = TarType::kDir, .mode = 0755}).has_value());
  // 70000 is no multiple of the 512-byte tar block: 136 blocks hold 69632 bytes and leave 368. The
  // link entry that follows is found only if writer and reader agree on the padding.
  const std::string data(70000, 'x');
  ASSERT_TRUE(tw.WriteHeader({.name = "dir/a.txt",
                              .mode = 0640,
                              .size = static_cast<int64_t>(data.size()),
                              .mtime = 1700000000,
                              .uid = 1000,
                              .gid = 1000})
                  .has_value());
  // The length equals the size announced in the header just before.
  ASSERT_TRUE(tw.WriteData(data).has_value());
  ASSERT_TRUE(
      tw.WriteHeader(
            {.name = "link", .type = TarType::kSymlink, .mode = 0777, .linkname = "dir/a.txt"})
          .has_value());
  auto bytes = tw.Finish();
  ASSERT_TRUE(bytes.has_value());
  // Finish works once; a second call has to fail.
  EXPECT_FALSE(tw.Finish().has_value());

  auto entries = ReadTar(*bytes);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].header.type, TarType::kDir);
  EXPECT_EQ((*entries)[1].header.name, "dir/a.txt");
  EXPECT_EQ((*entries)[1].header.mode, 0640u);
  EXPECT_EQ((*entries)[1].header.uid, 1000);
  EXPECT_EQ((*entries)[1].header.mtime, 1700000000);
  EXPECT_EQ((*entries)[1].data, data);
  EXPECT_EQ((*entries)[2].header.type, TarType::kSymlink);
  EXPECT_EQ((*entries)[2].header.linkname, "dir/a.txt");
}

TEST(ClientOptionsTest, HostsAndTLS) {
  EXPECT_TRUE(Client::New({.host = "unix:///var/run/docker.sock"}).has_value());
  EXPECT_TRUE(Client::New({.host = "tcp://127.0.0.1:2375"}).has_value());
  EXPECT_TRUE(Client::New({.host = "tcp://[::1]:2375"}).has_value());
  // No port given, so the default applies.
  EXPECT_TRUE(Client::New({.host = "tcp://localhost"}).has_value());
  // In order: an unknown scheme, a socket path that is not absolute, no host, a port above 65535
  // and a URL with a path.
  for (const char* bad :
       {"ssh://host", "unix://relative", "tcp://", "tcp://h:99999", "tcp://h:1/x"}) {
    EXPECT_FALSE(Client::New({.host = bad}).has_value()) << bad;
  }

  ::setenv("DOCKER_HOST", "tcp://127.0.0.1:2376", 1);
  ::setenv("DOCKER_TLS_VERIFY", "1", 1);
  // The environment is shared by the whole process, so the results are collected first and checked
  // after the variables are unset. A failing ASSERT returns at once and would otherwise leave them
  // set for later tests.
  auto refused = OptionsFromEnv();
  ::unsetenv("DOCKER_TLS_VERIFY");
  // The same tcp host is accepted once TLS is no longer asked for.
  auto plain = OptionsFromEnv();
  ::setenv("DOCKER_API_VERSION", "1.40", 1);
  auto fixed = OptionsFromEnv();
  ::unsetenv("DOCKER_HOST");
  ::unsetenv("DOCKER_API_VERSION");
  auto fallback = OptionsFromEnv();

  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("not supported"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->host, "tcp://127.0.0.1:2376");
  EXPECT_EQ(plain->api_version, "");
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->api_version, "1.40");
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->host, kDefaultHost);
}

TEST(FakeEngineClientTest, NegotiatesOnceAndCapsTheVersion) {
  struct Case {
    const char* offered;
    const char* used;
  };
  // One engine is newer than the client and gets capped, the other is older and gets its own
  // version.
  for (const Case& c : {Case{"1.45", "1.41"}, Case{"1.30", "1.30"}}) {
    FakeEngine fake;
    // The doubled braces are fmt's escape for literal ones, giving {"ApiVersion":"1.45"}.
    fake.Answer("GET", "/version", 200, fmt::format(R"({{"ApiVersion":"{}"}})", c.offered));
    auto cli = fake.Client();
    ASSERT_TRUE(cli->Ping(Ctx()).has_value());
    ASSERT_TRUE(cli->ContainerInspect(Ctx(), "a").has_value());
    ASSERT_TRUE(cli->VolumeInspect(Ctx(), "b").has_value());
    // The ping is unversioned and the second inspect uses the cached version, so a single request
    // remains for three calls.
    EXPECT_EQ(fake.Requests("GET", "/version").size(), 1u);
    auto seen = fake.Requests("GET", "/containers/a/json");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].raw_target, fmt::format("/v{}/containers/a/json", c.used));
  }

  FakeEngine fake;
  auto fixed = fake.Client("1.40");
  ASSERT_TRUE(fixed->ContainerInspect(Ctx(), "a").has_value());
  // A fixed version makes negotiation unnecessary, so /version is not requested at all.
  EXPECT_TRUE(fake.Requests("GET", "/version").empty());
  EXPECT_EQ(fake.Requests("GET", "/containers/a/json").at(0).raw_target,
            "/v1.40/containers/a/json");
}

TEST(FakeEngineClientTest, EscapesNamesAndSendsTheQuery) {
  FakeEngine fake;
  auto cli = fake.Client();
  ASSERT_TRUE(cli->ContainerRemove(Ctx(), "x?force=0&v=1", /*force=*/true).has_value());
  // The lookup takes the decoded path without the version prefix, while raw_target shows what went
  // over the wire.
  auto seen = fake.Requests("DELETE", "/containers/x?force=0&v=1");
  ASSERT_EQ(seen.size(), 1u);
  // The name holds a query of its own that contradicts the real flags. Escaped, it stays part of
  // the path, and only the client's force=1&v=0 acts as the query.
  EXPECT_EQ(seen[0].raw_target, "/v1.41/containers/x%3Fforce%3D0%26v%3D1?force=1&v=0");

  ASSERT_TRUE(cli->CopyToContainer(Ctx(), "c1", "/configs", "TAR").has_value());
  auto put = fake.Requests("PUT", "/containers/c1/archive");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(
      put[0].raw_target,
      "/v1.41/containers/c1/archive?path=%2Fconfigs&noOverwriteDirNonDir=true&copyUIDGID=false");
  EXPECT_EQ(put[0].body, "TAR");

  ASSERT_TRUE(cli->ContainerCreate(Ctx(), "ws-1", {.config = {.image = "img"}}).has_value());
  auto create = fake.Requests("POST", "/containers/create");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].raw_target, "/v1.41/containers/create?name=ws-1");
  auto body = jsonx::Parse(create[0].body);
  ASSERT_TRUE(body.has_value());
  // The container config is written at the top level of the body, not under a key of its own.
  EXPECT_EQ((*body)["Image"], "img");
  // An unset network configuration is left out altogether.
  EXPECT_FALSE(body->contains("NetworkingConfig"));
}

TEST(FakeEngineClientTest, EngineErrorsKeepTheirMessageAndMeaning) {
  FakeEngine fake;
  fake.Answer("GET", "/containers/gone/json", 404, R"({"message":"No such container: gone"})");
  fake.Answer("POST", "/containers/create", 409, R"({"message":"Conflict. The name is in use"})");
  // Not JSON, so the text itself has to become the message, without its line end.
  fake.Answer("GET", "/volumes/v", 500, "plain failure\n");
  auto cli = fake.Client();

  EXPECT_THAT(cli->ContainerInspect(Ctx(), "gone"),
              ErrorIs(Code::kNotFound, "No such container: gone"));
  EXPECT_THAT(cli->ContainerCreate(Ctx(), "x", {}), ErrorIs(Code::kAlreadyExists));
  auto plain = cli->VolumeInspect(Ctx(), "v");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(), "plain failure");
}

TEST(FakeEngineClientTest, AnUnreachableEngineIsUnavailableNotMissing) {
  // A loopback port with no listener, so connecting is refused at once.
  int port = testing::ClosedLoopbackPort();
  for (const std::string& host :
       {fmt::format("tcp://127.0.0.1:{}", port), std::string("unix:///nonexistent/docker.sock")}) {
    auto cli = Client::New({.host = host});
    // Creating the client succeeds even so, because New checks the syntax and contacts nobody.
    ASSERT_TRUE(cli.has_value());
    EXPECT_THAT((*cli)->ContainerInspect(Ctx(), "x"),
                ErrorIs(Code::kUnavailable,
                        AllOf(HasSubstr("cannot reach the Docker engine at " + host),
                              Not(HasSubstr("not found")))));
    // No version is fixed here, so this fails while negotiating, before the exec connection is
    // dialed.
    EXPECT_THAT((*cli)->ExecAttach(Ctx(), "e", false), ErrorIs(Code::kUnavailable));
  }
}

TEST(FakeEngineClientTest, WaitReportsTheStatusOrTheEngineError) {
  FakeEngine fake;
  fake.Answer("POST", "/containers/a/wait", 200, R"({"StatusCode":3,"Error":null})");
  // The status code alone would look like success; the error beside it has to win.
  fake.Answer("POST", "/containers/b/wait", 200, R"({"StatusCode":0,"Error":{"Message":"boom"}})");
  auto cli = fake.Client();
  auto a = cli->ContainerWait(Ctx(), "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, 3);
  EXPECT_EQ(fake.Requests("POST", "/containers/a/wait").at(0).raw_target,
            "/v1.41/containers/a/wait?condition=not-running");
  auto b = cli->ContainerWait(Ctx(), "b");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "boom");
}

// The exec start over a hijacked connection: what the engine writes after its
// 101 answer is the stream, bytes sent along with the headers included.
TEST(FakeEngineClientTest, RunExecReadsTheHijackedStream) {
  FakeEngine fake;
  fake.Answer("POST", "/containers/c/exec", 201, R"({"Id":"e1"})");
  fake.Answer("GET", "/exec/e1/json", 200, R"({"Running":false,"ExitCode":7,"Pid":0})");
  // Stdout is split around a stderr frame, so the result shows that each stream is joined in
  // order.
  const std::string frames = Frame(1, "hello ") + Frame(2, "oops") + Frame(1, "world");
  fake.On("POST", "/exec/e1/start", [&](httpx::Request& req, httpx::Response& res) {
    auto body = jsonx::Parse(req.body);
    EXPECT_TRUE(body.has_value() && (*body)["Detach"] == false && (*body)["Tty"] == false);
    EXPECT_EQ(req.headers.Get("Upgrade"), "tcp");
    // From here the handler writes raw bytes. The first 5 bytes of frames go out in the same write
    // as the headers, which cuts the first 8-byte frame header in two. The client has to join what
    // it read during the handshake with what it reads later.
    auto conn = res.Hijack();
    // Inside the lambda a failing ASSERT ends the handler only, not the test.
    ASSERT_TRUE(conn.has_value());
    (void)(*conn)->Write(
        "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.multiplexed-stream\r\n"
        "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n" +
        frames.substr(0, 5));
    (void)(*conn)->Write(frames.substr(5));
    (*conn)->Close();
  });
  auto cli = fake.Client();
  ExecConfig cfg{.cmd = {"cat", "/x"}, .attach_stderr = true};
  auto r = RunExec(Ctx(), *cli, "c", cfg);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->stdout_data, "hello world");
  EXPECT_EQ(r->stderr_data, "oops");
  ASSERT_TRUE(r->exit_code.has_value());
  // The exit code is not part of the stream; it comes from the answer to /exec/e1/json.
  EXPECT_EQ(*r->exit_code, 7);
  auto create = jsonx::Parse(fake.Requests("POST", "/containers/c/exec").at(0).body);
  ASSERT_TRUE(create.has_value());
  EXPECT_EQ((*create)["Cmd"], jsonx::Json({"cat", "/x"}));
  EXPECT_EQ((*create)["AttachStdin"], false);
  EXPECT_EQ((*create)["AttachStderr"], true);
}

// An engine that records the exit status well after the stream ended (a busy
// host) still gets asked until it tells.
TEST(FakeEngineClientTest, RunExecWaitsForAnExitStatusRecordedLate) {
  FakeEngine fake;
  fake.Answer("POST", "/containers/c/exec", 201, R"({"Id":"e3"})");
  fake.On("POST", "/exec/e3/start", [&](httpx::Request&, httpx::Response& res) {
    auto conn = res.Hijack();
    ASSERT_TRUE(conn.has_value());
    (void)(*conn)->Write("HTTP/1.1 101 UPGRADED\r\n\r\n" + Frame(1, "done"));
    (*conn)->Close();
  });
  // Requests may be handled on different threads, so the time of the first inspect is locked.
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> first;  // guarded by mu
  fake.On("GET", "/exec/e3/json", [&](httpx::Request&, httpx::Response& res) {
    std::lock_guard lock(mu);
    auto now = std::chrono::steady_clock::now();
    // Time counts from the first inspect, not from the start of the exec. The status is thus late
    // for the poller however slow the machine is.
    if (!first) first = now;
    // For 1.5 seconds the exec counts as running and shows exit code 0. Taking that 0 as the
    // result would fail the check for 3 below.
    bool running = now - *first < std::chrono::milliseconds(1500);
    res.Text(200,
             running ? R"({"Running":true,"ExitCode":0})" : R"({"Running":false,"ExitCode":3})",
             "application/json");
  });
  auto cli = fake.Client();
  auto r = RunExec(Ctx(), *cli, "c", {.cmd = {"true"}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->stdout_data, "done");
  ASSERT_TRUE(r->exit_code.has_value());
  EXPECT_EQ(*r->exit_code, 3);
}

TEST(FakeEngineClientTest, ARefusedExecStartIsAnError) {
  FakeEngine fake;
  fake.Answer("POST", "/exec/nope/start", 404, R"({"message":"No such exec instance: nope"})");
  auto cli = fake.Client();
  auto r = cli->ExecAttach(Ctx(), "nope", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsNotFound(r.error()));
  // The engine's message arrives without the "exec attach" prefix that ExecAttach puts on
  // connection errors.
  EXPECT_EQ(r.error().message(), "No such exec instance: nope");
}

TEST(FakeEngineClientTest, ACancelledContextEndsAStalledStream) {
  FakeEngine fake;
  fake.Answer("POST", "/containers/c/exec", 201, R"({"Id":"e2"})");
  std::promise<void> streaming;
  fake.On("POST", "/exec/e2/start", [&](httpx::Request&, httpx::Response& res) {
    auto conn = res.Hijack();
    ASSERT_TRUE(conn.has_value());
    (void)(*conn)->Write("HTTP/1.1 101 UPGRADED\r\n\r\n");
    // Signalled after the 101 answer has been written, so the cancellation comes when the engine
    // has accepted the exec.
    streaming.set_value();
    // Silent until the client hangs up.
    char buf[64];
    // Reading ends once the client closes its side, so the handler finishes only if cancelling
    // really closes the connection.
    for (;;) {
      auto n = (*conn)->Read(buf);
      if (!n.has_value() || *n == 0) break;
    }
    (*conn)->Close();
  });
  auto cli = fake.Client();
  Context ctx = Context::Background().WithCancel();
  // RunExec blocks the test's own thread, so another one has to cancel.
  std::thread canceller([&] {
    // The wait is bounded, so a start request that never arrives still leads to a cancel and not
    // to a hang.
    streaming.get_future().wait_for(std::chrono::seconds(20));
    ctx.Cancel();
  });
  auto r = RunExec(ctx, *cli, "c", {.cmd = {"sleep", "1000"}});
  // Joined before the first ASSERT: returning early with a joinable std::thread would terminate
  // the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  // The caller must see the cancellation itself, not the read error that closing the connection
  // causes.
  EXPECT_TRUE(IsCanceled(r.error())) << r.error().message();
}

}  // namespace
}  // namespace tolvanix::docker
