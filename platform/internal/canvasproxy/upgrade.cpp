// Protocol upgrades (WebSocket and the like) go over a raw connection: the
// rewritten request is written by hand, the canvas answer's head read back,
// and after a 101 both connections are joined byte for byte. Every wait is
// asynchronous: an idle or slow relay holds no thread.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "canvasproxy/internal.h"
#include "httpx/asyncconn.h"

namespace tolvanix::canvasproxy::internal {
namespace {

// The same bound a dial gets in ordinary HTTP transports.
constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr size_t kMaxHeadBytes = 1 << 20;
constexpr size_t kMaxChunkLineBytes = 4096;
constexpr size_t kReadBytes = 32 * 1024;

tl::unexpected<Error> Malformed(std::string_view what) {
  return Unavailable(fmt::format("malformed canvas answer: {}", what));
}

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

// Decodes the body of a non-101 answer as it arrives, by the framing
// HTTP/1.1 gives it.
class BodyFramer {
 public:
  static Result<BodyFramer> For(const Head& head, bool head_request) {
    BodyFramer f;
    if (head_request || head.status < 200 || head.status == 204 || head.status == 304) {
      f.state_ = State::kDone;
      return f;
    }
    if (head.headers.Has("Transfer-Encoding")) {
      // Chunked only when it is the last coding applied; otherwise the body
      // runs until the canvas closes.
      std::string last;
      for (const auto& value : head.headers.Values("Transfer-Encoding")) {
        ForEachToken(value, [&](std::string_view coding) { last = coding; });
      }
      f.state_ = httpx::EqualFold(last, "chunked") ? State::kChunkSize : State::kUntilClose;
      return f;
    }
    if (head.headers.Has("Content-Length")) {
      auto length = ParseNumber<uint64_t>(head.headers.Get("Content-Length"));
      if (!length.has_value()) return Malformed("bad Content-Length");
      f.left_ = *length;
      f.state_ = *length == 0 ? State::kDone : State::kLength;
      return f;
    }
    f.state_ = State::kUntilClose;
    return f;
  }

  // Appends the body bytes of `in` to out; true once the body is complete
  // (what follows it is dropped).
  Result<bool> Feed(std::string_view in, std::string& out) {
    for (;;) {
      switch (state_) {
        case State::kDone:
          return true;
        case State::kUntilClose:
          out.append(in);
          return false;
        case State::kLength:
        case State::kChunkData: {
          size_t take = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
          out.append(in.substr(0, take));
          in.remove_prefix(take);
          left_ -= take;
          if (left_ > 0) return false;
          state_ = state_ == State::kLength ? State::kDone : State::kChunkEnd;
          continue;
        }
        case State::kChunkSize:
        case State::kChunkEnd:
        case State::kTrailer: {
          ASSIGN_OR_RETURN(std::optional<std::string> line, TakeLine(in));
          if (!line.has_value()) return false;
          RETURN_IF_ERROR(OnLine(*line));
          continue;
        }
      }
    }
  }

  // The canvas closed the connection: fine only for a body that runs until
  // then (or is complete).
  Status AtEnd() const {
    switch (state_) {
      case State::kDone:
      case State::kUntilClose:
        return Ok();
      case State::kLength:
      case State::kChunkData:
        return Unavailable("canvas closed the connection mid-body");
      default:
        return Unavailable("canvas closed the connection mid-answer");
    }
  }

 private:
  enum class State { kDone, kUntilClose, kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer };

  // A whole line with its CRLF, taken from the front of `in`; nullopt when
  // it has not all arrived yet.
  Result<std::optional<std::string>> TakeLine(std::string_view& in) {
    size_t before = line_.size();
    line_.append(in);
    size_t at = line_.find("\r\n", before > 0 ? before - 1 : 0);
    if (at == std::string::npos) {
      in = {};
      if (line_.size() > kMaxChunkLineBytes) return Malformed("header or chunk line too long");
      return std::optional<std::string>();
    }
    in.remove_prefix(at + 2 - before);
    std::string line = line_.substr(0, at + 2);
    line_.clear();
    return std::optional<std::string>(std::move(line));
  }

