/*
 * Runs the blocking and the asynchronous client against small socket servers inside the test
 * process and checks outcomes, error kinds and texts, and how many connections were opened. Peer
 * accepts on loopback or a unix socket and gives each connection its own thread. That thread
 * parses requests with PeerConn, records them and calls the test's handler, which answers, stalls,
 * closes or resets. The tests then compare what the client returned with what the peer saw, so its
 * connection count and request list are the evidence for reuse, retries and requests that never
 * left. Signals, latches and promises fix the order between client and peer threads where a test
 * depends on it. Objects that a handler captures by reference must outlive the peer, whose
 * destructor joins its threads.
 */
#include "httpx/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "httpx/server.h"
#include "testing/signal.h"

namespace tolvanix::httpx {
namespace {

using namespace std::chrono_literals;

using testing::Signal;

// One request as the peer parsed it from the socket, so tests check the bytes that went out and
// not what the client meant to send.
struct PeerRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // Gives the first match and compares exactly, so the name must be passed in lower case. nullopt
  // means that the header was not sent, while "" means that it was sent with an empty value; the
  // tests rely on the difference.
  std::optional<std::string> Header(const std::string& lower_name) const {
    for (const auto& [k, v] : headers) {
      if (k == lower_name) return v;
    }
    return std::nullopt;
  }
};

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and char may be signed, hence the
  // step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Builds a whole answer with a matching Content-Length. Every line in extra_headers must bring its
// own CRLF, because the blank line that ends the head follows directly: Reply(201, "made", "A:
// b\r\n") gives the status line, "Content-Length: 4", "A: b", an empty line and "made".
std::string Reply(int status, std::string_view body, std::string_view extra_headers = "") {
  return fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(),
                     extra_headers, body);
}

// The server's end of one connection, used by one thread. It owns the descriptor; -1 marks it
// closed, after which sending does nothing and reading fails.
class PeerConn {
 public:
  explicit PeerConn(int fd) : fd_(fd) {}
  ~PeerConn() { Close(); }

  // send may accept only part of the data, so the loop drops what went out and offers the rest. A
  // failure ends it silently, since in several tests the client leaves before the body is
  // complete. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
  // that would end the test process.
  void Send(std::string_view data) {
    while (fd_ >= 0 && !data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close harmless, the destructor's included, and lets open() end the serving
    // loop after a handler has closed the connection.
    fd_ = -1;
  }
  // Closes with a TCP reset instead of an orderly end.
  void Reset() {
    if (fd_ < 0) return;
    // Lingering switched on with a time of zero makes close drop the connection with RST instead
    // of FIN. The option must be set before Close.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    Close();
  }
  // Blocks until the client closes its end (or the peer shuts down).
  void WaitForClientGone() {
    char buf[512];
    // Whatever still arrives is thrown away. recv gives 0 on an orderly end and a negative value
    // on an error, and both end the wait.
    while (fd_ >= 0 && ::recv(fd_, buf, sizeof(buf), 0) > 0) {
    }
  }
  bool open() const { return fd_ >= 0; }

  // Returns the next request on the connection, or nullopt when the connection ends before a whole
  // one has arrived. Bytes past the request stay in buf_ for the next call. The body length comes
  // from Content-Length alone; without that header the body is taken as empty.
  std::optional<PeerRequest> ReadRequest() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    PeerRequest req;
    std::string head = buf_.substr(0, end);
    // The 4 skips the blank line, so buf_ now begins with the body. head has lost its last CRLF
    // too, which is why the final header line below is found by npos.
    buf_.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4: "/x".
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    // line_end is the CRLF before the next header, and it moves forward before anything can skip
    // the line, so the continue below cannot loop for ever. npos means that the line just read was
    // the last, or that there were no headers.
    while (line_end != std::string::npos) {
      size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line =
          head.substr(start, line_end == std::string::npos ? line_end : line_end - start);
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      // For a value that is empty or all spaces find_first_not_of gives npos, and the erase then
      // clears the whole string, so "X-Empty:" is recorded as "".
      value.erase(0, value.find_first_not_of(' '));
      req.headers.emplace_back(Lower(line.substr(0, colon)), value);
      if (req.headers.back().first == "content-length") content_length = std::stoul(value);
    }
    // Part of the body may have arrived together with the head, so only the missing bytes are
    // waited for.
    while (buf_.size() < content_length) {
      if (!Fill()) return std::nullopt;
    }
    req.body = buf_.substr(0, content_length);
    buf_.erase(0, content_length);
    return req;
  }

