// Protocol upgrades (WebSocket and the like) go over a raw connection: the
// rewritten request is written by hand, the canvas answer's head read back,
// and after a 101 both connections are joined byte for byte.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/log.h"
#include "canvasproxy/internal.h"
#include "httpx/rawconn.h"

namespace tolvanix::canvasproxy::internal {
namespace {

// The same bound a dial gets in ordinary HTTP transports.
constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr size_t kMaxHeadBytes = 1 << 20;
constexpr size_t kMaxChunkLineBytes = 4096;
constexpr size_t kReadBytes = 32 * 1024;

// Receives body bytes; false stops the copy.
using Sink = std::function<bool(std::string_view)>;

tl::unexpected<Error> Malformed(std::string_view what) {
  return Unavailable(fmt::format("malformed canvas answer: {}", what));
}

// Buffered reads from the canvas connection, so bytes that arrive with a head
// stay for whatever follows it.
class Reader {
 public:
  explicit Reader(httpx::RawConn& conn) : conn_(conn) {}

  // Everything up to and including `delim`.
  Result<std::string> ReadThrough(std::string_view delim, size_t max) {
    size_t searched = 0;
    for (;;) {
      size_t at = buf_.find(delim, searched);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at + delim.size());
        buf_.erase(0, at + delim.size());
        return out;
      }
      if (buf_.size() > max) return Malformed("header or chunk line too long");
      searched = buf_.size() >= delim.size() ? buf_.size() - delim.size() + 1 : 0;
      ASSIGN_OR_RETURN(bool more, Fill());
      if (!more) return Unavailable("canvas closed the connection mid-answer");
    }
  }

  // Copies `n` bytes, or everything until the canvas closes when n is nullopt.
  Status Copy(std::optional<uint64_t> n, const Sink& sink) {
    uint64_t left = n.value_or(UINT64_MAX);
    while (left > 0) {
      if (buf_.empty()) {
        ASSIGN_OR_RETURN(bool more, Fill());
        if (!more) {
          if (!n.has_value()) return Ok();
          return Unavailable("canvas closed the connection mid-body");
        }
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(left, buf_.size()));
      if (!sink(std::string_view(buf_).substr(0, take))) return Canceled("client went away");
      buf_.erase(0, take);
      left -= take;
    }
    return Ok();
  }

  std::string TakeBuffered() { return std::exchange(buf_, std::string()); }

 private:
  // False at the end of the stream.
  Result<bool> Fill() {
    std::array<char, kReadBytes> chunk;
    ASSIGN_OR_RETURN(size_t got, conn_.Read(chunk));
    buf_.append(chunk.data(), got);
    return got > 0;
  }

  httpx::RawConn& conn_;
  std::string buf_;
};

struct Head {
  int status = 0;
  httpx::Headers headers;
};

Result<Head> ParseHead(std::string_view text) {
  auto next_line = [&text]() {
    size_t end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    return line;
  };
  std::string_view status_line = next_line();
  Head head;
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
    return Malformed("bad status line");
  }
  auto status = ParseNumber<int>(status_line.substr(9, 3));
  if (!status.has_value() || *status < 100) return Malformed("bad status code");
  head.status = *status;
  for (std::string_view line = next_line(); !line.empty(); line = next_line()) {
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return Malformed("bad header line");
    head.headers.Add(line.substr(0, colon), TrimSpace(line.substr(colon + 1)));
  }
  return head;
}

// The final answer's head; interim answers other than 101 are skipped.
Result<Head> ReadFinalHead(Reader& reader) {
  for (;;) {
    ASSIGN_OR_RETURN(std::string text, reader.ReadThrough("\r\n\r\n", kMaxHeadBytes));
    ASSIGN_OR_RETURN(Head head, ParseHead(text));
    if (head.status >= 200 || head.status == 101) return head;
  }
}

Status CopyChunked(Reader& reader, const Sink& sink) {
  for (;;) {
    ASSIGN_OR_RETURN(std::string line, reader.ReadThrough("\r\n", kMaxChunkLineBytes));
    std::string_view size_text =
        TrimSpace(std::string_view(line).substr(0, line.find_first_of(";\r")));
    auto size = ParseNumber<uint64_t>(size_text, 16);
    if (!size.has_value()) return Malformed("bad chunk size");
    if (*size == 0) break;
    RETURN_IF_ERROR(reader.Copy(*size, sink));
    ASSIGN_OR_RETURN(std::string crlf, reader.ReadThrough("\r\n", 2));
    if (crlf != "\r\n") return Malformed("bad chunk end");
  }
  // Trailers are not relayed; read up to the blank line that ends them.
  for (;;) {
    ASSIGN_OR_RETURN(std::string line, reader.ReadThrough("\r\n", kMaxChunkLineBytes));
    if (line == "\r\n") return Ok();
  }
}

// The body of a non-101 answer, framed as HTTP/1.1 says.
Status CopyBody(Reader& reader, const Head& head, bool head_request, const Sink& sink) {
  if (head_request || head.status < 200 || head.status == 204 || head.status == 304) return Ok();
  if (head.headers.Has("Transfer-Encoding")) {
    // Chunked only when it is the last coding applied; otherwise the body
    // runs until the canvas closes.
    std::string last;
    for (const auto& value : head.headers.Values("Transfer-Encoding")) {
      ForEachToken(value, [&](std::string_view coding) { last = coding; });
    }
    if (httpx::EqualFold(last, "chunked")) return CopyChunked(reader, sink);
    return reader.Copy(std::nullopt, sink);
  }
  if (head.headers.Has("Content-Length")) {
    auto length = ParseNumber<uint64_t>(head.headers.Get("Content-Length"));
    if (!length.has_value()) return Malformed("bad Content-Length");
    return reader.Copy(*length, sink);
  }
  return reader.Copy(std::nullopt, sink);
}

