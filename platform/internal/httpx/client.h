// Outbound HTTP client on libcurl: agents, outside APIs and the Docker Engine
// (over its unix socket). Blocking calls bounded by a Context; connections are
// kept per Client and reused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvanix::httpx {

class IoLoop;

namespace detail {
class PlainClient;
}

using ClientHeaders = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
  std::string method = "GET";
  std::string url{};
  ClientHeaders headers{};  // sent as given; names must be tokens, values one line
  std::string body{};
};

struct ClientResponse {
  int status = 0;
  ClientHeaders headers{};  // in arrival order, repeats kept
  std::string body{};
  // The first value of the header (name compared case-insensitively); "" when absent.
  std::string Header(std::string_view name) const;
};

// What went wrong, recovered from a returned Error with KindOf. A time-out or a
// cancellation is reported as such even when it strikes after the headers.
enum class ClientErrorKind {
  kBuild,         // the request cannot be built: bad URL, scheme, method or header
  kRefused,       // no connection: refused, unreachable, name not resolved, no socket
  kTimeout,       // the client time-out or the context deadline (code kDeadlineExceeded)
  kReset,         // the connection was reset or closed before a response arrived
  kAfterHeaders,  // the exchange failed after the response headers were received
  kTooLarge,      // the response body is over max_response_bytes
  kCanceled,      // the context was cancelled or the stream's sink stopped (code kCanceled)
  kOther,         // anything else (TLS, protocol errors, ...)
};

std::string_view KindName(ClientErrorKind kind);

struct ClientOptions {
  // Bound on each whole exchange; 0 leaves only the context's deadline.
  std::chrono::milliseconds timeout{0};
  // Bound on opening a connection; 0: libcurl's own (five minutes), within timeout.
  std::chrono::milliseconds connect_timeout{0};
  // Cap on a buffered body (Do); Stream leaves the amount to its sink.
  size_t max_response_bytes = 10 << 20;
  // When set, every connection goes to this unix socket (URLs stay http://localhost/...).
  std::string unix_socket{};
  // Off: a 3xx is returned as it came.
  bool follow_redirects = false;
  // Transfers (each with its kept-alive connections) kept for reuse between
  // calls; concurrent calls beyond it open connections that close afterwards.
  // AsyncClient keeps a share of it per thread: each of its own, and each
  // server I/O thread it runs exchanges on.
  size_t max_idle_transfers = 64;
  // Hosts reached without a proxy from the environment (the NO_PROXY
  // setting, comma-separated); loopback always is.
  std::string no_proxy{};
};

// NO_PROXY, else no_proxy, else ""; start-up reads it once.
std::string NoProxyFromEnv();

// Safe for concurrent use from many threads; copies share one connection pool.
class Client {
 public:
  explicit Client(ClientOptions opts = {});

  // One buffered exchange. The context's deadline bounds the whole exchange and
  // its cancellation aborts it at once. A body over max_response_bytes fails with
  // kTooLarge, never a cut body.
  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req);

  // The same exchange streamed: on_headers(status, headers) once the final
  // headers are in, then on_data for each body chunk as it arrives; on_data
  // returning false aborts (kCanceled). An exception thrown by a callback
  // aborts the exchange and is rethrown to the caller.
  Status Stream(const Context& ctx, const ClientRequest& req,
                const std::function<void(int, const ClientHeaders&)>& on_headers,
                const std::function<bool(std::string_view)>& on_data);

  const ClientOptions& options() const { return opts_; }

 private:
  struct Pool;
  // Both calls: max_body caps the body, nullopt leaves it to the sink.
  Status Run(const Context& ctx, const ClientRequest& req,
             const std::function<void(int, const ClientHeaders&)>& on_headers,
             const std::function<bool(std::string_view)>& on_data, std::optional<size_t> max_body);

  ClientOptions opts_;
  std::shared_ptr<Pool> pool_;
};

// The asynchronous form of Client, for waits that may last long (the A2A
// forward): a transfer holds no thread while it waits. A few threads of its
// own each drive many transfers; each keeps the connections it opened alive
// per origin for later transfers. Limits, redirects and error kinds are those
// of Client with the same options. Buffered plain-HTTP exchanges without a
// proxy go over a lean transport of its own; the rest over libcurl.
class AsyncClient {
 public:
  // io_threads 0: min(4, hardware threads).
  explicit AsyncClient(ClientOptions opts = {}, size_t io_threads = 0);
  // Stop().
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // The outcome of one exchange. After an error, resp.status is set when the
  // answer's status line and headers had arrived, and resp.body holds what
  // arrived of the body.
  using Done = std::function<void(Status, ClientResponse)>;

  // Starts one buffered exchange (Client::Do). The context's deadline bounds
  // it and its cancellation ends it at once, closing the connection. done
  // runs exactly once: on one of the client's threads, or before Do returns
  // when the request cannot start. It must not block.
  //
  // With `on` (a server I/O thread, from Response::Loop), a plain exchange
  // runs on that thread instead, with connections kept there: the request
  // that waits for it is served there too, so no thread hands it on. It
  // starts at once when Do is called on that thread. The server's stop
  // waits for it, so its context should be one the server cancels (the
  // request's).
  void Do(const Context& ctx, ClientRequest req, Done done, const IoLoop* on = nullptr);

  // What a streamed body's receiver did with a piece.
  enum class Take {
    kTaken,
    // Not taken yet: the transfer pauses until the resume function handed
    // with the piece is called (from any thread, while the client lives),
    // then offers the piece again.
    kLater,
    kStop,  // aborts the exchange (kCanceled)
  };
  using Resume = std::function<void()>;
  using OnHeaders = std::function<void(int, const ClientHeaders&)>;
  using OnData = std::function<Take(std::string_view, const Resume&)>;

  // The streamed exchange (Client::Stream) without a thread: on_headers
  // once the final headers are in, on_data for each body piece as it
  // arrives, then done with the outcome. No cap on the body. Callbacks run
  // on one of the client's threads and must not block; done runs exactly
  // once, as for Do.
  void Stream(const Context& ctx, ClientRequest req, OnHeaders on_headers, OnData on_data,
              std::function<void(Status)> done);

  // Ends every exchange under way with kCanceled and joins the threads; later
  // calls fail at once. Idempotent.
  void Stop();

  // Exchanges started and not yet done.
  size_t in_flight() const;

  struct Loop;

 private:
  // The libcurl loops, started on first use; see Do for which transport.
  Loop* NextLoop();  // nullptr once stopped
  detail::PlainClient* Plain();

  ClientOptions opts_;
  size_t threads_;
  std::once_flag loops_once_, plain_once_;
  std::vector<std::unique_ptr<Loop>> loops_;                   // set once, under loops_once_
  std::unique_ptr<detail::PlainClient> plain_;                 // set once, under plain_once_
  std::atomic<bool> loops_ready_{false}, plain_ready_{false};  // for in_flight
  std::atomic<size_t> next_{0};
  std::atomic<bool> stopped_{false};
};

// The kind of an error returned by Client (kept through Wrap); kOther for any
// other error. The kind travels as the Error's sentinel.
ClientErrorKind KindOf(const Error& e);

}  // namespace tolvanix::httpx