 private:
  // Appends what one recv yields, up to 4096 bytes, and blocks until something arrives. False
  // stands for the client's end, an error or a descriptor already closed here; callers treat them
  // alike.
  bool Fill() {
    char tmp[4096];
    ssize_t n = fd_ >= 0 ? ::recv(fd_, tmp, sizeof(tmp), 0) : -1;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// A blocking HTTP/1.1 peer on 127.0.0.1 (or a unix socket): one thread per
// connection, keep-alive until the handler closes or the client goes away.
class Peer {
 public:
  using Handler = std::function<void(PeerConn&, const PeerRequest&)>;

  // The socket is bound and listening before the accept thread starts, so a client may connect as
  // soon as the constructor returns: its connection waits in the queue. Handlers run on the
  // connection threads, several at once when there are several connections, so state they share
  // needs its own synchronisation.
  explicit Peer(Handler handler, std::string unix_path = "")
      : handler_(std::move(handler)), unix_path_(std::move(unix_path)) {
    if (unix_path_.empty()) {
      listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      // The port is left at 0, so the kernel picks a free one and getsockname reads it back; tests
      // running side by side do not collide.
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      socklen_t len = sizeof(addr);
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    } else {
      listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", unix_path_.c_str());
      EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    }
    // The queue of 64 has room for the largest burst in these tests, 40 connections at once.
    EXPECT_EQ(::listen(listen_fd_, 64), 0);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  // The order matters. Shutting the listener down wakes the blocked accept, and joining that
  // thread ensures that no connection is added afterwards. Shutting down the live sockets then
  // wakes handlers blocked in recv, so that the last joins can finish.
  ~Peer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    {
      std::lock_guard lock(mu_);
      for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    }
    // mu_ must be free here, because each serving thread takes it on its way out. The list can be
    // walked without it since the accept thread, its only writer, is gone.
    for (auto& t : conn_threads_) t.join();
  }

  // For TCP peers only: with a unix socket port_ stays 0, and the client is pointed at the path
  // through its options.
  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  // Counts connections, not requests; the reuse tests are built on that difference.
  int accepted() const { return accepted_; }
  std::vector<PeerRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      // A connection that slips in while the peer is stopping is closed at once and not counted.
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ++accepted_;
      // Registering the descriptor and starting its thread happen under one lock, so the thread
      // cannot remove the entry before it has been added.
      std::lock_guard lock(mu_);
      live_.insert(fd);
      conn_threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Serves one connection request by request until the client ends it or the handler closes it.
  // The lock at the end is declared after conn and therefore released first; conn then closes the
  // descriptor with the lock free.
  void Serve(int fd) {
    {
      PeerConn conn(fd);
      while (conn.open()) {
        auto req = conn.ReadRequest();
        if (!req) break;
        {
          std::lock_guard lock(mu_);
          // Recorded before the handler answers, so once a client has its response, the request is
          // sure to be in requests().
          requests_.push_back(*req);
        }
        handler_(conn, *req);
      }
      // Forget the fd before it closes so the destructor never touches a reused number.
      std::lock_guard lock(mu_);
      live_.erase(fd);
    }
  }

  Handler handler_;
  std::string unix_path_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::set<int> live_;                     // guarded by mu_
  std::vector<std::thread> conn_threads_;  // guarded by mu_ (joined after accept stops)
  std::vector<PeerRequest> requests_;      // guarded by mu_
};

// Gives the same raw text to each request, whatever its method or path, and leaves the connection
// open. The text is copied into the handler, so it may be a temporary.
Peer::Handler Answer(std::string raw) {
  return [raw](PeerConn& c, const PeerRequest&) { c.Send(raw); };
}

// A loopback port where nothing listens: bound but never listening, so no one
// else can take it while the test runs.
class ClosedPort {
 public:
  // A connect to a port that is bound but not listening is refused at once, which makes the
  // failure quick and repeatable. The number comes from the kernel, as in Peer.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/x", port_); }

 private:
  int fd_;
  int port_ = 0;
};

// One exchange through the asynchronous client, waited for.
Result<ClientResponse> AsyncDo(AsyncClient& client, const Context& ctx, ClientRequest req) {
  // The callback may refer to this local promise because get() below does not return before done
  // has run. It also works when done runs inside Do, as for a request that cannot start: the
  // future is then ready already. Do not call this on a thread that has to run done, or it waits
  // for itself.
  std::promise<std::pair<Status, ClientResponse>> outcome;
  client.Do(ctx, std::move(req), [&](Status st, ClientResponse resp) {
    outcome.set_value({std::move(st), std::move(resp)});
  });
  auto [st, resp] = outcome.get_future().get();
  // On an error only the error is passed on; what had arrived of the response is dropped.
  if (!st.has_value()) return Fail(st.error());
  return resp;
}

// The blocking client and the asynchronous one (whose own transport carries
// plain HTTP), for tests that hold for both.
struct BothClients {
  // Both have default options, and each keeps its own connections, so a test that counts
  // connections needs a fresh pair per run or a peer used by one of them only.
  Client blocking;
  AsyncClient async{ClientOptions{}, 1};
  Result<ClientResponse> Do(bool use_async, const ClientRequest& req) {
    return use_async ? AsyncDo(async, Context::Background(), req)
                     : blocking.Do(Context::Background(), req);
  }
};

// Each row pairs one way for a peer to misbehave with the kind, the code and the wording expected.
// Both clients run against the same peer of the row.
TEST(ClientTest, PeerBehavioursMapToKinds) {
  // 2 MiB, twice the cap of the rows that use it. A handler below refers to it, so it is declared
  // ahead of the table and the peers.
  const std::string huge(2 << 20, 'x');
  struct Case {
    const char* name;
    Peer::Handler handler;  // null: nothing listens
    ClientOptions opts;
    // Zero means a context without a deadline.
    std::chrono::milliseconds ctx_timeout{0};
    ClientErrorKind kind;
    Code code;
    // Only a part of the message is compared, since the text also carries the method and the URL.
    const char* reason;
  };
  ClientOptions short_timeout;
  short_timeout.timeout = 200ms;
  ClientOptions small_cap;
  // 1 << 20 is the 1048576 that the message has to name.
  small_cap.max_response_bytes = 1 << 20;
  const std::vector<Case> cases = {
      {"refused",
       nullptr,
       {},
       0ms,
       ClientErrorKind::kRefused,
       Code::kUnavailable,
       "connection refused"},
      {"silent peer, client time-out",
       [](PeerConn& c, const PeerRequest&) { c.WaitForClientGone(); }, short_timeout, 0ms,
       ClientErrorKind::kTimeout, Code::kDeadlineExceeded, "timeout after 200ms"},
      {"silent peer, context deadline",
       [](PeerConn& c, const PeerRequest&) { c.WaitForClientGone(); },
       {},
       200ms,
       ClientErrorKind::kTimeout,
       Code::kDeadlineExceeded,
       "context deadline exceeded"},
      {"stall after headers",
       [](PeerConn& c, const PeerRequest&) {
         // Only 4 of the 100 promised bytes arrive, then silence. The headers are in, yet the kind
         // has to be the time-out and not kAfterHeaders.
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
         c.WaitForClientGone();
       },
       short_timeout, 0ms, ClientErrorKind::kTimeout, Code::kDeadlineExceeded, "timeout"},
      {"reset before response",
       [](PeerConn& c, const PeerRequest&) { c.Reset(); },
       {},
       0ms,
       ClientErrorKind::kReset,
       Code::kUnavailable,
       "reset before response"},
      {"closed before response",
       [](PeerConn& c, const PeerRequest&) { c.Close(); },
       {},
       0ms,
       ClientErrorKind::kReset,
       Code::kUnavailable,
       "closed before response"},
      {"closed mid-body",
       [](PeerConn& c, const PeerRequest&) {
         // The same 4 of 100 bytes, but now the connection ends. The declared length shows that
         // the body is cut, so it must not pass as a short but good response.
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
         c.Close();
       },
       {},
       0ms,
       ClientErrorKind::kAfterHeaders,
       Code::kUnavailable,
       "closed after headers"},
      {"closed mid chunked body",
       [](PeerConn& c, const PeerRequest&) {
         // The 4-byte chunk is complete, but the zero-length chunk that ends a chunked body never
         // comes, so the close is a failure and not the end of the body.
         c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n");
         c.Close();
       },
       {},
       0ms,
       ClientErrorKind::kAfterHeaders,
       Code::kUnavailable,
       "after headers"},
      {"declared body over the cap", Answer(Reply(200, huge)), small_cap, 0ms,
       ClientErrorKind::kTooLarge, Code::kFailedPrecondition, "over 1048576 bytes"},
      {"undeclared body over the cap",
       [&huge](PeerConn& c, const PeerRequest&) {
         // Without a length the body ends when the connection does, so the client can notice the
         // excess only by counting what arrives.
         c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         c.Send(huge);
         c.Close();
       },
       small_cap, 0ms, ClientErrorKind::kTooLarge, Code::kFailedPrecondition, "over"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One of the two is filled per row. Both live outside the loop over the clients, so the
    // address stays valid for both runs.
    std::optional<Peer> peer;
    std::optional<ClosedPort> closed;
    std::string url;
    if (tc.handler) {
      peer.emplace(tc.handler);
      url = peer->Url("/x");
    } else {
      closed.emplace();
      url = closed->Url();
    }
    // The asynchronous client answers as the blocking one does.
    for (bool async : {false, true}) {
      SCOPED_TRACE(async ? "async" : "blocking");
      // Made anew for each run: a 200ms deadline shared by both would be used up by the first.
      Context ctx = tc.ctx_timeout.count() > 0 ? Context::Background().WithTimeout(tc.ctx_timeout)
                                               : Context::Background();
      Result<ClientResponse> r;
      if (async) {
        AsyncClient client(tc.opts, 1);
        r = AsyncDo(client, ctx, {.method = "GET", .url = url});
      } else {
        Client client(tc.opts);
        r = client.Do(ctx, {.method = "GET", .url = url});
      }
      ASSERT_FALSE(r.has_value());
      // Comparing names instead of enum values makes a failed check print words.
      EXPECT_EQ(KindName(KindOf(r.error())), KindName(tc.kind)) << r.error().message();
      EXPECT_EQ(r.error().code(), tc.code) << r.error().message();
      EXPECT_NE(r.error().message().find(tc.reason), std::string::npos) << r.error().message();
      EXPECT_NE(r.error().message().find("GET " + url), std::string::npos) << r.error().message();
      // The kind survives the callers' prefixes.
      EXPECT_EQ(KindOf(r.error().Wrap("call agent")), tc.kind);
    }
  }
}

// The cap is inclusive: 4096 bytes under a cap of 4096 are returned whole, and only a larger body
// fails.
TEST(ClientTest, BodyExactlyAtTheCapIsWhole) {
  const std::string body(4096, 'b');
  Peer peer(Answer(Reply(200, body)));
  ClientOptions opts;
  opts.max_response_bytes = body.size();
  Client client(opts);
  auto r = client.Do(Context::Background(), {.url = peer.Url("/x")});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, body);
}

TEST(ClientTest, RequestsThatCannotBeBuiltNeverReachThePeer) {
  Peer peer(Answer(Reply(200, "")));
  std::string good = peer.Url("/x");
  // In order: an unclosed IPv6 bracket, a scheme that is not HTTP, no scheme, an empty URL, a line
  // break in the URL, a space in the method, an empty method, a line break in a header value and a
  // space in a header name. If a line break got through, the text after it would reach the peer as
  // a header of its own.
  const std::vector<ClientRequest> bad = {
      {.url = "http://[::1"},
      {.url = "ftp://127.0.0.1/x"},
      {.url = "127.0.0.1/x"},
      {.url = ""},
      {.url = good + " HTTP/1.1\r\nX-Injected: 1"},
      {.method = "GE T", .url = good},
      {.method = "", .url = good},
      {.url = good, .headers = {{"X-Ok", "a\r\nX-Injected: 1"}}},
      {.url = good, .headers = {{"Bad Name", "v"}}},
  };
  Client client;
  for (const auto& req : bad) {
    SCOPED_TRACE(req.method + " " + req.url);
    auto r = client.Do(Context::Background(), req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(KindOf(r.error()), ClientErrorKind::kBuild) << r.error().message();
    EXPECT_TRUE(IsInvalidArgument(r.error()));
  }
  // Not even a connection was opened, so the checks come before the connect and not merely before
  // the send.
  EXPECT_EQ(peer.accepted(), 0);
}

TEST(ClientTest, ErrorTextsCarryNoCredentials) {
  Peer peer([](PeerConn& c, const PeerRequest&) { c.Reset(); });
  Client client;
  std::string url = peer.Url("/path?token=q-secret").replace(7, 0, "user:pw-secret@");
  auto r = client.Do(Context::Background(),
                     {.url = url, .headers = {{"Authorization", "Bearer tok-secret"}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()), ClientErrorKind::kReset);
  const std::string& msg = r.error().message();
  EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("user"), std::string::npos) << msg;
  // Hiding the secrets must not cost the useful part: scheme, host, port and path are still shown.
  EXPECT_NE(msg.find(peer.Url("/path")), std::string::npos) << msg;

  // This URL cannot be parsed, so the message cannot be built from its parts, and it must not
  // quote the raw text either.
  auto bad = client.Do(Context::Background(), {.url = "http://user:pw-secret@[::1/x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().find("secret"), std::string::npos) << bad.error().message();
}

TEST(ClientTest, SendsTheRequestAsGivenAndReadsTheResponse) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    // X-Folded continues on a second line that starts with a space, and the client has to join the
    // two into "one two". The peer is new for each client because the requests are checked by
    // position below.
    Peer peer(Answer(Reply(201, "made", "X-Multi: a\r\nX-Multi: b\r\nX-Folded: one\r\n two\r\n")));
    BothClients client;
    auto post =
        client.Do(async, {.method = "POST",
                          .url = peer.Url("/items?x=1"),
                          .headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}},
                          .body = R"({"a":1})"});
    ASSERT_TRUE(post.has_value()) << post.error().message();
    EXPECT_EQ(post->status, 201);
    EXPECT_EQ(post->body, "made");
    EXPECT_EQ(post->Header("x-multi"), "a");
    EXPECT_EQ(post->Header("X-FOLDED"), "one two");
    EXPECT_EQ(post->Header("absent"), "");
    int multi = 0;
    // The comparison is case-sensitive, so the count of 2 shows both that repeats are kept and
    // that names keep the spelling they arrived with.
    for (const auto& [k, v] : post->headers) multi += k == "X-Multi" ? 1 : 0;
    EXPECT_EQ(multi, 2);

    std::string big(2 << 20, 'p');  // big enough for libcurl to want a 100-continue
    ASSERT_TRUE(
        client.Do(async, {.method = "PUT", .url = peer.Url("/p"), .body = big}).has_value());
    ASSERT_TRUE(client.Do(async, {.method = "DELETE", .url = peer.Url("/d")}).has_value());
    // The peer sends "made" after this head as well, so the empty body shows that the client reads
    // none for HEAD. Being last, the request leaves those 4 stray bytes in front of no later
    // answer.
    auto head = client.Do(async, {.method = "HEAD", .url = peer.Url("/h")});
    ASSERT_TRUE(head.has_value()) << head.error().message();
    EXPECT_EQ(head->status, 201);
    EXPECT_EQ(head->body, "");

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/items?x=1");
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    EXPECT_EQ(seen[0].Header("content-type"), "application/json");
    // libcurl leaves out a header handed to it as a bare "Name:", so one with an empty value needs
    // separate treatment to go out at all.
    EXPECT_EQ(seen[0].Header("x-empty"), "");
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].body.size(), big.size());
    EXPECT_EQ(seen[1].Header("content-type"), std::nullopt);  // no invented form type
    // The peer never sends 100 Continue, so a client that asked for it would hold its body back
    // for nothing.
    EXPECT_EQ(seen[1].Header("expect"), std::nullopt);
    EXPECT_EQ(seen[2].method, "DELETE");
    EXPECT_EQ(seen[2].body, "");
    EXPECT_EQ(seen[3].method, "HEAD");
  }
}

