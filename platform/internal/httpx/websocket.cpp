/*
 * Runs the server side of WebSocket connections on Beast and keeps a registry of functions that
 * close them. AcceptWebSocket builds a WsConn, whose Accept registers it, completes the handshake
 * and starts the read loop and the timer. Incoming messages go from OnRead to inbox_ or to the
 * receiver; outgoing ones, the close frame included, wait in outbox_, which KickWrite empties one
 * entry at a time. Callers on other threads touch only state under mu_ and post the rest to the
 * socket's I/O thread. TearDown is where a connection finally ends, whatever the cause.
 */
#include "httpx/websocket.h"

#include <deque>

#include "base/log.h"
#include "httpx/asio_internal.h"

namespace tolvanix::httpx::detail {

std::string AddrText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return fmt::format("{}:{}", v6.to_v4().to_string(), ep.port());
    }
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

uint64_t WsRegistry::Add(std::weak_ptr<WebSocket> ws) {
  std::lock_guard lock(mu_);
  uint64_t id = next_++;
  // Holds the connection weakly, so being registered does not keep it alive; an entry whose
  // connection is already gone does nothing.
  conns_.emplace(id, [ws = std::move(ws)] {
    if (auto live = ws.lock()) live->CloseNow();
  });
  return id;
}

uint64_t WsRegistry::Add(std::function<void()> close_now) {
  std::lock_guard lock(mu_);
  // Once shut, the function is neither stored nor called, and 0 tells the caller so.
  if (shut_) return 0;
  uint64_t id = next_++;
  conns_.emplace(id, std::move(close_now));
  return id;
}

void WsRegistry::Remove(uint64_t id) {
  std::lock_guard lock(mu_);
  conns_.erase(id);
}

void WsRegistry::CloseAll() {
  std::vector<std::function<void()>> live;
  {
    std::lock_guard lock(mu_);
    // Copied out and run after unlocking: if a function ends up releasing the last reference to a
    // connection, ~WsConn calls Remove, which takes mu_ again.
    for (auto& [id, fn] : conns_) live.push_back(fn);
  }
  for (auto& fn : live) fn();
}

void WsRegistry::Shut() {
  {
    std::lock_guard lock(mu_);
    // Set before CloseAll and under the lock, so a close function handed over at the same moment
    // is either in the map and gets called or is turned away with 0.
    shut_ = true;
  }
  CloseAll();
}

namespace {

using Clock = std::chrono::steady_clock;

// Its pending asynchronous operations each hold a shared_ptr to it, so it lives as long as work is
// outstanding, even after the HTTP handler has let go of it. There are two views of the end:
// closed_, seen by callers under mu_, and stopped_, seen by the I/O thread. CloseNow sets the
// first at once and the second follows when TearDown runs.
class WsConn : public WebSocket, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(std::shared_ptr<net::io_context> ioc, tcp::socket sock, WebSocketOptions opts,
         std::shared_ptr<WsRegistry> registry)
      : ioc_(std::move(ioc)),
        ws_(std::move(sock)),
        tick_timer_(ws_.get_executor()),
        close_timer_(ws_.get_executor()),
        opts_(std::move(opts)),
        registry_(std::move(registry)) {}

  ~WsConn() override { registry_->Remove(registry_id_); }

  // On the socket's I/O thread.
  void Accept(std::shared_ptr<BeastRequest> req, Headers extra,
              std::function<void(Result<std::shared_ptr<WebSocket>>)> done) {
    // Done here and not in the constructor, because weak_from_this() is empty until a shared_ptr
    // owns the object.
    registry_id_ = registry_->Add(weak_from_this());
    ws_.set_option(websocket::stream_base::decorator([extra](websocket::response_type& r) {
      r.erase(http::field::server);
      for (const auto& [name, value] : extra.All()) {
        // These fields belong to the handshake response that Beast writes itself; a copy from the
        // handler would contradict it. insert(), unlike set(), keeps repeated names such as
        // several Set-Cookie lines.
        if (EqualFold(name, "Upgrade") || EqualFold(name, "Connection") ||
            EqualFold(name, "Sec-WebSocket-Accept") || EqualFold(name, "Content-Length")) {
          continue;
        }
        r.insert(name, value);
      }
    }));
    websocket::stream_base::timeout t{};
    t.handshake_timeout = opts_.close_timeout;
    // Beast's idle timeout and keep-alive pings are turned off because Tick does both jobs with
    // the intervals from opts_.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    if (opts_.read_limit > 0) ws_.read_message_max(opts_.read_limit);
    // Pings and pongs do not complete an async_read, so this callback is what makes them count as
    // a sign of life. Beast calls it only while a read is in progress.
    ws_.control_callback(
        [this](websocket::frame_type, beast::string_view) { last_recv_ = Clock::now(); });
    auto self = shared_from_this();
    // The handler holds req as well, which keeps the request alive for as long as the handshake
    // uses it.
    ws_.async_accept(*req, [self, req, done = std::move(done)](beast::error_code ec) {
      if (ec) {
        self->TearDown(fmt::format("websocket handshake: {}", ec.message()));
        done(Unavailable(fmt::format("websocket handshake: {}", ec.message())));
        return;
      }
      self->last_recv_ = Clock::now();
      // Reading starts before done runs, so messages can already be waiting in inbox_ when the
      // caller first sees the connection.
      self->DoRead();
      self->ArmTick();
      done(std::shared_ptr<WebSocket>(self));
    });
  }

