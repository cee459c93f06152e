#include "httpx/server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <thread>
#include <utility>

#include "base/log.h"
#include "httpx/asio_internal.h"
#include "httpx/deferred_internal.h"
#include "httpx/worker_pool.h"

namespace tolvanix::httpx {

using namespace detail;  // NOLINT: the Asio aliases of this package

namespace {

// After a response on a connection that will close, read (and drop) what the
// client still sends for at most this long, so it sees the answer instead of
// a reset.
constexpr std::chrono::milliseconds kLingerTime{1000};

// The Date header text, formatted once a second per thread.
const std::string& HttpDate() {
  thread_local time_t cached_second = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cached_second) {
    struct tm tm_buf;
    gmtime_r(&now, &tm_buf);
    char out[64];
    size_t n = strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm_buf);
    cached.assign(out, n);
    cached_second = now;
  }
  return cached;
}

// A malformed request (as opposed to one cut short or timed out).
bool IsParseError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::header_limit && ec != http::error::body_limit;
}

// Beast keeps the length of a field's name and value in 16 bits (two more
// bytes included) and throws on a longer one; such a field is refused here as
// over the header limit instead.
constexpr size_t kMaxFieldBytes = 65533;

class RequestParser : public http::request_parser<http::string_body> {
 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

Status WriteError(std::string_view what, const beast::error_code& ec) {
  return Unavailable(fmt::format("{}: {}", what, ec.message()));
}

// A buffered answer made ready to send on the worker: the header block
// serialized with the keep-alive decided so far, and the body.
struct BufferedAnswer {
  http::response<http::string_body> msg;
  std::string head;  // empty when serializing failed
  bool keep = false;

  void SetKeepAlive(bool keep_alive) {
    keep = keep_alive;
    msg.keep_alive(keep_alive);
  }

