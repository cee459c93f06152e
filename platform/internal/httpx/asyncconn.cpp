/*
 * Runs asynchronous byte streams over connected stream sockets, obtained by dialing or by adopting
 * an open descriptor. Reads, writes and closes are posted to the socket's executor, where a write
 * queue, read-ahead bytes and teardown flags are used without a lock; only the closed flag is
 * shared across threads, as an atomic. Both ways of obtaining a connection end in NewAsyncConn,
 * which enters it in the server's registry before handing it out, so that stopping the server can
 * close it. Join relays between two such connections through their public calls.
 */
#include "httpx/asyncconn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "httpx/asio_internal.h"

namespace tolvanix::httpx {
namespace detail {
namespace {

using GenericSocket = net::generic::stream_protocol::socket;

// One connection; everything but the public calls runs on its I/O thread.
// An idle connection waits for readability without a buffer, so many idle
// relays cost little memory.
class SocketConn : public AsyncConn, public std::enable_shared_from_this<SocketConn> {
 public:
  SocketConn(std::shared_ptr<net::io_context> ioc, GenericSocket sock, std::string pending,
             std::string remote, std::shared_ptr<WsRegistry> registry)
      : ioc_(std::move(ioc)),
        sock_(std::move(sock)),
        pending_(std::move(pending)),
        remote_(std::move(remote)),
        registry_(std::move(registry)) {}

  // Covers a connection dropped without Close; after DoClose the id is 0 and nothing is removed
  // twice.
  ~SocketConn() override {
    if (registry_id_ != 0) registry_->Remove(registry_id_);
  }

  // Before first use. False when the server is gone: the socket is closed.
  bool Register() {
    // weak_from_this works only once a shared_ptr owns the object, so this cannot move into the
    // constructor. The weak reference keeps the registry from prolonging the connection's life.
    std::weak_ptr<SocketConn> weak = weak_from_this();
    registry_id_ = registry_->Add([weak] {
      if (auto c = weak.lock()) c->Close();
    });
    if (registry_id_ != 0) return true;
    closed_ = true;
    beast::error_code ec;
    sock_.close(ec);
    return false;
  }

  // A max of 0 is raised to 1, because a zero-length result would look like end of stream to the
  // caller.
  void Read(size_t max, ReadDone done) override {
    net::post(sock_.get_executor(), [self = shared_from_this(), max, done = std::move(done)] {
      self->DoRead(std::max<size_t>(max, 1), done);
    });
  }

  void Write(std::string bytes, WriteDone done) override {
    // Writes go out in the order posted, one at a time: a second async_write on the socket before
    // the first ends could interleave their bytes.
    net::post(sock_.get_executor(),
              [self = shared_from_this(), b = std::move(bytes), done = std::move(done)]() mutable {
                if (self->closed_) {
                  if (done) done(Unavailable("write: use of closed connection"));
                  return;
                }
                self->queue_.push_back({std::move(b), std::move(done)});
                if (!self->writing_) self->WriteNext();
              });
  }

  // The half-close waits for the queue. With two writes outstanding, WriteNext sends both, then
  // finds the queue empty and shuts down the sending side.
  void CloseWrite() override {
    net::post(sock_.get_executor(), [self = shared_from_this()] {
      self->close_write_ = true;
      if (!self->writing_) self->WriteNext();
    });
  }

  void Close() override {
    // Set before the post, so Closed() is true at once and operations already posted fail when
    // they run. The socket itself is closed only on the I/O thread.
    closed_ = true;
    net::post(sock_.get_executor(), [self = shared_from_this()] { self->DoClose(); });
  }

  bool Closed() const override { return closed_.load(); }
  std::string RemoteAddr() const override { return remote_; }

 private:
  struct Pending {
    std::string bytes;
    WriteDone done;
  };

  static tl::unexpected<Error> ClosedError(std::string_view op) {
    return Unavailable(fmt::format("{}: use of closed connection", op));
  }

  void DoRead(size_t max, const ReadDone& done) {
    if (closed_) return done(ClosedError("read"));
    // Read-ahead bytes are served before the socket is touched: with 10 pending and max 4, this
    // returns 4 and leaves 6 for later reads.
    if (!pending_.empty()) {
      size_t n = std::min(max, pending_.size());
      std::string out = pending_.substr(0, n);
      pending_.erase(0, n);
      return done(std::move(out));
    }
    sock_.async_wait(GenericSocket::wait_read,
                     [self = shared_from_this(), max, done](beast::error_code ec) {
                       // Tested before ec, so a wait aborted by closing reports a closed
                       // connection rather than a cancelled operation.
                       if (self->closed_) return done(ClosedError("read"));
                       if (ec) return done(Unavailable("read: " + ec.message()));
                       self->ReadReady(max, done);
                     });
  }

