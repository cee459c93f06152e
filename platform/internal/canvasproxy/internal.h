// Internal to canvasproxy: the pieces shared by the HTTP relay
// (canvasproxy.cpp) and the upgrade relay (upgrade.cpp).
#pragma once

#include <atomic>
#include <charconv>
#include <functional>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpx/http.h"

namespace tolvanix::canvasproxy::internal {

// The canvas server: the scheme and authority of CANVAS_PROXY_URL.
struct Target {
  std::string scheme;     // lower case
  std::string host;       // name or address to dial (IPv6 without brackets)
  uint16_t port = 0;      // the URL's port, else the scheme's default
  std::string authority;  // host[:port] as written, for Host and the URL
};

// InvalidArgument when the URL does not parse; Unavailable when it parses but
// names no server to relay to (no scheme, no host, a port out of range).
Result<Target> ParseTarget(std::string_view url);

// Surrounding spaces and tabs removed.
std::string_view TrimSpace(std::string_view s);

// Calls fn for each non-empty element of a comma-separated header value.
template <typename Fn>
void ForEachToken(std::string_view list, Fn&& fn) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view token = TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!token.empty()) fn(token);
  }
}

// The whole text as a number in `base`; nullopt for an empty text, a sign,
// trailing bytes or overflow.
template <typename T>
std::optional<T> ParseNumber(std::string_view text, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The protocol a request asks to switch to (Connection names "upgrade" and
// Upgrade is set); "" for an ordinary request.
std::string UpgradeType(const httpx::Headers& headers);

// Drops Connection, the headers it names, and the other hop-by-hop headers.
void RemoveHopByHop(httpx::Headers& headers);

// The headers sent to the canvas for `req`: its own minus hop-by-hop headers,
// Authorization, Cookie, Expect and Content-Length (each transport frames the
// body itself); Host set to the target; the client's address appended to
// X-Forwarded-For; and, for an upgrade, Connection and Upgrade restored.
httpx::Headers OutboundHeaders(const httpx::Request& req, const Target& target,
                               std::string_view upgrade);

// The request target sent upstream: the incoming path and query as sent.
std::string RequestTarget(const httpx::Request& req);

// The headers of a relayed answer: those the middleware set (`base`), then
// the canvas answer's end-to-end headers.
httpx::Headers AnswerHeaders(const httpx::Headers& base, httpx::Headers upstream);

// Logs "canvas_proxy: <error>" and answers 502 "canvas unavailable".
void AnswerUnavailable(const Error& err, httpx::Response& res);

// The client side of a relayed answer, finished after the handler returned
// (no worker waits for the canvas): begins the stream, queues each body
// piece, and tells the relay to hold the canvas back while the client is
// behind. Safe from any thread.
class Downstream : public std::enable_shared_from_this<Downstream> {
 public:
  // Defers res; its headers so far (the middleware's) come first.
  static std::shared_ptr<Downstream> New(httpx::Response& res);

  // Ends when the client goes away or the answer is over.
  const Context& ctx() const { return answer_.ctx(); }
  httpx::Deferred& answer() { return answer_; }

  void Begin(int status, httpx::Headers upstream);
  // False once the client has gone away.
  bool Write(std::string bytes);
  // True while the client is behind: resume then runs (on an I/O thread)
  // once it has caught up.
  bool Behind(std::function<void()> resume);
  // Settles the relay's outcome: a failure before the answer began gets the
  // 502 answer; a failure after it cuts the answer off so the client sees it
  // is incomplete.
  void Finish(const Status& relay);

 private:
  Downstream(httpx::Deferred answer, httpx::Headers base)
      : answer_(std::move(answer)), base_(std::move(base)) {}
  void Written();

  httpx::Deferred answer_;
  const httpx::Headers base_;
  std::atomic<bool> begun_{false};
  std::atomic<bool> waiting_{false};  // a resume is owed once the client catches up
  std::mutex mu_;
  std::function<void()> resume_;  // guarded by mu_
};

// Relays a protocol upgrade over an asynchronous raw connection to the canvas.
void ServeUpgrade(const Target& target, std::string_view upgrade, httpx::Request& req,
                  httpx::Response& res);

}  // namespace tolvanix::canvasproxy::internal
