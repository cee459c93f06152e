// Test-only: a small HTTP/WebSocket client over Beast for this package's
// tests. Every operation is bounded, so a server fault fails the test instead
// of hanging it.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvanix::httpx::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Applies to a single Await call, not to a whole test, so a test of several operations can wait
// this long for each one. An operation that finishes early returns early.
inline constexpr std::chrono::seconds kOpBound{10};

// Runs one asynchronous operation started by `start(handler)` to completion.
template <typename Start>
beast::error_code Await(net::io_context& ioc, Start&& start) {
  // Stays empty until the handler runs, which tells "never completed" apart from "completed
  // without an error", since a successful error_code is also a value.
  std::optional<beast::error_code> result;
  // The trailing pack swallows further handler arguments such as a byte count, so one handler fits
  // connects, reads and writes.
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  // The io_context counts as stopped once a previous run has used up its work; without restart()
  // the next run_for would return at once and the operation would look unfinished.
  ioc.restart();
  ioc.run_for(kOpBound);
  if (!result) throw std::runtime_error("test client: operation did not complete");
  return *result;
}

using Reply = http::response<http::string_body>;

// One client connection (kept alive across requests).
class Conn {
 public:
  explicit Conn(uint16_t port) : stream_(ioc_) {
    auto ec = Await(ioc_, [&](auto h) {
      stream_.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), h);
    });
    if (ec) throw std::runtime_error("test client: connect: " + ec.message());
  }

  void SendRaw(std::string_view bytes) {
    // The bytes are not copied. They stay valid because Await holds this call until the write has
    // ended.
    auto ec = Await(ioc_, [&](auto h) { net::async_write(stream_, net::buffer(bytes), h); });
    if (ec) throw std::runtime_error("test client: write: " + ec.message());
  }

  // Sends a request; extra headers are (name, value) pairs.
  void Send(http::verb method, std::string_view target, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1");
    // set() replaces a field of the same name, so a Host passed by the caller overrides the
    // default above, and of a repeated name the last value stays.
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    // prepare_payload adds the Content-Length. An empty POST or PUT thus carries "Content-Length:
    // 0", while a GET without a body gets no length at all.
    if (!req.body().empty() || method == http::verb::post || method == http::verb::put) {
      req.prepare_payload();
    }
    auto ec = Await(ioc_, [&](auto h) { http::async_write(stream_, req, h); });
    if (ec) throw std::runtime_error("test client: write: " + ec.message());
  }

  // Reads one response; an error code (e.g. end of stream) is returned in ec.
  Reply Read(beast::error_code* ec_out = nullptr) {
    Reply res;
    http::response_parser<http::string_body> parser;
    // 64 << 20 is 67,108,864 bytes (64 MiB), above the parser's own default, so large test bodies
    // can be read.
    parser.body_limit(64 << 20);
    // buf_ may end up holding bytes that arrived behind this response. They are kept for the next
    // Read or for TakeBuffered.
    auto ec = Await(ioc_, [&](auto h) { http::async_read(stream_, buf_, parser, h); });
    if (ec_out) *ec_out = ec;
    // Throws only when the caller gave no ec_out. With one, a failed read yields a
    // default-constructed reply, so the caller has to look at the code first.
    if (ec && !ec_out) throw std::runtime_error("test client: read: " + ec.message());
    if (!ec) res = parser.release();
    return res;
  }

  Reply Do(http::verb method, std::string_view target, std::string body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    Send(method, target, std::move(body), std::move(headers));
    return Read();
  }

  // Reads whatever arrives until the server closes; returns it.
  std::string ReadToEof() {
    // Starts with what an earlier Read took off the socket beyond its response; those bytes will
    // not arrive again.
    std::string out = TakeBuffered();
    for (;;) {
      auto ec = ReadSome(&out, 4096);
      // Any error ends the loop, not only end of stream, and what was collected up to then is
      // returned.
      if (ec) return out;
    }
  }

  // Reads until the received bytes contain `needle`; returns all of them.
  std::string ReadUntil(std::string_view needle) {
    std::string out = TakeBuffered();
    // Searches the whole text again after each read, so a needle split over two reads is found.
    // The result may run on past the needle.
    while (out.find(needle) == std::string::npos) {
      auto ec = ReadSome(&out, 4096);
      if (ec) throw std::runtime_error("test client: read: " + ec.message());
    }
    return out;
  }

  // Reads exactly n bytes (after any buffered ones).
  std::string ReadExactly(size_t n) {
    std::string out = TakeBuffered();
    while (out.size() < n) {
      // Asks only for what is missing: with n = 10 and 4 bytes buffered it requests at most 6, so
      // later bytes stay in the socket.
      auto ec = ReadSome(&out, n - out.size());
      if (ec) throw std::runtime_error("test client: read: " + ec.message());
    }
    return out;
  }

  // Half-closes the connection: the server sees end of stream while its remaining output can still
  // be read here. The error is dropped because the peer may have closed already.
  void ShutdownWrite() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  void Close() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  net::io_context& ioc() { return ioc_; }
  beast::tcp_stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buf_; }

 private:
  std::string TakeBuffered() {
    std::string out = beast::buffers_to_string(buf_.data());
    // Emptying the buffer keeps the same bytes from being returned a second time.
    buf_.consume(buf_.size());
    return out;
  }

  // Appends up to max bytes that arrive to *out.
  beast::error_code ReadSome(std::string* out, size_t max) {
    char chunk[4096];
    size_t got = 0;
    auto ec = Await(ioc_, [&](auto h) {
      stream_.async_read_some(net::buffer(chunk, std::min(sizeof chunk, max)),
                              [&got, h](beast::error_code e, size_t k) mutable {
                                got = k;
                                h(e);
                              });
    });
    // Await passes on only the error code, so the byte count comes through got. It starts at 0,
    // which makes the append harmless when nothing arrived.
    out->append(chunk, got);
    return ec;
  }

  // Declared before stream_, which is built on it and has to be destroyed first.
  net::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
};

