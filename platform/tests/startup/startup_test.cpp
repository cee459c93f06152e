// Starts the real server binary and checks its start-up lines, fatal exits
// and signal-driven shutdown.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "db/postgres.h"
#include "httpx/client.h"
#include "httpx/server.h"
#include "testing/process/process.h"
#include "testing/stores.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a server environment built on the shared stores, a way to launch the binary with
// it, and scratch directories that last until the test ends.
class StartupTest : public StoresTest {
 protected:
  Process::Env BaseEnv() { return ServerEnv(Stores()->database_url, Stores()->redis_url); }
  // Overrides are written last, so they win over the base value of the same name and add names the
  // base lacks.
  Process::Env EnvWith(const Process::Env& overrides) {
    auto env = BaseEnv();
    for (const auto& [k, v] : overrides) env[k] = v;
    return env;
  }

  // Returns null after recording the failure, because gtest's ASSERT macros cannot be used in a
  // function that returns a value. Callers therefore check the pointer with ASSERT_TRUE before
  // using it.
  std::unique_ptr<Process> Run(const Process::Env& env, const std::string& cwd) {
    auto p = Process::Start(TOLVANIX_SERVER_BIN, env, cwd);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p.has_value() ? std::move(*p) : nullptr;
  }

  // The directory starts empty, so as a working directory it offers no migrations until a test
  // puts some there. It is noted in dirs_ for removal.
  std::string TempDir() {
    fs::path dir = fs::temp_directory_path() / ("tolvanix-startup-" + UniqueId());
    fs::create_directories(dir);
    dirs_.push_back(dir);
    return dir.string();
  }

  // Runs after a failed assertion too. The Process objects are locals of the test body, so they
  // are already destroyed when their working directories are removed.
  void TearDown() override {
    for (const auto& d : dirs_) fs::remove_all(d);
  }

 private:
  std::vector<fs::path> dirs_;
};

TEST_F(StartupTest, StartsInOrderAndStopsCleanlyOnSigterm) {
  // Kept in a variable because the port is read back from it for the expected line and the health
  // URL.
  auto env = BaseEnv();
  auto p = Run(env, TOLVANIX_SOURCE_DIR);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForLine("Platform starting on :" + env["PORT"], 60s));
  // The channel manager's task runs beside the listener, in no fixed order with it.
  EXPECT_TRUE(p->WaitForLine("Channels: reload complete", 60s));
  // Checked without waiting: this line has to be there already once the reload line has come.
  EXPECT_GE(p->IndexOf("Channels: manager started"), 0);
  const char* in_order[] = {
      "Secrets encryption: disabled (set SECRETS_ENCRYPTION_KEY",
      "Connected to Postgres",
      "Found migrations at: ",
      "Applying migration: 001_activity_logs.sql",
      "Applied ",
      "Connected to Redis",
      "Platform starting on :",
  };
  // IndexOf is negative for a missing line, so starting at -1 accepts a first line at index 0,
  // while a line that is missing or out of order fails the comparison.
  int last = -1;
  for (const char* line : in_order) {
    int at = p->IndexOf(line);
    EXPECT_GT(at, last) << line;
    last = at;
  }
  // The line comes just before the listener opens: retry a refused connect.
  httpx::Client client;
  auto health = client.Do(Context::Background().WithTimeout(10s),
                          {.url = "http://127.0.0.1:" + env["PORT"] + "/health"});
  // Retries at most 100 times, 100 ms apart, so the pauses add up to 10 s. Any HTTP answer ends
  // the loop, whatever its status, and the checks below then judge it.
  for (int i = 0; i < 100 && !health.has_value(); ++i) {
    std::this_thread::sleep_for(100ms);
    health = client.Do(Context::Background().WithTimeout(10s),
                       {.url = "http://127.0.0.1:" + env["PORT"] + "/health"});
  }
  ASSERT_TRUE(health.has_value()) << health.error().message();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok"})");
  // One request log line on standard output.
  EXPECT_TRUE(p->WaitForLine("/health", 10s));

  p->Signal(SIGTERM);
  // A second signal during shutdown neither hurries nor stops it.
  p->Signal(SIGINT);
  // Exit code 0 shows that the shutdown begun by SIGTERM ran to its end although SIGINT followed
  // it.
  EXPECT_EQ(p->Wait(60s), 0);
  int shutting = p->IndexOf("Shutting down gracefully...");
  EXPECT_GE(shutting, 0);
  EXPECT_GT(p->IndexOf("Platform stopped"), shutting);
}

