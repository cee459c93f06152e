/*
 * Drives the canvas proxy end to end over loopback sockets. A FakeCanvas plays the upstream and
 * keeps a copy of what reaches it, a Proxy mounts the handler under test in a real server, and a
 * client call or a RawClient plays the browser, so a test can compare what was sent, what the
 * canvas got and what came back. Canvas behaviours run on server threads while the test body waits
 * on the client side, so steps that must happen in order are tied together with Signals whose
 * waits are bounded by kPatience. One test skips the servers and checks ParseTarget directly.
 */
#include "canvasproxy/canvasproxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "canvasproxy/internal.h"
#include "httpx/client.h"
#include "httpx/rawconn.h"
#include "httpx/router.h"
#include "httpx/server.h"
#include "testing/signal.h"

namespace tolvanix::canvasproxy {
namespace {

using namespace std::chrono_literals;

// Bound on waits that only a broken proxy would run into, so a fault fails
// the test instead of hanging it.
constexpr auto kPatience = 20s;

using testing::Signal;

// Holds copies, so a test can still inspect a request after the canvas has answered it and its
// Request object is gone.
struct Received {
  std::string method;
  std::string target;
  httpx::Headers headers;
  std::string body;
};

// As a canvas that takes the switch: its 101 with `rest` after the Upgrade
// header (more headers, the blank line, perhaps a greeting in the same
// packet), then an echo of what it reads until the client closes.
void SwitchAndEcho(httpx::Response& res, std::string_view rest) {
  // From here the 101 is written by hand on the raw connection. A failed ASSERT returns from this
  // function alone, so a caller still runs what follows, such as notifying that the relay has
  // ended.
  auto conn = res.Hijack();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // The head has no blank line of its own: `rest` must supply it. "\r\n" just ends the head, while
  // "X-Canvas-Ws: 1\r\n\r\nhello" adds a header, ends the head and puts "hello" in the same write.
  ASSERT_TRUE((*conn)
                  ->Write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                          "Upgrade: websocket\r\n" +
                          std::string(rest))
                  .has_value());
  std::array<char, 1024> buf;
  for (;;) {
    // A read of 0 bytes counts as the peer having closed. Only the first *got bytes of the buffer
    // are echoed, since the rest may be left over from an earlier read.
    auto got = (*conn)->Read(buf);
    if (!got.has_value() || *got == 0) break;
    if (!(*conn)->Write(std::string_view(buf.data(), *got)).has_value()) break;
  }
  (*conn)->Close();
}

// A canvas server on loopback that records every request it receives and
// answers with `behaviour` (200 "canvas page" unless a test sets another).
class FakeCanvas {
 public:
  using Behaviour = std::function<void(httpx::Request&, httpx::Response&)>;

  // No routes are registered, so the fallback sees whatever path the proxy sends. The lambda
  // captures `this`, which works because the mutex member keeps the object from being copied or
  // moved.
  explicit FakeCanvas(Behaviour behaviour = nullptr) : behaviour_(std::move(behaviour)) {
    engine_.Fallback([this](httpx::Request& req, httpx::Response& res) {
      {
        // The request is recorded before it is answered, so a client holding the answer will find
        // the record. The lock ends with this block because a behaviour may wait for many seconds,
        // and received() would be stuck behind it.
        std::lock_guard lock(mu_);
        received_.push_back({req.method, req.target, req.headers, req.body});
      }
      // A set behaviour owns the whole answer; the default headers and page below are then not
      // applied.
      if (behaviour_) return behaviour_(req, res);
      res.headers.Set("X-Canvas", "yes");
      res.Text(200, "canvas page", "text/html");
    });
    server_ = std::make_unique<httpx::Server>(engine_);
    // Port 0 lets the system pick a free port, which port() reports afterwards.
    auto st = server_->Start("127.0.0.1:0");
    // The text after << is evaluated only when the check fails, so error() is not called on a
    // successful result. The same holds for the other checks written this way.
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }

  std::string Url() const { return "http://" + Authority(); }
  std::string Authority() const { return fmt::format("127.0.0.1:{}", server_->port()); }
  uint16_t port() const { return server_->port(); }

  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Checks that exactly one request arrived. With none it returns an empty record, so the caller's
  // own checks fail instead of reading the front of an empty vector.
  Received Only() const {
    auto all = received();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Received{} : all.front();
  }

