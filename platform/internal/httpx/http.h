// The HTTP types handlers see: Headers, Request, Response and the streaming
// writer. No network library types appear here; the server (server.h) fills a
// Request, runs the handler chain on a worker thread and writes the Response.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "httpx/asyncconn.h"
#include "httpx/rawconn.h"
#include "httpx/websocket.h"

namespace tolvanix::httpx {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json; charset=utf-8";

// Header fields: names compared without regard to case, several values per
// name, arrival order kept.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // The first value of the name; "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the name by one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, for header names and tokens.
bool EqualFold(std::string_view a, std::string_view b);

using Params = std::vector<std::pair<std::string, std::string>>;

// What middleware hand on to later middleware and handlers.
struct RequestData {
  std::string route;              // matched route pattern; "" for the fallback
  std::string auth_token;         // bearer token accepted by an auth guard
  std::string auth_workspace_id;  // workspace that token belongs to
};

struct Request {
  std::string method;
  std::string target;     // the request line's target as sent
  std::string path;       // percent-decoded path
  std::string raw_path;   // path as sent
  std::string raw_query;  // after "?", as sent, without the "?"
  int version = 11;       // 10 or 11
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port" of the network peer ("[ip]:port" for IPv6)
  std::string host;         // Host header (or the host of an absolute target)
  Params params;            // route parameters
  // Ends when the client goes away, when the handler returns, or at forced
  // shutdown.
  Context ctx;
  RequestData data;

  // A route parameter; "" when absent.
  std::string Param(std::string_view name) const;
  // The first decoded value of a query key; "" when absent.
  std::string Query(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // The peer's IP without the port (and without brackets for IPv6).
  std::string ClientIP() const;
};

// Builds a request from a method and a request target ("/a/b?x=1" or an
// absolute URL); fails on a target that is not a valid path or has a bad
// percent-escape. Used by the server, and by tests that drive an Engine
// without sockets.
Result<Request> NewRequest(std::string method, std::string_view target, std::string body = "");

// Percent-decoding; plus_as_space for query texts. Fails on a bad escape.
Result<std::string> PercentDecode(std::string_view s, bool plus_as_space);

class Response;

namespace detail {
class DeferredState;
struct DeferredOwner;

// The server side of one response: implemented by the server's connection.
class Transport {
 public:
  virtual ~Transport() = default;
  // The state of an answer that the handler finishes later (Response::Defer).
  virtual std::shared_ptr<DeferredState> Defer(const Headers& base) = 0;
  // Sends the status line and headers now.
  virtual Status BeginStream(int status, const Headers& headers) = 0;
  // Sends body bytes and blocks until they are written.
  virtual Status WriteBody(std::string data) = 0;
  virtual Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(Response& res,
                                                              const WebSocketOptions& opts) = 0;
  virtual Result<std::shared_ptr<RawConn>> Hijack() = 0;
  // The I/O thread of this connection.
  virtual IoLoop Loop() = 0;
};
}  // namespace detail

// The blocking writer of a streamed answer. Write buffers up to a small
// amount and sends when full; Flush sends what is buffered. Both fail once the
// client has gone away, which is how a long-running stream notices it.
class StreamWriter {
 public:
  Status Write(std::string_view bytes);
  Status Flush();

 private:
  friend class Response;
  StreamWriter(Response* res, detail::Transport* transport) : res_(res), transport_(transport) {}
  Status Send();

  Response* res_;
  detail::Transport* transport_;  // null: bytes go into the Response's body
  std::string buffer_;
  std::optional<Error> failed_;
};

// An answer finished after its handler returned, from any thread and without
// a worker waiting for it (Response::Defer). Copies share one answer. It is
// either buffered (Finish, Json, Text, Error: the first completion wins) or
// streamed (Begin, then Write and End): writes are queued and sent by the
// I/O side, so they never block. The headers the response held at Defer
// (those of middleware) come first; a name given again replaces them.
//
// The answer ends when it is written, when the client goes away, at forced
// shutdown, or, for an open-ended stream, when graceful shutdown begins (the
// stream is ended cleanly after what is queued). Then ctx() is cancelled and the OnClose
// callbacks run, and later calls return false. When the last copy goes away
// unfinished, a buffered answer becomes a logged 500 and a stream is ended.
class Deferred {
 public:
  // Without an answer: every call is a no-op that returns false.
  Deferred() = default;

  // The request's context: cancelled when the answer ends (see above).
  const Context& ctx() const;

  bool Finish(int status, Headers headers, std::string body);
  bool Json(int status, const jsonx::Json& value, Headers headers = {});
  bool Text(int status, std::string_view body, std::string_view content_type = kTextPlain);
  bool Error(int status, std::string_view message);