// Settings that change a start-up line without stopping the start; either
// signal ends the server cleanly.
TEST_F(StartupTest, SettingsShowInTheirLineAndTheStartGoesOn) {
  struct Case {
    const char* name;
    Process::Env overrides;
    std::string cwd;
    std::string line;
    int signal;
  } cases[] = {
      // 32 raw bytes that are not Base64.
      {"key loaded",
       {{"SECRETS_ENCRYPTION_KEY", "0123456789abcdef0123456789abcd!!"}},
       TOLVANIX_SOURCE_DIR,
       "Secrets encryption: AES-256-GCM enabled",
       SIGINT},
      {"no migrations directory", {}, TempDir(), "No migrations directory found", SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Run(EnvWith(c.overrides), c.cwd);
    ASSERT_TRUE(p);
    // The start line proves that the setting did not stop the server. The case's own line is then
    // looked up without a wait, so it must have been printed earlier.
    ASSERT_TRUE(p->WaitForLine("Platform starting on :", 60s));
    EXPECT_GE(p->IndexOf(c.line), 0) << "missing line: " << c.line;
    p->Signal(c.signal);
    EXPECT_EQ(p->Wait(60s), 0);
  }
}

// Each case spoils one start-up step and leaves the rest of the environment as it was, so the exit
// code and the line can be tied to that step.
TEST_F(StartupTest, FatalStepsExitOneAfterTheirLine) {
  std::string bad_migrations = TempDir();
  fs::create_directories(fs::path(bad_migrations) / "migrations");
  // The first migration is valid and the second is not, so the expected line must name 002_bad.sql
  // as the one that failed.
  std::ofstream(fs::path(bad_migrations) / "migrations" / "001_ok.sql") << "SELECT 1;";
  std::ofstream(fs::path(bad_migrations) / "migrations" / "002_bad.sql") << "THIS IS NOT SQL;";
  // Used as the Postgres port in one case and the Redis port in another, where the connection is
  // meant to be refused.
  int closed_port = FreePort();
  // A port someone else already listens on.
  int busy_fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, which getsockname reads back below. The address stays
  // zero from the initializer, meaning all interfaces, so the server cannot bind the port on
  // loopback either.
  addr.sin_port = 0;
  ASSERT_EQ(bind(busy_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(busy_fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(busy_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string busy_port = std::to_string(ntohs(addr.sin_port));

  // The invalid key is 32 characters of the Base64 alphabet, so it is decoded, to 32 / 4 * 3 = 24
  // bytes, and not taken as 32 raw bytes. The spaces and the capital in " Production " check that
  // the environment name is still recognized in that form.
  struct Case {
    const char* name;
    Process::Env overrides;
    std::string cwd;
    std::string line;
  } cases[] = {
      {"invalid key",
       {{"SECRETS_ENCRYPTION_KEY", "abcdefghijklmnopqrstuvwxyz012345"}},
       TOLVANIX_SOURCE_DIR,
       "Secrets encryption: SECRETS_ENCRYPTION_KEY decoded to 24 bytes (expected 32)"},
      {"production without key",
       {{"TOLVANIX_ENV", " Production "}},
       TOLVANIX_SOURCE_DIR,
       "Secrets encryption: SECRETS_ENCRYPTION_KEY is required in production"},
      {"postgres unreachable",
       {{"DATABASE_URL", "postgres://postgres@127.0.0.1:" + std::to_string(closed_port) +
                             "/tolvanix?sslmode=disable&connect_timeout=5"}},
       TOLVANIX_SOURCE_DIR,
       "Postgres init failed: "},
      {"failing migration", {}, bad_migrations, "Migrations failed: exec 002_bad.sql: "},
      {"redis unreachable",
       {{"REDIS_URL", "redis://127.0.0.1:" + std::to_string(closed_port)}},
       TOLVANIX_SOURCE_DIR,
       "Redis init failed: "},
      {"port in use", {{"PORT", busy_port}}, TOLVANIX_SOURCE_DIR, "Server failed: "},
      {"invalid canvas proxy",
       {{"CANVAS_PROXY_URL", "http://[bad"}},
       TOLVANIX_SOURCE_DIR,
       "canvas_proxy: invalid CANVAS_PROXY_URL \"http://[bad\": "},
      {"github app without its key",
       {{"GITHUB_APP_ID", "12345"}},
       TOLVANIX_SOURCE_DIR,
       "github-app-auth plugin: "},
      {"plain http chat address",
       {{"SLACK_API_BASE_URL", "http://slack.example.test"}},
       TOLVANIX_SOURCE_DIR,
       "invalid SLACK_API_BASE_URL: plain http is allowed only for a loopback host"},
      {"plain http artifacts address",
       {{"CF_ARTIFACTS_BASE_URL", "http://artifacts.example.test"}},
       TOLVANIX_SOURCE_DIR,
       "invalid CF_ARTIFACTS_BASE_URL: plain http is allowed only for a loopback host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Run(EnvWith(c.overrides), c.cwd);
    ASSERT_TRUE(p);
    // Waiting for the exit first means that the output searched next is that of a finished
    // process.
    EXPECT_EQ(p->Wait(60s), 1);
    EXPECT_GE(p->IndexOf(c.line), 0) << "missing line: " << c.line;
    // The start line is printed just before the listener opens, so a busy port is the one case
    // here that may show it. The others must fail before that point.
    if (std::string(c.name) != "port in use") {
      EXPECT_LT(p->IndexOf("Platform starting"), 0);
    }
  }
  // The listener has to stay open until all cases have run, or the port would be free for the
  // server to take.
  close(busy_fd);
}

// Opens a connection, sends one request and reads until `until` arrives; the
// connection stays open (the caller closes the descriptor).
int OpenStream(const std::string& port, const std::string& request, const std::string& until) {
  // Returns -1 when the connection fails or ends before the marker. Bytes that arrive in the same
  // read after the marker are dropped, so the caller sees only what comes later.
  int fd = ConnectLoopback(std::stoi(port));
  if (fd < 0) return -1;
  (void)!write(fd, request.data(), request.size());
  std::string got;
  char buf[4096];
  // The whole text is searched after each read, so a marker split across two reads is still found.
  while (got.find(until) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return fd;
}

// Reads from fd until `until` has arrived (true) or the connection ended.
bool ReadUntil(int fd, const std::string& until, std::string* got) {
  // Everything read stays in got, including what follows the marker. If got already holds the
  // marker, nothing is read.
  char buf[4096];
  while (got->find(until) == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Throws away what is still to come and is true only for an orderly end. A read that fails or
// times out returns -1, which gives false.
bool ReadsToEof(int fd) {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
  }
  return n == 0;
}

// Three connections are open when SIGTERM arrives: a WebSocket, an event stream and a relay. The
// first two must end while the relay's agent is still held back, which shows that they do not wait
// for it.
TEST_F(StartupTest, OpenStreamsEndAtShutdownWhileOrdinaryRequestsAreAwaited) {
  // A relay in flight to an agent that answers once the test lets it.
  std::promise<void> relayed, release;
  std::shared_future<void> released = release.get_future().share();
  httpx::Engine agent_routes;
  // Reports that the relay has arrived, then blocks until the test releases it. A promise can be
  // set only once, so this route serves a single request.
  agent_routes.POST("/", [&](httpx::Request&, httpx::Response& res) {
    relayed.set_value();
    released.wait();
    res.Json(200, {{"result", "late"}});
  });
  httpx::Server agent(agent_routes);
  ASSERT_TRUE(agent.Start("127.0.0.1:0").has_value());
  std::string target = UniqueId();
  // The row makes the test's own server the agent of an online external workspace, so a message
  // relayed to that id is forwarded here.
  ASSERT_TRUE(testing::TestPool()
                  .Exec(Context(),
                        "INSERT INTO workspaces (id, name, status, runtime, url) "
                        "VALUES ($1, 'late-agent', 'online', 'external', $2)",
                        target, "http://127.0.0.1:" + std::to_string(agent.port()))
                  .has_value());

  auto env = BaseEnv();
  // Past the socket reads' 30 s bound otherwise: a stream that holds the wait
  // shows as a read that never gets its close.
  env["TOLVANIX_SHUTDOWN_TIMEOUT"] = "20s";
  auto p = Run(env, TOLVANIX_SOURCE_DIR);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForLine("Platform starting on :", 60s));
  // Without an engine the server still runs, only without a provisioner.
  EXPECT_TRUE(p->IndexOf("Provisioner: Docker") >= 0 ||
              p->IndexOf("Provisioner disabled (Docker not available): ") >= 0);
  EXPECT_GE(p->IndexOf("github-app-auth: GITHUB_APP_ID unset"), 0);

  const std::string host = "Host: 127.0.0.1\r\n";
  int canvas = OpenStream(env["PORT"],
                          "GET /ws HTTP/1.1\r\n" + host +
                              "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n",
                          "\r\n\r\n");
  ASSERT_GE(canvas, 0);
  // Waits until the server has registered the client, because the hub's closing line is later
  // expected to count exactly one.
  ASSERT_TRUE(p->WaitForLine("WebSocket client connected", 30s));
  std::string id = wsauth::test::NewWorkspace();
  // The ": ping" is a comment line of the event stream format. Seeing it shows that the stream has
  // gone past its headers and is delivering data.
  int stream = OpenStream(env["PORT"],
                          "GET /workspaces/" + id + "/events/stream HTTP/1.1\r\n" + host +
                              "Authorization: Bearer " + wsauth::test::Issue(id) + "\r\n\r\n",
                          ": ping");
  ASSERT_GE(stream, 0);
  // This connection is opened by hand because OpenStream would block reading an answer that comes
  // only after the release.
  int relay = ConnectLoopback(std::stoi(env["PORT"]));
  ASSERT_GE(relay, 0);
  std::string body = R"({"method":"message/send","params":{}})";
  std::string request = "POST /workspaces/" + target + "/a2a HTTP/1.1\r\n" + host +
                        "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(write(relay, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // The signal must not be sent before the agent holds the request, or there would be no relay in
  // flight for the shutdown to await.
  ASSERT_EQ(relayed.get_future().wait_for(30s), std::future_status::ready);

  p->Signal(SIGTERM);
  // The canvas is told the server is going away: a close frame with 1001.
  std::string frames;
  // 0x88 is a final frame with the close opcode, 0x02 its payload length, and 0x03 0xe9 the code:
  // 3 * 256 + 233 = 1001.
  const std::string going_away("\x88\x02\x03\xe9", 4);
  EXPECT_TRUE(ReadUntil(canvas, going_away, &frames));
  // Frames from a client must be masked, hence 0x82: the mask bit plus length 2. The zero mask
  // leaves the code bytes 0x03 0xe9 as they are.
  const char answer[] = {'\x88', '\x82', 0, 0, 0, 0, '\x03', '\xe9'};  // masked with zeros
  (void)!write(canvas, answer, sizeof answer);
  EXPECT_TRUE(ReadsToEof(canvas));
  close(canvas);  // as a browser does once the server has closed its side
  // The event stream ends with its last chunk.
  std::string events;
  // A chunk of size zero ends a chunked body, so the stream was finished properly and not just cut
  // off.
  EXPECT_TRUE(ReadUntil(stream, "0\r\n\r\n", &events));
  EXPECT_TRUE(ReadsToEof(stream));
  // The relay is still awaited and answered.
  release.set_value();
  // Collects the answer from its first byte, so the status line can be checked at its start.
  std::string relayed_answer;
  EXPECT_TRUE(ReadUntil(relay, R"({"result":"late"})", &relayed_answer));
  EXPECT_TRUE(relayed_answer.starts_with("HTTP/1.1 200 ")) << relayed_answer;

  EXPECT_EQ(p->Wait(60s), 0);
  close(stream);
  close(relay);
  // A negative index means the line is absent: everything ended within the 20 s limit without
  // being forced.
  EXPECT_LT(p->IndexOf("Server forced shutdown"), 0);
  int closed = p->IndexOf("WebSocket hub closed (1 clients disconnected)");
  EXPECT_GT(closed, p->IndexOf("Shutting down gracefully..."));
  EXPECT_GT(p->IndexOf("Platform stopped"), closed);
}

}  // namespace
}  // namespace tolvanix::testing
