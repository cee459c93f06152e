// Internal to httpx: the Asio/Beast pieces shared by the server and the
// WebSocket connection. Included only by httpx's own .cpp files.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "httpx/asyncconn.h"
#include "httpx/http.h"
#include "httpx/websocket.h"

namespace tolvanix::httpx::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using BeastRequest = http::request<http::string_body>;

// A one-shot result handed from an I/O thread to a blocked caller.
template <typename T>
class Waiter {
 public:
  void Set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_.emplace(std::move(value));
    cv_.notify_all();
  }
  T Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;  // guarded by mu_
};

// "ip:port", with brackets for IPv6.
std::string AddrText(const tcp::endpoint& ep);

// The live upgraded connections of one server (WebSockets and asynchronous
// raw connections), so the server can drop them when it stops or is
// destroyed.
class WsRegistry {
 public:
  uint64_t Add(std::weak_ptr<WebSocket> ws);
  // close_now drops the connection without waiting; 0 (nothing kept) once
  // Shut, when the caller must close at once.
  uint64_t Add(std::function<void()> close_now);
  void Remove(uint64_t id);
  void CloseAll();
  // CloseAll, and later Adds of closers are refused: the I/O threads stop.
  void Shut();

 private:
  std::mutex mu_;
  uint64_t next_ = 1;                                   // guarded by mu_
  bool shut_ = false;                                   // guarded by mu_
  std::map<uint64_t, std::function<void()>> conns_;     // guarded by mu_
};

// The I/O thread behind an IoLoop.
struct IoLoopImpl {
  std::shared_ptr<net::io_context> ioc;
  std::shared_ptr<WsRegistry> registry;
};

// Wraps a connected socket (taking the descriptor, closed on failure) as an
// AsyncConn on the loop; `pending` holds bytes already read from it.
Result<std::shared_ptr<AsyncConn>> NewAsyncConn(const IoLoopImpl& loop, int fd,
                                                std::string pending, std::string remote);

// Completes the handshake for `req` on `sock` (called on the socket's I/O thread)
// and reports the facade, or the failure, to `done`. `ioc` is kept alive by
// the connection so its socket can outlive the server.
void AcceptWebSocket(std::shared_ptr<net::io_context> ioc, tcp::socket sock,
                     std::shared_ptr<BeastRequest> req, Headers extra, WebSocketOptions opts,
                     std::shared_ptr<WsRegistry> registry,
                     std::function<void(Result<std::shared_ptr<WebSocket>>)> done);

}  // namespace tolvanix::httpx::detail