inline Reply Fetch(uint16_t port, http::verb method, std::string_view target, std::string body = "",
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  // A connection of its own for each call, closed when c goes out of scope.
  Conn c(port);
  return c.Do(method, target, std::move(body), std::move(headers));
}

// A WebSocket client connection.
class WsClient {
 public:
  WsClient(uint16_t port, std::string_view target,
           std::vector<std::pair<std::string, std::string>> headers = {})
      : ws_(ioc_) {
    auto ec = Await(ioc_, [&](auto h) {
      // The TCP connection must stand before the WebSocket handshake can run over it, hence the
      // connect on the lowest layer.
      beast::get_lowest_layer(ws_).async_connect(
          tcp::endpoint(net::ip::address_v4::loopback(), port), h);
    });
    if (ec) throw std::runtime_error("ws client: connect: " + ec.message());
    // Has to be set before async_handshake, which applies it to the upgrade request. The headers
    // are captured by copy because the stream keeps the decorator.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
      for (const auto& [k, v] : headers) r.set(k, v);
    }));
    ec = Await(ioc_, [&](auto h) { ws_.async_handshake("127.0.0.1", target, h); });
    if (ec) throw std::runtime_error("ws client: handshake: " + ec.message());
  }

  void Write(std::string_view data, bool text = true) {
    // Sets the frame type for messages started from here on, so it is set again before each write.
    ws_.text(text);
    auto ec = Await(ioc_, [&](auto h) { ws_.async_write(net::buffer(data), h); });
    if (ec) throw std::runtime_error("ws client: write: " + ec.message());
  }

  // The next message, or nullopt with ec set when the connection ended.
  std::optional<std::string> Read(beast::error_code* ec_out = nullptr) {
    // A fresh buffer per message is enough: the WebSocket stream itself keeps bytes that belong to
    // later frames.
    beast::flat_buffer buf;
    auto ec = Await(ioc_, [&](auto h) { ws_.async_read(buf, h); });
    if (ec_out) *ec_out = ec;
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }

  websocket::stream<beast::tcp_stream>& stream() { return ws_; }
  net::io_context& ioc() { return ioc_; }

 private:
  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
};

}  // namespace tolvanix::httpx::testing
