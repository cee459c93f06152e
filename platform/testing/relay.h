// A TCP relay on loopback for tests that take a peer away on purpose (the
// database going down for a moment) without touching the shared service: it
// forwards each connection to a target port until Break(), which drops the
// open connections and closes new ones as they come, until Restore().
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tolvanix::testing {

class TcpRelay {
 public:
  // Listens on a free loopback port and forwards to 127.0.0.1:target_port.
  static Result<std::unique_ptr<TcpRelay>> Start(int target_port);
  // A relay to the port of a PostgreSQL or Redis URL on loopback (its
  // scheme's default port when it names none); url() is that URL through it.
  static Result<std::unique_ptr<TcpRelay>> ForURL(const std::string& url);
  const std::string& url() const { return url_; }
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  // Connections made after Break() returns are closed at once; those open
  // now are cut (both ends see the connection closed).
  void Break();
  void Restore();

 private:
  TcpRelay() = default;
  void AcceptLoop();
  void Pump(int a, int b);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a byte on wake_[1] ends AcceptLoop
  int port_ = 0;
  int target_port_ = 0;
  std::string url_;
  std::mutex mu_;
  bool broken_ = false;              // guarded by mu_
  std::vector<int> open_;            // sockets of live connections; guarded by mu_
  std::vector<std::jthread> pumps_;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace tolvanix::testing