// An interim answer is skipped: the final one is what the caller gets.
TEST(ClientTest, InterimAnswerIsSkipped) {
  // The interim head and the final answer leave in one write, so the client may find both in a
  // single read and must carry on parsing after the first.
  Peer peer(Answer("HTTP/1.1 100 Continue\r\n\r\n" + Reply(200, "final")));
  BothClients client;
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    auto r = client.Do(async, {.method = "POST", .url = peer.Url("/x"), .body = "b"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "final");
  }
}

// libcurl's own choice is POST for a body and GET without one; the method
// given is what goes out, with the body when there is one.
TEST(ClientTest, MethodAndBodyGoOutAsGiven) {
  Peer peer(Answer(Reply(200, "ok")));
  Client client;
  struct Case {
    std::string method, body;
  } cases[] = {
      {"GET", R"({"q":1})"}, {"GET", ""},      {"POST", ""},
      {"DELETE", "gone"},    {"OPTIONS", "x"}, {"PATCH", ""},
  };
  for (const auto& c : cases) {
    auto r = client.Do(Context::Background(),
                       {.method = c.method, .url = peer.Url("/m"), .body = c.body});
    ASSERT_TRUE(r.has_value()) << c.method << ": " << r.error().message();
  }
  // The calls ran one after another, so request i belongs to cases[i]. The telling rows are GET
  // with a body and POST without one, where libcurl's own choice would differ from what was asked.
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].method + " with \"" + cases[i].body + "\"");
    EXPECT_EQ(seen[i].method, cases[i].method);
    EXPECT_EQ(seen[i].body, cases[i].body);
  }
}

