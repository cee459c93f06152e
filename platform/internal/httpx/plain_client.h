// Internal to httpx: the asynchronous client's own transport for plain
// HTTP/1.1 without a proxy (the A2A forward to agents), on Asio. A few
// threads each drive many exchanges and keep their connections alive per
// origin, and so does each server I/O thread an exchange is started for;
// limits, error kinds and texts are those of the libcurl transport, which
// carries everything else (TLS, proxies, unix sockets, redirects, streamed
// bodies).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "httpx/client.h"

namespace tolvanix::httpx::detail {

class PlainClient {
 public:
  PlainClient(const ClientOptions& opts, size_t threads);
  ~PlainClient();  // Stop()
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  // Starts the exchange as AsyncClient::Do when this transport carries it
  // (an http:// URL it can read, no proxy from the environment in the way,
  // options it honours) and returns true; req and done are then taken.
  // Returns false and leaves both as they were otherwise.
  bool Start(const Context& ctx, ClientRequest& req, AsyncClient::Done& done, const IoLoop* on);

  // Ends every exchange under way with kCanceled, closes the kept
  // connections and joins the threads. Later calls fail at once.
  void Stop();

  size_t in_flight() const;

  struct Loop;

 private:
  const ClientOptions& opts_;
  bool proxied_ = false;  // a proxy is set in the environment
  std::string no_proxy_;  // hosts reached directly even so
  // The state kept for one server I/O thread (made on its first exchange).
  Loop* GuestLoop(const IoLoop& on);

  size_t max_idle_;  // kept connections per loop
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
  mutable std::mutex guests_mu_;
  std::vector<std::unique_ptr<Loop>> guests_;  // guarded by guests_mu_
  bool stopped_ = false;                       // guarded by guests_mu_
};

}  // namespace tolvanix::httpx::detail