  // How a stream meets graceful shutdown. An open-ended one (an event
  // stream, which never ends by itself) is ended cleanly at once. A bounded
  // one (a relayed page) is left to end by itself within the shutdown
  // limit, and is cut where the client sees it broken if it has not: ending
  // it cleanly would hand over a truncated body as a whole one.
  enum class Stream { kOpenEnded, kBounded };
  // Sends the status and headers; the body goes out chunked unless the
  // headers hold a Content-Length.
  bool Begin(int status, Headers headers = {}, Stream kind = Stream::kOpenEnded);
  bool Write(std::string bytes);
  // After what is queued, ends the body and the exchange.
  bool End();
  // Drops the connection: the client sees the answer cut.
  void Abort();
  // Instead of an answer, takes the client connection over as an
  // asynchronous raw connection (bytes the client sent ahead come first);
  // the handle writes the protocol answer itself. done runs once, on the
  // connection's I/O thread (at once when the answer has ended or was
  // already given, with an error). The answer ends as it is taken: ctx() is
  // cancelled and OnClose callbacks run after done.
  void Hijack(AsyncConnDone done);

  // Bytes accepted by Write and not yet written to the socket.
  size_t Queued() const;
  bool Closed() const;
  // fn runs once when the answer ends (at once when it already has), on the
  // thread that ends it, often an I/O thread: it must not block.
  void OnClose(std::function<void()> fn);
  // Runs fn on one of the server's worker threads: the place for blocking
  // work (database, Docker) that a completion on an I/O thread leads to.
  // Without a server, or once it stops taking work, fn runs here.
  void Post(std::function<void()> fn);
  // fn runs after each write of streamed bytes reached the socket, on an I/O
  // thread, so a producer that held back while Queued() was high resumes; it
  // must not block. A later call replaces it.
  void OnWritten(std::function<void()> fn);

 private:
  friend class Response;
  explicit Deferred(std::shared_ptr<detail::DeferredOwner> owner) : owner_(std::move(owner)) {}
  detail::DeferredState* state() const;
  std::shared_ptr<detail::DeferredOwner> owner_;
};

// The answer. A buffered answer (Json, Text, Error, Empty, Redirect) may be
// replaced until the handler chain ends; Stream, UpgradeWebSocket and Hijack
// commit at once, and later buffered answers are ignored.
class Response {
 public:
  // Without a transport (tests), Stream collects into body() and upgrades fail.
  explicit Response(detail::Transport* transport = nullptr);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  Headers headers;

  void Json(int status, const jsonx::Json& value);
  // Body with a content type; "text/plain; charset=utf-8" by default.
  void Text(int status, std::string_view body, std::string_view content_type = kTextPlain);
  // {"error": message}
  void Error(int status, std::string_view message);
  // A status with no body (and no Content-Type).
  void Empty(int status);
  void Redirect(int status, std::string_view location);

  // Sends the status and headers now and returns the writer for the body.
  // The body goes out chunked unless headers hold a Content-Length. Calling it
  // again returns the same writer.
  StreamWriter& Stream(int status);

  // Completes a WebSocket handshake. On a refused or malformed handshake the
  // error answer is already set on this Response (400, 403 or 405) and an
  // error returned.
  Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(const WebSocketOptions& opts = {});
  // Takes the raw connection; the handler writes the protocol answer itself.
  Result<std::shared_ptr<RawConn>> Hijack();
  // The I/O thread of the client connection: where the handler's
  // asynchronous waits go (dials, adopted connections), so a relay between
  // it and the client stays on one thread. Empty without a transport.
  IoLoop Loop();

  // Leaves the answer to the returned handle, to be finished after the
  // handler returns; answers set on this Response afterwards are ignored.
  // Calling it again returns a handle to the same answer. Without a
  // transport (tests) the handle's answer goes nowhere.
  Deferred Defer();

  // After a stream has begun: the connection is dropped at the end instead of
  // being finished cleanly, so the client sees the answer was cut.
  void Abort() { aborted_ = true; }

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  // Moves the buffered body out (for the server).
  std::string TakeBody() { return std::move(body_); }
  bool Written() const { return status_ != 0; }
  bool Streaming() const { return writer_ != nullptr; }
  bool Upgraded() const { return upgraded_; }
  bool Hijacked() const { return hijacked_; }
  bool Aborted() const { return aborted_; }
  bool IsDeferred() const { return deferred_ != nullptr; }
  // Committed: the status line is on the wire, the connection was taken or
  // the answer was left to a Deferred.
  bool Committed() const { return Streaming() || upgraded_ || hijacked_ || IsDeferred(); }
  // fn(status) with the answer's status: at once, or for a deferred answer
  // once it has been written (from the thread that ends it; it must not
  // block). For middleware that records answers (access log, metrics).
  void WhenAnswered(std::function<void(int status)> fn) const;
  // For the server: the deferred answer's state once the handler returned.
  const std::shared_ptr<detail::DeferredState>& deferred_state() const { return deferred_; }

 private:
  friend class StreamWriter;
  bool SetBuffered(int status);

  detail::Transport* transport_;
  int status_ = 0;
  std::string body_;
  std::unique_ptr<StreamWriter> writer_;
  bool upgraded_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  std::shared_ptr<detail::DeferredState> deferred_;
  std::weak_ptr<detail::DeferredOwner> deferred_owner_;  // the handles, while any lives
};

// The status that answers an error of this code: 400, 401, 403, 404, 409 for
// kFailedPrecondition, 503 for kUnavailable; every other code is a 500.
int HTTPStatus(const Error& e);

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<void(Request&, Response&, const Handler& next)>;

}  // namespace tolvanix::httpx
