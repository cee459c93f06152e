// The server binary under requests past its parser and body limits: each is
// refused with its status, and the process goes on serving.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "testing/process/process.h"
#include "testing/stores.h"

namespace tolvanix::testing {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;  // 0: no answer
  std::string text;
};

class LimitsTest : public StoresTest {
 protected:
  void SetUp() override {
    StoresTest::SetUp();
    if (HasFatalFailure() || server_) return;
    Process::Env env = ServerEnv(Stores()->database_url, Stores()->redis_url);
    port_ = std::stoi(env["PORT"]);
    auto p = Process::Start(TOLVANIX_SERVER_BIN, env, TOLVANIX_SOURCE_DIR);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    server_ = std::move(*p);
    ASSERT_TRUE(server_->WaitForLine("Platform starting on :", 60s));
  }
  static void TearDownTestSuite() { server_.reset(); }

  // Sends the bytes on a connection of its own and reads until the server
  // closes it.
  static Answer Exchange(const std::string& raw) {
    int fd = ConnectLoopback(port_);
    if (fd < 0) return {};
    // The server may answer and stop reading before all is sent.
    for (size_t off = 0; off < raw.size();) {
      ssize_t n = send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    std::string got;
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fd);
    Answer a;
    a.text = got;
    if (got.starts_with("HTTP/1.1 ") && got.size() >= 12) a.status = std::stoi(got.substr(9, 3));
    return a;
  }

  static bool StillServing() {
    return Exchange("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status == 200 &&
           !server_->Wait(0ms).has_value();
  }

  static inline std::unique_ptr<Process> server_;
  static inline int port_ = 0;
};

TEST_F(LimitsTest, OversizeFieldsAnswer431OnAnyPathWithoutToken) {
  const std::string id = UniqueId();
  const std::string big(100 << 10, 'a');  // over a field's 64 KiB, under the header's 1 MiB
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"header value just under the field limit",
       "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " +
           std::string(65533, 'a') + "\r\n\r\n",
       200},
      {"header value", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"header name",
       "POST /registry/heartbeat HTTP/1.1\r\nHost: x\r\n" + big + ": 1\r\n\r\n", 431},
      {"trailer value",
       "POST /workspaces/" + id + "/a2a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\nX-Trailer: " + big + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Exchange(c.raw);
    EXPECT_EQ(a.status, c.status) << a.text.substr(0, 200);
    ASSERT_TRUE(StillServing());
  }
}

// A JSON-RPC message of exactly n bytes.
std::string MessageOfSize(size_t n) {
  std::string m = R"({"jsonrpc":"2.0","method":"message/send","params":{"pad":")";
  m += std::string(n - m.size() - 3, 'x');
  return m + "\"}}";
}

TEST_F(LimitsTest, A2ABodiesOverOneMebibyteAnswer413BeforeTheyAreRead) {
  const std::string head = "POST /workspaces/" + UniqueId() +
                           "/a2a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "Content-Type: application/json\r\n";
  auto sized = [&](const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string too_large = R"({"error":"request body too large"})";

  // Read whole: the target does not exist.
  Answer whole = Exchange(sized(MessageOfSize(1 << 20)));
  EXPECT_EQ(whole.status, 404) << whole.text.substr(0, 300);
  EXPECT_TRUE(whole.text.ends_with(R"({"error":"workspace not found"})"));

  Answer over = Exchange(sized(MessageOfSize((1 << 20) + 1)));
  EXPECT_EQ(over.status, 413);
  EXPECT_TRUE(over.text.ends_with(too_large));

  // A declared 5 MiB is refused on the header alone: no byte of it is sent.
  Answer declared = Exchange(head + "Content-Length: " + std::to_string(5 << 20) + "\r\n\r\n");
  EXPECT_EQ(declared.status, 413);
  EXPECT_TRUE(declared.text.ends_with(too_large));

  // Without a length the cap applies while reading.
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  std::string body = MessageOfSize(2 << 20);
  for (size_t off = 0; off < body.size(); off += 64 << 10) {
    std::string piece = body.substr(off, 64 << 10);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  Answer streamed = Exchange(chunked + "0\r\n\r\n");
  EXPECT_EQ(streamed.status, 413);
  EXPECT_TRUE(streamed.text.ends_with(too_large));
  EXPECT_TRUE(StillServing());
}

}  // namespace
}  // namespace tolvanix::testing