TEST(ClientTest, CancelFromAnotherThreadAbortsTheExchange) {
  // Declared before the peer so that they outlive its threads, which notify them.
  Signal got_request, client_gone;
  Peer peer([&](PeerConn& c, const PeerRequest&) {
    got_request.Notify();
    c.WaitForClientGone();
    client_gone.Notify();
  });
  Client client;
  Context ctx = Context::Background().WithCancel();
  std::optional<Result<ClientResponse>> result;
  std::thread caller([&] { result = client.Do(ctx, {.url = peer.Url("/slow")}); });
  // Cancelling only after the request has reached the peer ensures that the exchange is under way;
  // an earlier cancel would test the refusal at the start instead.
  ASSERT_TRUE(got_request.WaitFor(30s));
  ctx.Cancel();
  // The join also makes the result written by the other thread visible here.
  caller.join();
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(KindOf(result->error()), ClientErrorKind::kCanceled);
  EXPECT_TRUE(IsCanceled(result->error()));
  EXPECT_NE(result->error().message().find("context canceled"), std::string::npos);
  EXPECT_TRUE(client_gone.WaitFor(30s));  // the connection was dropped, not left hanging

  // Already-ended contexts fail before any connection is made.
  auto again = client.Do(ctx, {.url = peer.Url("/x")});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(KindOf(again.error()), ClientErrorKind::kCanceled);
  // Still the one connection of the first call, so the second call ended without touching the
  // network.
  EXPECT_EQ(peer.accepted(), 1);
}

