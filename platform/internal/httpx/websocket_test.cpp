/*
 * Tests WebSocket connections, raw connection takeover and dialling against a real server on
 * loopback. The fixture offers an echoing /ws route; tests set opts_ and on_open_ before
 * StartServer and then act as the client through WsClient or Conn. Handlers run on server threads,
 * so outcomes come back through promises and Mailboxes whose waits are bounded. Tests whose
 * handlers use local variables reset server_ before those go out of scope. EchoUpstream is the far
 * end for the relay tests.
 */
#include "httpx/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "httpx/server.h"
#include "httpx/test_client.h"

namespace tolvanix::httpx {
namespace {

using testing::Conn;
using testing::Fetch;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::WsClient;
namespace beast = testing::beast;
namespace http = testing::http;
namespace net = testing::net;
namespace websocket = testing::websocket;

constexpr auto kHangGuard = std::chrono::seconds(10);

template <typename T>
T Get(std::future<T>& f) {
  // Throws instead of blocking in get(), so a missing outcome fails the test and does not hang it.
  if (f.wait_for(kHangGuard) != std::future_status::ready) {
    throw std::runtime_error("outcome did not arrive");
  }
  return f.get();
}

// Texts handed from handler threads to the test, in order.
class Mailbox {
 public:
  void Put(std::string v) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(v));
    cv_.notify_all();
  }
  std::string Take(std::string_view what) {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting, so a text put in before Take was called is returned
    // at once.
    if (!cv_.wait_for(lock, kHangGuard, [&] { return !items_.empty(); })) {
      throw std::runtime_error(std::string(what) + " did not arrive");
    }
    std::string v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;  // guarded by mu_
};

// /ws upgrades with opts_ and echoes every message until the connection ends;
// the failed Read or Write is reported through endings_.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.GET("/ws", [this](Request&, Response& res) {
      // opts_ is read at each upgrade, not when the route is registered, which is why a test can
      // set it after SetUp.
      auto ws = res.UpgradeWebSocket(opts_);
      if (!ws.has_value()) {
        upgrade_errors_.Put(ws.error().message());
        return;
      }
      // Runs on the handler's thread ahead of the echo loop, so what it writes reaches the client
      // before any echo.
      if (on_open_) on_open_(**ws);
      for (;;) {
        // The background context does not end by itself, so a failed Read here means that the
        // connection is over.
        auto m = (*ws)->Read(Context::Background());
        if (!m.has_value()) {
          endings_.Put(m.error().message());
          return;
        }
        if (auto st = (*ws)->Write(*m); !st.has_value()) {
          endings_.Put(st.error().message());
          return;
        }
      }
    });
  }
  void StartServer(ServerOptions opts = {}) {
    // Port 0 lets the system pick a free one, so port_ is known only after Start.
    server_ = std::make_unique<Server>(engine_, opts);
    ASSERT_TRUE(server_->Start("127.0.0.1:0").has_value());
    port_ = server_->port();
  }
  std::string Ended(std::string_view what = "end of session") { return endings_.Take(what); }

  WebSocketOptions opts_;
  std::function<void(WebSocket&)> on_open_;
  Mailbox endings_;  // one text per session: why its Read failed
  Mailbox upgrade_errors_;
  Engine engine_;
  // Declared after the engine, the options and the mailboxes, so it is destroyed before them while
  // its handlers may still be using them.
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(WebSocketTest, EchoesTextAndBinaryAndSeesPeerClose) {
  std::promise<bool> closed;
  on_open_ = [&](WebSocket& ws) {
    // Records Closed() from inside the callback, which shows that the state is already set when
    // OnClose functions run.
    ws.OnClose([&closed, w = &ws] { closed.set_value(w->Closed()); });
  };
  StartServer();
  WsClient c(port_, "/ws");
  c.Write("hello");
  EXPECT_EQ(c.Read(), "hello");
  EXPECT_TRUE(c.stream().got_text());
  // The explicit length is needed because the first byte is zero and would end a C string.
  c.Write(std::string("\x00\x01\x02", 3), /*text=*/false);
  EXPECT_EQ(c.Read(), std::string("\x00\x01\x02", 3));
  EXPECT_TRUE(c.stream().got_binary());
  EXPECT_EQ(server_->open_connections(), 0u);  // upgraded: no longer an HTTP connection

  auto ec = testing::Await(c.ioc(), [&](auto h) {
    c.stream().async_close(websocket::close_reason(websocket::close_code::normal, "bye"), h);
  });
  EXPECT_FALSE(ec);
  EXPECT_EQ(Ended(), "websocket: close 1000 (bye)");
  auto f = closed.get_future();
  EXPECT_TRUE(Get(f));
  server_.reset();  // before the locals the handler uses
}