 private:
  Behaviour behaviour_;
  httpx::Engine engine_;
  std::unique_ptr<httpx::Server> server_;
  mutable std::mutex mu_;
  std::vector<Received> received_;  // guarded by mu_
};

// This server with a security-style middleware and the canvas proxy as the
// fallback, the way the route table wires it.
class Proxy {
 public:
  // The middleware sets its header before calling next, so it is already on the Response when the
  // proxy handler runs. That is what lets the tests look for X-Frame-Options on relayed pages, 502
  // answers and 101 heads alike.
  explicit Proxy(std::string_view target, httpx::ServerOptions opts = {}) {
    engine_.Use([](httpx::Request& req, httpx::Response& res, const httpx::Handler& next) {
      res.headers.Set("X-Frame-Options", "DENY");
      next(req, res);
    });
    auto handler = NewCanvasProxy(target);
    EXPECT_TRUE(handler.has_value()) << handler.error().message();
    // A handler that failed to build is reported above and left unmounted, as dereferencing an
    // empty result would be undefined.
    if (handler.has_value()) engine_.Fallback(*handler);
    server_ = std::make_unique<httpx::Server>(engine_, opts);
    auto st = server_->Start("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }

  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", server_->port(), path);
  }
  uint16_t port() const { return server_->port(); }
  httpx::Server& server() { return *server_; }

 private:
  httpx::Engine engine_;
  // Declared after engine_ and so destroyed before it, since the server is built from that engine.
  std::unique_ptr<httpx::Server> server_;
};

// A loopback port that is bound but not listening: connections to it are
// refused, and no other server can take it while this object lives.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Zero-initialising leaves sin_port at 0, which makes bind choose a free port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // Overwrites addr with the address actually bound, the only way to learn the chosen port; it
    // comes back in network byte order, hence ntohs.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  // The object owns the descriptor; a copy would close the same number twice, perhaps after it had
  // been reused for something else.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::string Url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

httpx::Client TestClient() { return httpx::Client(httpx::ClientOptions{.timeout = kPatience}); }

// On a transport error this records the failure and returns an empty response, so the caller's
// checks go on and fail without touching a missing value.
httpx::ClientResponse Send(const httpx::ClientRequest& req) {
  auto res = TestClient().Do(Context::Background(), req);
  EXPECT_TRUE(res.has_value()) << res.error().message();
  return res.has_value() ? *res : httpx::ClientResponse{};
}

// A raw client connection to the proxy, for upgrades.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    auto conn = httpx::DialTCP(Context::Background().WithTimeout(kPatience), "127.0.0.1", port);
    EXPECT_TRUE(conn.has_value()) << conn.error().message();
    if (conn.has_value()) conn_ = *conn;
  }

  void Send(std::string_view bytes) { ASSERT_TRUE(conn_->Write(bytes).has_value()); }

  // Reads until the unread text holds `needle` (or the proxy closes), and
  // consumes it up to the needle's end.
  std::string ReadUntil(std::string_view needle) {
    // The search covers all unread text, not just the newest chunk, so a needle split across two
    // reads is still found.
    while (buf_.find(needle) == std::string::npos) {
      std::array<char, 4096> chunk;
      auto got = conn_->Read(chunk);
      if (!got.has_value() || *got == 0) break;
      buf_.append(chunk.data(), *got);
    }
    size_t at = buf_.find(needle);
    // Bytes past the needle stay in buf_ for the next call. If one read brings a head and "hello"
    // together, ReadUntil("\r\n\r\n") returns the head and leaves "hello". If the needle never
    // came, everything is returned, so a failed comparison shows what did arrive.
    size_t end = at == std::string::npos ? buf_.size() : at + needle.size();
    std::string out = buf_.substr(0, end);
    buf_.erase(0, end);
    return out;
  }

  void Close() { conn_->Close(); }

 private:
  std::shared_ptr<httpx::RawConn> conn_;
  std::string buf_;
};

