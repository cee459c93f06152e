#include "canvasproxy/canvasproxy.h"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <memory>
#include <utility>

#include "base/log.h"
#include "canvasproxy/internal.h"
#include "httpx/client.h"

namespace tolvanix::canvasproxy {
namespace internal {
namespace {

// Headers that belong to one connection, never to the message relayed over
// the next one.
constexpr std::array<std::string_view, 9> kHopByHop = {"Connection",
                                                       "Proxy-Connection",
                                                       "Keep-Alive",
                                                       "Proxy-Authenticate",
                                                       "Proxy-Authorization",
                                                       "Te",
                                                       "Trailer",
                                                       "Transfer-Encoding",
                                                       "Upgrade"};

// Credentials stay with this server; the rest are framing that each upstream
// transport does itself (the body is already read in full).
constexpr std::array<std::string_view, 4> kNotForwarded = {"Authorization", "Cookie", "Expect",
                                                           "Content-Length"};

Result<uint16_t> ParsePort(std::string_view text) {
  auto value = ParseNumber<uint16_t>(text);
  if (!value.has_value()) return Unavailable(fmt::format("invalid port {}", logx::Quote(text)));
  return *value;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Result<Target> ParseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed.has_value()) return InvalidArgument(parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  // A relative reference names no server to relay to.
  if (!u.has_scheme()) return Unavailable("missing scheme");
  if (!u.has_authority() || u.encoded_host().empty()) return Unavailable("missing host");
  Target t;
  t.scheme = LowerAscii(u.scheme());
  t.host = u.host_address();
  t.authority = std::string(u.encoded_host());
  std::string_view port = u.has_port() ? std::string_view(u.port()) : std::string_view();
  if (port.empty()) {
    t.port = t.scheme == "https" ? 443 : 80;
  } else {
    ASSIGN_OR_RETURN(t.port, ParsePort(port));
    t.authority += ":" + std::string(port);
  }
  return t;
}

std::string UpgradeType(const httpx::Headers& headers) {
  bool upgrade = false;
  for (const auto& value : headers.Values("Connection")) {
    ForEachToken(value, [&](std::string_view token) {
      upgrade = upgrade || httpx::EqualFold(token, "upgrade");
    });
  }
  return upgrade ? headers.Get("Upgrade") : "";
}

void RemoveHopByHop(httpx::Headers& headers) {
  for (const auto& value : headers.Values("Connection")) {
    ForEachToken(value, [&](std::string_view token) { headers.Del(token); });
  }
  for (std::string_view name : kHopByHop) headers.Del(name);
}

httpx::Headers OutboundHeaders(const httpx::Request& req, const Target& target,
                               std::string_view upgrade) {
  httpx::Headers h = req.headers;
  RemoveHopByHop(h);
  for (std::string_view name : kNotForwarded) h.Del(name);
  h.Set("Host", target.authority);
  if (std::string ip = req.ClientIP(); !ip.empty()) {
    // Earlier proxies' entries stay in front, folded into one value.
    std::string forwarded = fmt::format("{}", fmt::join(h.Values("X-Forwarded-For"), ", "));
    h.Set("X-Forwarded-For", forwarded.empty() ? ip : forwarded + ", " + ip);
  }
  if (!upgrade.empty()) {
    h.Set("Connection", "Upgrade");
    h.Set("Upgrade", upgrade);
  }
  return h;
}

std::string RequestTarget(const httpx::Request& req) {
  return req.raw_query.empty() ? req.raw_path : req.raw_path + "?" + req.raw_query;
}

httpx::Headers AnswerHeaders(const httpx::Headers& base, httpx::Headers upstream) {
  // Beside a transfer coding a length does not describe the body relayed.
  if (upstream.Has("Transfer-Encoding")) upstream.Del("Content-Length");
  RemoveHopByHop(upstream);
  httpx::Headers out = base;
  for (const auto& [name, value] : upstream.All()) out.Add(name, value);
  return out;
}

void AnswerUnavailable(const Error& err, httpx::Response& res) {
  logx::Printf("canvas_proxy: {}", err.message());
  res.Text(502, "canvas unavailable");
}

// How far the client may fall behind before the canvas is held back.
constexpr size_t kMaxQueuedBytes = 256 * 1024;

std::shared_ptr<Downstream> Downstream::New(httpx::Response& res) {
  httpx::Headers base = res.headers;
  std::shared_ptr<Downstream> d(new Downstream(res.Defer(), std::move(base)));
  std::weak_ptr<Downstream> weak = d;
  d->answer_.OnWritten([weak] {
    if (auto self = weak.lock()) self->Written();
  });
  return d;
}

void Downstream::Begin(int status, httpx::Headers upstream) {
  begun_ = true;
  // Every base header is given again, so the answer keeps them all in
  // order, followed by the canvas's (repeats included).
  // A relayed body ends by itself: shutdown lets it finish rather than
  // hand the browser a truncated page as a whole one.
  answer_.Begin(status, AnswerHeaders(base_, std::move(upstream)),
                httpx::Deferred::Stream::kBounded);
}

bool Downstream::Write(std::string bytes) {
  // Each piece goes out as it comes: the canvas decides the pace (event
  // streams, slow pages).
  return answer_.Write(std::move(bytes));
}

bool Downstream::Behind(std::function<void()> resume) {
  if (answer_.Queued() <= kMaxQueuedBytes) return false;
  {
    std::lock_guard lock(mu_);
    resume_ = std::move(resume);
  }
  waiting_ = true;
  // The last write may have completed before waiting_ was set.
  if (answer_.Queued() <= kMaxQueuedBytes && waiting_.exchange(false)) return false;
  return true;
}

void Downstream::Written() {
  if (answer_.Queued() > kMaxQueuedBytes || !waiting_.exchange(false)) return;
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = std::move(resume_);
  }
  if (fn) fn();
}

void Downstream::Finish(const Status& relay) {
  if (relay.has_value()) {
    answer_.End();
    return;
  }
  if (!begun_) {
    logx::Printf("canvas_proxy: {}", relay.error().message());
    answer_.Text(502, "canvas unavailable");
    return;
  }
  // A client that left is not a canvas failure.
  if (!answer_.Closed()) logx::Printf("canvas_proxy: {}", relay.error().message());
  answer_.Abort();
}

}  // namespace internal

namespace {

// Relayed from the client's threads: the handler returns at once and the
// answer is finished as the canvas sends it.
void Relay(httpx::AsyncClient& client, const internal::Target& target, httpx::Request& req,
           httpx::Response& res) {
  httpx::ClientRequest out;
  out.method = req.method;
  out.url = target.scheme + "://" + target.authority + internal::RequestTarget(req);
  out.headers = internal::OutboundHeaders(req, target, "").All();
  out.body = std::move(req.body);
  auto down = internal::Downstream::New(res);
  auto on_headers = [down](int status, const httpx::ClientHeaders& fields) {
    httpx::Headers upstream;
    for (const auto& [name, value] : fields) upstream.Add(name, value);
    down->Begin(status, std::move(upstream));
  };
  auto on_data = [down](std::string_view bytes, const httpx::AsyncClient::Resume& resume) {
    if (down->Behind(resume)) return httpx::AsyncClient::Take::kLater;
    return down->Write(std::string(bytes)) ? httpx::AsyncClient::Take::kTaken
                                           : httpx::AsyncClient::Take::kStop;
  };
  client.Stream(down->ctx(), std::move(out), on_headers, on_data,
                [down](Status st) { down->Finish(st); });
}

}  // namespace

// Each thread drives many relays; the canvas is one local server.
constexpr size_t kClientThreads = 2;

Result<httpx::Handler> NewCanvasProxy(std::string_view target_url, std::string no_proxy) {
  auto parsed = internal::ParseTarget(target_url);
  if (!parsed.has_value()) {
    if (!IsUnavailable(parsed.error())) return Fail(parsed.error());
    // A URL that parses but names no usable server must not keep the server
    // from starting: each request shows it, as a canvas that is down does.
    return httpx::Handler([err = parsed.error()](httpx::Request&, httpx::Response& res) {
      internal::AnswerUnavailable(err, res);
    });
  }
  internal::Target target = std::move(*parsed);
  // No time-out of its own: event streams stay open as long as both ends do;
  // the request's context ends the relay when the client goes away.
  auto client = std::make_shared<httpx::AsyncClient>(
      httpx::ClientOptions{.no_proxy = std::move(no_proxy)}, kClientThreads);
  return httpx::Handler(
      [target = std::move(target), client](httpx::Request& req, httpx::Response& res) {
        std::string upgrade = internal::UpgradeType(req.headers);
        if (!upgrade.empty()) return internal::ServeUpgrade(target, upgrade, req, res);
        Relay(*client, target, req, res);
      });
}

}  // namespace tolvanix::canvasproxy