TEST_F(WebSocketTest, ReadLimitClosesWith1009) {
  opts_.read_limit = 1024;
  StartServer();
  WsClient c(port_, "/ws");
  // Exactly at the limit still passes; the 2000 bytes below go over it.
  c.Write(std::string(1024, 'a'));
  EXPECT_EQ(c.Read()->size(), 1024u);
  c.Write(std::string(2000, 'b'));
  beast::error_code ec;
  EXPECT_EQ(c.Read(&ec), std::nullopt);  // the server's close frame carries 1009
  EXPECT_EQ(c.stream().reason().code, websocket::close_code::too_big);
  EXPECT_EQ(Ended(), "websocket: read limit exceeded");
}

TEST_F(WebSocketTest, PongsKeepConnectionAliveAndSilentPeerIsDropped) {
  opts_.ping_interval = std::chrono::milliseconds(50);
  // Long enough that the reading client's pongs arrive within it on a busy
  // machine.
  opts_.read_deadline = std::chrono::seconds(2);
  StartServer();

  // A reading client answers pings (the WebSocket layer sends the pongs) and
  // stays connected well past the read deadline.
  {
    WsClient c(port_, "/ws");
    auto& ws = c.stream();
    int pings = 0;
    std::string echoed;
    beast::flat_buffer buf;
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      // Only pings are counted, since the comparison with 60 is not reached for other frames. The
      // 60th triggers the one message this client sends.
      if (kind != websocket::frame_type::ping || ++pings != 60) return;
      // The buffer refers to a string literal, so it outlives the asynchronous write.
      ws.async_write(net::buffer(std::string_view("still here")), [](beast::error_code, size_t) {});
    });
    ws.async_read(buf, [&](beast::error_code ec, size_t) {
      if (!ec) echoed = beast::buffers_to_string(buf.data());
    });
    // The connection's constructor has already run this io_context dry, so it must be restarted
    // before it does more work.
    c.ioc().restart();
    // Returns well before the guard: the echo completes the only read and no work is left. That
    // takes about 60 * 50 ms = 3 s, against a deadline of 2 s.
    c.ioc().run_for(kHangGuard);
    EXPECT_GE(pings, 60);  // 60 intervals: well past the read deadline
    EXPECT_EQ(echoed, "still here");
  }
  // Only the prefix is checked, because the client just goes out of scope and the error text
  // depends on how the server notices.
  EXPECT_THAT(Ended("end of the reading session"), HasSubstr("websocket: "));

  // A client that never reads never answers a ping: dropped after the deadline.
  WsClient silent(port_, "/ws");
  EXPECT_EQ(Ended("end of the silent session"), "websocket: read deadline exceeded");
}