// Sends one request carrying headers of each kind the proxy must treat differently, then checks
// the answer at the client and the request at the canvas.
TEST(CanvasProxyTest, RelaysRequestAndRewritesHeaders) {
  FakeCanvas canvas([](httpx::Request&, httpx::Response& res) {
    res.headers.Set("X-Canvas", "yes");
    res.headers.Set("Keep-Alive", "timeout=5");
    res.Text(201, "created on canvas", "text/html");
  });
  // The configured path, query and fragment play no part.
  Proxy proxy(canvas.Url() + "/configured/base?ignored=1#frag");

  httpx::ClientRequest req;
  req.method = "POST";
  req.url = proxy.Url("/app/page%20one?a=1&b=two");
  // X-Hop is an ordinary name that becomes hop-by-hop only because Connection lists it, so it
  // checks that the list is honoured and not just a fixed set of names. X-Workspace-ID and
  // Content-Type are the controls that must get through.
  req.headers = {{"Authorization", "Bearer workspace-secret"},
                 {"Cookie", "session=abc"},
                 {"X-Workspace-ID", "ws-1"},
                 {"X-Forwarded-For", "10.0.0.1"},
                 {"Connection", "keep-alive, X-Hop"},
                 {"X-Hop", "per-connection"},
                 {"Proxy-Authorization", "Basic cHJveHk6cHc="},
                 {"Content-Type", "application/json"}};
  req.body = R"({"k":"v"})";
  auto res = Send(req);

  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "created on canvas");
  EXPECT_EQ(res.Header("X-Canvas"), "yes");
  EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");  // set by the middleware, kept
  EXPECT_EQ(res.Header("Keep-Alive"), "");           // hop-by-hop from the canvas

  Received got = canvas.Only();
  EXPECT_EQ(got.method, "POST");
  // The escape %20 must arrive undecoded and the query untouched, with nothing of /configured/base
  // in front.
  EXPECT_EQ(got.target, "/app/page%20one?a=1&b=two");
  EXPECT_EQ(got.body, R"({"k":"v"})");
  EXPECT_EQ(got.headers.Get("Host"), canvas.Authority());
  EXPECT_FALSE(got.headers.Has("Authorization"));
  EXPECT_FALSE(got.headers.Has("Cookie"));
  EXPECT_FALSE(got.headers.Has("X-Hop"));
  EXPECT_FALSE(got.headers.Has("Proxy-Authorization"));
  EXPECT_EQ(got.headers.Get("X-Workspace-ID"), "ws-1");
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
  // Values returns the header's separate entries, so this also proves that the client address was
  // joined to the existing entry and not sent as a second header.
  EXPECT_EQ(got.headers.Values("X-Forwarded-For"), std::vector<std::string>{"10.0.0.1, 127.0.0.1"});
}

// With no earlier hop to append to, the value must be the bare client address, without a leading
// comma.
TEST(CanvasProxyTest, SetsForwardedForWhenNoneCame) {
  FakeCanvas canvas;
  Proxy proxy(canvas.Url());
  auto res = Send({.method = "GET", .url = proxy.Url("/")});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "canvas page");
  EXPECT_EQ(canvas.Only().headers.Get("X-Forwarded-For"), "127.0.0.1");
}

// The canvas and the client wait on each other: the second piece is sent after the client reports
// the first. A relay that buffers the whole body lets the wait run out, and the test then fails on
// seen_before_second instead of hanging.
TEST(CanvasProxyTest, StreamsBodyAsItArrives) {
  Signal first_seen;
  bool seen_before_second = false;
  FakeCanvas canvas([&](httpx::Request&, httpx::Response& res) {
    res.headers.Set("Content-Type", "text/event-stream");
    auto& w = res.Stream(200);
    ASSERT_TRUE(w.Write("data: first\n\n").has_value());
    ASSERT_TRUE(w.Flush().has_value());
    // The second piece is held back until the client has the first, which
    // only a relay that passes pieces on as they come allows.
    seen_before_second = first_seen.WaitFor(kPatience);
    ASSERT_TRUE(w.Write("data: second\n\n").has_value());
  });
  Proxy proxy(canvas.Url());

  std::string body;
  int status = 0;
  std::string content_type;
  auto st = TestClient().Stream(
      Context::Background(), {.method = "GET", .url = proxy.Url("/events")},
      [&](int s, const httpx::ClientHeaders& h) {
        status = s;
        // The headers come as a list of name and value pairs, and names compare without regard to
        // case, so the list is scanned.
        for (const auto& [k, v] : h) {
          if (httpx::EqualFold(k, "Content-Type")) content_type = v;
        }
      },
      [&](std::string_view chunk) {
        body.append(chunk);
        // Looks in the text gathered so far, so a first piece that arrives in fragments still
        // counts.
        if (body.find("first") != std::string::npos) first_seen.Notify();
        return true;
      });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(content_type, "text/event-stream");
  EXPECT_EQ(body, "data: first\n\ndata: second\n\n");
  EXPECT_TRUE(seen_before_second);
}