  // Serializes the header block as it stands.
  void Serialize() {
    head.clear();
    http::response_serializer<http::string_body> sr(msg);
    sr.split(true);
    beast::error_code ec;
    while (!ec && !sr.is_header_done()) {
      sr.next(ec, [&](beast::error_code& next_ec, const auto& buffers) {
        next_ec = {};
        size_t n = 0;
        for (auto b : beast::buffers_range_ref(buffers)) {
          head.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
        sr.consume(n);
      });
    }
    if (ec) head.clear();
  }
};

}  // namespace

class Conn;

// Each I/O thread runs an io_context of its own; connections are spread over
// them round-robin at accept and stay on theirs, so a connection's handlers
// never run concurrently and need no strand, and the threads share no
// scheduler. The acceptor lives on the first.
using IoExecutor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, IoExecutor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock,
                                        net::wait_traits<std::chrono::steady_clock>, IoExecutor>;

size_t IoThreadCount(const ServerOptions& o) {
  return o.io_threads != 0 ? o.io_threads
                           : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

struct Server::Impl {
  Impl(const Engine& e, ServerOptions o)
      : engine(e),
        opts(o),
        root(Context::Background().WithCancel()),
        ws_registry(std::make_shared<WsRegistry>()),
        pool(o.max_workers, o.worker_idle_exit),
        reserve(o.reserved_workers, o.worker_idle_exit),
        hand_off(o.hand_off_workers, o.worker_idle_exit) {
    size_t n = IoThreadCount(o);
    for (size_t i = 0; i < n; ++i) {
      iocs.push_back(std::make_shared<net::io_context>(1));
      works.push_back(net::make_work_guard(*iocs.back()));
      // Request contexts hang off a parent per I/O thread, so creating them
      // does not contend on one lock; cancelling root still reaches them all.
      io_roots.push_back(root.WithCancel());
    }
    retry_timer.emplace(accept_executor());
  }

  IoExecutor accept_executor() const { return iocs[0]->get_executor(); }
  void DoAccept();
  void AddConn(uint64_t id, const std::shared_ptr<Conn>& c);
  void RemoveConn(uint64_t id);
  void BeginActive();
  void EndActive();
  bool ShuttingDown() const { return shutting_down.load(); }
  void ForEachConn(void (Conn::*fn)());
  void CloseAcceptor();
  void Teardown();

  const Engine& engine;
  const ServerOptions opts;
  // Shared with WebSocket connections, whose sockets may outlive the server.
  std::vector<std::shared_ptr<net::io_context>> iocs;
  std::vector<net::executor_work_guard<IoExecutor>> works;
  std::optional<tcp::acceptor> acceptor;  // used on iocs[0] after Start
  std::optional<Timer> retry_timer;       // on iocs[0]
  size_t next_io = 0;                     // used on iocs[0]: where the next connection goes
  std::vector<std::jthread> io_threads;
  // Parent of every request context; cancelled at forced shutdown.
  Context root;
  std::vector<Context> io_roots;  // children of root, one per I/O thread
  std::shared_ptr<WsRegistry> ws_registry;
  WorkerPool pool;
  WorkerPool reserve;   // for essential routes; unused when reserved_workers is 0
  WorkerPool hand_off;  // for hand-off routes; unused when hand_off_workers is 0
  uint16_t port = 0;
  std::atomic<bool> shutting_down{false};
  std::vector<std::function<void()>> shutdown_hooks;  // set before Shutdown
  bool started = false;
  bool torn_down = false;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::weak_ptr<Conn>> conns;  // guarded by mu
  uint64_t next_conn_id = 1;                      // guarded by mu
  size_t active = 0;                              // guarded by mu
  bool accept_paused = false;                     // guarded by mu
};

// One HTTP connection. Everything but the Transport methods and RunHandler
// runs on the connection's I/O thread; the Transport methods run on the worker
// thread of the current request, post to the I/O thread and wait.
//
// While a request is handled the worker owns req_ and reads beast_req_,
// keep_alive_ and head_; the I/O side leaves them alone until the handler's
// answer is posted back.
//
// A deferred answer (Response::Defer) keeps the connection in kHandling after
// the worker returned; its ops arrive through Kick and are carried out here in
// order, one socket write at a time.
class Conn : public std::enable_shared_from_this<Conn>,
             public detail::Transport,
             public detail::DeferredSink {
 public:
  Conn(Server::Impl* srv, uint64_t id, size_t io, Socket sock)
      : srv_(srv), id_(id), io_(io), sock_(std::move(sock)), timer_(sock_.get_executor()) {}

  ~Conn() override {
    if (counted_active_) srv_->EndActive();
    if (!removed_) srv_->RemoveConn(id_);
  }

  IoExecutor executor() { return sock_.get_executor(); }

  void Start() {
    beast::error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    auto ep = sock_.remote_endpoint(ec);
    remote_addr_ = ec ? "" : AddrText(ep);
    ReadRequest();
  }

  // Graceful shutdown began: an idle connection closes now, a busy one after
  // its answer.
  void OnShutdown() {
    if (state_ == State::kIdle) {
      Close();
      return;
    }
    // An open-ended stream never ends by itself: end it after what is
    // queued. A bounded one finishes within the limit or is cut then.
    if (deferred_ && deferred_streaming_ && !deferred_bounded_) {
      TakeDeferredOps();
      deferred_->Close();
      if (!deferred_ended_) {
        deferred_ended_ = true;
        dq_.push_back({.kind = DeferredOp::Kind::kEnd});
      }
      PumpDeferred();
    }
  }

  void ForceClose() {
    req_ctx_.Cancel();
    Close();
  }

  // --- Transport (worker thread) ---

  Status BeginStream(int status, const Headers& headers) override {
    auto w = std::make_shared<Waiter<Status>>();
    net::post(executor(), [self = shared_from_this(), w, status, headers] {
      self->DoBeginStream(status, headers, [w](Status st) { w->Set(std::move(st)); });
    });
    return w->Wait();
  }

  Status WriteBody(std::string data) override {
    auto w = std::make_shared<Waiter<Status>>();
    net::post(executor(), [self = shared_from_this(), w, d = std::move(data)]() mutable {
      self->DoWriteBody(std::move(d), [w](Status st) { w->Set(std::move(st)); });
    });
    return w->Wait();
  }

  std::shared_ptr<DeferredState> Defer(const Headers& base) override {
    std::weak_ptr<DeferredSink> sink = std::static_pointer_cast<DeferredSink>(shared_from_this());
    deferred_workers_.store(workers_, std::memory_order_release);
    return std::make_shared<DeferredState>(std::move(sink), req_ctx_, base);
  }

  // --- DeferredSink (any thread) ---

  // On the pool of the route that deferred: a hand-off route's blocking
  // follow-ups queue for its fixed pool instead of growing the general one.
  bool RunOnWorker(std::function<void()> fn) override {
    return deferred_workers_.load(std::memory_order_acquire)->Submit(std::move(fn));
  }

  void Kick(std::shared_ptr<DeferredState> state) override {
    net::post(executor(), [self = shared_from_this(), st = std::move(state)] {
      if (st == self->deferred_) self->DrainDeferred();
    });
  }

  Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(Response& res,
                                                      const WebSocketOptions& opts) override {
    const BeastRequest& r = *beast_req_;
    auto refuse = [&res](int status, std::string_view text, std::string msg) {
      res.Text(status, text);
      return InvalidArgument(std::move(msg));
    };
    auto token_in = [&](http::field f, std::string_view token) {
      std::string v(r[f]);
      std::transform(v.begin(), v.end(), v.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      return v.find(token) != std::string::npos;
    };
    if (!token_in(http::field::connection, "upgrade")) {
      return refuse(400, "Bad Request",
                    "websocket: the client is not using the websocket protocol: 'upgrade' token "
                    "not found in 'Connection' header");
    }
    if (!token_in(http::field::upgrade, "websocket")) {
      return refuse(400, "Bad Request",
                    "websocket: the client is not using the websocket protocol: 'websocket' "
                    "token not found in 'Upgrade' header");
    }
    if (r.method() != http::verb::get) {
      return refuse(405, "Method Not Allowed",
                    "websocket: the client is not using the websocket protocol: request method "
                    "is not GET");
    }
    if (r[http::field::sec_websocket_version] != "13") {
      return refuse(400, "Bad Request",
                    "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' "
                    "header");
    }
    if (opts.check_origin && !opts.check_origin(std::string(r[http::field::origin]))) {
      res.Text(403, "Forbidden");
      return PermissionDenied("websocket: request origin not allowed by check_origin");
    }
    if (r[http::field::sec_websocket_key].empty()) {
      return refuse(400, "Bad Request",
                    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is "
                    "missing or blank");
    }
    using WsResult = Result<std::shared_ptr<WebSocket>>;
    auto w = std::make_shared<Waiter<WsResult>>();
    Headers extra = res.headers;
    net::post(executor(), [self = shared_from_this(), w, extra, opts] {
      self->StopWatch([self, w, extra, opts] {
        if (self->state_ == State::kClosed || self->client_gone_) {
          w->Set(Unavailable("websocket: client disconnected"));
          return;
        }
        self->Detach();
        AcceptWebSocket(self->srv_->iocs[self->io_], tcp::socket(std::move(self->sock_)),
                        self->beast_req_, extra, opts, self->srv_->ws_registry,
                        [w](WsResult r) { w->Set(std::move(r)); });
      });
    });
    return w->Wait();
  }

  IoLoop Loop() override {
    return IoLoop(std::make_shared<IoLoopImpl>(IoLoopImpl{srv_->iocs[io_], srv_->ws_registry}));
  }

  Result<std::shared_ptr<RawConn>> Hijack() override {
    using RawResult = Result<std::shared_ptr<RawConn>>;
    auto w = std::make_shared<Waiter<RawResult>>();
    net::post(executor(), [self = shared_from_this(), w] {
      self->StopWatch([self, w] {
        if (self->state_ == State::kClosed) {
          w->Set(Unavailable("hijack: connection closed"));
          return;
        }
        auto taken = self->TakeSocket();
        if (!taken.has_value()) {
          w->Set(Fail(taken.error()));
          return;
        }
        auto& [fd, pending] = *taken;
        int flags = ::fcntl(fd, F_GETFL, 0);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        w->Set(detail::NewRawConn(fd, std::move(pending), self->remote_addr_));
      });
    });
    return w->Wait();
  }

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kDetached, kClosed };

  // --- reading ---

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(srv_->opts.max_header_bytes);
    // The route decides the body cap once the headers are in; the parser's own
    // 1 MiB default would refuse larger declared lengths before that.
    parser_->body_limit(boost::none);
    if (buf_.size() > 0) {
      BeginReading();
      return;
    }
    if (srv_->ShuttingDown()) {
      Close();
      return;
    }
    state_ = State::kIdle;
    SetDeadline(fresh_ ? srv_->opts.header_timeout : srv_->opts.idle_timeout);
    Watch();  // often still pending from the last request
  }

  // One wait for readability serves both an idle connection (the next
  // request's first bytes) and a request being served (the client going
  // away); it stays pending from one to the other.
  void Watch() {
    if (watching_) return;
    watching_ = true;
    sock_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](beast::error_code ec) { self->OnReadable(ec); });
  }

  void OnReadable(beast::error_code ec) {
    watching_ = false;
    if (after_watch_) {
      // StopWatch cancelled the wait; a result that beat the cancel still counts.
      if (!ec && Peek() == Input::kGone) ec = net::error::eof;
      if (ec && ec != net::error::operation_aborted) ClientGone();
      auto fn = std::move(after_watch_);
      after_watch_ = nullptr;
      fn();
      return;
    }
    switch (state_) {
      case State::kIdle: {
        Input in = ec ? Input::kGone : ReadAvailable();
        if (in == Input::kNothing) {
          Watch();
        } else if (in == Input::kData) {
          BeginReading();
        } else {
          Close();
        }
        return;
      }
      case State::kHandling:
      case State::kWriting: {
        // Look without consuming: what the client sent next belongs to the
        // next request. Once it has sent something, stop watching until then.
        Input in = ec ? Input::kGone : Peek();
        if (in == Input::kNothing) {
          Watch();
        } else if (in == Input::kGone && ec != net::error::operation_aborted) {
          ClientGone();
        }
        return;
      }
      default:
        return;  // reading, closed or detached: someone else owns the socket now
    }
  }

  void ClientGone() {
    client_gone_ = true;
    req_ctx_.Cancel();
    // Nobody is left to read a deferred answer.
    if (deferred_) Close();
  }

  enum class Input { kData, kNothing, kGone };
  // What a readable socket holds; readiness can be stale, so look without
  // consuming anything.
  Input Peek() {
    char byte;
    return Classify(::recv(sock_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT));
  }
  // Like Peek, but takes what is there into buf_ for the parser.
  Input ReadAvailable() {
    auto space = buf_.prepare(beast::read_size(buf_, 65536));
    ssize_t n = ::recv(sock_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) buf_.commit(static_cast<size_t>(n));
    return Classify(n);
  }
  static Input Classify(ssize_t n) {
    if (n > 0) return Input::kData;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return Input::kNothing;
    }
    return Input::kGone;
  }

  void BeginReading() {
    state_ = State::kReading;
    if (!counted_active_) {
      counted_active_ = true;
      srv_->BeginActive();
    }
    // A fresh connection's header time-out runs from accept.
    if (!fresh_) SetDeadline(srv_->opts.header_timeout);
    parser_->eager(false);  // stop after the header: the route sets the body cap
    Parse(Phase::kHeader);
  }

  enum class Phase { kHeader, kBody };

  // Feeds what is buffered to the parser and reads more until the phase is
  // complete. Done here rather than inside Beast's read operations so that
  // nothing the parser throws can escape the I/O thread.
  void Parse(Phase phase) {
    auto done = [&] {
      return phase == Phase::kHeader ? parser_->is_header_done() : parser_->is_done();
    };
    while (!done() && buf_.size() > 0) {
      beast::error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(buf_.data(), ec);
      } catch (const std::exception& e) {
        logx::Printf("httpx: request from {} refused: parser: {}", remote_addr_, e.what());
        AnswerAndClose(400, "400 Bad Request");
        return;
      }
      buf_.consume(used);
      if (ec == http::error::need_more || (!ec && used == 0)) break;
      if (ec) {
        ParseFailed(phase, ec);
        return;
      }
    }
    if (done()) {
      phase == Phase::kHeader ? OnHeader() : Dispatch();
      return;
    }
    size_t room = beast::read_size(buf_, 65536);
    if (phase == Phase::kBody) {
      // The parser bounds the header; a chunked body's size lines and its
      // trailer must each fit in the same limit: the buffer holds no more.
      size_t limit = srv_->opts.max_header_bytes;
      if (buf_.size() >= limit) {
        ParseFailed(phase, http::error::header_limit);
        return;
      }
      room = std::min(room, limit - buf_.size());
    }
    sock_.async_read_some(buf_.prepare(room),
                          [self = shared_from_this(), phase](beast::error_code ec, size_t n) {
                            self->OnRead(phase, ec, n);
                          });
  }

  void OnRead(Phase phase, beast::error_code ec, size_t n) {
    if (state_ == State::kClosed) return;
    buf_.commit(n);
    if (ec == net::error::eof && parser_->got_some()) {
      ec = {};
      parser_->put_eof(ec);  // the end of the connection may end a body
      if (!ec) {
        Parse(phase);
        return;
      }
    }
    if (ec) {
      ParseFailed(phase, ec);
      return;
    }
    Parse(phase);
  }

  void ParseFailed(Phase phase, beast::error_code ec) {
    if (ec == http::error::header_limit) {
      AnswerAndClose(431, "431 Request Header Fields Too Large");
    } else if (phase == Phase::kBody && ec == http::error::body_limit) {
      AnswerTooLarge();
    } else if (IsParseError(ec)) {
      AnswerAndClose(400, "400 Bad Request");
    } else {
      Close();
    }
  }

  void OnHeader() {
    auto& msg = parser_->get();
    auto made = NewRequest(std::string(msg.method_string()), std::string(msg.target()));
    if (!made.has_value()) {
      AnswerAndClose(400, "400 Bad Request");
      return;
    }
    if (msg.version() >= 11 && msg.count(http::field::host) == 0) {
      AnswerAndClose(400, "400 Bad Request: missing required Host header");
      return;
    }
    req_.emplace(std::move(*made));
    req_->version = msg.version();
    if (req_->host.empty()) req_->host = std::string(msg[http::field::host]);
    req_->remote_addr = remote_addr_;
    keep_alive_ = msg.keep_alive();
    head_ = msg.method() == http::verb::head;

    Engine::Traits traits = srv_->engine.RouteTraits(req_->method, req_->path);
    workers_ = &srv_->pool;
    if (traits.essential && srv_->opts.reserved_workers > 0) workers_ = &srv_->reserve;
    if (traits.hands_off && srv_->opts.hand_off_workers > 0) workers_ = &srv_->hand_off;
    never_blocks_ = traits.never_blocks;
    int64_t limit = traits.max_body.value_or(srv_->opts.max_body_bytes);
    auto length = parser_->content_length();
    if (length && static_cast<int64_t>(*length) > limit) {
      AnswerTooLarge();
      return;
    }
    parser_->body_limit(static_cast<uint64_t>(std::max<int64_t>(limit, 0)));
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    SetDeadline(srv_->opts.body_timeout);
    parser_->eager(true);
    auto read_body = [self = shared_from_this()] { self->Parse(Phase::kBody); };
    if (beast::iequals(msg[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(sock_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this(), read_body](beast::error_code ec, size_t) {
                         if (ec) {
                           self->Close();
                           return;
                         }
                         read_body();
                       });
      return;
    }
    read_body();
  }

  // --- handling ---

  void Dispatch() {
    ClearDeadline();
    state_ = State::kHandling;
    beast_req_ = std::make_shared<BeastRequest>(parser_->release());
    parser_.reset();
    req_->ctx = srv_->io_roots[io_].WithCancel();
    req_ctx_ = req_->ctx;
    client_gone_ = false;
    Watch();
    if (never_blocks_) {
      RunHandler();
      return;
    }
    // Only the connection travels: the std::function keeps it inline.
    if (!workers_->Submit([self = shared_from_this()] { self->RunHandler(); })) Close();
  }

  // Worker thread (the I/O thread for a route that never blocks).
  void RunHandler() {
    Request req = std::move(*req_);
    req_.reset();
    req.body = std::move(beast_req_->body());
    for (const auto& f : *beast_req_) req.headers.Add(f.name_string(), f.value());
    Response res(this);
    try {
      srv_->engine.ServeHTTP(req, res);
    } catch (...) {
      std::string what = "unknown exception";
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      logx::Printf("httpx: exception escaped the handler chain for {} {}: {}", req.method,
                   logx::Quote(req.path), what);
      if (res.Committed()) {
        res.Abort();
      } else {
        res.Empty(500);
      }
    }
    if (res.IsDeferred()) {
      const auto& st = res.deferred_state();
      if (res.Aborted()) (void)st->Push({.kind = DeferredOp::Kind::kAbort});
      st->HandlerReturned();
      net::post(executor(), [self = shared_from_this(), st] { self->AdoptDeferred(st); });
      return;
    }
    req.ctx.Cancel();
    // An upgrade that failed after the handshake began has answered already.
    if (res.Upgraded() || res.Hijacked() || detached_) return;
    if (!res.Written()) {
      logx::Printf("httpx: handler for {} {} returned without an answer", req.method,
                   logx::Quote(req.path));
      res.Empty(500);
    }
    if (res.Streaming()) {
      bool ok = res.Stream(0).Flush().has_value() && !res.Aborted();
      net::post(executor(), [self = shared_from_this(), ok] { self->FinishStream(ok); });
      return;
    }
    // Made ready here, so the I/O thread only checks keep-alive and writes.
    auto answer = MakeAnswer(res.status(), res.headers, res.TakeBody());
    net::post(executor(),
              [self = shared_from_this(), answer] { self->WriteBuffered(std::move(answer)); });
  }

  std::shared_ptr<BufferedAnswer> MakeAnswer(int status, const Headers& headers,
                                             std::string body) const {
    auto answer = std::make_shared<BufferedAnswer>();
    auto& msg = answer->msg;
    msg.result(static_cast<unsigned>(status));
    msg.version(version());
    for (const auto& [k, v] : headers.All()) msg.insert(k, v);
    SetDate(msg);
    answer->SetKeepAlive(keep_alive_ && !srv_->ShuttingDown() &&
                         !beast::iequals(msg[http::field::connection], "close"));
    msg.erase(http::field::transfer_encoding);  // framing is ours to choose
    if (BodyAllowed(status)) {
      msg.body() = std::move(body);
      msg.content_length(msg.body().size());
      if (head_) msg.body().clear();  // keep the Content-Length of the GET answer
    } else {
      msg.erase(http::field::content_length);
    }
    answer->Serialize();
    return answer;
  }

  // --- deferred answers (I/O thread) ---

  void AdoptDeferred(std::shared_ptr<DeferredState> st) {
    if (state_ == State::kClosed || client_gone_) {
      st->Close();
      Close();
      return;
    }
    deferred_ = std::move(st);
    deferred_streaming_ = false;
    deferred_bounded_ = false;
    deferred_ended_ = false;
    dq_.clear();
    dq_busy_ = false;
    DrainDeferred();
  }

  void TakeDeferredOps() {
    for (auto& op : deferred_->Take()) {
      if (op.kind == DeferredOp::Kind::kBegin) {
        deferred_streaming_ = true;
        deferred_bounded_ = op.bounded;
      }
      if (op.kind == DeferredOp::Kind::kEnd) {
        if (deferred_ended_) continue;  // shutdown already ended it
        deferred_ended_ = true;
      }
      dq_.push_back(std::move(op));
    }
  }

  void DrainDeferred() {
    TakeDeferredOps();
    PumpDeferred();
  }

  // Carries out the queued ops in order; a socket write pauses the queue
  // until it completes.
  void PumpDeferred() {
    while (deferred_ && !dq_busy_ && !dq_.empty() && state_ != State::kClosed) {
      DeferredOp op = std::move(dq_.front());
      dq_.pop_front();
      switch (op.kind) {
        case DeferredOp::Kind::kDropped:
          logx::Printf("httpx: deferred answer for {} {} dropped without an answer",
                       std::string(beast_req_->method_string()),
                       logx::Quote(std::string(beast_req_->target())));
          WriteBuffered(MakeAnswer(500, deferred_->Merged({}), ""));
          return;
        case DeferredOp::Kind::kFinish:
          WriteBuffered(MakeAnswer(op.status, deferred_->Merged(op.headers), std::move(op.bytes)));
          return;
        case DeferredOp::Kind::kBegin:
          dq_busy_ = true;
          DoBeginStream(op.status, deferred_->Merged(op.headers),
                        [self = shared_from_this()](Status st) { self->DeferredWritten(st, 0); });
          break;
        case DeferredOp::Kind::kWrite: {
          size_t n = op.bytes.size();
          dq_busy_ = true;
          DoWriteBody(std::move(op.bytes),
                      [self = shared_from_this(), n](Status st) { self->DeferredWritten(st, n); });
          break;
        }
        case DeferredOp::Kind::kEnd:
          FinishStream(true);
          return;
        case DeferredOp::Kind::kAbort:
          Close();
          return;
        case DeferredOp::Kind::kHijack:
          HijackDeferred(std::move(op.hijacked));
          return;
      }
    }
  }

  // The socket leaves the HTTP side as an AsyncConn on this I/O thread.
  void HijackDeferred(AsyncConnDone done) {
    StopWatch([self = shared_from_this(), done = std::move(done)] {
      if (self->state_ == State::kClosed || self->client_gone_) {
        self->Close();
        done(Unavailable("hijack: client disconnected"));
        return;
      }
      auto taken = self->TakeSocket();
      if (!taken.has_value()) {
        self->Close();
        done(Fail(taken.error()));
        return;
      }
      auto& [fd, pending] = *taken;
      IoLoopImpl loop{self->srv_->iocs[self->io_], self->srv_->ws_registry};
      done(NewAsyncConn(loop, fd, std::move(pending), self->remote_addr_));
      // After done, so the owner knows the connection is its own when its
      // OnClose callbacks run.
      self->EndDeferred();
      self->Close();
    });
  }

  void DeferredWritten(const Status& st, size_t n) {
    dq_busy_ = false;
    if (deferred_) deferred_->Wrote(n);
    if (!st.has_value()) {
      Close();
      return;
    }
    PumpDeferred();
  }

  // The deferred answer is over: its owner learns it, later ops are refused.
  void EndDeferred() {
    if (!deferred_) return;
    auto st = std::move(deferred_);
    deferred_.reset();
    FailHijacks(dq_);
    dq_.clear();
    dq_busy_ = false;
    st->Close();
  }

  int version() const { return beast_req_ ? beast_req_->version() : 11; }

  // Runs fn once no watch is pending on the socket.
  void StopWatch(std::function<void()> fn) {
    if (!watching_) {
      fn();
      return;
    }
    after_watch_ = std::move(fn);
    beast::error_code ec;
    sock_.cancel(ec);
  }

  // Leaves the HTTP server's books: the socket now belongs to an upgrade.
  // I/O thread: the socket leaves the HTTP side (its descriptor is the
  // caller's), with the bytes already read from it.
  Result<std::pair<int, std::string>> TakeSocket() {
    std::string pending = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    Detach();
    beast::error_code ec;
    int fd = sock_.release(ec);
    if (ec) return Unavailable("hijack: " + ec.message());
    return std::pair<int, std::string>(fd, std::move(pending));
  }

  void Detach() {
    state_ = State::kDetached;
    detached_ = true;
    StopTimer();
    if (counted_active_) {
      counted_active_ = false;
      srv_->EndActive();
    }
    removed_ = true;
    srv_->RemoveConn(id_);
  }

  // --- writing ---

  bool KeepAliveAfter(const Headers& headers) const {
    return keep_alive_ && !srv_->ShuttingDown() && !client_gone_ &&
           !beast::iequals(headers.Get("Connection"), "close");
  }

  template <typename Body>
  static void SetDate(http::response<Body>& m) {
    if (m.count(http::field::date) == 0) m.set(http::field::date, HttpDate());
  }

  template <typename Body>
  static void FillCommonHeaders(http::response<Body>& m, bool keep) {
    SetDate(m);
    m.keep_alive(keep);
  }

  void WriteBuffered(std::shared_ptr<BufferedAnswer> answer) {
    if (state_ == State::kClosed) return;
    // The worker could not see these two; they only ever turn keep-alive off.
    if (answer->keep && (srv_->ShuttingDown() || client_gone_)) {
      answer->SetKeepAlive(false);
      answer->Serialize();
    }
    if (answer->head.empty()) {
      Close();
      return;
    }
    state_ = State::kWriting;
    SetDeadline(srv_->opts.write_timeout);
    std::array<net::const_buffer, 2> bufs{net::buffer(answer->head),
                                          net::buffer(answer->msg.body())};
    net::async_write(sock_, bufs,
                     [self = shared_from_this(), answer](beast::error_code ec, size_t) {
                       self->AfterAnswer(!ec && answer->keep);
                     });
  }

  void AfterAnswer(bool keep) {
    ClearDeadline();
    EndDeferred();
    beast_req_.reset();
    if (state_ == State::kClosed) return;
    if (counted_active_) {
      counted_active_ = false;
      srv_->EndActive();
    }
    if (!keep) {
      LingerClose();
      return;
    }
    fresh_ = false;
    ReadRequest();
  }

  using WriteDone = std::function<void(Status)>;

  void DoBeginStream(int status, const Headers& headers, WriteDone w) {
    if (state_ == State::kClosed || client_gone_) {
      w(Unavailable("write to client: client disconnected"));
      return;
    }
    auto hdr = std::make_shared<http::response<http::empty_body>>();
    hdr->result(static_cast<unsigned>(status));
    hdr->version(version());
    for (const auto& [k, v] : headers.All()) {
      if (!EqualFold(k, "Transfer-Encoding")) hdr->insert(k, v);
    }
    stream_remaining_.reset();
    stream_chunked_ = false;
    stream_close_ = false;
    if (auto cl = headers.Get("Content-Length"); !cl.empty()) {
      stream_remaining_ = std::strtoll(cl.c_str(), nullptr, 10);
    } else if (version() >= 11 && BodyAllowed(status) && !head_) {
      hdr->chunked(true);
      stream_chunked_ = true;
    } else if (BodyAllowed(status) && !head_) {
      stream_close_ = true;  // HTTP/1.0: the end of the connection ends the body
    }
    FillCommonHeaders(*hdr, KeepAliveAfter(headers) && !stream_close_);
    stream_keep_ = KeepAliveAfter(headers) && !stream_close_;
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*hdr);
    SetDeadline(srv_->opts.write_timeout);
    http::async_write_header(sock_, *sr,
                             [self = shared_from_this(), hdr, sr, w](beast::error_code ec, size_t) {
                               self->ClearDeadline();
                               if (ec) {
                                 self->StreamFailed();
                                 w(WriteError("write to client", ec));
                                 return;
                               }
                               w(Ok());
                             });
  }

  void DoWriteBody(std::string data, WriteDone w) {
    if (state_ == State::kClosed || client_gone_ || stream_failed_) {
      w(Unavailable("write to client: client disconnected"));
      return;
    }
    if (head_ || data.empty()) {
      w(Ok());
      return;
    }
    if (stream_remaining_) {
      if (static_cast<int64_t>(data.size()) > *stream_remaining_) {
        stream_failed_ = true;
        w(InvalidArgument("write to client: body longer than its Content-Length"));
        return;
      }
      *stream_remaining_ -= static_cast<int64_t>(data.size());
    }
    auto d = std::make_shared<std::string>(std::move(data));
    auto done = [self = shared_from_this(), d, w = std::move(w)](beast::error_code ec, size_t) {
      self->ClearDeadline();
      if (ec) {
        self->StreamFailed();
        w(WriteError("write to client", ec));
        return;
      }
      w(Ok());
    };
    SetDeadline(srv_->opts.write_timeout);
    if (stream_chunked_) {
      net::async_write(sock_, http::make_chunk(net::buffer(*d)), std::move(done));
    } else {
      net::async_write(sock_, net::buffer(*d), std::move(done));
    }
  }

  // A failed write means the client is gone: end the request's context too.
  void StreamFailed() {
    stream_failed_ = true;
    ClientGone();
  }

  void FinishStream(bool ok) {
    if (state_ == State::kClosed) return;
    bool complete =
        ok && !stream_failed_ && !client_gone_ && (!stream_remaining_ || *stream_remaining_ == 0);
    if (!complete) {
      Close();
      return;
    }
    bool keep = stream_keep_ && !srv_->ShuttingDown();
    if (!stream_chunked_) {
      AfterAnswer(keep);
      return;
    }
    state_ = State::kWriting;
    SetDeadline(srv_->opts.write_timeout);
    net::async_write(sock_, http::make_chunk_last(),
                     [self = shared_from_this(), keep](beast::error_code ec, size_t) {
                       self->AfterAnswer(!ec && keep);
                     });
  }

  // An answer written by the I/O side before any handler ran; the
  // connection closes after it.
  void AnswerAndClose(int status, std::string_view text) {
    auto msg = std::make_shared<http::response<http::string_body>>();
    msg->result(static_cast<unsigned>(status));
    msg->version(11);
    msg->set(http::field::content_type, kTextPlain);
    msg->body() = std::string(text);
    WriteAndClose(msg);
  }

  void AnswerTooLarge() {
    auto msg = std::make_shared<http::response<http::string_body>>();
    msg->result(http::status::payload_too_large);
    msg->version(11);
    msg->set(http::field::content_type, kApplicationJson);
    msg->body() = R"({"error":"request body too large"})";
    WriteAndClose(msg);
  }

  void WriteAndClose(std::shared_ptr<http::response<http::string_body>> msg) {
    state_ = State::kWriting;
    input_pending_ = true;
    FillCommonHeaders(*msg, false);
    msg->prepare_payload();
    SetDeadline(srv_->opts.write_timeout.count() > 0 ? srv_->opts.write_timeout : kLingerTime * 5);
    http::async_write(sock_, *msg, [self = shared_from_this(), msg](beast::error_code, size_t) {
      self->AfterAnswer(false);
    });
  }

  // Closes after an answer. When the client may still be sending (a request
  // refused before its body was read, or pipelined bytes), stop sending and
  // drain for a moment first, so closing does not reset the answer away.
  void LingerClose() {
    beast::error_code ec;
    bool unread = input_pending_ || buf_.size() > 0 || sock_.available(ec) > 0;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec || !unread) {
      Close();
      return;
    }
    state_ = State::kWriting;
    SetDeadline(kLingerTime);
    Drain();
  }

  void Drain() {
    auto scratch = std::make_shared<std::array<char, 4096>>();
    sock_.async_read_some(net::buffer(*scratch),
                          [self = shared_from_this(), scratch](beast::error_code ec, size_t) {
                            if (ec) {
                              self->Close();
                              return;
                            }
                            self->Drain();
                          });
  }

  void Close() {
    if (state_ == State::kClosed) return;
    bool detached = state_ == State::kDetached;
    state_ = State::kClosed;
    StopTimer();
    EndDeferred();
    req_ctx_.Cancel();
    if (!detached) {
      beast::error_code ec;
      sock_.close(ec);
    }
    if (counted_active_) {
      counted_active_ = false;
      srv_->EndActive();
    }
    if (!removed_) {
      removed_ = true;
      srv_->RemoveConn(id_);
    }
  }

  // --- deadline ---
  //
  // One deadline per connection, moved at each phase. The timer is re-armed
  // only when the deadline moves earlier than its expiry; when it fires early
  // it re-arms for the current deadline. So the common request path (idle,
  // header, handler, write, idle) touches the timer queue about once per
  // header time-out instead of several times per request.

  using Clock = std::chrono::steady_clock;

  void SetDeadline(std::chrono::milliseconds d) {
    if (d.count() <= 0) {
      ClearDeadline();
      return;
    }
    deadline_ = Clock::now() + d;
    if (!timer_armed_ || timer_expiry_ > deadline_) ArmTimerAt(deadline_);
  }

  void ClearDeadline() { deadline_ = Clock::time_point::max(); }

  void ArmTimerAt(Clock::time_point at) {
    ++timer_gen_;
    timer_armed_ = true;
    timer_expiry_ = at;
    timer_.expires_at(at);  // a pending wait ends with operation_aborted
    timer_.async_wait([self = shared_from_this(), gen = timer_gen_](beast::error_code ec) {
      if (gen != self->timer_gen_) return;  // superseded
      self->timer_armed_ = false;
      if (ec) return;
      if (self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() >= self->deadline_) {
        self->ForceClose();
      } else {
        self->ArmTimerAt(self->deadline_);
      }
    });
  }

  // Drops the pending wait too, so it no longer holds the connection.
  void StopTimer() {
    ClearDeadline();
    if (!timer_armed_) return;
    ++timer_gen_;
    timer_armed_ = false;
    timer_.cancel();
  }

  Server::Impl* srv_;
  const uint64_t id_;
  const size_t io_;  // index of the I/O thread
  Socket sock_;
  Timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // max: none
  Clock::time_point timer_expiry_;
  bool timer_armed_ = false;
  uint64_t timer_gen_ = 0;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  std::optional<Request> req_;               // the worker's while handling
  std::shared_ptr<BeastRequest> beast_req_;  // the request being handled
  std::string remote_addr_;
  State state_ = State::kIdle;
  bool fresh_ = true;  // no request answered yet
  bool counted_active_ = false;
  bool removed_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
  WorkerPool* workers_ = nullptr;  // the pool the request's handler runs on
  bool never_blocks_ = false;      // the handler runs here, on the I/O thread
  // The pool of the request that last deferred its answer, for its posts.
  std::atomic<WorkerPool*> deferred_workers_{nullptr};
  bool input_pending_ = false;  // answered before the request was read in full
  Context req_ctx_ = Context::Background().WithCancel();
  std::atomic<bool> detached_{false};  // read by the worker after its wait
  bool watching_ = false;              // a readability wait is pending
  bool client_gone_ = false;
  std::function<void()> after_watch_;
  // Deferred answer of the request being handled, once the handler returned.
  std::shared_ptr<DeferredState> deferred_;
  std::deque<DeferredOp> dq_;        // taken from deferred_, not yet carried out
  bool dq_busy_ = false;             // a write of dq_'s is on the socket
  bool deferred_streaming_ = false;  // Begin was taken
  bool deferred_bounded_ = false;    // and its stream ends by itself
  bool deferred_ended_ = false;      // End was taken
  // Streamed answer.
  std::optional<int64_t> stream_remaining_;  // bytes still owed to a Content-Length
  bool stream_chunked_ = false;
  bool stream_close_ = false;
  bool stream_keep_ = false;
  bool stream_failed_ = false;
};

