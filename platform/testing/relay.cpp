/*
 * Relays TCP connections: an acceptor thread pairs each client with a new connection to the
 * target, and a pump thread per pair copies the bytes. The mutex covers the broken flag and the
 * lists of sockets and pumps, so a connection is either refused by the acceptor or visible to
 * Break. Break only shuts sockets down; the pump that uses them closes them.
 */
#include "testing/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>
#include <string>

namespace tolvanix::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. A send may take only part of the buffer, hence the loop.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<TcpRelay>> TcpRelay::Start(int target_port) {
  std::unique_ptr<TcpRelay> r(new TcpRelay());
  r->target_port_ = target_port;
  r->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  // On failure the destructor closes whatever was opened, as unopened descriptors are still -1.
  if (r->listen_fd_ < 0 ||
      ::bind(r->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(r->listen_fd_, 64) != 0 ||
      ::getsockname(r->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(r->wake_, O_CLOEXEC) != 0) {
    return Internal(std::string("relay listen: ") + std::strerror(errno));
  }
  r->port_ = ntohs(addr.sin_port);
  r->acceptor_ = std::jthread([raw = r.get()] { raw->AcceptLoop(); });
  return r;
}

TcpRelay::~TcpRelay() {
  // The acceptor stops first, so no pump can be added after the list is taken below.
  if (acceptor_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    acceptor_.join();
  }
  Break();
  // Joined outside the lock, because each pump needs mu_ to finish.
  std::vector<std::jthread> pumps;
  {
    std::lock_guard lock(mu_);
    pumps.swap(pumps_);
  }
  pumps.clear();  // joins them: each ends once its sockets are cut
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

Result<std::unique_ptr<TcpRelay>> TcpRelay::ForURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed.has_value()) return InvalidArgument("relay: not a URL: " + url);
  boost::urls::url u(*parsed);
  // Without a port, a "redis" URL gives 6379 and any other scheme 5432.
  int target = u.has_port() ? u.port_number() : u.scheme() == "redis" ? 6379 : 5432;
  ASSIGN_OR_RETURN(auto relay, Start(target));
  // 0x7F000001 is 127.0.0.1. Only host and port change; credentials, path and query stay.
  u.set_host_ipv4(boost::urls::ipv4_address(0x7F000001));
  u.set_port_number(static_cast<uint16_t>(relay->port()));
  relay->url_ = std::string(u.buffer());
  return relay;
}

void TcpRelay::Break() {
  std::lock_guard lock(mu_);
  broken_ = true;
  // Shutdown wakes the pump's poll but keeps the descriptor number reserved until the pump closes
  // it.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void TcpRelay::Restore() {
  std::lock_guard lock(mu_);
  // Connections already cut stay cut; only new ones are forwarded again.
  broken_ = false;
}

void TcpRelay::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Held from the check of broken_ until the sockets are listed, so Break cannot slip in between
    // and miss this pair. Break therefore waits while a connect is in progress.
    std::lock_guard lock(mu_);
    if (broken_) {
      ::close(client);
      continue;
    }
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = Loopback(target_port_);
    if (upstream < 0 ||
        ::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      continue;
    }
    open_.push_back(client);
    open_.push_back(upstream);
    pumps_.emplace_back([this, client, upstream] { Pump(client, upstream); });
  }
}

// Copies bytes both ways until either side closes or fails, then closes both.
void TcpRelay::Pump(int a, int b) {
  char buf[16384];
  for (bool done = false; !done;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2 && !done; ++k) {
      if (p[k].revents == 0) continue;
      ssize_t n = ::recv(p[k].fd, buf, sizeof buf, 0);
      // Data from side k goes to side 1 - k. A recv of 0 or less ends both directions, and is
      // tested before n is cast to a size.
      done = n <= 0 || !WriteAll(p[1 - k].fd, buf, static_cast<size_t>(n));
    }
  }
  {
    // Unlisted before closing, or Break could shut down an unrelated socket that had been given
    // the same number.
    std::lock_guard lock(mu_);
    std::erase_if(open_, [&](int fd) { return fd == a || fd == b; });
  }
  ::close(a);
  ::close(b);
}

}  // namespace tolvanix::testing
