// The HTTP/1.1 server: asynchronous accept and socket I/O on a few I/O
// threads; each parsed request runs the Engine on a worker thread from a pool
// that grows on demand up to a cap. A buffered Response is written back by the
// I/O side; a streamed one through a writer that waits for each write, so slow
// clients push back on the handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "httpx/router.h"

namespace tolvanix::httpx {

struct ServerOptions {
  // From accepting a connection (or the first byte of a request on a
  // kept-alive one) until the request headers are complete.
  std::chrono::milliseconds header_timeout{10'000};
  // For reading the whole request body.
  std::chrono::milliseconds body_timeout{60'000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{120'000};
  // Per socket write of an answer; 0: none (streams pace themselves).
  std::chrono::milliseconds write_timeout{0};
  // Open HTTP connections; accepting pauses at the cap. Upgraded and hijacked
  // connections no longer count.
  size_t max_connections = 10'000;
  // Body cap for routes that set none (RouteRef::MaxBody); 413 beyond.
  int64_t max_body_bytes = 10 << 20;
  // Request line plus headers; 431 beyond.
  uint32_t max_header_bytes = 1 << 20;
  // I/O threads, each with an event loop of its own; connections are spread
  // over them at accept. Relays forward and answer on them as well, hence
  // more than the sockets alone would need. 0: min(8, hardware threads).
  size_t io_threads = 0;
  // Worker threads that run handlers; requests beyond wait for a free one.
  size_t max_workers = 1024;
  // Worker threads beyond max_workers that only routes marked Essential()
  // use, so they answer however many long requests hold the others; 0: such
  // routes share the pool.
  size_t reserved_workers = 64;
  // Worker threads for routes marked HandsOff(), whose requests queue for
  // them beyond; 0: such routes share the pool.
  size_t hand_off_workers = 64;
  std::chrono::milliseconds worker_idle_exit{60'000};
  // The limit of Shutdown() without an argument.
  std::chrono::milliseconds shutdown_limit{30'000};
};

class Server {
 public:
  // The engine must outlive the server.
  Server(const Engine& engine, ServerOptions opts = {});
  // Forces whatever is still open closed and waits for the worker threads,
  // which end once their handlers return (handlers must honour req.ctx).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "host:port" (":8080" for every interface, "127.0.0.1:0" for a
  // free loopback port) and starts serving in the background. Fails when the
  // engine has a registration error or the address cannot be bound.
  Status Start(std::string_view address);
  // The bound port (after Start).
  uint16_t port() const;

  // Stops accepting, closes idle connections and waits up to `limit` for
  // active requests to finish. Past the limit the remaining connections are
  // closed, their request contexts cancelled, and the error "context deadline
  // exceeded" (kDeadlineExceeded) returned. Upgraded connections are not
  // waited for.
  Status Shutdown(std::chrono::milliseconds limit);
  Status Shutdown();  // with options.shutdown_limit

  // Runs fn in Shutdown as accepting stops, before the wait (its time counts
  // against the limit): the place to end long-lived streams (event streams,
  // WebSocket clients) that would otherwise hold the wait to its limit. Hooks
  // run once, in the order given; register them before Shutdown.
  void OnShutdown(std::function<void()> fn);

  // Drops every WebSocket and asynchronous raw connection still open
  // (without a close frame). Connections hijacked with the blocking
  // Response::Hijack belong to their handlers and are not tracked.
  void CloseUpgraded();

  // Counts for tests and metrics.
  size_t open_connections() const;
  size_t active_requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvanix::httpx
