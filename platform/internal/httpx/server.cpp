#include "httpx/server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

#include "base/log.h"
#include "httpx/asio_internal.h"
#include "httpx/worker_pool.h"

namespace tolvanix::httpx {

using namespace detail;  // NOLINT: the Asio aliases of this package

namespace {

// After a response on a connection that will close, read (and drop) what the
// client still sends for at most this long, so it sees the answer instead of
// a reset.
constexpr std::chrono::milliseconds kLingerTime{1000};

std::string HttpDate() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm_buf;
  gmtime_r(&now, &tm_buf);
  char out[64];
  strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm_buf);
  return out;
}

// A malformed request (as opposed to one cut short or timed out).
bool IsParseError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::header_limit && ec != http::error::body_limit;
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

Status WriteError(std::string_view what, const beast::error_code& ec) {
  return Unavailable(fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

class Conn;

struct Server::Impl {
  Impl(const Engine& e, ServerOptions o)
      : engine(e),
        opts(o),
        ioc(std::make_shared<net::io_context>()),
        work(net::make_work_guard(*ioc)),
        accept_strand(net::make_strand(*ioc)),
        retry_timer(accept_strand),
        root(Context::Background().WithCancel()),
        ws_registry(std::make_shared<WsRegistry>()) {}

  void DoAccept();
  void AddConn(uint64_t id, const std::shared_ptr<Conn>& c);
  void RemoveConn(uint64_t id);
  void BeginActive();
  void EndActive();
  bool ShuttingDown() const { return shutting_down.load(); }
  void ForEachConn(void (Conn::*fn)());
  void Teardown();

  const Engine& engine;
  const ServerOptions opts;
  std::shared_ptr<net::io_context> ioc;
  net::executor_work_guard<net::io_context::executor_type> work;
  net::strand<net::io_context::executor_type> accept_strand;
  std::optional<tcp::acceptor> acceptor;  // used on accept_strand after Start
  net::steady_timer retry_timer;          // on accept_strand
  std::vector<std::jthread> io_threads;
  std::optional<WorkerPool> pool;
  Context root;  // parent of every request context; cancelled at forced shutdown
  std::shared_ptr<WsRegistry> ws_registry;
  uint16_t port = 0;
  std::atomic<bool> shutting_down{false};
  bool started = false;
  bool torn_down = false;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::weak_ptr<Conn>> conns;  // guarded by mu
  uint64_t next_conn_id = 1;                      // guarded by mu
  size_t active = 0;                              // guarded by mu
  bool accept_paused = false;                     // guarded by mu
};

// One HTTP connection. Everything but the Transport methods runs on the
// socket's strand; the Transport methods run on the worker thread of the
// current request, post to the strand and wait.
class Conn : public std::enable_shared_from_this<Conn>, public detail::Transport {
 public:
  Conn(Server::Impl* srv, uint64_t id, tcp::socket sock)
      : srv_(srv), id_(id), sock_(std::move(sock)), timer_(sock_.get_executor()) {}

  ~Conn() override {
    if (counted_active_) srv_->EndActive();
    if (!removed_) srv_->RemoveConn(id_);
  }

  auto executor() { return sock_.get_executor(); }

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
    if (state_ == State::kIdle) Close();
  }

  void ForceClose() {
    req_ctx_.Cancel();
    Close();
  }

  // --- Transport (worker thread) ---

  Status BeginStream(int status, const Headers& headers) override {
    auto w = std::make_shared<Waiter<Status>>();
    net::post(executor(), [self = shared_from_this(), w, status, headers] {
      self->DoBeginStream(status, headers, w);
    });
    return w->Wait();
  }

  Status WriteBody(std::string data) override {
    auto w = std::make_shared<Waiter<Status>>();
    net::post(executor(), [self = shared_from_this(), w, d = std::move(data)]() mutable {
      self->DoWriteBody(std::move(d), w);
    });
    return w->Wait();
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
        AcceptWebSocket(self->srv_->ioc, std::move(self->sock_), self->beast_req_, extra, opts,
                        self->srv_->ws_registry, [w](WsResult r) { w->Set(std::move(r)); });
      });
    });
    return w->Wait();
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
        std::string pending = beast::buffers_to_string(self->buf_.data());
        self->buf_.consume(self->buf_.size());
        self->Detach();
        beast::error_code ec;
        int fd = self->sock_.release(ec);
        if (ec) {
          w->Set(Unavailable("hijack: " + ec.message()));
          return;
        }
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
    ArmTimer(fresh_ ? srv_->opts.header_timeout : srv_->opts.idle_timeout);
    WaitIdle();
  }

  void WaitIdle() {
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (self->state_ != State::kIdle) return;
      Input in = ec ? Input::kGone : self->Peek();
      if (in == Input::kNothing) {
        self->WaitIdle();
      } else if (in == Input::kData) {
        self->BeginReading();
      } else {
        self->Close();
      }
    });
  }

  enum class Input { kData, kNothing, kGone };
  // What a readable socket holds; readiness can be stale, so look without
  // consuming anything.
  Input Peek() {
    char byte;
    ssize_t n = ::recv(sock_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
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
    if (!fresh_ || buf_.size() > 0) ArmTimer(srv_->opts.header_timeout);
    http::async_read_header(
        sock_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec == http::error::header_limit) {
        AnswerAndClose(431, "431 Request Header Fields Too Large");
      } else if (IsParseError(ec)) {
        AnswerAndClose(400, "400 Bad Request");
      } else {
        Close();
      }
      return;
    }
    auto& msg = parser_->get();
    auto made = NewRequest(std::string(msg.method_string()), std::string(msg.target()));
    if (!made.has_value()) {
      AnswerAndClose(400, "400 Bad Request");
      return;
    }
    req_.emplace(std::move(*made));
    req_->version = msg.version();
    for (const auto& f : msg) req_->headers.Add(f.name_string(), f.value());
    if (req_->host.empty()) req_->host = std::string(msg[http::field::host]);
    if (msg.version() >= 11 && msg.count(http::field::host) == 0) {
      AnswerAndClose(400, "400 Bad Request: missing required Host header");
      return;
    }
    req_->remote_addr = remote_addr_;
    keep_alive_ = msg.keep_alive();
    head_ = msg.method() == http::verb::head;

    int64_t limit =
        srv_->engine.MaxBody(req_->method, req_->path).value_or(srv_->opts.max_body_bytes);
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
    ArmTimer(srv_->opts.body_timeout);
    auto read_body = [self = shared_from_this()] {
      http::async_read(self->sock_, self->buf_, *self->parser_,
                       [self](beast::error_code ec, size_t) { self->OnBody(ec); });
    };
    if (beast::iequals(msg[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      net::async_write(sock_, net::buffer(*cont),
                       [self = shared_from_this(), cont, read_body](beast::error_code ec, size_t) {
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

  void OnBody(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      AnswerTooLarge();
      return;
    }
    if (ec) {
      if (IsParseError(ec)) {
        AnswerAndClose(400, "400 Bad Request");
      } else {
        Close();
      }
      return;
    }
    Dispatch();
  }

  // --- handling ---

  void Dispatch() {
    CancelTimer();
    state_ = State::kHandling;
    beast_req_ = std::make_shared<BeastRequest>(parser_->release());
    parser_.reset();
    Request req = std::move(*req_);
    req_.reset();
    req.body = std::move(beast_req_->body());
    req.ctx = srv_->root.WithCancel();
    req_ctx_ = req.ctx;
    client_gone_ = false;
    StartWatch();
    srv_->pool->Submit(
        [self = shared_from_this(), req = std::move(req)]() mutable { self->RunHandler(req); });
  }

  // Worker thread.
  void RunHandler(Request& req) {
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
    auto msg = std::make_shared<http::response<http::string_body>>();
    msg->result(static_cast<unsigned>(res.status()));
    msg->version(version());
    for (const auto& [k, v] : res.headers.All()) msg->insert(k, v);
    msg->body() = res.TakeBody();
    net::post(executor(), [self = shared_from_this(), msg] { self->WriteBuffered(msg); });
  }

  int version() const { return beast_req_ ? beast_req_->version() : 11; }

  // While a handler runs, notice a client that goes away without consuming
  // anything it may have sent next.
  void StartWatch() {
    watching_ = true;
    sock_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](beast::error_code ec) { self->OnWatch(ec); });
  }

  void OnWatch(beast::error_code ec) {
    watching_ = false;
    if (!ec) {
      Input in = Peek();
      if (in == Input::kNothing && !after_watch_) {
        StartWatch();
        return;
      }
      if (in == Input::kGone) ec = net::error::eof;
    }
    if (ec && ec != net::error::operation_aborted) {
      client_gone_ = true;
      req_ctx_.Cancel();
    }
    if (after_watch_) {
      auto fn = std::move(after_watch_);
      after_watch_ = nullptr;
      fn();
    }
  }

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
  void Detach() {
    state_ = State::kDetached;
    detached_ = true;
    CancelTimer();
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
  static void FillCommonHeaders(http::response<Body>& m, bool keep) {
    if (m.count(http::field::date) == 0) m.set(http::field::date, HttpDate());
    m.keep_alive(keep);
  }

  void WriteBuffered(std::shared_ptr<http::response<http::string_body>> msg) {
    StopWatch([self = shared_from_this(), msg] {
      if (self->state_ == State::kClosed) return;
      bool keep = self->keep_alive_ && !self->srv_->ShuttingDown() && !self->client_gone_ &&
                  !beast::iequals((*msg)[http::field::connection], "close");
      self->FillCommonHeaders(*msg, keep);
      int status = static_cast<int>(msg->result_int());
      msg->erase(http::field::transfer_encoding);  // framing is ours to choose
      if (BodyAllowed(status)) {
        msg->content_length(msg->body().size());
        if (self->head_) msg->body().clear();  // keep the Content-Length of the GET answer
      } else {
        msg->body().clear();
        msg->erase(http::field::content_length);
      }
      self->state_ = State::kWriting;
      self->ArmTimer(self->srv_->opts.write_timeout);
      http::async_write(self->sock_, *msg, [self, msg, keep](beast::error_code ec, size_t) {
        self->AfterAnswer(!ec && keep);
      });
    });
  }

  void AfterAnswer(bool keep) {
    CancelTimer();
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

  void DoBeginStream(int status, const Headers& headers, std::shared_ptr<Waiter<Status>> w) {
    if (state_ == State::kClosed || client_gone_) {
      w->Set(Unavailable("write to client: client disconnected"));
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
    ArmTimer(srv_->opts.write_timeout);
    http::async_write_header(sock_, *sr,
                             [self = shared_from_this(), hdr, sr, w](beast::error_code ec, size_t) {
                               self->CancelTimer();
                               if (ec) {
                                 self->StreamFailed();
                                 w->Set(WriteError("write to client", ec));
                                 return;
                               }
                               w->Set(Ok());
                             });
  }

  void DoWriteBody(std::string data, std::shared_ptr<Waiter<Status>> w) {
    if (state_ == State::kClosed || client_gone_ || stream_failed_) {
      w->Set(Unavailable("write to client: client disconnected"));
      return;
    }
    if (head_ || data.empty()) {
      w->Set(Ok());
      return;
    }
    if (stream_remaining_) {
      if (static_cast<int64_t>(data.size()) > *stream_remaining_) {
        stream_failed_ = true;
        w->Set(InvalidArgument("write to client: body longer than its Content-Length"));
        return;
      }
      *stream_remaining_ -= static_cast<int64_t>(data.size());
    }
    auto d = std::make_shared<std::string>(std::move(data));
    auto done = [self = shared_from_this(), d, w](beast::error_code ec, size_t) {
      self->CancelTimer();
      if (ec) {
        self->StreamFailed();
        w->Set(WriteError("write to client", ec));
        return;
      }
      w->Set(Ok());
    };
    ArmTimer(srv_->opts.write_timeout);
    if (stream_chunked_) {
      net::async_write(sock_, http::make_chunk(net::buffer(*d)), std::move(done));
    } else {
      net::async_write(sock_, net::buffer(*d), std::move(done));
    }
  }

  // A failed write means the client is gone: end the request's context too.
  void StreamFailed() {
    stream_failed_ = true;
    client_gone_ = true;
    req_ctx_.Cancel();
  }

  void FinishStream(bool ok) {
    StopWatch([self = shared_from_this(), ok] {
      if (self->state_ == State::kClosed) return;
      bool complete = ok && !self->stream_failed_ && !self->client_gone_ &&
                      (!self->stream_remaining_ || *self->stream_remaining_ == 0);
      if (!complete) {
        self->Close();
        return;
      }
      bool keep = self->stream_keep_ && !self->srv_->ShuttingDown();
      if (!self->stream_chunked_) {
        self->AfterAnswer(keep);
        return;
      }
      self->ArmTimer(self->srv_->opts.write_timeout);
      net::async_write(
          self->sock_, http::make_chunk_last(),
          [self, keep](beast::error_code ec, size_t) { self->AfterAnswer(!ec && keep); });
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
    ArmTimer(srv_->opts.write_timeout.count() > 0 ? srv_->opts.write_timeout : kLingerTime * 5);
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
    ArmTimer(kLingerTime);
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
    CancelTimer();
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

  void ArmTimer(std::chrono::milliseconds d) {
    ++timer_gen_;
    if (d.count() <= 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen = timer_gen_](beast::error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->ForceClose();
    });
  }

  void CancelTimer() {
    ++timer_gen_;
    timer_.cancel();
  }

  Server::Impl* srv_;
  const uint64_t id_;
  tcp::socket sock_;
  net::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Request> req_;
  std::shared_ptr<BeastRequest> beast_req_;  // the request being handled
  std::string remote_addr_;
  State state_ = State::kIdle;
  bool fresh_ = true;  // no request answered yet
  bool counted_active_ = false;
  bool removed_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
  bool input_pending_ = false;  // answered before the request was read in full
  Context req_ctx_ = Context::Background().WithCancel();
  std::atomic<bool> detached_{false};  // read by the worker after its wait
  bool watching_ = false;
  bool client_gone_ = false;
  std::function<void()> after_watch_;
  // Streamed answer.
  std::optional<int64_t> stream_remaining_;  // bytes still owed to a Content-Length
  bool stream_chunked_ = false;
  bool stream_close_ = false;
  bool stream_keep_ = false;
  bool stream_failed_ = false;
};

void Server::Impl::DoAccept() {
  acceptor->async_accept(net::make_strand(*ioc), [this](beast::error_code ec, tcp::socket sock) {
    if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly.
      logx::Printf("httpx: accept: {}", ec.message());
      retry_timer.expires_after(std::chrono::milliseconds(50));
      retry_timer.async_wait([this](beast::error_code tec) {
        if (!tec && acceptor->is_open()) DoAccept();
      });
      return;
    }
    uint64_t id;
    {
      std::lock_guard lock(mu);
      id = next_conn_id++;
    }
    auto conn = std::make_shared<Conn>(this, id, std::move(sock));
    AddConn(id, conn);
    net::post(conn->executor(), [conn] { conn->Start(); });
    std::lock_guard lock(mu);
    if (conns.size() >= opts.max_connections) {
      accept_paused = true;  // RemoveConn resumes
      return;
    }
    net::post(accept_strand, [this] { DoAccept(); });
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
    net::post(accept_strand, [this] {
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

void Server::Impl::Teardown() {
  if (torn_down) return;
  torn_down = true;
  shutting_down = true;
  net::post(accept_strand, [this] {
    beast::error_code ec;
    if (acceptor) acceptor->close(ec);
    retry_timer.cancel();
  });
  root.Cancel();
  ForEachConn(&Conn::ForceClose);
  ws_registry->CloseAll();
  // Workers end once their handlers see the cancelled contexts and closed
  // sockets; the I/O threads keep running meanwhile to complete their writes.
  pool.reset();
  ForEachConn(&Conn::ForceClose);  // connections a late handler left behind
  work.reset();
  io_threads.clear();  // joins once every operation has completed
}

Server::Server(const Engine& engine, ServerOptions opts)
    : impl_(std::make_shared<Impl>(engine, opts)) {
  impl_->pool.emplace(opts.max_workers, opts.worker_idle_exit);
}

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
    tcp::resolver resolver(*impl_->ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return fail(ec);
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  tcp::acceptor acceptor(impl_->accept_strand);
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
  size_t n = impl_->opts.io_threads;
  if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  for (size_t i = 0; i < n; ++i) {
    impl_->io_threads.emplace_back([ioc = impl_->ioc] { ioc->run(); });
  }
  net::post(impl_->accept_strand, [impl = impl_.get()] { impl->DoAccept(); });
  return Ok();
}

uint16_t Server::port() const { return impl_->port; }

Status Server::Shutdown(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  if (!s.started) return Ok();
  s.shutting_down = true;
  net::post(s.accept_strand, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor->close(ec);
    impl->retry_timer.cancel();
  });
  s.ForEachConn(&Conn::OnShutdown);
  {
    std::unique_lock lock(s.mu);
    if (s.cv.wait_for(lock, limit, [&] { return s.conns.empty(); })) return Ok();
  }
  s.root.Cancel();
  s.ForEachConn(&Conn::ForceClose);
  return DeadlineExceeded(kContextDeadlineExceeded);
}

Status Server::Shutdown() { return Shutdown(impl_->opts.shutdown_limit); }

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
