/*
 * Starts a Server on a free loopback port, sends it raw and well-formed requests and checks the
 * answers, the connection's fate and the effect on handlers. A test first registers routes on the
 * fixture's engine_, then calls StartServer, then talks to port_ through Conn or Fetch. Handlers
 * run on the server's threads while the test body runs on its own, so the two meet through
 * promises, condition variables, Gate (holds a handler inside its call) and Parked (collects
 * deferred answers). What handlers capture by reference must stay alive until they have ended. The
 * last two tests build their own Engine and Server to look at Start itself.
 */
#include "httpx/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "httpx/middleware.h"
#include "httpx/test_client.h"

namespace tolvanix::httpx {
namespace {

using testing::Conn;
using testing::Fetch;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace http = testing::http;
namespace beast = testing::beast;

// Limit for waits that end quickly when the server behaves. It turns a lost wake-up into a test
// failure instead of a hung run, so it is generous and no test is expected to come near it.
constexpr auto kHangGuard = std::chrono::seconds(10);

// Holds the first caller of Pass until Open; later callers pass at once.
class Gate {
 public:
  // fetch_add returns the count before the call, so exactly one caller sees 0 and takes the
  // blocking branch. That also keeps set_value to a single call, as a second one on the same
  // promise would throw. The count rises before the wait, so calls() includes the caller still
  // held.
  void Pass() {
    if (calls_.fetch_add(1) == 0) {
      entered_.set_value();
      released_.wait();
    }
  }
  // Waiting does not consume the future, so this may be called again. It has no time limit of its
  // own.
  void WaitEntered() { entered_future_.wait(); }
  // May be called once per Gate, since a second set_value throws. Called before anyone reaches
  // Pass, it lets the first caller through without a wait.
  void Open() { release_.set_value(); }
  int calls() const { return calls_.load(); }

 private:
  // The promises are declared ahead of the futures because members are initialised in declaration
  // order and each future is taken from its promise right there. Moving a future above its promise
  // would read an object not yet constructed.
  std::promise<void> entered_;
  std::promise<void> release_;
  std::future<void> entered_future_ = entered_.get_future();
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<int> calls_{0};
};

// Fixture that gives each test a fresh engine and at most one running server. Routes go onto
// engine_ before StartServer, whose Start call also reports registration errors.
class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so parallel test runs do not collide. port_ is
  // filled in only after Start has succeeded.
  void StartServer(ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(engine_, opts);
    auto st = server_->Start("127.0.0.1:0");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    port_ = server_->port();
  }
  // One general worker and one hand-off worker, with /ping on the general
  // pool to show it still answers.
  void StartWithOneWorkerPerPool() {
    // Registered here and not by the tests, so a caller must not add its own GET /ping, because a
    // route registered twice makes Start fail. Callers add their other routes before this call, as
    // it also starts the server.
    engine_.GET("/ping", [](Request&, Response& res) { res.Text(200, "pong"); });
    ServerOptions opts;
    opts.max_workers = 1;
    opts.hand_off_workers = 1;
    StartServer(opts);
  }
  Engine engine_;
  // Destroyed before engine_. Tests whose handlers touch the test's locals
  // reset it before those go, which also joins the handler threads.
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, KeepAliveAndRequestFields) {
  engine_.GET("/info/:id", [](Request& req, Response& res) {
    res.Json(200, {{"remote", req.remote_addr},
                   {"host", req.host},
                   {"id", req.Param("id")},
                   {"q", req.Query("q")},
                   {"route", req.data.route}});
  });
  engine_.POST("/echo", [](Request& req, Response& res) { res.Text(200, req.body); });
  StartServer();

  Conn c(port_);
  // The forwarded-for header names another address on purpose: the check below expects remote_addr
  // to be the socket's peer all the same. In the query, "a+b" must reach the handler as "a b", the
  // form decoding of a plus sign.
  auto r1 = c.Do(http::verb::get, "/info/w1?q=a+b", "", {{"X-Forwarded-For", "203.0.113.9"}});
  ASSERT_EQ(r1.result_int(), 200u);
  auto j = jsonx::Parse(r1.body());
  ASSERT_TRUE(j.has_value());
  EXPECT_THAT((*j)["remote"].get<std::string>(), StartsWith("127.0.0.1:"));
  EXPECT_EQ((*j)["host"], "127.0.0.1");
  EXPECT_EQ((*j)["id"], "w1");
  EXPECT_EQ((*j)["q"], "a b");
  EXPECT_EQ((*j)["route"], "/info/:id");
  EXPECT_TRUE(r1.keep_alive());
  EXPECT_FALSE(r1[http::field::date].empty());

  auto r2 = c.Do(http::verb::post, "/echo", "hello");  // same connection
  EXPECT_EQ(r2.result_int(), 200u);
  EXPECT_EQ(r2.body(), "hello");
  // Still one connection after two requests, which shows the second one reused the first one's
  // socket.
  EXPECT_EQ(server_->open_connections(), 1u);

  auto missing = c.Do(http::verb::get, "/nope");
  EXPECT_EQ(missing.result_int(), 404u);
  EXPECT_EQ(missing.body(), "404 page not found");
}

TEST_F(ServerTest, BodyCapAnswers413) {
  auto echo = [](Request& req, Response& res) { res.Text(200, req.body); };
  engine_.POST("/small", echo).MaxBody(8);
  engine_.POST("/default", echo);
  engine_.POST("/big", echo).MaxBody(4 << 20);
  ServerOptions opts;
  // Small enough to tell the two caps apart: /default falls back to these 32 bytes, while /small
  // and /big bring their own limits.
  opts.max_body_bytes = 32;
  StartServer(opts);

  struct Case {
    std::string target;
    size_t size;
    unsigned status;
  };
  // The caps are inclusive: 8 bytes pass a cap of 8 and 9 do not. /big with 100 bytes passes
  // although the server-wide cap is 32, so a route's own cap replaces the general one and is not
  // merely combined with it as the smaller of two.
  for (const auto& c : std::vector<Case>{{"/small", 8, 200},
                                         {"/small", 9, 413},
                                         {"/default", 32, 200},
                                         {"/default", 33, 413},
                                         {"/big", 100, 200},
                                         // Beyond the HTTP parser's own 1 MiB default.
                                         {"/big", 3 << 20, 200},
                                         {"/big", (4 << 20) + 1, 413}}) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.size));
    auto r = Fetch(port_, http::verb::post, c.target, std::string(c.size, 'x'));
    EXPECT_EQ(r.result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body().size(), c.size);
    }
    if (c.status == 413) {
      EXPECT_EQ(r.body(), R"({"error":"request body too large"})");
      EXPECT_EQ(r[http::field::content_type], "application/json; charset=utf-8");
    }
  }

  // A chunked body has no length up front; the cap applies while reading.
  Conn c(port_);
  // Chunk sizes are hexadecimal, so each "14" announces 20 bytes. The first chunk fits under the
  // cap of 32, and the second brings the total to 40, which must end in 413 though no header ever
  // announced that size.
  c.SendRaw(
      "POST /default HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "14\r\n01234567890123456789\r\n14\r\n01234567890123456789\r\n0\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.result_int(), 413u);
}

