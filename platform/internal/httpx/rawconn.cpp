/*
 * Blocking TCP streams on plain POSIX sockets, plus the dialling that creates outbound ones.
 * DialTCP resolves a host, tries its addresses in turn through ConnectWithin and wraps the first
 * connected socket by way of NewRawConn. The wrapper serves bytes that were read earlier before it
 * touches the socket, and owns the descriptor until it is destroyed or Release hands it on. An
 * atomic closed flag is what lets one thread end calls that run on another.
 */
#include "httpx/rawconn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace tolvanix::httpx {
namespace {

std::string Errno(int err) { return std::strerror(err); }

// Picks the address length from the family, so sa must be IPv4 or IPv6. The numeric flags avoid a
// name lookup, and IPv6 gets brackets to keep its colons apart from the port, as in "[::1]:443".
std::string SockaddrText(const sockaddr* sa) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::getnameinfo(sa, len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  if (sa->sa_family == AF_INET6) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

class PosixRawConn : public RawConn {
 public:
  PosixRawConn(int fd, std::string pending, std::string remote)
      : fd_(fd), pending_(std::move(pending)), remote_(std::move(remote)) {}
  ~PosixRawConn() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Drains pending_ first: with 10 pending bytes and a 4-byte buf, calls return 4, 4 and 2 before
  // the socket is read. The lock ends before recv, so a blocked read does not hold mu_.
  Result<size_t> Read(std::span<char> buf) override {
    {
      std::lock_guard lock(mu_);
      if (!pending_.empty()) {
        size_t n = std::min(buf.size(), pending_.size());
        std::copy_n(pending_.data(), n, buf.data());
        pending_.erase(0, n);
        return n;
      }
    }
    if (closed_) return Unavailable("read: use of closed connection");
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) {
        // recv also returns 0 after a local shutdown; closed_, set before that shutdown, tells it
        // from the peer's end of stream.
        if (n == 0 && closed_) return Unavailable("read: use of closed connection");
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) continue;
      return Unavailable("read: " + Errno(errno));
    }
  }

  // send may take only part of the data, so the loop goes on with the rest. After an error the
  // caller cannot tell how many bytes went out.
  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (closed_) return Unavailable("write: use of closed connection");
      // Without MSG_NOSIGNAL, sending to a broken connection would raise SIGPIPE, which by default
      // ends the process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Unavailable("write: " + Errno(errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }

  void Close() override {
    // shutdown wakes blocked calls; the descriptor itself is released by the
    // destructor so its number cannot be reused under a running call.
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  std::string RemoteAddr() const override { return remote_; }

  Result<Released> Release() override {
    std::lock_guard lock(mu_);
    if (closed_ || fd_ < 0) return Unavailable("release: use of closed connection");
    closed_ = true;
    // Leaving -1 behind keeps the destructor from closing a descriptor that now belongs to the
    // caller. The pending bytes precede whatever is still in the socket.
    return Released{std::exchange(fd_, -1), std::exchange(pending_, {}), remote_};
  }

 private:
  int fd_;  // -1 once released
  std::mutex mu_;
  std::string pending_;  // guarded by mu_
  const std::string remote_;
  std::atomic<bool> closed_{false};
};

// Connects a non-blocking socket, giving up when ctx ends.
Status ConnectWithin(const Context& ctx, int fd, const addrinfo* ai) {
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return Ok();
  if (errno != EINPROGRESS) return Unavailable(Errno(errno));
  for (;;) {
    RETURN_IF_ERROR(ctx.Err());
    int wait_ms = 100;
    if (auto left = ctx.Remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
      // Short waits let the loop notice a cancelled context. With 250 ms left it waits 100; with
      // 0.4 ms left the cast gives 0, raised to 1 so that poll does not spin.
      wait_ms = static_cast<int>(std::clamp<int64_t>(ms, 1, 100));
    }
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) return Unavailable(Errno(errno));
    if (r <= 0) continue;
    // The socket turns writable on failure as well as success; SO_ERROR says which.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Unavailable(Errno(err));
    return Ok();
  }
}

}  // namespace

Result<RawConn::Released> RawConn::Release() {
  return FailedPrecondition("release: this connection cannot be handed over");
}

namespace detail {
std::shared_ptr<RawConn> NewRawConn(int fd, std::string pending, std::string remote_addr) {
  return std::make_shared<PosixRawConn>(fd, std::move(pending), std::move(remote_addr));
}
}  // namespace detail

Result<std::shared_ptr<RawConn>> DialTCP(const Context& ctx, std::string_view host, uint16_t port) {
  std::string h(host);
  // getaddrinfo wants a bare IPv6 address, so "[::1]" becomes "::1".
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  const std::string where = fmt::format("dial tcp {}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) return Unavailable(fmt::format("{}: {}", where, ::gai_strerror(gai)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(res, ::freeaddrinfo);
  std::string last_err = "no address";
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_err = Errno(errno);
      continue;
    }
    auto st = ConnectWithin(ctx, fd, ai);
    if (!st.has_value()) {
      ::close(fd);
      // An ended context would fail the remaining addresses too, so only other errors move on to
      // the next one.
      if (IsCanceled(st.error()) || IsDeadlineExceeded(st.error())) {
        return WrapErr(where, st.error());
      }
      last_err = st.error().message();
      continue;
    }
    // Read and Write expect a blocking socket; left non-blocking, they would report EAGAIN as an
    // error.
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return detail::NewRawConn(fd, "", SockaddrText(ai->ai_addr));
  }
  return Unavailable(fmt::format("{}: {}", where, last_err));
}

}  // namespace tolvanix::httpx
