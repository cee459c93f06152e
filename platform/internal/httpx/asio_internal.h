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

// The live WebSocket connections of one server, so the server can close them
// when it is destroyed.
class WsRegistry {
 public:
  uint64_t Add(std::weak_ptr<WebSocket> ws);
  void Remove(uint64_t id);
  void CloseAll();

 private:
  std::mutex mu_;
  uint64_t next_ = 1;                                   // guarded by mu_
  std::map<uint64_t, std::weak_ptr<WebSocket>> conns_;  // guarded by mu_
};

// Completes the handshake for `req` on `sock` (called on the socket's I/O thread)
// and reports the facade, or the failure, to `done`. `ioc` is kept alive by
// the connection so its socket can outlive the server.
void AcceptWebSocket(std::shared_ptr<net::io_context> ioc, tcp::socket sock,
                     std::shared_ptr<BeastRequest> req, Headers extra, WebSocketOptions opts,
                     std::shared_ptr<WsRegistry> registry,
                     std::function<void(Result<std::shared_ptr<WebSocket>>)> done);

}  // namespace tolvanix::httpx::detail