TEST_F(ServerTest, MalformedRequestsAreRefused) {
  engine_.GET("/", [](Request&, Response& res) { res.Text(200, "ok"); });
  ServerOptions opts;
  // Lowered so that the 2000-byte X-Big value below is enough to pass the limit.
  opts.max_header_bytes = 1024;
  StartServer(opts);
  struct Case {
    std::string raw;
    unsigned status;
  };
  for (const auto& c : std::vector<Case>{
           {"BLAH\r\n\r\n", 400},
           {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
           {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
       }) {
    SCOPED_TRACE(c.raw.substr(0, 20));
    Conn conn(port_);
    conn.SendRaw(c.raw);
    auto r = conn.Read();
    EXPECT_EQ(r.result_int(), c.status);
    // After a request that could not be parsed there is no reliable place where the next one
    // starts, so every refusal must also announce the end of the connection.
    EXPECT_FALSE(r.keep_alive());
  }
}

// Header lines ("X-Pad-N: aaa...\r\n") of exactly n bytes in all (n >= 16).
std::string PadFields(size_t n) {
  // Each round emits one line of name, value and CRLF and subtracts its full length from n. A
  // value normally stops at 60000 bytes, which keeps it below the 65533 a field can hold.
  std::string out;
  for (int i = 0; n > 0; ++i) {
    std::string name = "X-Pad-" + std::to_string(i) + ": ";
    size_t value = std::min<size_t>(60000, n - name.size() - 2);
    // A remainder below 16 bytes might not hold another name and CRLF, and the unsigned
    // subtraction above would then wrap around. The current value absorbs it instead. For n =
    // 60020 the name takes 9 bytes, a value of 60000 would leave 9 over, so the value grows to
    // 60009 and the loop ends with n at 0.
    if (n - (name.size() + value + 2) < 16) value = n - name.size() - 2;  // no stub left
    out += name + std::string(value, 'a') + "\r\n";
    n -= name.size() + value + 2;
  }
  return out;
}

TEST_F(ServerTest, ParserLimitsAnswer431JustOverAndServeJustUnder) {
  engine_.POST("/", [](Request& req, Response& res) {
    res.Text(200,
             std::to_string(req.body.size()) + " " + std::to_string(req.headers.Get("X-T").size()));
  });
  StartServer();  // the default limits
  // Taken from the default options, so the cases move along if the default changes.
  const size_t kHeader = ServerOptions{}.max_header_bytes;
  const size_t kField = 65533;  // the longest name or value a field can hold
  const std::string kStart = "POST / HTTP/1.1\r\nHost: x\r\n";
  // With no extra fields this request is 47 bytes long. The lambda after it subtracts that, so a
  // total of 1048512 (64 below the default limit) gets 1048465 bytes of padding.
  auto plain = [&](const std::string& fields) {
    return kStart + fields + "Content-Length: 0\r\n\r\n";
  };
  // Whole header block of `total` bytes.
  auto sized = [&](size_t total) { return plain(PadFields(total - plain("").size())); };
  // Sends "abc" as one chunk of size 3, then the closing zero chunk, the trailer fields and the
  // blank line that ends them. ext lands directly behind the chunk size, where the protocol allows
  // chunk extensions.
  auto chunked = [&](const std::string& trailer, const std::string& ext = "") {
    return kStart + "Transfer-Encoding: chunked\r\n\r\n3" + ext + "\r\nabc\r\n0\r\n" + trailer +
           "\r\n";
  };
  // The line "X-T: t" with its CRLF is 8 bytes, so padding of total - 8 makes the trailer fields
  // exactly total bytes. The total must be at least 24 to meet the minimum of PadFields.
  auto trailer_of = [&](size_t total) {  // trailer fields of `total` bytes
    return "X-T: t\r\n" + PadFields(total - 8);
  };
  struct Case {
    const char* name;
    std::string raw;
    unsigned status;
  };
  // Several limits are probed separately. A single value of 65534 bytes is refused although the
  // whole header is far below 1 MiB, and many short fields are refused once their sum passes it.
  // Trailers and chunk extensions must obey the header limit too. The fold limit is only
  // bracketed, between 4000 and 5000 bytes, and the pairs around the header limit stay 64 bytes
  // away from it, so none of these cases pins the exact boundary.
  const Case cases[] = {
      {"value at the field limit", plain("X-V: " + std::string(kField, 'v') + "\r\n"), 200},
      {"value over the field limit", plain("X-V: " + std::string(kField + 1, 'v') + "\r\n"), 431},
      {"value of 900 KiB", plain("X-V: " + std::string(900 << 10, 'v') + "\r\n"), 431},
      {"name at the field limit", plain(std::string(kField, 'N') + ": v\r\n"), 200},
      {"name over the field limit", plain(std::string(kField + 1, 'N') + ": v\r\n"), 431},
      {"header just under the limit", sized(kHeader - 64), 200},
      {"header just over the limit", sized(kHeader + 64), 431},
      {"folded value under the fold limit", plain("X-V: a\r\n " + std::string(4000, 'f') + "\r\n"),
       200},
      {"folded value over the fold limit", plain("X-V: a\r\n " + std::string(5000, 'f') + "\r\n"),
       431},
      {"trailer value at the field limit", chunked("X-T: " + std::string(kField, 't') + "\r\n"),
       200},
      {"trailer value over the field limit",
       chunked("X-T: " + std::string(kField + 1, 't') + "\r\n"), 431},
      {"trailer value of 900 KiB", chunked("X-T: " + std::string(900 << 10, 't') + "\r\n"), 431},
      {"trailer just under the header limit", chunked(trailer_of(kHeader - 64)), 200},
      {"trailer just over the header limit", chunked(trailer_of(kHeader + 64)), 431},
      {"trailer of 3 MiB", chunked(trailer_of(3 << 20)), 431},
      {"chunk extension under the header limit", chunked("", ";e=" + std::string(60000, 'e')), 200},
      {"chunk extension over the header limit", chunked("", ";e=" + std::string(kHeader, 'e')),
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal ends the connection, so each case needs one of its own.
    Conn conn(port_);
    conn.SendRaw(c.raw);
    auto r = conn.Read();
    EXPECT_EQ(r.result_int(), c.status);
    if (c.status == 431) {
      // This refusal has a plain text body, unlike the JSON one that goes with a 413 for the
      // request body.
      EXPECT_EQ(r.body(), "431 Request Header Fields Too Large");
      EXPECT_FALSE(r.keep_alive());
    }
  }
  // The trailer reaches the handler with the body.
  Conn conn(port_);
  conn.SendRaw(chunked("X-T: " + std::string(kField, 't') + "\r\n"));
  // The handler answers with the body size and the length of X-T, hence "3 65533". The second
  // number shows that trailer fields are found through req.headers like ordinary ones.
  EXPECT_EQ(conn.Read().body(), "3 " + std::to_string(kField));
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswer) {
  engine_.POST("/up", [](Request& req, Response& res) { res.Text(200, req.body); });
  StartServer();
  Conn c(port_);
  c.SendRaw("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer is 21 characters plus two CRLFs, 25 bytes in all. Reading exactly that many
  // keeps it apart from the final answer. The body is sent only afterwards, so a server that
  // waited for the body before sending the interim answer would get stuck here.
  EXPECT_EQ(c.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.SendRaw("hello");
  auto r = c.Read();
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r.body(), "hello");
}

TEST_F(ServerTest, HeaderTimeoutDropsSlowClientWhileOthersAreServed) {
  engine_.GET("/ok", [](Request&, Response& res) { res.Text(200, "ok"); });
  ServerOptions opts;
  // Long enough that the served requests' own headers arrive within it on a
  // busy machine.
  opts.header_timeout = std::chrono::seconds(2);
  // Fewer workers than the four stalled connections: the requests to /ok can only be answered if a
  // connection still in its headers occupies no worker.
  opts.max_workers = 2;
  StartServer(opts);

  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Conn>(port_));
    slow.back()->SendRaw("GET /o");  // half a request line, never finished
  }
  Conn silent(port_);  // sends nothing at all
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fetch(port_, http::verb::get, "/ok").result_int(), 200u);
  }
  for (auto& c : slow) EXPECT_EQ(c->ReadToEof(), "");  // closed without an answer
  // The limit runs from the accept, so a client that never sent a byte is dropped as well.
  EXPECT_EQ(silent.ReadToEof(), "");
}