// A page still being relayed when shutdown begins is finished, not handed
// over cut short as if it were whole.
TEST(CanvasProxyTest, ShutdownLetsAPageInFlightFinish) {
  // The order is forced: the client gets part one, starts Shutdown, the shutdown hook releases the
  // canvas, and only then is part two written. A complete body therefore proves that the relay
  // went on after shutdown had begun.
  Signal first_seen, shutting_down;
  FakeCanvas canvas([&](httpx::Request&, httpx::Response& res) {
    auto& w = res.Stream(200);
    ASSERT_TRUE(w.Write("part-one;").has_value());
    ASSERT_TRUE(w.Flush().has_value());
    ASSERT_TRUE(shutting_down.WaitFor(kPatience));
    ASSERT_TRUE(w.Write("part-two").has_value());
  });
  Proxy proxy(canvas.Url());
  proxy.server().OnShutdown([&] { shutting_down.Notify(); });

  std::string body;
  // A future from std::async waits for its task when destroyed. Declared after proxy, it is
  // destroyed first, so an early return from the test cannot tear down the server while Shutdown
  // is still running on it.
  std::future<Status> stopped;
  auto st = TestClient().Stream(
      Context::Background(), {.method = "GET", .url = proxy.Url("/page")},
      [](int, const httpx::ClientHeaders&) {},
      [&](std::string_view chunk) {
        body.append(chunk);
        // The gathered body still contains "part-one;" when later chunks come, so valid() keeps
        // Shutdown from being started twice.
        if (!stopped.valid() && body.find("part-one;") != std::string::npos) {
          // Shutdown needs its own thread: called here directly, it would wait for a page whose
          // reading this callback is holding up. Its 60 seconds exceed kPatience, so the grace
          // period is not what ends the relay.
          stopped = std::async(std::launch::async,
                               [&] { return proxy.server().Shutdown(std::chrono::seconds(60)); });
        }
        return true;
      });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(body, "part-one;part-two");
  // Calling get() on a future that was never assigned is undefined, so this must stop the test
  // first.
  ASSERT_TRUE(stopped.valid());
  EXPECT_TRUE(stopped.get().has_value());
}

// The canvas is stopped, or cannot take an upgrade: every request gets the
// plain 502 and one log line.
TEST(CanvasProxyTest, UnavailableCanvasAnswers502) {
  // Must live for the whole test, as it is what keeps the port refusing connections while the
  // cases run.
  RefusingPort stopped;
  const std::string stopped_url = stopped.Url();
  const httpx::ClientHeaders upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
  // req.url starts as a bare path and is completed in the loop once the proxy's port is known,
  // which is why the loop takes its cases by non-const reference.
  struct Case {
    std::string name;
    std::string target;
    httpx::ClientRequest req;
  };
  std::vector<Case> cases = {
      {"stopped GET", stopped_url, {.method = "GET", .url = "/"}},
      {"stopped POST deep", stopped_url, {.method = "POST", .url = "/a/b?c=d", .body = "x"}},
      {"stopped upgrade", stopped_url, {.method = "GET", .url = "/ws", .headers = upgrade}},
      // Upgrades are relayed over plain TCP only.
      {"https upgrade", "https://127.0.0.1:1", {.method = "GET", .url = "/ws", .headers = upgrade}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy(c.target);
    // Capture starts once the proxy is up, so the count of one line covers the request and not the
    // setup.
    logx::Capture log;
    c.req.url = proxy.Url(c.req.url);
    auto res = Send(c.req);
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.body, "canvas unavailable");
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
    auto lines = log.Lines();
    // Must be an ASSERT, since lines[0] is read next. Only the prefix is compared there because
    // the error text differs between a refused connection and an unsupported scheme.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("canvas_proxy: ")) << lines[0];
  }
}