void Server::Impl::DoAccept() {
  size_t io = next_io;
  next_io = (next_io + 1) % iocs.size();
  acceptor->async_accept(*iocs[io], [this, io](beast::error_code ec, Socket sock) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly.
      logx::Printf("httpx: accept: {}", ec.message());
      retry_timer->expires_after(std::chrono::milliseconds(50));
      retry_timer->async_wait([this](beast::error_code tec) {
        if (!tec && acceptor->is_open()) DoAccept();
      });
      return;
    }
    uint64_t id;
    {
      std::lock_guard lock(mu);
      id = next_conn_id++;
    }
    auto conn = std::make_shared<Conn>(this, id, io, std::move(sock));
    AddConn(id, conn);
    net::post(conn->executor(), [conn] { conn->Start(); });
    {
      std::lock_guard lock(mu);
      if (conns.size() >= opts.max_connections) {
        accept_paused = true;  // RemoveConn resumes
        return;
      }
    }
    DoAccept();  // on iocs[0] already
  });
}

void Server::Impl::AddConn(uint64_t id, const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  conns.emplace(id, c);
}

void Server::Impl::RemoveConn(uint64_t id) {
  std::lock_guard lock(mu);
  conns.erase(id);
  if (accept_paused && conns.size() < opts.max_connections && !ShuttingDown()) {
    accept_paused = false;
    net::post(accept_executor(), [this] {
      if (acceptor && acceptor->is_open()) DoAccept();
    });
  }
  cv.notify_all();
}