TEST_F(ServerTest, ExceptionsAndMissingAnswersBecome500) {
  // Written by worker threads through the middleware's callback and read by the test, so each
  // access takes access_mu.
  std::vector<std::string> access;
  std::mutex access_mu;
  engine_.Use(RequestLogger([&](std::string_view line) {
    std::lock_guard lock(access_mu);
    access.emplace_back(line);
  }));
  engine_.Use(Recovery());
  engine_.GET("/boom", [](Request&, Response& res) {
    // A complete 200 answer is set before the throw. The checks below expect an empty body and no
    // content type, so nothing of the half-made answer may survive into the 500.
    res.Json(200, {{"half", "done"}});
    throw std::runtime_error("boom in handler");
  });
  engine_.GET("/silent", [](Request&, Response&) {});
  engine_.GET("/ok", [](Request&, Response& res) { res.Text(200, "ok"); });
  StartServer();

  logx::Capture cap;
  auto boom = Fetch(port_, http::verb::get, "/boom?x=1");
  EXPECT_EQ(boom.result_int(), 500u);
  EXPECT_EQ(boom.body(), "");
  EXPECT_TRUE(boom[http::field::content_type].empty());
  EXPECT_TRUE(cap.Contains("[Recovery] panic recovered in GET \"/boom\": boom in handler"));

  auto silent = Fetch(port_, http::verb::get, "/silent");
  EXPECT_EQ(silent.result_int(), 500u);
  EXPECT_TRUE(cap.Contains("returned without an answer"));

  EXPECT_EQ(Fetch(port_, http::verb::get, "/ok").result_int(), 200u);
  std::lock_guard lock(access_mu);
  // Checked without a wait, which relies on a buffered request's log line being written before its
  // answer reaches the client. Entry 0 must show 500 and not the 200 the handler had set before it
  // threw.
  ASSERT_EQ(access.size(), 3u);
  EXPECT_THAT(access[0], HasSubstr("| 500 |"));
  EXPECT_THAT(access[0], HasSubstr("127.0.0.1 | GET     \"/boom?x=1\""));
  EXPECT_THAT(access[2], HasSubstr("| 200 |"));
}

TEST_F(ServerTest, ExceptionWithoutRecoveryMiddlewareIsStill500) {
  // An int is not a std::exception, so a handler for that type alone would let it through. Only a
  // catch-all in the server can turn it into a 500.
  engine_.GET("/boom", [](Request&, Response&) { throw 42; });
  StartServer();
  logx::Capture cap;
  Conn c(port_);
  EXPECT_EQ(c.Do(http::verb::get, "/boom").result_int(), 500u);
  EXPECT_EQ(c.Do(http::verb::get, "/boom").result_int(), 500u);  // connection still usable
  EXPECT_TRUE(cap.Contains("exception escaped the handler chain"));
}