  Result<Message> Read(const Context& ctx) override {
    // Registered before taking mu_: the callback takes mu_ itself.
    auto reg = ctx.AfterFunc([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // ctx.Done() is checked in the predicate, so a context that ended before the wait began is
    // noticed without any notification.
    cv_.wait(lock, [&] { return !inbox_.empty() || closed_ || ctx.Done(); });
    if (!inbox_.empty()) {
      Message m = std::move(inbox_.front());
      inbox_.pop_front();
      // Reading stopped when the inbox reached its limit and resumes at the first free place: with
      // a limit of 64 it pauses on the 64th message and goes on once 63 are left. Clearing paused_
      // under the lock lets only one reader restart the loop.
      if (paused_ && inbox_.size() < opts_.inbox_limit) {
        paused_ = false;
        net::post(ws_.get_executor(), [self = shared_from_this()] {
          // The time spent paused was not the peer's silence, so the deadline starts afresh.
          self->last_recv_ = Clock::now();
          self->DoRead();
        });
      }
      return m;
    }
    if (closed_) return Unavailable("websocket: " + reason_);
    lock.unlock();
    return Fail(ctx.Err().error());
  }

  Status Write(Message msg) override {
    std::vector<Message> one;
    one.push_back(std::move(msg));
    return WriteBatch(std::move(one));
  }

  Status WriteBatch(std::vector<Message> msgs) override {
    if (msgs.empty()) return Ok();
    auto w = std::make_shared<Waiter<Status>>();
    Send(std::move(msgs), [w](Status st) { w->Set(std::move(st)); });
    // Blocks until the I/O thread reports the last write, so it must not be called on that thread,
    // which would then wait for itself.
    return w->Wait();
  }

  // Only the last entry carries done: a failure on an earlier one tears the
  // connection down, which fails every entry still queued.
  void Send(std::vector<Message> msgs, std::function<void(Status)> done) override {
    if (msgs.empty()) {
      if (done) done(Ok());
      return;
    }
    {
      std::unique_lock lock(mu_);
      if (closed_ || close_queued_) {
        // The text is built while the lock is held, but done runs after unlocking, since it may
        // call back into this connection.
        Status refused = Unavailable("websocket: " + ClosedText());
        lock.unlock();
        if (done) done(std::move(refused));
        return;
      }
      // The whole batch is appended under one lock, so messages of other writers cannot land in
      // the middle of it.
      for (size_t i = 0; i < msgs.size(); ++i) {
        outbox_.push_back(Outgoing{std::move(msgs[i]),
                                   i + 1 == msgs.size() ? std::move(done) : nullptr, false, 0,
                                   ""});
      }
    }
    // Inline when called from this connection's own I/O thread (a completion
    // handing on the next batch), so the write starts without a round trip.
    net::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->KickWrite(); });
  }

  void Receive(std::function<void(Message)> on_message) override {
    // Posted to the I/O thread, where OnRead runs too. No message can therefore slip in between
    // emptying the inbox and setting receiver_, and the order is kept.
    net::post(ws_.get_executor(), [self = shared_from_this(), fn = std::move(on_message)]() mutable {
      std::deque<Message> held;
      bool resume = false;
      {
        std::lock_guard lock(self->mu_);
        held.swap(self->inbox_);
        resume = self->paused_;
        self->paused_ = false;
      }
      for (auto& m : held) fn(std::move(m));
      // After TearDown the receiver must not be stored again, because nothing would clear it any
      // more.
      if (self->stopped_) return;
      self->receiver_ = std::move(fn);
      if (resume) {
        self->last_recv_ = Clock::now();
        self->DoRead();
      }
    });
  }

