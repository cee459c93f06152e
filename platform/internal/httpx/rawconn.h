// A raw, blocking byte stream over a TCP connection: a hijacked client
// connection (Response::Hijack) or an outbound one (DialTCP). Used to relay
// protocol upgrades. Read and Write may run on two threads at once; Close and
// CloseWrite are safe from any thread and wake blocked calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tolvanix::httpx {

class RawConn {
 public:
  virtual ~RawConn() = default;
  // Reads some bytes; 0 means the peer finished sending.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all the bytes.
  virtual Status Write(std::string_view bytes) = 0;
  // Ends the sending direction (the peer reads end-of-stream).
  virtual void CloseWrite() = 0;
  // Ends both directions; blocked Read and Write return.
  virtual void Close() = 0;
  virtual std::string RemoteAddr() const = 0;

  // What Release hands over.
  struct Released {
    int fd = -1;
    std::string pending;  // bytes already read from the socket, not yet returned
    std::string remote_addr;
  };
  // Gives up the socket (for IoLoop::Adopt); afterwards this object is
  // closed. Not while a call is under way. The default cannot.
  virtual Result<Released> Release();
};

// Connects to host:port; the context bounds name resolution and connect.
Result<std::shared_ptr<RawConn>> DialTCP(const Context& ctx, std::string_view host, uint16_t port);

namespace detail {
// Wraps a connected blocking socket; `pending` holds bytes already read from it.
std::shared_ptr<RawConn> NewRawConn(int fd, std::string pending, std::string remote_addr);
}  // namespace detail

}  // namespace tolvanix::httpx