TEST_F(WebSocketTest, WritesFromManyThreadsStayOrderedPerWriter) {
  std::promise<std::shared_ptr<WebSocket>> opened;
  engine_.GET("/fanout", [&](Request& req, Response& res) {
    auto ws = res.UpgradeWebSocket();
    ASSERT_TRUE(ws.has_value());
    // Hands the shared_ptr to the test, which writes from its own threads while the handler waits
    // in Read.
    opened.set_value(*ws);
    (void)(*ws)->Read(req.ctx);  // until the client leaves
  });
  StartServer();
  WsClient c(port_, "/fanout");
  auto fut = opened.get_future();
  auto ws = Get(fut);
  constexpr int kThreads = 4, kEach = 50;
  {
    // The threads join at the end of the block, before the client has read anything. The 200
    // messages are at most 4 bytes each, so they fit into the socket buffers and the writes can
    // finish.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&ws, t] {
        for (int i = 0; i < kEach; ++i) {
          ASSERT_TRUE(ws->Write(Message::Text(fmt::format("{}:{}", t, i))).has_value());
        }
      });
    }
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto m = c.Read();
    ASSERT_TRUE(m.has_value());
    // The writer's number is the first character, so "2:17" belongs to writer 2 and must match
    // next[2]. Order is required within a writer, not between writers.
    int t = (*m)[0] - '0';
    EXPECT_EQ(*m, fmt::format("{}:{}", t, next[t]));
    ++next[t];
  }
  // The facade may outlive the server; it then refuses work.
  server_.reset();
  EXPECT_TRUE(ws->Closed());
  EXPECT_FALSE(ws->Write(Message::Text("late")).has_value());
  EXPECT_FALSE(ws->Read(Context::Background()).has_value());
}

TEST_F(WebSocketTest, ReceiveAndSendServeTheConnectionAfterTheHandlerReturned) {
  std::promise<void> client_wrote, handler_returned;
  std::promise<std::shared_ptr<WebSocket>> opened;
  // Declared before the server is used and outlives it, because the completions write to it from
  // I/O threads.
  Mailbox sent;  // how each Send ended
  engine_.GET("/async", [&](Request&, Response& res) {
    auto ws = res.UpgradeWebSocket();
    ASSERT_TRUE(ws.has_value());
    client_wrote.get_future().wait();  // so a message may already be held for Read
    WebSocket* conn = ws->get();
    // Captures a plain pointer: the connection stores this function, and a shared_ptr in it would
    // make the connection keep itself alive.
    conn->Receive([conn, &sent](Message m) {
      std::vector<Message> both{m, Message::Text(m.data + "!")};
      conn->Send(std::move(both), [&sent](Status st) {
        sent.Put(st.has_value() ? "ok" : st.error().message());
      });
    });
    opened.set_value(*ws);
    handler_returned.set_value();
  });
  StartServer();
  WsClient c(port_, "/async");
  c.Write("early");
  client_wrote.set_value();
  auto returned = handler_returned.get_future();
  ASSERT_EQ(returned.wait_for(kHangGuard), std::future_status::ready);
  c.Write("late");
  // Each message comes back followed by its "!" twin, which shows that a batch stays together and
  // that "early", sent before Receive was called, is not lost.
  for (const char* want : {"early", "early!", "late", "late!"}) EXPECT_EQ(c.Read(), want);
  EXPECT_EQ(sent.Take("first send"), "ok");
  EXPECT_EQ(sent.Take("second send"), "ok");

  auto fut = opened.get_future();
  auto ws = Get(fut);
  std::promise<void> ended;
  ws->OnClose([&ended] { ended.set_value(); });
  auto ec = testing::Await(c.ioc(), [&](auto h) {
    c.stream().async_close(websocket::close_reason(websocket::close_code::normal), h);
  });
  EXPECT_FALSE(ec);
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(kHangGuard), std::future_status::ready);
  // Once ended, a send fails at once, inside the call.
  std::optional<Status> late;
  ws->Send({Message::Text("x")}, [&late](Status st) { late = std::move(st); });
  // Needs no waiting: on an ended connection Send calls done before it returns, on this same
  // thread.
  ASSERT_TRUE(late.has_value());
  EXPECT_THAT(late->error().message(), StartsWith("websocket: close 1000"));
  server_.reset();
}