TEST(ClientTest, RedirectsAreReturnedUnlessFollowingIsAsked) {
  Peer peer([](PeerConn& c, const PeerRequest& req) {
    // The Location is relative, so a client that follows it has to resolve it against the first
    // URL.
    c.Send(req.target == "/start" ? Reply(302, "", "Location: /elsewhere\r\n")
                                  : Reply(200, "arrived"));
  });
  Client plain;
  auto r = plain.Do(Context::Background(), {.url = peer.Url("/start")});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), "/elsewhere");
  // One request: the target of the redirect was not fetched behind the caller's back.
  EXPECT_EQ(peer.requests().size(), 1u);

  ClientOptions opts;
  opts.follow_redirects = true;
  Client following(opts);
  auto f = following.Do(Context::Background(), {.url = peer.Url("/start")});
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->body, "arrived");
  EXPECT_EQ(f->Header("Location"), "");  // headers of the final response only
}

TEST(ClientTest, UnixSocketTransport) {
  // mkdtemp replaces the six X in place, so the string itself is the buffer and holds the real
  // path afterwards.
  std::string dir = std::filesystem::temp_directory_path() / "tolvanix-client-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/engine.sock";
  {
    Peer engine(Answer(Reply(200, R"({"Version":"test"})")), path);
    ClientOptions opts;
    opts.unix_socket = path;
    Client client(opts);
    auto r = client.Do(Context::Background(), {.url = "http://localhost/v1.43/version"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, R"({"Version":"test"})");
    auto seen = engine.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1.43/version");
    // The Host header comes from the URL, not from the socket path.
    EXPECT_EQ(seen[0].Header("host"), "localhost");
  }
  // Removes the socket file along with the directory. The same path now leads nowhere, and the
  // call below has to report that as a refused connection.
  std::filesystem::remove_all(dir);

  ClientOptions gone;
  gone.unix_socket = path;
  auto r = Client(gone).Do(Context::Background(), {.url = "http://localhost/_ping"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()), ClientErrorKind::kRefused) << r.error().message();
}

TEST(ClientTest, SequentialCallsReuseOneConnection) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    Peer peer(Answer(Reply(200, "ok")));
    BothClients client;
    for (int i = 0; i < 3; ++i) {
      auto r = client.Do(async, {.url = peer.Url("/x")});
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    EXPECT_EQ(peer.accepted(), 1);

    // A peer that drops idle connections, and one that says so: the next call
    // opens a fresh one instead of failing on the dead one.
    Peer closer([](PeerConn& c, const PeerRequest&) {
      c.Send(Reply(200, "ok"));
      c.Close();
    });
    // Unlike closer, this peer leaves the socket open and only announces the close, so it is up to
    // the client not to use the connection again.
    Peer says_close(Answer(Reply(200, "ok", "Connection: close\r\n")));
    for (Peer* p : {&closer, &says_close}) {
      for (int i = 0; i < 2; ++i) {
        auto r = client.Do(async, {.url = p->Url("/x")});
        ASSERT_TRUE(r.has_value()) << r.error().message();
      }
      // Two calls, two connections, and no failed call in between.
      EXPECT_EQ(p->accepted(), 2);
    }
  }
}

// A kept connection that the peer closes on receiving the next request (it
// had given up on it a moment before) is replaced once, on a fresh one.
TEST(ClientTest, AKeptConnectionClosedOnReuseIsReplacedOnce) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    Peer peer([](PeerConn& c, const PeerRequest&) {
      // Each connection has its own thread, so this counts requests per connection. The first is
      // answered and the second closed unanswered; the retry arrives on a new thread, where the
      // count starts at 0 again. In all the peer reads three requests over two connections.
      static thread_local int served = 0;  // a thread per connection
      if (served++ == 0) {
        c.Send(Reply(200, "ok"));
      } else {
        c.Close();
      }
    });
    BothClients client;
    for (int i = 0; i < 2; ++i) {
      // A POST, so the replacement is not limited to methods that are harmless to repeat.
      auto r = client.Do(async, {.method = "POST", .url = peer.Url("/x"), .body = "b"});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, "ok");
    }
    EXPECT_EQ(peer.accepted(), 2);
  }
}

TEST(ClientTest, ConcurrentCallersShareTheClient) {
  // The path comes back as the body, so an answer handed to the wrong caller would show.
  Peer peer([](PeerConn& c, const PeerRequest& req) { c.Send(Reply(200, req.target)); });
  Client client;
  constexpr int kThreads = 8;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          std::string path = fmt::format("/{}/{}", t, i);
          auto r = client.Do(Context::Background(), {.url = peer.Url(path)});
          if (r.has_value() && r->body == path) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok, kThreads * 10);
  // With 8 threads, no more than 8 calls are ever in flight, so 80 calls need at most 8
  // connections if each is returned before its thread asks again.
  EXPECT_LE(peer.accepted(), kThreads);  // handles come back warm, never one per call
}