  void ReadReady(size_t max, const ReadDone& done) {
    // Readiness can be stale: read without blocking, and wait again when
    // nothing is there after all.
    thread_local std::array<char, 64 * 1024> scratch;
    // The scratch buffer is shared by the connections on this thread, which works because the
    // bytes are copied out before done runs. It also caps a read: a max of 100000 yields at most
    // 65536 bytes.
    size_t want = std::min(max, scratch.size());
    ssize_t n;
    do {
      n = ::recv(sock_.native_handle(), scratch.data(), want, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return done(std::string(scratch.data(), static_cast<size_t>(n)));
    // The peer has finished sending; success with an empty string is how callers see end of
    // stream.
    if (n == 0) return done(std::string());
    if (errno == EAGAIN || errno == EWOULDBLOCK) return DoRead(max, done);
    done(Unavailable(fmt::format("read: {}", std::strerror(errno))));
  }

  void WriteNext() {
    if (closed_) return;
    if (queue_.empty()) {
      if (close_write_) {
        beast::error_code ec;
        sock_.shutdown(GenericSocket::shutdown_send, ec);
      }
      return;
    }
    writing_ = true;
    // The buffer only points at the bytes, so they need a fixed address until the write completes;
    // the handler's shared item provides it.
    auto item = std::make_shared<Pending>(std::move(queue_.front()));
    queue_.pop_front();
    net::async_write(sock_, net::buffer(item->bytes),
                     [self = shared_from_this(), item](beast::error_code ec, size_t) {
                       self->writing_ = false;
                       if (ec) {
                         // Chosen before DoClose, which sets closed_ and would hide the real
                         // cause.
                         Status err = self->closed_ ? ClosedError("write")
                                                    : Unavailable("write: " + ec.message());
                         self->DoClose();
                         if (item->done) item->done(std::move(err));
                         return;
                       }
                       if (item->done) item->done(Ok());
                       self->WriteNext();
                     });
  }

  void DoClose() {
    closed_ = true;
    // closed_ cannot serve as this guard: Close sets it before posting, so the teardown would be
    // skipped.
    if (torn_down_) return;
    torn_down_ = true;
    beast::error_code ec;
    sock_.close(ec);  // pending operations end with operation_aborted
    // A write in flight has already left the queue and is answered by its own handler, so no
    // callback runs twice.
    auto queued = std::exchange(queue_, {});
    for (auto& p : queued) {
      if (p.done) p.done(ClosedError("write"));
    }
    if (registry_id_ != 0) registry_->Remove(std::exchange(registry_id_, 0));
  }

  // Declared before sock_, since members are destroyed in reverse order.
  const std::shared_ptr<net::io_context> ioc_;  // outlives the socket
  GenericSocket sock_;
  std::string pending_;  // read ahead before the hand-over
  const std::string remote_;
  const std::shared_ptr<WsRegistry> registry_;
  // 0 means not registered.
  uint64_t registry_id_ = 0;
  std::atomic<bool> closed_{false};
  // The I/O thread's own.
  std::deque<Pending> queue_;
  bool writing_ = false;
  bool close_write_ = false;
  bool torn_down_ = false;
};

// Gives an empty string when there is no peer address or it is not IP, as with a Unix socket.
std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return "";
  tcp::endpoint ep;
  std::memcpy(ep.data(), &ss, std::min<size_t>(len, ep.capacity()));
  ep.resize(len);
  return AddrText(ep);
}

}  // namespace

Result<std::shared_ptr<AsyncConn>> NewAsyncConn(const IoLoopImpl& loop, int fd,
                                                std::string pending, std::string remote) {
  // The local address is read only to learn the socket's family, which assign needs.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Unavailable(fmt::format("adopt: {}", std::strerror(err)));
  }
  int family = ss.ss_family;
  GenericSocket sock(*loop.ioc);
  beast::error_code ec;
  sock.assign(net::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), fd, ec);
  // Until assign succeeds the descriptor is still ours to close; afterwards sock owns it.
  if (ec) {
    ::close(fd);
    return Unavailable("adopt: " + ec.message());
  }
  sock.non_blocking(true, ec);
  if (remote.empty()) remote = PeerText(fd);
  auto conn = std::make_shared<SocketConn>(loop.ioc, std::move(sock), std::move(pending),
                                           std::move(remote), loop.registry);
  if (!conn->Register()) return Unavailable("adopt: the server has stopped");
  return std::shared_ptr<AsyncConn>(conn);
}

}  // namespace detail

using namespace detail;  // NOLINT: the Asio aliases of this package

namespace {

// One dial under way; on its loop's thread once started.
struct DialOp {
  DialOp(net::io_context& ioc, std::string w, AsyncConnDone d)
      : resolver(ioc), sock(ioc), what(std::move(w)), done(std::move(d)) {}

  // Reports the outcome at most once; later handlers see finished and return. On success the
  // descriptor has already left sock, so only a failure closes it.
  void Finish(Result<std::shared_ptr<AsyncConn>> r) {
    if (finished) return;
    finished = true;
    beast::error_code ec;
    resolver.cancel();
    if (!r.has_value()) sock.close(ec);
    auto fn = std::move(done);
    fn(std::move(r));
  }

