// Internal to canvasproxy: the pieces shared by the HTTP relay
// (canvasproxy.cpp) and the upgrade relay (upgrade.cpp).
#pragma once

#include <charconv>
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

// Adds the canvas answer's end-to-end headers to those the middleware already
// set on the Response.
void AddUpstreamHeaders(httpx::Headers upstream, httpx::Response& res);

// Logs "canvas_proxy: <error>" and answers 502 "canvas unavailable".
void AnswerUnavailable(const Error& err, httpx::Response& res);

// The client side of a relayed answer: begins the stream and forwards each
// body piece as it comes.
class Downstream {
 public:
  explicit Downstream(httpx::Response& res) : res_(res) {}
  void Begin(int status);
  // False once the client has gone away.
  bool Write(std::string_view bytes);
  // Settles the relay's outcome: a failure before the answer began gets the
  // 502 answer; a failure after it cuts the answer off so the client sees it
  // is incomplete.
  void Finish(const Status& relay);

 private:
  httpx::Response& res_;
  httpx::StreamWriter* writer_ = nullptr;
  bool client_gone_ = false;
};

// Relays a protocol upgrade over a raw connection to the canvas.
void ServeUpgrade(const Target& target, std::string_view upgrade, httpx::Request& req,
                  httpx::Response& res);

}  // namespace tolvanix::canvasproxy::internal