TEST(ClientTest, IdleTransfersKeptUpToTheSetting) {
  // Each round has kCallers calls in flight at once: the peer answers only
  // when all of them have arrived.
  constexpr int kCallers = 12, kRounds = 3;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Peer peer([&](PeerConn& c, const PeerRequest&) {
    std::unique_lock lock(mu);
    // Arrivals 0 to 11 form round 0, 12 to 23 round 1, and so on. The count runs on across both
    // clients; the first one leaves it at 36, a multiple of 12, so the rounds of the second still
    // line up.
    int round = arrived++ / kCallers;
    cv.notify_all();
    cv.wait(lock, [&] { return arrived >= (round + 1) * kCallers; });
    // Released before sending, so that a slow write does not hold up the other answers.
    lock.unlock();
    c.Send(Reply(200, "ok"));
  });
  auto run_rounds = [&](Client& client) {
    for (int round = 0; round < kRounds; ++round) {
      // The threads are joined at the end of each round, so all transfers are back with the client
      // before the next round begins.
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
          auto r = client.Do(Context::Background(), {.url = peer.Url("/x")});
          EXPECT_TRUE(r.has_value()) << r.error().message();
        });
      }
    }
  };
  Client keeps_all;  // the default keeps more than kCallers
  run_rounds(keeps_all);
  // All 12 connections of the first round were kept, so the later rounds opened none.
  EXPECT_EQ(peer.accepted(), kCallers);

  Client keeps_four(ClientOptions{.max_idle_transfers = 4});
  int before = peer.accepted();
  // Expected are 12 + 2 * (12 - 4) = 28 new connections.
  run_rounds(keeps_four);
  // The first round opens kCallers; each later one reopens all but the four kept.
  EXPECT_EQ(peer.accepted() - before, kCallers + (kRounds - 1) * (kCallers - 4));
}

TEST(ClientTest, StreamHandsOverHeadersAndChunksAsTheyArrive) {
  Signal first_seen;
  // The second chunk depends on the first having reached the sink. A client that gathered the body
  // before passing it on would never release it, and the call would end at its 60s deadline.
  Peer peer([&](PeerConn& c, const PeerRequest&) {
    c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: raw\r\n\r\n3\r\none\r\n");
    // The rest only once the client has passed the first chunk on.
    if (first_seen.WaitFor(30s)) c.Send("3\r\ntwo\r\n0\r\nX-Trailer: t\r\n\r\n");
  });
  Client client;
  std::vector<std::string> events;
  Status s = client.Stream(
      Context::Background().WithTimeout(60s), {.url = peer.Url("/stream")},
      [&](int status, const ClientHeaders& headers) {
        // Built only to look headers up by name.
        ClientResponse r{status, headers, ""};
        events.push_back(
            fmt::format("headers {} {} {}", status, r.Header("X-Kind"), r.Header("X-Trailer")));
      },
      [&](std::string_view chunk) {
        events.emplace_back(chunk);
        if (chunk == "one") first_seen.Notify();
        return true;
      });
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The space after "raw" is the empty X-Trailer: the trailer is not known when the headers are
  // handed over. The exact list also shows that its arrival does not cause a second headers event.
  EXPECT_EQ(events, (std::vector<std::string>{"headers 200 raw ", "one", "two"}));
}

TEST(ClientTest, StreamSinkCanStopOrThrow) {
  const std::string body(1 << 20, 'z');
  Peer peer(Answer(Reply(200, body)));
  Client client;
  auto headers = [](int, const ClientHeaders&) {};
  Status stopped = client.Stream(Context::Background(), {.url = peer.Url("/x")}, headers,
                                 [](std::string_view) { return false; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(KindOf(stopped.error()), ClientErrorKind::kCanceled);
  EXPECT_NE(stopped.error().message().find("stopped by receiver"), std::string::npos);

  // The sink is called from within libcurl's C code, which an exception must not cross, so the
  // client has to hold it and throw it again to the caller.
  EXPECT_THROW(
      (void)client.Stream(Context::Background(), {.url = peer.Url("/x")}, headers,
                          [](std::string_view) -> bool { throw std::runtime_error("sink broke"); }),
      std::runtime_error);
  // The handle went back to the pool in a usable state.
  auto r = client.Do(Context::Background(), {.url = peer.Url("/x")});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body.size(), body.size());
}

TEST(ClientTest, LoopbackBypassesAProxyFromTheEnvironment) {
  // This proxy refuses connections, so a request that went by way of it would fail; success means
  // that it was bypassed.
  ClosedPort dead_proxy;
  Peer peer(Answer(Reply(200, "direct")));
  ::setenv("http_proxy", dead_proxy.Url().c_str(), 1);
  {
    BothClients client;  // made while the proxy is set, as at start-up
    for (bool async : {false, true}) {
      SCOPED_TRACE(async ? "async" : "blocking");
      auto r = client.Do(async, {.url = peer.Url("/x")});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, "direct");
    }
  }
  ::unsetenv("http_proxy");
}

TEST(AsyncClientTest, ManySlowExchangesShareOneThreadAndKeepTheirConnections) {
  constexpr int kExchanges = 40;
  // Opens once all 40 requests are waiting at the peer. If the single client thread handled one
  // exchange at a time, the first would wait for ever and the test would run into its 30s limit.
  std::latch all_arrived(kExchanges);
  Peer slow([&](PeerConn& c, const PeerRequest& req) {
    if (req.target == "/slow") {
      all_arrived.count_down();
      all_arrived.wait();  // answers only once every exchange is waiting at once
    }
    c.Send(req.target == "/moved" ? Reply(302, "", "Location: /elsewhere\r\n")
                                  : Reply(200, req.body));
  });
  AsyncClient client({}, 1);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> bodies;  // guarded by mu
  for (int i = 0; i < kExchanges; ++i) {
    client.Do(Context::Background(),
              {.method = "POST", .url = slow.Url("/slow"), .body = std::to_string(i)},
              [&](Status st, ClientResponse resp) {
                EXPECT_TRUE(st.has_value()) << st.error().message();
                std::lock_guard lock(mu);
                // Callbacks run on the client's thread while this test thread waits, hence the
                // lock.
                bodies.push_back(resp.body);
                cv.notify_all();
              });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return bodies.size() == kExchanges; }));
  }
  // Read as soon as the last callback has been seen, so an exchange has to leave the count before
  // its done runs, not after.
  EXPECT_EQ(client.in_flight(), 0u);
  EXPECT_EQ(slow.accepted(), kExchanges);

  // Later exchanges to the origin reuse those connections; a redirect is
  // returned as it came.
  for (int i = 0; i < 3; ++i) {
    auto r = AsyncDo(client, Context::Background(), {.url = slow.Url("/moved")});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->Header("Location"), "/elsewhere");
  }
  // The number has not moved from 40, so the three later calls used kept connections.
  EXPECT_EQ(slow.accepted(), kExchanges);
}