  Status OnLine(const std::string& line) {
    switch (state_) {
      case State::kChunkSize: {
        std::string_view size_text =
            TrimSpace(std::string_view(line).substr(0, line.find_first_of(";\r")));
        auto size = ParseNumber<uint64_t>(size_text, 16);
        if (!size.has_value()) return Malformed("bad chunk size");
        left_ = *size;
        // Trailers are not relayed; they are read up to the blank line.
        state_ = *size == 0 ? State::kTrailer : State::kChunkData;
        return Ok();
      }
      case State::kChunkEnd:
        if (line != "\r\n") return Malformed("bad chunk end");
        state_ = State::kChunkSize;
        return Ok();
      default:  // a trailer
        if (line == "\r\n") state_ = State::kDone;
        return Ok();
    }
  }

  State state_ = State::kDone;
  uint64_t left_ = 0;
  std::string line_;  // a line begun in an earlier piece
};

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

// One upgrade relay. Its steps run on the I/O thread of the client
// connection, where the canvas connection is dialled too: dial, send the
// request, read the answer's head; then either join both connections after
// a 101 or relay the declined answer by its framing.
class UpgradeRelay : public std::enable_shared_from_this<UpgradeRelay> {
 public:
  UpgradeRelay(std::string upgrade, std::string request, bool head_request, httpx::IoLoop loop,
               httpx::Headers base, std::shared_ptr<Downstream> down)
      : upgrade_(std::move(upgrade)),
        request_(std::move(request)),
        head_request_(head_request),
        loop_(std::move(loop)),
        base_(std::move(base)),
        down_(std::move(down)) {}

  void Start(const Target& target) {
    std::weak_ptr<UpgradeRelay> weak = weak_from_this();
    // A silent canvas, and a declined answer in progress, end when the
    // client goes away or the server shuts down.
    down_->answer().OnClose([weak] {
      if (auto self = weak.lock()) {
        self->loop_.Post([self] {
          if (!self->switched_ && self->canvas_) self->canvas_->Close();
        });
      }
    });
    loop_.Dial(down_->ctx().WithTimeout(kDialTimeout), target.host, target.port,
               [self = shared_from_this()](Result<std::shared_ptr<httpx::AsyncConn>> conn) {
                 if (!conn.has_value()) return self->Fail(conn.error());
                 self->canvas_ = std::move(*conn);
                 if (self->down_->answer().Closed()) return self->canvas_->Close();
                 self->canvas_->Write(std::exchange(self->request_, {}), [self](Status st) {
                   if (!st.has_value()) self->canvas_->Close();
                 });
                 self->ReadHead();
               });
  }

 private:
  // Before any answer began: the 502.
  void Fail(const Error& err) {
    if (canvas_) canvas_->Close();
    down_->Finish(tl::unexpected<Error>(err));
  }

  // The final answer's head; interim answers other than 101 are skipped.
  void ReadHead() {
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end == std::string::npos) break;
      auto head = ParseHead(std::string_view(buf_).substr(0, end + 4));
      buf_.erase(0, end + 4);
      if (!head.has_value()) return Fail(head.error());
      if (head->status >= 200 || head->status == 101) return OnHead(std::move(*head));
    }
    if (buf_.size() > kMaxHeadBytes) return Fail(Malformed("header or chunk line too long").value());
    canvas_->Read(kReadBytes, [self = shared_from_this()](Result<std::string> got) {
      if (!got.has_value()) return self->Fail(got.error());
      if (got->empty()) {
        return self->Fail(Unavailable("canvas closed the connection mid-answer").value());
      }
      self->buf_ += *got;
      self->ReadHead();
    });
  }