  tcp::resolver resolver;
  tcp::socket sock;
  const std::string what;
  AsyncConnDone done;
  bool finished = false;
  Context::Registration on_end;  // dropped with the op
};

}  // namespace

// Errors found before the dial starts reach done on the caller's thread; later outcomes arrive on
// the loop's thread.
void IoLoop::Dial(const Context& ctx, std::string host, uint16_t port, AsyncConnDone done) const {
  const std::string what = fmt::format("dial tcp {}:{}", host, port);
  // "[::1]" becomes "::1" for the resolver, while what keeps the brackets for messages.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (!impl_) return done(Unavailable(what + ": no I/O loop"));
  if (ctx.Done()) return done(WrapErr(what, ctx.Err().error()));
  auto loop = impl_;
  auto op = std::make_shared<DialOp>(*loop->ioc, what, std::move(done));
  // The context's end (cancellation or deadline) abandons the dial.
  std::weak_ptr<DialOp> weak = op;
  // The op holds this registration, so a strong reference here would let the two keep each other
  // alive. Posting keeps Finish on the loop's thread, as finished has no lock.
  op->on_end = ctx.AfterFunc([loop, weak, ctx] {
    net::post(*loop->ioc, [weak, ctx] {
      if (auto o = weak.lock()) o->Finish(WrapErr(o->what, ctx.Err().error()));
    });
  });
  net::post(*loop->ioc, [op, loop, host = std::move(host), port] {
    // The context may have ended before this ran, with its Finish posted first.
    if (op->finished) return;
    op->resolver.async_resolve(
        host, std::to_string(port),
        [op, loop](beast::error_code ec, const tcp::resolver::results_type& results) {
          if (op->finished) return;
          if (ec) return op->Finish(Unavailable(fmt::format("{}: {}", op->what, ec.message())));
          net::async_connect(
              op->sock, results, [op, loop](beast::error_code cec, const tcp::endpoint& ep) {
                if (op->finished) return;
                if (cec) {
                  return op->Finish(Unavailable(fmt::format("{}: {}", op->what, cec.message())));
                }
                beast::error_code ignored;
                op->sock.set_option(tcp::no_delay(true), ignored);
                // Takes the descriptor out of sock so NewAsyncConn can own it and wrap it in its
                // generic socket.
                int fd = op->sock.release(ignored);
                if (ignored) {
                  return op->Finish(Unavailable(fmt::format("{}: {}", op->what, ignored.message())));
                }
                op->Finish(NewAsyncConn(*loop, fd, "", AddrText(ep)));
              });
        });
  });
}

Result<std::shared_ptr<AsyncConn>> IoLoop::Adopt(RawConn& conn) const {
  if (!impl_) return Unavailable("adopt: no I/O loop");
  ASSIGN_OR_RETURN(RawConn::Released r, conn.Release());
  return NewAsyncConn(*impl_, r.fd, std::move(r.pending), std::move(r.remote_addr));
}

// True means queued, not run; on false, fn is dropped uncalled.
bool IoLoop::Post(std::function<void()> fn) const {
  if (!impl_ || impl_->ioc->stopped()) return false;
  net::post(*impl_->ioc, std::move(fn));
  return true;
}

// Relays both ways until either direction ends. If a reaches end of stream, End closes both and
// running drops from 2 to 1; the other direction then fails on its closed connection, drops it to
// 0 and calls done once.
void Join(std::shared_ptr<AsyncConn> a, std::shared_ptr<AsyncConn> b, std::function<void()> done) {
  struct State {
    std::shared_ptr<AsyncConn> a, b;
    std::function<void()> done;
    // Atomic because the two connections may belong to different loops, and so end on different
    // threads.
    std::atomic<int> running{2};

    void End() {
      a->Close();
      b->Close();
      if (running.fetch_sub(1) == 1 && done) done();
    }
  };
  constexpr size_t kChunk = 32 * 1024;
  auto st = std::make_shared<State>();
  st->a = std::move(a);
  st->b = std::move(b);
  st->done = std::move(done);
  // One direction: read, write, and only then read again, so a slow reader
  // on one side holds back the other.
  struct Pump {
    // The raw pointers stay valid because each callback holds st, which owns both connections.
    static void Run(std::shared_ptr<State> st, AsyncConn* from, AsyncConn* to) {
      from->Read(kChunk, [st, from, to](Result<std::string> got) {
        if (!got.has_value() || got->empty()) return st->End();
        to->Write(std::move(*got), [st, from, to](Status w) {
          if (!w.has_value()) return st->End();
          Run(st, from, to);
        });
      });
    }
  };
  Pump::Run(st, st->a.get(), st->b.get());
  Pump::Run(st, st->b.get(), st->a.get());
}

}  // namespace tolvanix::httpx