void Server::Impl::BeginActive() {
  std::lock_guard lock(mu);
  ++active;
}

void Server::Impl::EndActive() {
  std::lock_guard lock(mu);
  --active;
  cv.notify_all();
}

void Server::Impl::ForEachConn(void (Conn::*fn)()) {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(mu);
    for (auto& [id, w] : conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) net::post(c->executor(), [c, fn] { ((*c).*fn)(); });
}

void Server::Impl::CloseAcceptor() {
  net::post(accept_executor(), [this] {
    beast::error_code ec;
    if (acceptor) acceptor->close(ec);
    retry_timer->cancel();
  });
}

void Server::Impl::Teardown() {
  if (torn_down) return;
  torn_down = true;
  shutting_down = true;
  CloseAcceptor();
  root.Cancel();
  ForEachConn(&Conn::ForceClose);
  ws_registry->Shut();
  // Workers end once their handlers see the cancelled contexts and closed
  // sockets; the I/O threads keep running meanwhile to complete their writes.
  // A request parsed after this point is refused by the stopped pool.
  pool.Stop();
  reserve.Stop();
  hand_off.Stop();
  ForEachConn(&Conn::ForceClose);  // connections a late handler left behind
  works.clear();
  io_threads.clear();  // joins once every operation has completed
}

