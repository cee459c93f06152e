// A facade over one server-side WebSocket connection. The socket is driven on
// the server's I/O threads (one read loop and one ordered write queue per
// connection, ping/pong), so any thread may call Read, Write and Close without
// two threads ever touching the stream. A connection is used either blocking
// (Read, Write) or, to cost no thread while it stays open, asynchronously
// (Receive, Send, OnClose).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tolvanix::httpx {

struct Message {
  enum class Type { kText, kBinary };
  Type type = Type::kText;
  std::string data;

  static Message Text(std::string s) { return {Type::kText, std::move(s)}; }
  static Message Binary(std::string s) { return {Type::kBinary, std::move(s)}; }
};

struct WebSocketOptions {
  // Largest message accepted; a bigger one closes the connection (1009).
  // 0 keeps the WebSocket layer's default (16 MiB).
  uint64_t read_limit = 0;
  // A ping goes out at this interval; 0 sends none.
  std::chrono::milliseconds ping_interval{0};
  // The connection is dropped when nothing (a pong counts) arrived from the
  // peer for this long while it is being read; 0 sets no deadline.
  std::chrono::milliseconds read_deadline{0};
  // Bound on the closing handshake started by Close().
  std::chrono::milliseconds close_timeout{5000};
  // Messages held for Read before the connection stops reading (back-pressure).
  // Unused once Receive took over.
  size_t inbox_limit = 64;
  // Called with the Origin header ("" when absent); false refuses with 403.
  // Unset: every origin is accepted.
  std::function<bool(std::string_view origin)> check_origin;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The next message. Fails once the connection has ended (messages already
  // received are handed out first) or when ctx ends (the connection stays open).
  virtual Result<Message> Read(const Context& ctx) = 0;
  // Queues the message behind earlier ones and waits until it is written.
  virtual Status Write(Message msg) = 0;
  // Queues the messages in order and waits until the last is written (or the
  // connection fails). The default writes them one by one.
  virtual Status WriteBatch(std::vector<Message> msgs);
  // Asynchronous receiving: from now on every message goes to on_message,
  // those already held for Read first, on an I/O thread; it must not block.
  // Read is not to be used afterwards. The end is reported through OnClose.
  virtual void Receive(std::function<void(Message)> on_message) = 0;
  // Queues the messages behind earlier ones and returns at once. done (may
  // be empty) runs once the last is written or the connection failed, on an
  // I/O thread; it runs inside Send only when the connection has already
  // ended, and must not block.
  virtual void Send(std::vector<Message> msgs, std::function<void(Status)> done) = 0;
  // Sends a close frame after the queued messages and ends the connection
  // (bounded by close_timeout). Safe from any thread, any number of times.
  virtual void Close(int code = 1000, std::string_view reason = "") = 0;
  // Drops the connection at once, without a close frame.
  virtual void CloseNow() = 0;
  virtual bool Closed() const = 0;
  // Runs fn once when the connection ends (at once when it already has). fn
  // runs on an I/O thread and must not block.
  virtual void OnClose(std::function<void()> fn) = 0;
  // Why the connection ended ("" while open).
  virtual std::string CloseReason() const = 0;
};

}  // namespace tolvanix::httpx