TEST_F(ServerTest, BufferedAnswerFramingAndKeepAlive) {
  auto hello = [](Request&, Response& res) {
    res.headers.Set("Transfer-Encoding", "chunked");  // framing is the server's
    res.Text(200, "hello");
  };
  engine_.GET("/hello", hello);
  engine_.Handle("HEAD", "/hello", hello);
  engine_.GET("/none", [](Request&, Response& res) {
    // A 204 has no body, so this length must be dropped. The next request on the same connection
    // then checks that the client is still at the right place in the byte stream.
    res.headers.Set("Content-Length", "99");
    res.Empty(204);
  });
  engine_.GET("/bye", [](Request&, Response& res) {
    // Unlike the framing headers, this one is the handler's to set: the answer must carry it and
    // the server must close the connection after sending it.
    res.headers.Set("Connection", "close");
    res.Text(200, "bye");
  });
  StartServer();

  Conn c(port_);
  auto r = c.Do(http::verb::get, "/hello");
  EXPECT_EQ(r.body(), "hello");
  EXPECT_FALSE(r.chunked());
  EXPECT_EQ(r[http::field::content_length], "5");
  auto none = c.Do(http::verb::get, "/none");
  EXPECT_EQ(none.result_int(), 204u);
  EXPECT_EQ(none.count(http::field::content_length), 0u);
  EXPECT_EQ(c.Do(http::verb::get, "/hello").body(), "hello");  // framing held
  auto bye = c.Do(http::verb::get, "/bye");
  EXPECT_EQ(bye.body(), "bye");
  EXPECT_FALSE(bye.keep_alive());
  EXPECT_EQ(c.ReadToEof(), "");

  struct Case {
    std::string raw;
    std::string starts, has;
    bool closes;
    std::string ends;
  };
  // HTTP/1.0 differs in two defaults shown here: a missing Host is accepted, and the connection
  // closes unless the client asked for keep-alive, in which case the answer must confirm it.
  for (const auto& k : std::vector<Case>{
           // HEAD: the GET answer's length and no body.
           {"HEAD /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
            "Content-Length: 5\r\n", true, "\r\n\r\n"},
           {"GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "Content-Length: 5\r\n", true,
            "\r\n\r\nhello"},
           {"GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK",
            "Connection: keep-alive\r\n", false, ""},
       }) {
    SCOPED_TRACE(k.raw);
    Conn conn(port_);
    conn.SendRaw(k.raw);
    // A connection that stays open never reaches end of file, so the kept-alive case reads up to
    // the body text instead, and its empty ends field skips the check of the tail.
    std::string got = k.closes ? conn.ReadToEof() : conn.ReadUntil("hello");
    EXPECT_THAT(got, StartsWith(k.starts));
    EXPECT_THAT(got, HasSubstr(k.has));
    if (!k.ends.empty()) {
      EXPECT_TRUE(got.ends_with(k.ends)) << got;
    }
  }
}