TEST_F(WebSocketTest, ServerCloseSendsCodeAfterQueuedMessages) {
  on_open_ = [](WebSocket& ws) {
    ASSERT_TRUE(ws.Write(Message::Text("bye")).has_value());
    // Closes from a foreign thread, joined at once, so the Write below is sure to come after the
    // close was queued.
    std::thread([&ws] { ws.Close(4000, "going away"); }).join();
    // Refused although the close frame may not have gone out yet; nothing may be queued behind it.
    EXPECT_FALSE(ws.Write(Message::Text("late")).has_value());
  };
  StartServer();
  WsClient c(port_, "/ws");
  EXPECT_EQ(c.Read(), "bye");
  beast::error_code ec;
  EXPECT_EQ(c.Read(&ec), std::nullopt);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(static_cast<int>(c.stream().reason().code), 4000);
  // Only the prefix is fixed: the end can be recorded as "close sent" by the write side or as
  // "close" with a code by the read side.
  EXPECT_THAT(Ended(), StartsWith("websocket: close"));
}

TEST_F(WebSocketTest, RefusesPlainRequestsAndForeignOrigins) {
  opts_.check_origin = [](std::string_view origin) { return origin == "http://canvas.test"; };
  StartServer();
  auto plain = testing::Fetch(port_, http::verb::get, "/ws");
  EXPECT_EQ(plain.result_int(), 400u);
  EXPECT_THAT(upgrade_errors_.Take("refusal"), HasSubstr("not using the websocket protocol"));

  // The handshake is written out by hand because WsClient would throw on a refusal and hide the
  // status code.
  Conn c(port_);
  auto r = c.Do(http::verb::get, "/ws", "",
                {{"Connection", "Upgrade"},
                 {"Upgrade", "websocket"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                 {"Origin", "http://evil.test"}});
  EXPECT_EQ(r.result_int(), 403u);
  EXPECT_THAT(upgrade_errors_.Take("refusal"), HasSubstr("origin not allowed"));

  WsClient ok(port_, "/ws", {{"Origin", "http://canvas.test"}});
  ok.Write("hi");
  EXPECT_EQ(ok.Read(), "hi");
}

TEST_F(WebSocketTest, ShutdownDoesNotWaitForUpgradedConnections) {
  StartServer();
  WsClient c(port_, "/ws");
  c.Write("before");
  EXPECT_EQ(c.Read(), "before");
  auto st = server_->Shutdown(std::chrono::seconds(20));
  EXPECT_TRUE(st.has_value());
  // The connection still echoes after a completed Shutdown; it takes CloseUpgraded to end it.
  c.Write("after");
  EXPECT_EQ(c.Read(), "after");
  server_->CloseUpgraded();
  beast::error_code ec;
  EXPECT_EQ(c.Read(&ec), std::nullopt);
  // The text set by CloseNow, which shows that the connection was dropped and not closed by
  // handshake.
  EXPECT_EQ(Ended(), "websocket: connection closed");
}

// A loopback TCP server that echoes one connection until end-of-stream.
class EchoUpstream {
 public:
  EchoUpstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    // The address was bound with port 0, so the port the kernel chose is read back here.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // Ends when recv returns 0 for the peer's end of stream or fails. MSG_NOSIGNAL turns a write
      // to a closed peer into an error instead of a SIGPIPE that would kill the test process.
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, n, MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // Shutting down the listening socket wakes a thread still blocked in accept. One that is already
  // echoing ends only when its peer closes, so relays have to be gone before this runs.
  ~EchoUpstream() {
    ::shutdown(fd_, SHUT_RDWR);
    // Joined before the descriptor is closed, so the thread cannot use a number that has been
    // given out again.
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::jthread thread_;
};

// Relays one direction, blocking, until end of stream or an error on either side; a relay needs
// two of these at once.
void Copy(RawConn& from, RawConn& to) {
  char buf[4096];
  for (;;) {
    auto n = from.Read(buf);
    if (!n.has_value() || *n == 0) return;
    if (!to.Write(std::string_view(buf, *n)).has_value()) return;
  }
}

TEST_F(WebSocketTest, HijackRelaysRawBytesIncludingEarlyOnes) {
  EchoUpstream upstream;
  engine_.GET("/relay", [&](Request& req, Response& res) {
    // Dials before taking the connection over, because a failure can be answered with a 502 only
    // while this is still an HTTP response.
    auto up = DialTCP(req.ctx, "127.0.0.1", upstream.port());
    if (!up.has_value()) {
      res.Error(502, up.error().message());
      return;
    }
    auto client = res.Hijack();
    ASSERT_TRUE(client.has_value()) << client.error().message();
    ASSERT_TRUE((*client)
                    ->Write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                            "Upgrade: echo\r\n\r\n")
                    .has_value());
    // One direction gets its own thread and the other runs on the handler's. Declared after both
    // connections, the thread is joined before they are destroyed.
    std::jthread to_upstream([&] {
      Copy(**client, **up);
      (*up)->CloseWrite();
    });
    Copy(**up, **client);
    (*client)->Close();
  });
  StartServer();

  Conn c(port_);
  // "early" travels in the same write as the request, so the server may read it along with the
  // headers; the takeover must pass it on and not lose it.
  c.SendRaw("GET /relay HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly");
  std::string got = c.ReadUntil("early");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  // The 4 skips the blank line itself, leaving only the bytes behind the response head.
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "early");
  EXPECT_EQ(server_->open_connections(), 0u);
  c.SendRaw("more");
  EXPECT_EQ(c.ReadUntil("more"), "more");
  c.ShutdownWrite();
  // The end of stream goes all the way round: the relay passes the half-close to the upstream,
  // which closes, and that ends the copy back and closes the client.
  EXPECT_EQ(c.ReadToEof(), "");
  server_.reset();  // before the upstream the handler uses
}