// A receiver that is behind pauses the transfer and resumes it from another
// thread; the piece it left is offered again, so the body arrives whole.
TEST(AsyncClientTest, StreamPausesForALaggingReceiverAndStops) {
  std::string body(1 << 20, 'z');
  // Sets a letter at every 997th byte. As 997 is 38 * 26 + 9, the letters go a, j, s, b and so on,
  // which makes a lost, repeated or swapped piece visible in a body otherwise all 'z'.
  for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
  Peer peer(Answer(Reply(200, body)));
  AsyncClient client({}, 1);

  std::mutex mu;
  std::condition_variable cv;
  std::string got;                // guarded by mu
  AsyncClient::Resume resume;     // guarded by mu: set while paused
  std::optional<Status> outcome;  // guarded by mu
  // Written on the client's thread without the lock. Reading it below is sound because outcome is
  // set later on that thread under mu, and the test looks at status only after seeing outcome
  // under the same lock.
  int status = 0;
  client.Stream(
      Context::Background(), {.url = peer.Url("/big")},
      [&](int s, const ClientHeaders&) { status = s; },
      [&](std::string_view piece, const AsyncClient::Resume& r) {
        std::lock_guard lock(mu);
        // The first piece is taken because got is still empty; the next is held if less than half
        // the body is in. resume is never cleared, so the branch runs once, and the held piece is
        // appended when it is offered again.
        if (!got.empty() && !resume && got.size() < body.size() / 2) {
          resume = r;  // once, half-way through: hold the transfer
          cv.notify_all();
          return AsyncClient::Take::kLater;
        }
        got.append(piece);
        return AsyncClient::Take::kTaken;
      },
      [&](Status st) {
        std::lock_guard lock(mu);
        outcome = std::move(st);
        cv.notify_all();
      });
  AsyncClient::Resume later;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return resume != nullptr || outcome; }));
    ASSERT_FALSE(outcome.has_value()) << "finished without pausing";
    // Copied out so that it can be called without mu, which the data callback takes.
    later = resume;
  }
  std::jthread([later] { later(); }).join();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return outcome.has_value(); }));
    ASSERT_TRUE(outcome->has_value()) << outcome->error().message();
    EXPECT_EQ(status, 200);
    // A plain comparison, so that a failure prints two sizes and not two bodies of 1 MiB.
    EXPECT_TRUE(got == body) << got.size() << " bytes of " << body.size();
  }

  std::promise<Status> stopped;
  client.Stream(
      Context::Background(), {.url = peer.Url("/big")}, [](int, const ClientHeaders&) {},
      [](std::string_view, const AsyncClient::Resume&) { return AsyncClient::Take::kStop; },
      [&](Status st) { stopped.set_value(std::move(st)); });
  auto f = stopped.get_future();
  // Bounds the wait, so that a callback that never comes fails the test instead of hanging it.
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  Status st = f.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(KindOf(st.error()), ClientErrorKind::kCanceled);
  EXPECT_EQ(client.in_flight(), 0u);
}

TEST(AsyncClientTest, CallerCancelAndStopCloseTheConnection) {
  Signal got_request, client_gone;
  Peer peer([&](PeerConn& c, const PeerRequest&) {
    got_request.Notify();
    c.WaitForClientGone();
    client_gone.Notify();
  });
  AsyncClient client({}, 1);
  Context ctx = Context::Background().WithCancel();
  std::promise<Status> canceled;
  client.Do(ctx, {.url = peer.Url("/slow")},
            [&](Status st, ClientResponse) { canceled.set_value(std::move(st)); });
  // As in the blocking test, the cancel has to strike an exchange that is under way.
  ASSERT_TRUE(got_request.WaitFor(30s));
  ctx.Cancel();
  auto st = canceled.get_future().get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(KindOf(st.error()), ClientErrorKind::kCanceled);
  EXPECT_NE(st.error().message().find("context canceled"), std::string::npos);
  EXPECT_TRUE(client_gone.WaitFor(30s));

  // Stopping the client ends what is under way the same way.
  Signal second_request, second_gone;
  Peer other([&](PeerConn& c, const PeerRequest&) {
    second_request.Notify();
    c.WaitForClientGone();
    second_gone.Notify();
  });
  std::promise<Status> stopped;
  // The background context has no deadline and is never cancelled, which leaves Stop as the only
  // thing that can end this exchange.
  client.Do(Context::Background(), {.url = other.Url("/slow")},
            [&](Status s, ClientResponse) { stopped.set_value(std::move(s)); });
  ASSERT_TRUE(second_request.WaitFor(30s));
  client.Stop();
  auto s = stopped.get_future().get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(KindOf(s.error()), ClientErrorKind::kCanceled);
  EXPECT_TRUE(second_gone.WaitFor(30s));
  // Once stopped, an exchange fails before it starts.
  auto late = AsyncDo(client, Context::Background(), {.url = other.Url("/x")});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(KindOf(late.error()), ClientErrorKind::kCanceled);
}