TEST_F(ServerTest, ClientGoneCancelsRequestButPipelinedRequestDoesNot) {
  std::promise<void> hang_entered;
  std::promise<std::string> hang_reason;
  engine_.GET("/hang", [&](Request& req, Response& res) {
    hang_entered.set_value();
    // Returns early when the context is cancelled. The limit only makes sure the handler ends, and
    // the server can be destroyed, if the cancellation never comes.
    req.ctx.WaitFor(kHangGuard);
    hang_reason.set_value(req.ctx.Reason());
    res.Text(200, "late");
  });
  Gate slow;
  // Starts as true so that the check at the end passes only if the handler really ran and stored
  // false.
  std::atomic<bool> slow_ctx_done{true};
  engine_.GET("/slow", [&](Request& req, Response& res) {
    slow.Pass();
    slow_ctx_done = req.ctx.Done();
    res.Text(200, "first");
  });
  engine_.GET("/fast", [](Request&, Response& res) { res.Text(200, "second"); });
  StartServer();

  // Gone while its handler runs, nothing written yet: the context ends.
  {
    Conn c(port_);
    c.Send(http::verb::get, "/hang");
    // The client must close while the handler is running, so the test waits until it has been
    // entered.
    hang_entered.get_future().wait();
    c.Close();
    auto reason = hang_reason.get_future();
    ASSERT_EQ(reason.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(reason.get(), "context canceled");
  }

  // The next request arriving early is not a client going away; both are
  // answered in order on the connection.
  Conn c(port_);
  c.SendRaw(
      "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  // The first handler is held while the second request is already on its way, which is the moment
  // when early input could be mistaken for a client going away.
  slow.WaitEntered();
  slow.Open();
  EXPECT_EQ(c.Read().body(), "first");
  EXPECT_EQ(c.Read().body(), "second");
  EXPECT_FALSE(slow_ctx_done.load());
  EXPECT_EQ(c.Do(http::verb::get, "/fast").body(), "second");
  // Joins the handler threads while the gate, the flag and the promises they refer to still exist.
  // Without it the fixture would destroy the server only after these locals are gone.
  server_.reset();
}

TEST_F(ServerTest, ConnectionCapPausesAcceptingUntilOneCloses) {
  engine_.GET("/ok", [](Request&, Response& res) { res.Text(200, "ok"); });
  ServerOptions opts;
  opts.max_connections = 2;
  StartServer(opts);
  auto a = std::make_unique<Conn>(port_);
  Conn b(port_);
  EXPECT_EQ(a->Do(http::verb::get, "/ok").result_int(), 200u);
  EXPECT_EQ(b.Do(http::verb::get, "/ok").result_int(), 200u);
  Conn c(port_);  // completes in the listen backlog, not accepted yet
  c.Send(http::verb::get, "/ok");
  // The third client is connected from its own point of view and has sent a request, yet it must
  // not be counted.
  EXPECT_EQ(server_->open_connections(), 2u);
  // Closing one connection frees a place under the cap. Accepting must then resume by itself and
  // serve the request that has been waiting.
  a.reset();
  EXPECT_EQ(c.Read().result_int(), 200u);
}

// Each phase moves the connection's deadline; a timer armed for an earlier
// phase must neither close a connection whose deadline moved later nor miss
// one that moved earlier. The waits let the short time-out pass on purpose.
TEST_F(ServerTest, DeadlinesFollowTheConnectionsPhase) {
  Gate gate;
  engine_.GET("/ok", [](Request&, Response& res) { res.Text(200, "ok"); });
  engine_.GET("/wait", [&](Request&, Response& res) {
    gate.Pass();
    res.Text(200, "waited");
  });
  ServerOptions opts;
  // Long enough that a request's headers arrive within it on a busy machine.
  opts.header_timeout = std::chrono::seconds(1);
  opts.idle_timeout = std::chrono::milliseconds(30'000);
  StartServer(opts);
  // One and a half times the header limit, 1.5 s here: clearly past that limit and far within the
  // idle limit of 30 s.
  const auto past_header_timeout = opts.header_timeout * 3 / 2;

  Conn c(port_);
  EXPECT_EQ(c.Do(http::verb::get, "/ok").body(), "ok");
  std::this_thread::sleep_for(past_header_timeout);  // idle: the longer limit applies
  EXPECT_EQ(c.Do(http::verb::get, "/ok").body(), "ok");

  c.Send(http::verb::get, "/wait");  // a handler takes no header time-out
  gate.WaitEntered();
  std::this_thread::sleep_for(past_header_timeout);
  gate.Open();
  EXPECT_EQ(c.Read().body(), "waited");

  // The first byte of a new request moves the deadline forward from the 30 s idle limit to the 1 s
  // header limit, the case of a deadline that becomes earlier.
  c.SendRaw("GET /o");  // stalls in the headers: the short limit is back
  EXPECT_EQ(c.ReadToEof(), "");
  server_.reset();
}

TEST_F(ServerTest, StreamsChunkedOrSizedAndKeepsAlive) {
  engine_.GET("/chunks", [](Request&, Response& res) {
    res.headers.Set("Content-Type", "text/plain");
    auto& w = res.Stream(200);
    for (const char* piece : {"alpha ", "beta ", "gamma"}) {
      ASSERT_TRUE(w.Write(piece).has_value());
      ASSERT_TRUE(w.Flush().has_value());
    }
  });
  engine_.GET("/sized", [](Request&, Response& res) {
    // A length set by the handler before streaming is kept, and the two writes add up to exactly
    // those 6 bytes, so the client can find the end without a close.
    res.headers.Set("Content-Length", "6");
    auto& w = res.Stream(200);
    ASSERT_TRUE(w.Write("abc").has_value());
    ASSERT_TRUE(w.Write("def").has_value());
  });
  engine_.GET("/short", [](Request&, Response& res) {
    // Announces 10 bytes and writes 3. The missing 7 cannot be made up, and a following answer on
    // the same connection would be read as part of this body.
    res.headers.Set("Content-Length", "10");
    ASSERT_TRUE(res.Stream(200).Write("abc").has_value());
  });
  StartServer();
  Conn c(port_);
  auto r = c.Do(http::verb::get, "/chunks");
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_TRUE(r.chunked());
  EXPECT_EQ(r.body(), "alpha beta gamma");
  auto s = c.Do(http::verb::get, "/sized");
  EXPECT_EQ(s.body(), "abcdef");
  EXPECT_EQ(server_->open_connections(), 1u);

  // A body cut short of its Content-Length ends the connection.
  Conn d(port_);
  d.Send(http::verb::get, "/short");
  beast::error_code ec;
  d.Read(&ec);
  EXPECT_TRUE(ec);
}

TEST_F(ServerTest, StreamWriterNoticesClosedClient) {
  std::promise<std::pair<std::string, bool>> outcome;
  engine_.GET("/events", [&](Request& req, Response& res) {
    res.headers.Set("Content-Type", "text/event-stream");
    auto& w = res.Stream(200);
    // One write after the client has gone may still succeed, because the system accepts the data
    // before it learns of the close. The loop therefore goes on until a write or flush fails and
    // records the context's state at that moment. WaitFor paces the loop and returns sooner once
    // the context ends.
    for (;;) {
      auto st = w.Write("data: tick\n\n");
      if (st.has_value()) st = w.Flush();
      if (!st.has_value()) {
        outcome.set_value({st.error().message(), req.ctx.Done()});
        return;
      }
      req.ctx.WaitFor(std::chrono::milliseconds(5));
    }
  });
  StartServer();
  Conn c(port_);
  c.Send(http::verb::get, "/events");
  EXPECT_THAT(c.ReadUntil("data: tick"), StartsWith("HTTP/1.1 200 OK"));
  c.Close();
  auto fut = outcome.get_future();
  ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
  auto [error, ctx_done] = fut.get();
  EXPECT_THAT(error, HasSubstr("write to client"));
  EXPECT_TRUE(ctx_done);
  server_.reset();
}

TEST_F(ServerTest, GracefulShutdownWaitsForInFlightRequest) {
  Gate gate;
  engine_.GET("/slow", [&](Request&, Response& res) {
    gate.Pass();
    res.Text(200, "done");
  });
  engine_.GET("/ok", [](Request&, Response& res) { res.Text(200, "ok"); });
  StartServer();

  Conn idle(port_);
  ASSERT_EQ(idle.Do(http::verb::get, "/ok").result_int(), 200u);  // then stays idle
  Conn busy(port_);
  busy.Send(http::verb::get, "/slow");
  // The request must be inside its handler before Shutdown starts, otherwise it might not count as
  // active.
  gate.WaitEntered();

  auto shutdown =
      std::async(std::launch::async, [&] { return server_->Shutdown(std::chrono::seconds(20)); });
  EXPECT_EQ(idle.ReadToEof(), "");  // the idle connection is closed at once
  // A short wait that must run out: Shutdown may not return while the handler is held.
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  gate.Open();
  auto r = busy.Read();
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r.body(), "done");
  // The answer is finished during the shutdown, so it must tell the client that the connection
  // will not be kept.
  EXPECT_FALSE(r.keep_alive());
  auto st = shutdown.get();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(server_->open_connections(), 0u);
}

TEST_F(ServerTest, ShutdownHooksEndStreamsBeforeTheWait) {
  std::mutex mu;
  std::condition_variable cv;
  bool ending = false;  // guarded by mu
  engine_.GET("/stream", [&](Request&, Response& res) {
    auto& w = res.Stream(200);
    ASSERT_TRUE(w.Write("open\n").has_value());
    ASSERT_TRUE(w.Flush().has_value());
    // The flag is set under the same mutex, so the hook cannot slip in between the handler's check
    // of the flag and its wait. The notification would otherwise be lost.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ending; });  // ended only by the hook
  });
  StartServer();
  int hooks_run = 0;
  server_->OnShutdown([&] {
    ++hooks_run;
    std::lock_guard lock(mu);
    ending = true;
    cv.notify_all();
  });
  Conn c(port_);
  c.Send(http::verb::get, "/stream");
  c.ReadUntil("open\n");

  // Succeeds only if the hook runs before the wait. If it ran afterwards, the stream would hold
  // Shutdown for the full 60 s and the result would be a deadline error.
  auto st = server_->Shutdown(std::chrono::seconds(60));
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_THAT(c.ReadToEof(), HasSubstr("0\r\n\r\n"));  // the stream's last chunk
  // A repeated call must succeed at once and must not run the hook again, which the counter checks
  // next.
  EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(1)).has_value());
  EXPECT_EQ(hooks_run, 1);
  server_.reset();
}