Server::Server(const Engine& engine, ServerOptions opts)
    : impl_(std::make_shared<Impl>(engine, opts)) {}

Server::~Server() { impl_->Teardown(); }

Status Server::Start(std::string_view address) {
  RETURN_IF_ERROR(
      impl_->engine.Err().map_error([](const Error& e) { return e.Wrap("route table"); }));
  if (impl_->started) return FailedPrecondition("server already started");
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return InvalidArgument(fmt::format("listen tcp {}: missing port in address", address));
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  auto fail = [&](const beast::error_code& ec) {
    return Unavailable(fmt::format("listen tcp {}: {}", address, ec.message()));
  };
  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || p > 65535) {
      return InvalidArgument(fmt::format("listen tcp {}: invalid port", address));
    }
    candidates.emplace_back(net::ip::address_v6::any(), static_cast<uint16_t>(p));
    candidates.emplace_back(net::ip::address_v4::any(), static_cast<uint16_t>(p));
  } else {
    tcp::resolver resolver(*impl_->iocs[0]);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return fail(ec);
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  tcp::acceptor acceptor(impl_->accept_executor());
  for (const auto& ep : candidates) {
    acceptor.open(ep.protocol(), ec);
    if (ec) continue;
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
      acceptor.set_option(net::ip::v6_only(false), ec);
    }
    acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) break;
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  if (ec || !acceptor.is_open())
    return fail(ec ? ec : make_error_code(boost::system::errc::address_not_available));
  impl_->port = acceptor.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acceptor));
  impl_->started = true;
  for (const auto& ioc : impl_->iocs) {
    impl_->io_threads.emplace_back([ioc] { ioc->run(); });
  }
  net::post(impl_->accept_executor(), [impl = impl_.get()] { impl->DoAccept(); });
  return Ok();
}

uint16_t Server::port() const { return impl_->port; }

Status Server::Shutdown(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  if (!s.started) return Ok();
  auto deadline = std::chrono::steady_clock::now() + limit;  // the hooks' time counts
  s.shutting_down = true;
  s.CloseAcceptor();
  s.ForEachConn(&Conn::OnShutdown);
  for (auto& hook : std::exchange(s.shutdown_hooks, {})) hook();
  {
    std::unique_lock lock(s.mu);
    if (s.cv.wait_until(lock, deadline, [&] { return s.conns.empty(); })) return Ok();
  }
  s.root.Cancel();
  s.ForEachConn(&Conn::ForceClose);
  return DeadlineExceeded(kContextDeadlineExceeded);
}

Status Server::Shutdown() { return Shutdown(impl_->opts.shutdown_limit); }

void Server::OnShutdown(std::function<void()> fn) {
  impl_->shutdown_hooks.push_back(std::move(fn));
}

void Server::CloseUpgraded() { impl_->ws_registry->CloseAll(); }

size_t Server::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

size_t Server::active_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->active;
}

}  // namespace tolvanix::httpx