  void Close(int code, std::string_view reason) override {
    {
      std::lock_guard lock(mu_);
      if (closed_ || close_queued_) return;
      close_queued_ = true;
      // The close frame is an ordinary queue entry, so messages accepted earlier go out first;
      // close_queued_ makes Send refuse later ones.
      outbox_.push_back(Outgoing{{}, nullptr, true, code, std::string(reason)});
    }
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      // The timer covers the messages still queued as well as the closing handshake, so a peer
      // that stops reading cannot hold the connection open.
      self->close_timer_.expires_after(self->opts_.close_timeout);
      self->close_timer_.async_wait([self](beast::error_code ec) {
        if (!ec) self->TearDown("close timed out");
      });
      self->KickWrite();
    });
  }

  void CloseNow() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      // Set right away on the caller's thread, so readers wake and new sends are refused before
      // the I/O thread gets round to TearDown. The reason set here is the one that stays.
      closed_ = true;
      reason_ = "connection closed";
      cv_.notify_all();
    }
    net::post(ws_.get_executor(),
              [self = shared_from_this()] { self->TearDown("connection closed"); });
  }

  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void OnClose(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      // Tests torn_down_, not closed_: between CloseNow and TearDown the connection is closed but
      // its callbacks have not been taken yet, so fn can still join them.
      if (!torn_down_) {
        on_close_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  std::string CloseReason() const override {
    std::lock_guard lock(mu_);
    return closed_ ? reason_ : "";
  }

 private:
  struct Outgoing {
    Message msg;
    std::function<void(Status)> done;  // empty for the close entry
    bool is_close;
    int code;
    std::string reason;
  };

  // The caller holds mu_. Before the end, a refusal can only come from a queued close, hence the
  // fixed text.
  std::string ClosedText() const { return closed_ ? reason_ : "close sent"; }

  // Everything below runs on the socket's I/O thread.
  void DoRead() {
    if (stopped_) return;
    // Tells Tick that a read is outstanding; a connection paused for a full inbox is not judged by
    // the read deadline.
    reading_ = true;
    ws_.async_read(rbuf_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    reading_ = false;
    if (ec) {
      if (ec == websocket::error::closed) {
        auto r = ws_.reason();
        // A peer closing with code 1000 and reason "bye" gives "close 1000 (bye)", which Read
        // reports behind "websocket: ".
        TearDown(fmt::format("close {} ({})", static_cast<int>(r.code),
                             std::string(r.reason.data(), r.reason.size())));
      } else if (ec == websocket::error::message_too_big) {
        TearDown("read limit exceeded");
      } else {
        TearDown(ec.message());
      }
      return;
    }
    last_recv_ = Clock::now();
    Message m{ws_.got_text() ? Message::Type::kText : Message::Type::kBinary,
              beast::buffers_to_string(rbuf_.data())};
    rbuf_.consume(rbuf_.size());
    if (receiver_) {
      receiver_(std::move(m));
      DoRead();
      return;
    }
    {
      std::lock_guard lock(mu_);
      inbox_.push_back(std::move(m));
      cv_.notify_all();
      if (inbox_.size() >= opts_.inbox_limit) {
        paused_ = true;  // Read resumes reading once the inbox drains
        return;
      }
    }
    DoRead();
  }

  void KickWrite() {
    // One write at a time, as Beast requires. A call during a write does nothing, because the
    // completion handler calls KickWrite again.
    if (writing_ || stopped_) return;
    Outgoing* front = nullptr;
    {
      std::lock_guard lock(mu_);
      if (outbox_.empty()) return;
      // Send may append meanwhile: push_back on a deque leaves references to existing elements
      // valid.
      front = &outbox_.front();  // stays valid: only the I/O thread pops
    }
    writing_ = true;
    auto self = shared_from_this();
    if (front->is_close) {
      websocket::close_reason cr(static_cast<websocket::close_code>(front->code), front->reason);
      ws_.async_close(cr, [self](beast::error_code ec) {
        self->writing_ = false;
        self->TearDown(ec ? ec.message() : "close sent");
      });
      return;
    }
    ws_.text(front->msg.type == Message::Type::kText);
    // The buffer points into the queue entry and copies nothing, so the entry must stay in outbox_
    // until this handler has run.
    ws_.async_write(net::buffer(front->msg.data), [self](beast::error_code ec, size_t) {
      self->writing_ = false;
      std::function<void(Status)> done;
      {
        std::lock_guard lock(self->mu_);
        if (!self->outbox_.empty()) {
          // Taken out under the lock and called after it. done may call Send, which starts the
          // next write inline; the KickWrite below then finds writing_ set and returns.
          done = std::move(self->outbox_.front().done);
          self->outbox_.pop_front();
        }
      }
      if (ec) {
        if (done) done(Unavailable("websocket: write: " + ec.message()));
        self->TearDown("write: " + ec.message());
        return;
      }
      if (done) done(Ok());
      self->KickWrite();
    });
  }

  void ArmTick() {
    // Without pings the deadline itself is the period. With 2 s, a peer last heard 0.1 s after one
    // tick passes the next (1.9 s) and is dropped at the one after (3.9 s). With pings every 50 ms
    // the check is that much finer.
    auto every = opts_.ping_interval.count() > 0 ? opts_.ping_interval : opts_.read_deadline;
    if (every.count() <= 0 || stopped_) return;
    tick_timer_.expires_after(every);
    tick_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->stopped_) return;
      self->Tick();
      self->ArmTick();
    });
  }

  void Tick() {
    if (opts_.read_deadline.count() > 0 && reading_ &&
        Clock::now() - last_recv_ > opts_.read_deadline) {
      TearDown("read deadline exceeded");
      return;
    }
    // Beast allows one ping in flight, so a tick is skipped while the last one has not gone out.
    if (opts_.ping_interval.count() > 0 && !pinging_) {
      pinging_ = true;
      ws_.async_ping({},
                     [self = shared_from_this()](beast::error_code) { self->pinging_ = false; });
    }
  }

  // Ends the connection once: fails queued writes, wakes readers, closes the
  // socket and runs the close callbacks.
  void TearDown(const std::string& reason) {
    if (stopped_) return;
    // Later callers return at the check above, such as the handlers of operations that fail
    // because the socket is closed below.
    stopped_ = true;
    std::deque<Outgoing> pending;
    std::vector<std::function<void()>> callbacks;
    std::string final_reason;
    {
      std::lock_guard lock(mu_);
      // The first reason wins: after CloseNow, reason_ is already set and the one passed in is
      // dropped.
      if (!closed_) {
        closed_ = true;
        reason_ = reason;
      }
      final_reason = reason_;
      torn_down_ = true;
      // The entry being written stays until its handler pops it.
      if (writing_ && !outbox_.empty()) {
        pending.assign(std::make_move_iterator(outbox_.begin() + 1),
                       std::make_move_iterator(outbox_.end()));
        outbox_.erase(outbox_.begin() + 1, outbox_.end());
      } else {
        pending.swap(outbox_);
      }
      callbacks.swap(on_close_);
      cv_.notify_all();
    }
    receiver_ = nullptr;  // it may hold what holds this connection
    for (auto& o : pending) {
      if (o.done) o.done(Unavailable("websocket: " + final_reason));
    }
    tick_timer_.cancel();
    close_timer_.cancel();
    beast::error_code ignored;
    // Closing the socket makes outstanding operations complete with an error; their handlers then
    // give up their references, and an interrupted write reports its failure.
    beast::get_lowest_layer(ws_).close(ignored);
    // Runs last and without the lock, so a callback sees Closed() as true and may call into the
    // connection.
    for (auto& fn : callbacks) fn();
  }

  std::shared_ptr<net::io_context> ioc_;  // first: outlives the stream
  websocket::stream<tcp::socket> ws_;
  net::steady_timer tick_timer_;
  net::steady_timer close_timer_;
  const WebSocketOptions opts_;
  std::shared_ptr<WsRegistry> registry_;
  uint64_t registry_id_ = 0;

  // I/O thread only.
  beast::flat_buffer rbuf_;
  std::function<void(Message)> receiver_;  // set by Receive
  bool reading_ = false;
  bool writing_ = false;
  bool pinging_ = false;
  bool stopped_ = false;
  Clock::time_point last_recv_ = Clock::now();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> inbox_;                    // guarded by mu_
  std::deque<Outgoing> outbox_;                  // guarded by mu_
  bool paused_ = false;                          // guarded by mu_; reading stopped for a full inbox
  bool closed_ = false;                          // guarded by mu_
  bool close_queued_ = false;                    // guarded by mu_
  bool torn_down_ = false;                       // guarded by mu_
  std::string reason_;                           // guarded by mu_
  std::vector<std::function<void()>> on_close_;  // guarded by mu_
};

}  // namespace

void AcceptWebSocket(std::shared_ptr<net::io_context> ioc, tcp::socket sock,
                     std::shared_ptr<BeastRequest> req, Headers extra, WebSocketOptions opts,
                     std::shared_ptr<WsRegistry> registry,
                     std::function<void(Result<std::shared_ptr<WebSocket>>)> done) {
  // With a limit of 0 the first message would pause reading, and Read's test "0 < 0" would never
  // resume it.
  if (opts.inbox_limit == 0) opts.inbox_limit = 1;
  auto conn = std::make_shared<WsConn>(std::move(ioc), std::move(sock), std::move(opts),
                                       std::move(registry));
  // Starts asynchronous work on the stream, so it belongs on the socket's I/O thread. After this
  // returns, the handshake handler keeps conn alive.
  conn->Accept(std::move(req), std::move(extra), std::move(done));
}

}  // namespace tolvanix::httpx::detail

namespace tolvanix::httpx {

Status WebSocket::WriteBatch(std::vector<Message> msgs) {
  // Stops at the first failure; the messages before it have been written by then.
  for (auto& m : msgs) RETURN_IF_ERROR(Write(std::move(m)));
  return Ok();
}

}  // namespace tolvanix::httpx