// A space in the scheme, a space in the host and an unclosed bracket are syntax errors, so
// building the handler fails at once. The parser's wording is not pinned, just that there is some.
TEST(CanvasProxyTest, RefusesUnparsableTargetUrl) {
  for (const std::string url : {"ht tp://canvas", "http://canvas host/", "http://[bad"}) {
    SCOPED_TRACE(url);
    auto h = NewCanvasProxy(url);
    ASSERT_FALSE(h.has_value());
    EXPECT_FALSE(h.error().message().empty());
  }
}

// A target that parses but names no usable server lets the server start; it
// shows at each request as the 502 of a canvas that cannot be reached.
TEST(CanvasProxyTest, UnusableTargetUrlAnswers502PerRequest) {
  struct Case {
    std::string url;
    std::string logged;
  };
  for (const auto& c :
       std::vector<Case>{{"/relative/path", "canvas_proxy: missing scheme"},
                         {"localhost:3000", "canvas_proxy: missing host"},
                         {"http:///path", "canvas_proxy: missing host"},
                         {"http://canvas:99999", "canvas_proxy: invalid port \"99999\""}}) {
    SCOPED_TRACE(c.url);
    Proxy proxy(c.url);
    logx::Capture log;
    // Asking twice shows that the error is kept and reported per request: the log must hold the
    // same line two times.
    for (int i = 0; i < 2; ++i) {
      auto res = Send({.method = "GET", .url = proxy.Url("/page")});
      EXPECT_EQ(res.status, 502);
      EXPECT_EQ(res.body, "canvas unavailable");
    }
    EXPECT_EQ(log.Lines(), std::vector<std::string>(2, c.logged));
  }
}

TEST(CanvasProxyTest, ParsesSchemeAndAuthorityOnly) {
  struct Case {
    std::string url;
    internal::Target want;
  };
  // Together the cases fix these rules: the scheme is lowered but the host keeps its case; user
  // and password are dropped; a default port (443, 80) fills `port` but is not added to
  // `authority`; an empty port after the colon counts as none and the colon goes too; IPv6
  // brackets are removed for dialling and kept in `authority`.
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:3000/base?q#f", {"http", "127.0.0.1", 3000, "127.0.0.1:3000"}},
           {"HTTPS://user:pw@Canvas.Example.com",
            {"https", "Canvas.Example.com", 443, "Canvas.Example.com"}},
           {"http://[::1]:8080", {"http", "::1", 8080, "[::1]:8080"}},
           {"http://canvas:", {"http", "canvas", 80, "canvas"}},
       }) {
    SCOPED_TRACE(c.url);
    auto t = internal::ParseTarget(c.url);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->scheme, c.want.scheme);
    EXPECT_EQ(t->host, c.want.host);
    EXPECT_EQ(t->port, c.want.port);
    EXPECT_EQ(t->authority, c.want.authority);
  }
}