// Exchanges started for a server I/O thread run on it: done runs there, the
// connection is kept there for the next one, and neither the client's stop
// nor the server's end waits for the other.
TEST(AsyncClientTest, ExchangesOnAServerLoopRunThereAndEndWithEither) {
  Signal got_slow, slow_gone;
  Peer peer([&](PeerConn& c, const PeerRequest& req) {
    if (req.target == "/slow") {
      got_slow.Notify();
      c.WaitForClientGone();
      slow_gone.Notify();
      return;
    }
    c.Send(Reply(200, "from " + req.target));
  });
  // Held by pointer because the test replaces it later; the handler below refers to the pointer,
  // so it picks up the replacement.
  auto client = std::make_unique<AsyncClient>(ClientOptions{}, 1);
  std::promise<Status> slow_outcome;
  Engine engine;
  engine.GET("/relay", [&](Request& req, Response& res) {
    IoLoop loop = res.Loop();
    // The response is finished later from the callback, so the handler returns without waiting for
    // the relayed exchange.
    Deferred answer = res.Defer();
    std::string path = req.Query("path");
    // The loop's thread, to compare with the one done runs on.
    auto loop_thread = std::make_shared<std::promise<std::thread::id>>();
    ASSERT_TRUE(loop.Post([loop_thread] { loop_thread->set_value(std::this_thread::get_id()); }));
    // The slow exchange must outlast the request that started it and be ended by the client's
    // stop, so it does not use the request's context. The others do, and the server can cancel
    // them.
    Context ctx = path == "/slow" ? Context::Background() : req.ctx;
    client->Do(
        ctx, {.url = peer.Url(path)},
        [&, answer, loop_thread, path](Status st, ClientResponse resp) mutable {
          bool here = loop_thread->get_future().get() == std::this_thread::get_id();
          if (path == "/slow") {
            slow_outcome.set_value(std::move(st));
            return;
          }
          answer.Text(200, (st.has_value() ? resp.body : st.error().message()) +
                               (here ? " on the loop" : " elsewhere"));
        },
        &loop);
    // Answered straight away, so the caller is free while the exchange to the peer stays open.
    if (path == "/slow") answer.Text(200, "started");
  });
  ServerOptions opts;
  opts.io_threads = 1;  // every request on the same loop
  auto server = std::make_unique<Server>(engine, opts);
  ASSERT_TRUE(server->Start("127.0.0.1:0").has_value());
  Client caller;
  // Gives the body, or the error text when the call fails, so that a failed comparison shows the
  // reason.
  auto relay = [&, port = server->port()](std::string_view path) {
    auto r = caller.Do(Context::Background(),
                       {.url = fmt::format("http://127.0.0.1:{}/relay?path={}", port, path)});
    return r.has_value() ? r->body : r.error().message();
  };

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(relay("/a"), "from /a on the loop");
  }
  // Three relayed calls over one connection: it was kept on the server's thread between them.
  EXPECT_EQ(peer.accepted(), 1);
  EXPECT_EQ(client->in_flight(), 0u);

  // The client's stop ends an exchange under way on the loop and closes it.
  EXPECT_EQ(relay("/slow"), "started");
  ASSERT_TRUE(got_slow.WaitFor(30s));
  client->Stop();
  Status stopped = slow_outcome.get_future().get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(KindOf(stopped.error()), ClientErrorKind::kCanceled);
  EXPECT_TRUE(slow_gone.WaitFor(30s));
  // The stopped client fails the relayed exchange, and the handler passes that error text on as
  // the body of a normal answer, so the words arrive here through the server.
  EXPECT_NE(relay("/a").find("context canceled"), std::string::npos);

  // A connection kept on the loop does not hold the server's end, and the
  // client is stopped after the server is gone.
  client = std::make_unique<AsyncClient>(ClientOptions{}, 1);
  EXPECT_EQ(relay("/b"), "from /b on the loop");
  // The server ends first, while a connection to the peer is still kept on its thread. Neither
  // this nor the Stop after it may block.
  server.reset();
  client->Stop();
  auto late = AsyncDo(*client, Context::Background(), {.url = peer.Url("/c")});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(KindOf(late.error()), ClientErrorKind::kCanceled);
}

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a connect to it hangs until the client gives up.
class FullBacklog {
 public:
  FullBacklog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // A backlog of 0 leaves the smallest queue the kernel offers, so a few connections are enough
    // to fill it.
    EXPECT_EQ(::listen(fd_, 0), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 3; ++i) {  // never accepted
      // Non-blocking, because the connects that no longer fit would otherwise hang this
      // constructor. The descriptors are kept open so that the queue stays full for the life of
      // the object.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      fillers_.push_back(c);
    }
  }
  ~FullBacklog() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string Url() const { return fmt::format("http://127.0.0.1:{}/x", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(ClientTest, ConnectTimeoutBoundsOnlyTheConnect) {
  FullBacklog peer;
  ClientOptions opts;
  // The whole exchange gets no time-out of its own, so the message must name the connect bound.
  opts.connect_timeout = 100ms;
  // The context's deadline is far off: only the connect bound can end it.
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "blocking");
    Context ctx = Context::Background().WithTimeout(120s);
    Result<ClientResponse> r;
    if (async) {
      AsyncClient client(opts, 1);
      r = AsyncDo(client, ctx, {.url = peer.Url()});
    } else {
      Client client(opts);
      r = client.Do(ctx, {.url = peer.Url()});
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(KindOf(r.error()), ClientErrorKind::kTimeout);
    EXPECT_NE(r.error().message().find("connect timeout after 100ms"), std::string::npos)
        << r.error().message();
    // The context is still live, which rules its 120s deadline out as the cause.
    EXPECT_FALSE(ctx.Done());
  }
}

}  // namespace
}  // namespace tolvanix::httpx