  void OnHead(Head head) {
    if (head.status == 101) return Switch(std::move(head));
    auto framer = BodyFramer::For(head, head_request_);
    if (!framer.has_value()) return Fail(framer.error());
    framer_ = std::move(*framer);
    down_->Begin(head.status, std::move(head.headers));
    Relay(std::exchange(buf_, {}));
  }

  // The canvas switched protocols: the client connection is taken over and
  // joined to the canvas byte for byte.
  void Switch(Head head) {
    std::string granted = head.headers.Get("Upgrade");
    if (!httpx::EqualFold(granted, upgrade_)) {
      return Fail(Unavailable(fmt::format("canvas switched to protocol {} when {} was requested",
                                          logx::Quote(granted), logx::Quote(upgrade_)))
                      .value());
    }
    // The switch keeps the headers the middleware set, then the canvas's own.
    std::string out = "HTTP/1.1 101 Switching Protocols\r\n";
    AppendFields(base_, out);
    AppendFields(head.headers, out);
    out += "\r\n";
    out += std::exchange(buf_, {});  // the canvas may speak first, in the same packet
    down_->answer().Hijack([self = shared_from_this(), out = std::move(out)](
                               Result<std::shared_ptr<httpx::AsyncConn>> client) mutable {
      if (!client.has_value()) {
        logx::Printf("canvas_proxy: {}", client.error().message());
        self->canvas_->Close();
        return;
      }
      self->switched_ = true;
      (*client)->Write(std::move(out), nullptr);
      httpx::Join(*client, self->canvas_);
    });
  }

  // Decodes `bytes` and reads on until the body is complete; holds back
  // while the client is behind.
  void Relay(std::string bytes) {
    std::string body;
    auto complete = framer_.Feed(bytes, body);
    if (!complete.has_value()) return End(complete.error());
    if (!body.empty() && !down_->Write(std::move(body))) {
      return End(Canceled("client went away").value());
    }
    if (*complete) return End(std::nullopt);
    std::weak_ptr<UpgradeRelay> weak = weak_from_this();
    if (down_->Behind([weak] {
          if (auto self = weak.lock()) self->loop_.Post([self] { self->ReadBody(); });
        })) {
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    canvas_->Read(kReadBytes, [self = shared_from_this()](Result<std::string> got) {
      if (!got.has_value()) return self->End(got.error());
      if (got->empty()) {
        Status st = self->framer_.AtEnd();
        return self->End(st.has_value() ? std::nullopt : std::optional<Error>(st.error()));
      }
      self->Relay(std::move(*got));
    });
  }

  void End(std::optional<Error> err) {
    canvas_->Close();
    down_->Finish(err.has_value() ? Status(tl::unexpected<Error>(*err)) : Ok());
  }

  const std::string upgrade_;
  std::string request_;
  const bool head_request_;
  const httpx::IoLoop loop_;
  const httpx::Headers base_;
  const std::shared_ptr<Downstream> down_;
  // The loop thread's own.
  std::shared_ptr<httpx::AsyncConn> canvas_;
  std::string buf_;        // read from the canvas, not yet handled
  BodyFramer framer_;
  bool switched_ = false;  // the connections are joined
};

}  // namespace

void ServeUpgrade(const Target& target, std::string_view upgrade, httpx::Request& req,
                  httpx::Response& res) {
  if (target.scheme != "http") {
    // Upgrades are relayed over plain TCP only.
    return AnswerUnavailable(
        Unavailable(fmt::format("protocol upgrade over {} is not supported", target.scheme))
            .value(),
        res);
  }
  auto request = RequestBytes(req, target, upgrade);
  if (!request.has_value()) return AnswerUnavailable(request.error(), res);
  httpx::IoLoop loop = res.Loop();
  httpx::Headers base = res.headers;
  auto relay = std::make_shared<UpgradeRelay>(std::string(upgrade), std::move(*request),
                                              req.method == "HEAD", std::move(loop),
                                              std::move(base), Downstream::New(res));
  relay->Start(target);
}

}  // namespace tolvanix::canvasproxy::internal