TEST_F(ServerTest, ShutdownPastLimitForcesAndReportsDeadline) {
  std::promise<std::string> ended;
  engine_.GET("/stream", [&](Request& req, Response& res) {
    auto& w = res.Stream(200);
    ASSERT_TRUE(w.Write("open\n").has_value());
    ASSERT_TRUE(w.Flush().has_value());
    req.ctx.Wait();  // an event stream that never ends on its own
    ended.set_value(req.ctx.Reason());
  });
  StartServer();
  Conn c(port_);
  c.Send(http::verb::get, "/stream");
  c.ReadUntil("open\n");

  auto st = server_->Shutdown(std::chrono::milliseconds(200));
  ASSERT_FALSE(st.has_value());
  // Two different outcomes are expected: Shutdown reports that its limit ran out, while the
  // request's own context reports a cancellation.
  EXPECT_TRUE(IsDeadlineExceeded(st.error()));
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(fut.get(), "context canceled");
  c.ReadToEof();  // the connection was closed
  server_.reset();
}

// Deferred answers that handlers leave behind, for the test to finish.
class Parked {
 public:
  void Put(Deferred d) {
    std::lock_guard lock(mu_);
    handles_.push_back(std::move(d));
    cv_.notify_all();
  }
  // The first n handles, once that many are parked.
  std::vector<Deferred> Wait(size_t n) {
    // Returns copies in the order of parking and leaves the originals in place. To let an answer
    // be dropped, a test must therefore clear its own vector and call Clear as well. On a time-out
    // it records a failure and returns an empty vector, so callers check the size before they
    // index.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kHangGuard, [&] { return handles_.size() >= n; })) {
      ADD_FAILURE() << "only " << handles_.size() << " of " << n << " answers were deferred";
      return {};
    }
    return {handles_.begin(), handles_.begin() + static_cast<ptrdiff_t>(n)};
  }
  void Clear() {
    std::lock_guard lock(mu_);
    handles_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Deferred> handles_;  // guarded by mu_
};

