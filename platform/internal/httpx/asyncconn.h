// Asynchronous raw byte streams on the server's I/O threads: a client
// connection taken over by Deferred::Hijack, an outbound one from
// IoLoop::Dial, or a blocking RawConn handed over with IoLoop::Adopt. Nothing
// waits on a thread while such a connection is idle, so a relay that lasts
// hours costs memory, not a thread. Completions run on the connection's I/O
// thread and must not block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpx/rawconn.h"

namespace tolvanix::httpx {

class AsyncConn {
 public:
  using ReadDone = std::function<void(Result<std::string>)>;
  using WriteDone = std::function<void(Status)>;

  virtual ~AsyncConn() = default;

  // Reads what arrives next, at most max bytes; "" at the end of the stream.
  // One read at a time. Bytes read ahead before the hand-over come first.
  virtual void Read(size_t max, ReadDone done) = 0;
  // Queues bytes behind earlier writes; done (may be empty) runs once they
  // are written or the connection failed.
  virtual void Write(std::string bytes, WriteDone done) = 0;
  // After the queued writes, ends the sending direction.
  virtual void CloseWrite() = 0;
  // Ends both directions at once; a pending read and queued writes fail.
  // Safe from any thread, any number of times.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

namespace detail {
struct IoLoopImpl;
class PlainClient;
}  // namespace detail

using AsyncConnDone = std::function<void(Result<std::shared_ptr<AsyncConn>>)>;

// One of the server's I/O threads, handed to a handler (Response::Loop) for
// the waits it hands over. Copies share it. Connections made here are closed
// when the server is destroyed. An empty IoLoop (a Response without a
// server) fails every call.
class IoLoop {
 public:
  IoLoop() = default;

  bool valid() const { return impl_ != nullptr; }

  // Connects to host:port; ctx bounds name resolution and connect. done runs
  // once, on this loop (or at once when the loop is gone).
  void Dial(const Context& ctx, std::string host, uint16_t port, AsyncConnDone done) const;
  // Takes over a blocking connection: its socket and the bytes it read ahead.
  // The RawConn is unusable afterwards.
  Result<std::shared_ptr<AsyncConn>> Adopt(RawConn& conn) const;
  // Runs fn on this loop; false when the loop no longer runs work.
  bool Post(std::function<void()> fn) const;

  explicit IoLoop(std::shared_ptr<detail::IoLoopImpl> impl) : impl_(std::move(impl)) {}

 private:
  friend class detail::PlainClient;  // runs exchanges on the loop
  std::shared_ptr<detail::IoLoopImpl> impl_;
};

// Copies bytes both ways between a and b until either side ends or fails,
// then closes both and runs done (may be empty) once.
void Join(std::shared_ptr<AsyncConn> a, std::shared_ptr<AsyncConn> b,
          std::function<void()> done = nullptr);

}  // namespace tolvanix::httpx