bool IsToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void AppendFields(const httpx::Headers& headers, std::string& out) {
  for (const auto& [name, value] : headers.All()) out += name + ": " + value + "\r\n";
}

// The request as written upstream. Refuses text that would end a line early,
// so nothing from the client can start a request or a header of its own.
Result<std::string> RequestBytes(const httpx::Request& req, const Target& target,
                                 std::string_view upgrade) {
  httpx::Headers headers = OutboundHeaders(req, target, upgrade);
  if (!req.body.empty()) headers.Set("Content-Length", std::to_string(req.body.size()));
  std::string request_target = RequestTarget(req);
  if (!IsToken(req.method) || request_target.empty() ||
      request_target.find_first_of(std::string_view(" \r\n\0", 4)) != std::string::npos) {
    return InvalidArgument("cannot build upgrade request: invalid method or target");
  }
  for (const auto& [name, value] : headers.All()) {
    if (!IsToken(name) || HasLineBreak(value)) {
      return InvalidArgument("cannot build upgrade request: invalid header");
    }
  }
  std::string out = req.method + " " + request_target + " HTTP/1.1\r\n";
  AppendFields(headers, out);
  out += "\r\n";
  out += req.body;
  return out;
}

// Copies until the source ends or either side fails.
void Pump(httpx::RawConn& from, httpx::RawConn& to) {
  std::array<char, kReadBytes> buf;
  for (;;) {
    auto got = from.Read(buf);
    if (!got.has_value() || *got == 0) return;
    if (!to.Write(std::string_view(buf.data(), *got)).has_value()) return;
  }
}

// Joins the two connections until either side closes; then closes both, so
// the other direction's blocked read returns too.
void Join(httpx::RawConn& client, httpx::RawConn& canvas) {
  auto close_both = [&] {
    client.Close();
    canvas.Close();
  };
  std::jthread to_canvas([&] {
    Pump(client, canvas);
    close_both();
  });
  Pump(canvas, client);
  close_both();
}

// After a 101 the client connection is taken over; an error means nothing
// was answered yet.
Status SwitchProtocols(const Head& head, std::string_view upgrade, Reader& reader,
                       httpx::RawConn& canvas, httpx::Response& res) {
  std::string granted = head.headers.Get("Upgrade");
  if (!httpx::EqualFold(granted, upgrade)) {
    return Unavailable(fmt::format("canvas switched to protocol {} when {} was requested",
                                   logx::Quote(granted), logx::Quote(upgrade)));
  }
  ASSIGN_OR_RETURN(std::shared_ptr<httpx::RawConn> client, res.Hijack());
  // The switch keeps the headers the middleware set, then the canvas's own.
  std::string out = "HTTP/1.1 101 Switching Protocols\r\n";
  AppendFields(res.headers, out);
  AppendFields(head.headers, out);
  out += "\r\n";
  out += reader.TakeBuffered();  // the canvas may speak first, in the same packet
  if (client->Write(out).has_value()) Join(*client, canvas);
  client->Close();
  return Ok();
}

// The canvas declined the switch: its answer is relayed like any other.
void RelayAnswer(const Head& head, Reader& reader, httpx::Request& req, httpx::Response& res) {
  Downstream down(res);
  AddUpstreamHeaders(head.headers, res);
  down.Begin(head.status);
  Status st = CopyBody(reader, head, req.method == "HEAD",
                       [&down](std::string_view bytes) { return down.Write(bytes); });
  down.Finish(st);
}

// An error means nothing was answered yet.
Status Upgrade(const Target& target, std::string_view upgrade, httpx::Request& req,
               httpx::Response& res) {
  if (target.scheme != "http") {
    // Upgrades are relayed over plain TCP only.
    return Unavailable(fmt::format("protocol upgrade over {} is not supported", target.scheme));
  }
  ASSIGN_OR_RETURN(std::shared_ptr<httpx::RawConn> conn,
                   httpx::DialTCP(req.ctx.WithTimeout(kDialTimeout), target.host, target.port));
  // A silent canvas, and a relay in progress, end when the client goes away
  // or the server shuts down.
  Context::Registration close_on_end = req.ctx.AfterFunc([conn] { conn->Close(); });
  ASSIGN_OR_RETURN(std::string request, RequestBytes(req, target, upgrade));
  RETURN_IF_ERROR(conn->Write(request));
  Reader reader(*conn);
  ASSIGN_OR_RETURN(Head head, ReadFinalHead(reader));
  if (head.status == 101) return SwitchProtocols(head, upgrade, reader, *conn, res);
  RelayAnswer(head, reader, req, res);
  return Ok();
}

}  // namespace

void ServeUpgrade(const Target& target, std::string_view upgrade, httpx::Request& req,
                  httpx::Response& res) {
  if (Status st = Upgrade(target, upgrade, req, res); !st.has_value()) {
    AnswerUnavailable(st.error(), res);
  }
}

}  // namespace tolvanix::canvasproxy::internal