// The asynchronous form: the handler dials from the connection's loop, takes
// the client connection over and joins the two, all after it returned, so
// idle relays hold no worker; the server's end closes the relays left open.
TEST_F(WebSocketTest, AsyncHijackJoinsADialledConnectionWithoutAWorker) {
  // Two upstreams, because each accepts a single connection.
  EchoUpstream first;
  EchoUpstream second;
  Mailbox joins_ended;
  engine_.GET("/relay", [&](Request& req, Response& res) {
    uint16_t port = req.Query("to") == "first" ? first.port() : second.port();
    // Keeps the request open after the handler has returned; the callbacks copy answer to finish
    // it later.
    Deferred answer = res.Defer();
    res.Loop().Dial(answer.ctx(), "127.0.0.1", port,
                    [answer, &joins_ended](Result<std::shared_ptr<AsyncConn>> up) mutable {
                      ASSERT_TRUE(up.has_value()) << up.error().message();
                      answer.Hijack([up = *up, &joins_ended](
                                        Result<std::shared_ptr<AsyncConn>> client) {
                        ASSERT_TRUE(client.has_value()) << client.error().message();
                        (*client)->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n", nullptr);
                        Join(*client, up, [&joins_ended] { joins_ended.Put("ended"); });
                      });
                    });
  });
  engine_.GET("/ping", [](Request&, Response& res) { res.Text(200, "pong"); });
  ServerOptions opts;
  // With a single worker, a relay that held one would leave /ping unanswered, and the fetch below
  // would fail at its bound.
  opts.max_workers = 1;
  StartServer(opts);

  Conn a(port_);
  a.SendRaw("GET /relay?to=first HTTP/1.1\r\nHost: x\r\n\r\nearly");
  std::string got = a.ReadUntil("early");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "early");
  Conn b(port_);
  b.SendRaw("GET /relay?to=second HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waiting for the response head makes sure that the second connection has been taken over before
  // the count is checked.
  EXPECT_THAT(b.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 101 "));
  EXPECT_EQ(server_->open_connections(), 0u);  // taken over, no longer HTTP
  // Both relays are idle and the one worker answers others.
  EXPECT_EQ(Fetch(port_, http::verb::get, "/ping").body(), "pong");

  a.SendRaw("more");
  EXPECT_EQ(a.ReadUntil("more"), "more");
  a.ShutdownWrite();
  EXPECT_EQ(a.ReadToEof(), "");
  EXPECT_EQ(joins_ended.Take("end of the first relay"), "ended");
  server_.reset();  // closes the second relay
  // The second relay never saw an end of stream from its client, so this text can only come from
  // the server's end.
  EXPECT_EQ(joins_ended.Take("end of the second relay"), "ended");
  EXPECT_EQ(b.ReadToEof(), "");
}

TEST_F(WebSocketTest, AsyncDialFailuresAndAdoptedConnections) {
  EchoUpstream upstream;
  Mailbox outcomes;
  engine_.GET("/dial", [&](Request& req, Response& res) {
    IoLoop loop = res.Loop();
    if (req.Query("case") == "adopt") {
      auto raw = DialTCP(req.ctx, "127.0.0.1", upstream.port());
      ASSERT_TRUE(raw.has_value()) << raw.error().message();
      auto conn = loop.Adopt(**raw);
      ASSERT_TRUE(conn.has_value()) << conn.error().message();
      // After Adopt the blocking wrapper no longer owns the socket, so a write through it has to
      // fail.
      EXPECT_FALSE((*raw)->Write("x").has_value());  // handed over
      (*conn)->Write("adopted", nullptr);
      (*conn)->Read(64, [conn = *conn, &outcomes](Result<std::string> got) {
        // The bytes are the upstream's echo of what was written just before, so "adopted" proves
        // that both directions work.
        outcomes.Put(got.has_value() ? *got : got.error().message());
        conn->Close();
      });
    } else {
      Context ctx = Context::Background().WithCancel();
      uint16_t port = 1;  // nothing listens there
      // Cancelled before the dial starts, so the result does not depend on how fast the system
      // refuses the port.
      if (req.Query("case") == "canceled") ctx.Cancel();
      loop.Dial(ctx, "127.0.0.1", port, [&outcomes](Result<std::shared_ptr<AsyncConn>> c) {
        outcomes.Put(c.has_value() ? "connected" : c.error().message());
      });
    }
    res.Text(200, "ok");
  });
  StartServer();
  struct Case {
    std::string name;
    std::string want;
  };
  // The wanted texts are prefixes. For "refused" the system's own error text follows, which is
  // left open.
  for (const auto& c : std::vector<Case>{{"refused", "dial tcp 127.0.0.1:1: "},
                                         {"canceled", "dial tcp 127.0.0.1:1: context canceled"},
                                         {"adopt", "adopted"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fetch(port_, http::verb::get, "/dial?case=" + c.name).body(), "ok");
    // The outcome comes from the loop and may arrive before or after the HTTP reply, hence the
    // Mailbox.
    EXPECT_THAT(outcomes.Take(c.name), StartsWith(c.want));
  }
  // A default-constructed loop belongs to no server and says so.
  EXPECT_FALSE(IoLoop().valid());
}

TEST(DialTCPTest, RefusedConnectionIsAnError) {
  auto refused = DialTCP(Context::Background(), "127.0.0.1", 1);
  ASSERT_FALSE(refused.has_value());
  // The message names the address, so a failed dial can be traced to its target.
  EXPECT_THAT(refused.error().message(), HasSubstr("dial tcp 127.0.0.1:1"));
}

}  // namespace
}  // namespace tolvanix::httpx