TEST_F(ServerTest, DeferredAnswersHoldNoWorker) {
  Parked parked;
  engine_.Use([](Request& req, Response& res, const Handler& next) {
    res.headers.Set("X-Chain", "mw");
    res.headers.Set("X-Replaced", "mw");
    next(req, res);
  });
  engine_.GET("/wait", [&](Request&, Response& res) { parked.Put(res.Defer()); });
  engine_.GET("/early", [](Request&, Response& res) {
    // Finished before the handler returns: written once it has.
    EXPECT_TRUE(res.Defer().Text(200, "early"));
    res.Text(500, "ignored once deferred");
  });
  engine_.GET("/ping", [](Request&, Response& res) { res.Text(200, "pong"); });
  ServerOptions opts;
  // With a single worker, the second /wait could never be parked if the first deferred answer
  // still held it.
  opts.max_workers = 1;
  StartServer(opts);

  Conn a(port_);
  Conn b(port_);
  a.Send(http::verb::get, "/wait");
  // Waiting here before b sends makes sure that handles[0] belongs to a and handles[1] to b.
  parked.Wait(1);
  b.Send(http::verb::get, "/wait");
  auto handles = parked.Wait(2);
  ASSERT_EQ(handles.size(), 2u);
  // Both answers are pending, and the one worker is free for others.
  EXPECT_EQ(Fetch(port_, http::verb::get, "/ping").body(), "pong");
  EXPECT_EQ(Fetch(port_, http::verb::get, "/early").body(), "early");

  // Finishes the answer from a thread the server does not own. The first call wins and returns
  // true, and the second must be refused. Of the headers set by the middleware, X-Chain stays and
  // X-Replaced gives way to the answer's own value.
  std::jthread finisher([d = handles[0]]() mutable {
    EXPECT_TRUE(d.Json(201, {{"done", true}}, {{"X-Replaced", "answer"}}));
    EXPECT_FALSE(d.Text(200, "twice"));
  });
  finisher.join();
  auto r = a.Read();
  EXPECT_EQ(r.result_int(), 201u);
  EXPECT_EQ(r.body(), R"({"done":true})");
  EXPECT_EQ(r[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(r["X-Chain"], "mw");
  EXPECT_EQ(r["X-Replaced"], "answer");
  EXPECT_TRUE(r.keep_alive());
  EXPECT_EQ(a.Do(http::verb::get, "/ping").body(), "pong");  // the connection goes on

  // Every handle gone without an answer: a logged 500, as for a silent handler.
  logx::Capture cap;
  // Both the test's copies and the parked ones have to go, as a single remaining handle would keep
  // b's request pending. The log capture starts before that so it does not miss the message.
  handles.clear();
  parked.Clear();
  EXPECT_EQ(b.Read().result_int(), 500u);
  EXPECT_TRUE(cap.Contains("httpx: deferred answer for GET \"/wait\" dropped without an answer"));
}

// The access log (and metrics) record a deferred answer's status once it is
// written, not the empty status the handler returned with.
TEST_F(ServerTest, RecordingMiddlewareSeesTheDeferredStatus) {
  Parked parked;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;  // guarded by mu
  engine_.Use(RequestLogger([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    cv.notify_all();
  }));
  engine_.GET("/wait", [&](Request&, Response& res) { parked.Put(res.Defer()); });
  StartServer();

  Conn a(port_);
  a.Send(http::verb::get, "/wait");
  auto handles = parked.Wait(1);
  ASSERT_EQ(handles.size(), 1u);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(lines.empty()) << "logged before the answer: " << lines.front();
  }
  EXPECT_TRUE(handles[0].Text(202, "later"));
  EXPECT_EQ(a.Read().result_int(), 202u);
  // The line of a deferred request may be logged after the client already has the answer, so this
  // waits for it instead of checking straight away.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kHangGuard, [&] { return !lines.empty(); }));
  EXPECT_THAT(lines.front(), ::testing::HasSubstr("| 202 |"));
}

TEST_F(ServerTest, DeferredAnswerEndsWhenClientGoesOrShutdownForces) {
  Parked parked;
  engine_.GET("/wait", [&](Request&, Response& res) { parked.Put(res.Defer()); });
  StartServer();

  Conn gone(port_);
  gone.Send(http::verb::get, "/wait");
  auto first = parked.Wait(1);
  ASSERT_EQ(first.size(), 1u);
  std::promise<void> closed;
  // Registered before the client closes, so the callback sees the event as it happens. It fulfils
  // a promise, which also means it may run only once.
  first[0].OnClose([&] { closed.set_value(); });
  gone.Close();
  ASSERT_TRUE(first[0].ctx().WaitFor(kHangGuard));
  EXPECT_EQ(first[0].ctx().Reason(), "context canceled");
  EXPECT_EQ(closed.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_FALSE(first[0].Text(200, "too late"));

  Conn held(port_);
  held.Send(http::verb::get, "/wait");
  // The first handle is still parked, so the new one is the second of two and is used below as
  // second[1].
  auto second = parked.Wait(2);
  ASSERT_EQ(second.size(), 2u);
  std::promise<void> forced;
  second[1].OnClose([&] { forced.set_value(); });
  auto st = server_->Shutdown(std::chrono::milliseconds(200));  // waits for it, then forces
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(st.error()));
  EXPECT_EQ(forced.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(second[1].ctx().Done());
  EXPECT_FALSE(second[1].Text(200, "too late"));
  EXPECT_EQ(held.ReadToEof(), "");
}

TEST_F(ServerTest, DeferredStreamWritesFromAnyThreadAndEndsAtShutdown) {
  Parked parked;
  engine_.GET("/short", [](Request&, Response& res) {
    auto d = res.Defer();
    EXPECT_TRUE(d.Begin(200, {{"Content-Type", "text/plain"}}));
    EXPECT_FALSE(d.Finish(500, {}, "a stream has begun"));
    // The temporary jthread joins at the end of this statement, so the whole stream is written and
    // ended on another thread before the handler returns. The client must still receive it
    // complete.
    std::jthread([d]() mutable {
      EXPECT_TRUE(d.Write("one,"));
      EXPECT_TRUE(d.Write("two"));
      EXPECT_TRUE(d.End());
      EXPECT_FALSE(d.Write("after the end"));
    });
  });
  engine_.GET("/events", [&](Request&, Response& res) {
    auto d = res.Defer();
    EXPECT_TRUE(d.Begin(200, {{"Content-Type", "text/event-stream"}}));
    EXPECT_TRUE(d.Write("data: open\n\n"));
    // The handler returns while the stream is open, and the parked copy keeps a handle to it alive
    // for the test.
    parked.Put(d);
  });
  StartServer();

  Conn c(port_);
  auto r = c.Do(http::verb::get, "/short");
  EXPECT_EQ(r.body(), "one,two");
  EXPECT_EQ(r[http::field::transfer_encoding], "chunked");
  EXPECT_TRUE(r.keep_alive());

  c.Send(http::verb::get, "/events");  // on the same connection
  EXPECT_THAT(c.ReadUntil("data: open\n\n"), StartsWith("HTTP/1.1 200 OK"));
  auto handles = parked.Wait(1);
  ASSERT_EQ(handles.size(), 1u);
  Deferred stream = handles[0];
  std::promise<void> closed;
  stream.OnClose([&] { closed.set_value(); });
  std::jthread([stream]() mutable { EXPECT_TRUE(stream.Write("data: more\n\n")); }).join();
  c.ReadUntil("data: more\n\n");

  // A stream never ends by itself: graceful shutdown ends it cleanly, at once.
  auto st = server_->Shutdown(std::chrono::seconds(60));
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_THAT(c.ReadToEof(), HasSubstr("0\r\n\r\n"));
  EXPECT_EQ(closed.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(stream.ctx().Done());
  EXPECT_FALSE(stream.Write("data: late\n\n"));
  EXPECT_EQ(stream.Queued(), 0u);
}

// A relayed body ends by itself: shutdown waits for it instead of cutting it
// into a clean but truncated answer.
TEST_F(ServerTest, ABoundedStreamFinishesWithinTheShutdownLimit) {
  Parked parked;
  engine_.GET("/page", [&](Request&, Response& res) {
    auto d = res.Defer();
    EXPECT_TRUE(d.Begin(200, {{"Content-Type", "text/html"}}, Deferred::Stream::kBounded));
    EXPECT_TRUE(d.Write("part-one;"));
    parked.Put(d);
  });
  StartServer();
  std::promise<void> shutting_down;
  // Used as a signal that Shutdown is under way, so that the second part is certainly written
  // during the shutdown and not before it.
  server_->OnShutdown([&] { shutting_down.set_value(); });

  Conn c(port_);
  c.Send(http::verb::get, "/page");
  c.ReadUntil("part-one;");
  auto handles = parked.Wait(1);
  ASSERT_EQ(handles.size(), 1u);
  Deferred page = handles[0];
  auto stopped =
      std::async(std::launch::async, [&] { return server_->Shutdown(std::chrono::seconds(60)); });
  ASSERT_EQ(shutting_down.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(page.Write("part-two"));
  EXPECT_TRUE(page.End());
  auto st = stopped.get();
  EXPECT_TRUE(st.has_value()) << st.error().message();
  auto rest = c.ReadToEof();
  EXPECT_THAT(rest, HasSubstr("part-two"));
  EXPECT_THAT(rest, HasSubstr("0\r\n\r\n"));
}

TEST_F(ServerTest, EssentialRoutesAnswerWhileLongWorkHoldsEveryWorker) {
  Gate gate;
  engine_.GET("/long", [&](Request&, Response& res) {
    gate.Pass();
    res.Text(200, "long");
  });
  engine_.GET("/ping", [](Request&, Response& res) { res.Text(200, "pong"); });
  engine_.GET("/health", [](Request&, Response& res) { res.Text(200, "ok"); }).Essential();
  ServerOptions opts;
  opts.max_workers = 1;
  opts.reserved_workers = 1;
  StartServer(opts);

  Conn held(port_);
  held.Send(http::verb::get, "/long");
  gate.WaitEntered();
  Conn waiting(port_);
  waiting.Send(http::verb::get, "/ping");  // queued behind the long one
  // Several requests in a row, so the one reserved worker must become free again after each of
  // them while /long still holds the general one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch(port_, http::verb::get, "/health").body(), "ok");
  gate.Open();
  EXPECT_EQ(held.Read().body(), "long");
  EXPECT_EQ(waiting.Read().body(), "pong");
}

// Hand-off routes queue for their own fixed workers: a burst of them takes
// no more threads, and the other routes keep theirs.
TEST_F(ServerTest, HandOffRoutesQueueForTheirOwnWorkers) {
  Gate gate;
  engine_
      .POST("/relay",
            [&](Request&, Response& res) {
              gate.Pass();
              res.Text(200, "relayed");
            })
      .HandsOff();
  StartWithOneWorkerPerPool();

  Conn held(port_);
  held.Send(http::verb::post, "/relay");
  gate.WaitEntered();
  Conn waiting(port_);
  waiting.Send(http::verb::post, "/relay");  // queued behind the held one
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Fetch(port_, http::verb::get, "/ping").body(), "pong");
  // Checked after the pings: the second relay request has not reached its handler and must still
  // be queued.
  EXPECT_EQ(gate.calls(), 1);
  gate.Open();
  EXPECT_EQ(held.Read().body(), "relayed");
  EXPECT_EQ(waiting.Read().body(), "relayed");
}

TEST_F(ServerTest, ARouteThatNeverBlocksRunsWithoutAWorkerAndPostsToItsOwn) {
  // The one hand-off worker is held by the first request's post: the second
  // handler still runs (it needs no worker), its post queues for the
  // hand-off pool, and the general pool's one worker still answers /ping.
  Gate gate;
  std::atomic<int> handled{0};
  std::promise<void> second_handled;
  engine_
      .POST("/quick",
            [&](Request&, Response& res) {
              Deferred answer = res.Defer();
              if (handled.fetch_add(1) == 1) second_handled.set_value();
              // The posted work holds its own copy of the answer, so the request stays pending
              // after the handler has returned. The gate is captured by reference and is therefore
              // opened, and both answers read, before the test ends.
              answer.Post([&, answer]() mutable {
                gate.Pass();
                answer.Text(200, "done");
              });
            })
      .HandsOff()
      .NeverBlocks();
  StartWithOneWorkerPerPool();

  Conn held(port_);
  held.Send(http::verb::post, "/quick");
  gate.WaitEntered();
  Conn waiting(port_);
  waiting.Send(http::verb::post, "/quick");
  second_handled.get_future().wait();
  EXPECT_EQ(Fetch(port_, http::verb::get, "/ping").body(), "pong");
  // The second handler has run, but the work it posted has not started, because the first one
  // still occupies the only hand-off worker.
  EXPECT_EQ(gate.calls(), 1);
  gate.Open();
  EXPECT_EQ(held.Read().body(), "done");
  EXPECT_EQ(waiting.Read().body(), "done");
  EXPECT_EQ(gate.calls(), 2);
}

TEST_F(ServerTest, ADeferredStreamProducerResumesAfterWrites) {
  // Writes only while little is unsent and goes on from OnWritten, so the
  // answer completes only if every write that drains the queue reports back.
  struct Producer {
    std::mutex mu;
    Deferred out;
    int left = 64;  // guarded by mu
    // Runs on the handler's thread at first and later from write reports, so mu keeps two runs
    // from overlapping. The mutex is not recursive: this relies on Write not calling back on the
    // same thread.
    void Pump() {
      std::lock_guard lock(mu);
      // If nothing drains meanwhile, the first run writes at 0 and 64 KiB queued and stops at 128
      // KiB. The remaining 62 of 64 blocks then depend on later write reports.
      while (left > 0 && out.Queued() < (128 << 10)) {
        --left;
        out.Write(std::string(64 << 10, static_cast<char>('a' + left % 26)));
      }
      if (left == 0) out.End();
    }
  };
  engine_.GET("/paced", [](Request&, Response& res) {
    auto p = std::make_shared<Producer>();
    p->out = res.Defer();
    p->out.Begin(200, {{"Content-Type", "application/octet-stream"}});
    // Holds the producer weakly so that only the close callback keeps it alive. Both callbacks are
    // set before the first Pump, since a queue that drained earlier would go unreported and the
    // stream would stall.
    p->out.OnWritten([w = std::weak_ptr<Producer>(p)] {
      if (auto p = w.lock()) p->Pump();
    });
    p->out.OnClose([p] {});  // keeps the producer until the answer ends
    p->Pump();
  });
  StartServer();
  auto r = Fetch(port_, http::verb::get, "/paced");
  EXPECT_EQ(r.result_int(), 200u);
  // 64 blocks of 64 KiB, 4 MiB in all: one lost report would leave the body short and the request
  // open.
  EXPECT_EQ(r.body().size(), 64u * (64 << 10));
}

TEST(ServerStartTest, RefusesEngineWithRegistrationErrorAndBadAddress) {
  Engine engine;
  engine.GET("/x", [](Request&, Response& res) { res.Empty(204); });
  {
    Server s(engine);
    EXPECT_FALSE(s.Start("127.0.0.1").has_value());  // no port
    // The .invalid domain is reserved and never resolves, so this fails at the name lookup on
    // every machine. It also shows that Start can be tried again on the same server after a
    // failure.
    EXPECT_FALSE(s.Start("no-such-host.invalid:0").has_value());
  }
  // The duplicate is not reported at this call. The engine keeps the error and Start returns it,
  // even though the address is fine this time.
  engine.GET("/x", [](Request&, Response& res) { res.Empty(204); });
  Server s(engine);
  auto st = s.Start("127.0.0.1:0");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("registered twice"));
}

TEST(ServerStartTest, ListensOnEveryInterface) {
  Engine engine;
  engine.GET("/health", [](Request&, Response& res) { res.Json(200, {{"status", "ok"}}); });
  Server s(engine);
  // An empty host means every interface, and port 0 again asks for a free port, which port() then
  // tells.
  ASSERT_TRUE(s.Start(":0").has_value());
  auto r = Fetch(s.port(), http::verb::get, "/health");
  EXPECT_EQ(r.body(), R"({"status":"ok"})");
}

}  // namespace
}  // namespace tolvanix::httpx