// The canvas takes the switch, greets in the same packet as its 101 and then
// echoes what it reads until the client closes.
TEST(CanvasProxyTest, RelaysWebSocketStyleUpgrade) {
  Signal relay_ended;
  FakeCanvas canvas([&](httpx::Request&, httpx::Response& res) {
    SwitchAndEcho(res, "X-Canvas-Ws: 1\r\n\r\nhello");
    // Reached once the echo loop has ended, which after a working switch means the client's close
    // has travelled through the proxy to the canvas.
    relay_ended.Notify();
  });
  Proxy proxy(canvas.Url() + "/ignored");

  RawClient client(proxy.port());
  client.Send(
      "GET /ws?room=1 HTTP/1.1\r\nHost: app.local\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nAuthorization: Bearer secret\r\nCookie: c=1\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  std::string head = client.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  EXPECT_NE(head.find("X-Frame-Options: DENY\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Canvas-Ws: 1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos) << head;
  // The greeting may reach the proxy in the same read as the 101 head. A relay that parsed the
  // head and discarded the remaining bytes would lose it.
  EXPECT_EQ(client.ReadUntil("hello"), "hello");
  client.Send("ping-1");
  EXPECT_EQ(client.ReadUntil("ping-1"), "ping-1");
  client.Send("ping-2");
  EXPECT_EQ(client.ReadUntil("ping-2"), "ping-2");
  client.Close();
  EXPECT_TRUE(relay_ended.WaitFor(kPatience));

  Received got = canvas.Only();
  EXPECT_EQ(got.target, "/ws?room=1");
  EXPECT_EQ(got.headers.Get("Host"), canvas.Authority());
  // Connection and Upgrade are hop-by-hop and normally removed, but without them the canvas would
  // see an ordinary request, so an upgrade must carry them again.
  EXPECT_EQ(got.headers.Get("Connection"), "Upgrade");
  EXPECT_EQ(got.headers.Get("Upgrade"), "websocket");
  EXPECT_EQ(got.headers.Get("Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_FALSE(got.headers.Has("Authorization"));
  EXPECT_FALSE(got.headers.Has("Cookie"));
  EXPECT_EQ(got.headers.Get("X-Forwarded-For"), "127.0.0.1");
}

// A canvas that declines the switch answers over the same raw connection and
// keeps it open; its answer is relayed by its own framing.
TEST(CanvasProxyTest, RelaysDeclinedUpgradeAnswer) {
  struct Case {
    std::string name;
    bool chunked;
  };
  for (const auto& c : std::vector<Case>{{"content length", false}, {"chunked", true}}) {
    SCOPED_TRACE(c.name);
    FakeCanvas canvas([&](httpx::Request&, httpx::Response& res) {
      res.headers.Set("X-Canvas", "declined");
      // Text knows the full body and gives the content length case; the streamed branch below
      // gives the chunked one, flushing in between so the body leaves in two pieces.
      if (!c.chunked) return res.Text(426, "upgrade refused");
      auto& w = res.Stream(426);
      ASSERT_TRUE(w.Write("upgrade ").has_value());
      ASSERT_TRUE(w.Flush().has_value());
      ASSERT_TRUE(w.Write("refused").has_value());
    });
    Proxy proxy(canvas.Url());
    auto res = Send({.method = "GET",
                     .url = proxy.Url("/ws"),
                     .headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}});
    EXPECT_EQ(res.status, 426);
    EXPECT_EQ(res.body, "upgrade refused");
    EXPECT_EQ(res.Header("X-Canvas"), "declined");
    EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
  }
}

// An upgraded relay that sits idle and an event stream waiting on the canvas
// hold no worker: with one worker, a large page is still relayed whole.
TEST(CanvasProxyTest, WaitingRelaysHoldNoWorker) {
  // 3 << 20 is 3,145,728 bytes, enough that the page is unlikely to pass through in a single
  // write.
  const std::string page(3 << 20, 'p');
  Signal stream_open, release_stream;
  FakeCanvas canvas([&](httpx::Request& req, httpx::Response& res) {
    if (req.path == "/ws") {
      SwitchAndEcho(res, "\r\n");
      return;
    }
    if (req.path == "/events") {
      res.headers.Set("Content-Type", "text/event-stream");
      auto& w = res.Stream(200);
      ASSERT_TRUE(w.Write("data: open\n\n").has_value());
      ASSERT_TRUE(w.Flush().has_value());
      release_stream.WaitFor(kPatience);
      return;
    }
    res.Text(200, page, "text/html");
  });
  httpx::ServerOptions opts;
  // With a single worker and none reserved, one waiting relay that kept its worker would leave
  // nobody to serve the page. The limits apply to the proxy alone; the canvas runs with its
  // defaults.
  opts.max_workers = 1;
  opts.reserved_workers = 0;
  Proxy proxy(canvas.Url(), opts);

  RawClient ws(proxy.port());
  ws.Send("GET /ws HTTP/1.1\r\nHost: app\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_TRUE(ws.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 101 "));

  std::string events;
  // Stream does not return until the event stream ends, so it runs on its own thread while this
  // one goes on. A jthread also joins itself if a failed ASSERT leaves the test early.
  std::jthread stream_reader([&] {
    auto st = TestClient().Stream(
        Context::Background(), {.method = "GET", .url = proxy.Url("/events")},
        [](int, const httpx::ClientHeaders&) {},
        [&](std::string_view chunk) {
          events.append(chunk);
          if (events.find("open") != std::string::npos) stream_open.Notify();
          return true;
        });
    EXPECT_TRUE(st.has_value()) << st.error().message();
  });
  // Makes sure that the event stream is open, as the upgrade already is, before the page is
  // requested; otherwise the page could slip through first and prove nothing.
  ASSERT_TRUE(stream_open.WaitFor(kPatience));

  auto res = Send({.method = "GET", .url = proxy.Url("/page")});
  EXPECT_EQ(res.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of text.
  EXPECT_TRUE(res.body == page) << res.body.size() << " bytes of " << page.size();

  ws.Send("still-there");
  EXPECT_EQ(ws.ReadUntil("still-there"), "still-there");
  ws.Close();
  // Must come before the join: the reader finishes when the canvas handler returns, and that
  // handler is waiting for this signal.
  release_stream.Notify();
  stream_reader.join();
  EXPECT_EQ(events, "data: open\n\n");
}

// A declined upgrade's answer is relayed by the framing the canvas gives it,
// however its bytes are split; a broken framing cuts the answer off.
TEST(CanvasProxyTest, RelaysDeclinedAnswersByTheirFraming) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // written one by one
    bool close_after = false;         // the canvas closes when done
    int status = 0;                   // 0: the client sees the answer cut
    std::string body;
  };
  // 1 << 20 is 1,048,576, the exact Content-Length written in the case that sends it.
  const std::string big(1 << 20, 'b');
  // In the first case the interim 100 must be skipped to reach the 403. Size 4 (its extension
  // ignored) yields "no, ", size 6 yields "thanks", and size 0 ends the body, with the trailer
  // read but not passed on: "no, thanks". The pieces break inside a chunk-size line, a CRLF and
  // the trailer, so a parser that expects whole lines per read fails.
  std::vector<Case> cases = {
      {"chunked with extension and trailers, split mid-line",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1",
        "\r\nno, \r", "\n6\r\nthanks\r\n0\r\nX-Trailer: t\r", "\n\r\n"},
       false,
       403,
       "no, thanks"},
      {"until the canvas closes",
       {"HTTP/1.1 400 Bad Request\r\n\r\nread until", " the end"},
       true,
       400,
       "read until the end"},
      {"large content length", {"HTTP/1.1 426 Upgrade Required\r\nContent-Length: 1048576\r\n\r\n", big},
       false, 426, big},
      {"bad chunk size", {"HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       false, 0, ""},
      {"closed mid-body", {"HTTP/1.1 400 Bad Request\r\nContent-Length: 10\r\n\r\nshort"},
       true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCanvas canvas([&](httpx::Request&, httpx::Response& res) {
      // Taking over the raw connection lets the test decide the exact bytes and where they split,
      // including broken framing that the Response would not produce.
      auto conn = res.Hijack();
      ASSERT_TRUE(conn.has_value()) << conn.error().message();
      for (const auto& piece : c.pieces) {
        if (!(*conn)->Write(piece).has_value()) return;
      }
      if (c.close_after) return (*conn)->Close();
      std::array<char, 256> buf;
      // Keeps the connection open until the proxy closes it, so the proxy has to find the end of
      // the answer from its framing and cannot lean on a close.
      for (auto got = (*conn)->Read(buf); got.has_value() && *got > 0; got = (*conn)->Read(buf)) {
      }
    });
    Proxy proxy(canvas.Url());
    logx::Capture log;
    auto res = TestClient().Do(
        Context::Background(),
        {.method = "GET", .url = proxy.Url("/ws"), .headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}});
    // "zz" is not a hexadecimal size, and "short" is 5 bytes of a promised 10. Both faults appear
    // after the head was relayed, too late for a 502, so the client must see an error after the
    // headers and not a body that looks complete.
    if (c.status == 0) {
      ASSERT_FALSE(res.has_value()) << "status " << res->status;
      EXPECT_EQ(httpx::KindOf(res.error()), httpx::ClientErrorKind::kAfterHeaders)
          << res.error().message();
      continue;
    }
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_TRUE(res->body == c.body) << res->body.size() << " bytes";
    EXPECT_EQ(res->Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(res->Header("X-Trailer"), "");
    // A canvas that declines is still a working canvas, so a fully relayed refusal must not be
    // logged as a failure.
    EXPECT_TRUE(log.Lines().empty());
  }
}

}  // namespace
}  // namespace tolvanix::canvasproxy
