/*
 * Turns raw request targets and query text into decoded request fields, and collects a handler's
 * answer until it is either buffered or committed. Parsing rests on one percent-decoder, used for
 * the path once and for query pairs anew on each lookup. On the answer side, buffered setters pass
 * through one gate that refuses them after a commit. Streaming, upgrading, hijacking and deferring
 * hand control to the transport, and their flags and pointers are what that gate checks. Without a
 * transport, streamed bytes land in the response body and takeovers fail.
 */
#include "httpx/http.h"

#include <algorithm>

#include "base/log.h"
#include "httpx/deferred_internal.h"

namespace tolvanix::httpx {
namespace {

// A streamed body goes out in pieces of about this size between flushes.
constexpr size_t kStreamBufferBytes = 32 * 1024;

// Folds ASCII letters only, independent of locale; bytes outside A-Z pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls fn(key, value) for each decodable pair of a query text.
template <typename Fn>
void ForEachQueryPair(std::string_view query, Fn&& fn) {
  // The rest is cut off before the pair is examined, so each `continue` still makes progress. For
  // "a=1&&b", this yields ("a", "1"), skips the empty piece, then yields ("b", ""). Splitting
  // comes before decoding, so an escaped "%26" or "%3D" stays inside its key or value.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key.has_value() || !value.has_value()) continue;  // a bad escape drops the pair
    // A false return from fn ends the walk, which lets a lookup stop at its first match.
    if (!fn(*key, *value)) return;
  }
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// The new field goes to the end, even if the name stood earlier. Neither argument may view text
// held in this object's own fields, because Del runs before Add copies them.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// Decodes in one pass, so output is never decoded again: "%2541" gives "%41". With plus_as_space,
// "a+b%2Bc" becomes "a b+c", since only a literal plus is turned into a space.
Result<std::string> PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text, so a trailing "%4" fails like a non-hex digit does.
      // For "%41" the digits give 4 * 16 + 1 = 65, the letter A.
      int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return InvalidArgument(fmt::format("invalid URL escape {}", logx::Quote(s.substr(i, 3))));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<Request> NewRequest(std::string method, std::string_view target, std::string body) {
  Request req;
  req.method = std::move(method);
  req.target = std::string(target);
  req.body = std::move(body);
  req.ctx = Context::Background().WithCancel();
  std::string_view rest = target;
  // The asterisk target has no leading slash, so it must be accepted before the path check below.
  if (rest == "*") {
    req.path = req.raw_path = "*";
    return req;
  }
  // In an absolute target the first slash is the one in "://". A slash found earlier means the
  // marker is not the end of a scheme.
  size_t scheme_end = rest.find("://");
  if (!rest.starts_with('/') && scheme_end != std::string_view::npos &&
      rest.find('/') > scheme_end) {
    // Absolute form: scheme://host[:port][/path][?query]
    std::string_view after = rest.substr(scheme_end + 3);
    size_t host_end = after.find_first_of("/?");
    req.host = std::string(after.substr(0, host_end));
    rest = host_end == std::string_view::npos ? std::string_view("/") : after.substr(host_end);
    if (rest.starts_with('?')) {
      req.raw_path = "/";
      req.raw_query = std::string(rest.substr(1));
      req.path = "/";
      return req;
    }
  }
  if (!rest.starts_with('/')) {
    return InvalidArgument(fmt::format("invalid request target {}", logx::Quote(target)));
  }
  // The query is split off before decoding, so "/a%3Fb?x=1" has path "/a?b" and query "x=1". A
  // plus in the path stays a plus.
  size_t q = rest.find('?');
  req.raw_path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(rest.substr(q + 1));
  ASSIGN_OR_RETURN(req.path, PercentDecode(req.raw_path, false));
  return req;
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

// An absent key and an empty value both give ""; HasQuery tells them apart.
std::string Request::Query(std::string_view name) const {
  std::string found;
  ForEachQueryPair(raw_query, [&](const std::string& k, const std::string& v) {
    if (k != name) return true;
    found = v;
    return false;
  });
  return found;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  ForEachQueryPair(raw_query, [&](const std::string& k, const std::string& v) {
    if (k == name) out.push_back(v);
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  ForEachQueryPair(raw_query, [&](const std::string& k, const std::string&) {
    found = k == name;
    return !found;
  });
  return found;
}

std::string Request::ClientIP() const {
  std::string_view a = remote_addr;
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close != std::string_view::npos) return std::string(a.substr(1, close - 1));
  }
  size_t colon = a.rfind(':');
  if (colon != std::string_view::npos && a.find(':') == colon) {
    return std::string(a.substr(0, colon));
  }
  return std::string(a);
}

// Ok may mean only that the bytes were buffered. Reaching the threshold sends the whole buffer, so
// one large write goes out as a single piece. The first failure is kept and returned by every
// later Write or Flush.
Status StreamWriter::Write(std::string_view bytes) {
  if (failed_) return Fail(*failed_);
  buffer_.append(bytes);
  if (buffer_.size() >= kStreamBufferBytes) return Send();
  return Ok();
}

Status StreamWriter::Flush() {
  if (failed_) return Fail(*failed_);
  if (buffer_.empty()) return Ok();
  return Send();
}

Status StreamWriter::Send() {
  std::string data;
  // Swapping empties the buffer before the send, so a failed send leaves nothing behind to be sent
  // twice.
  data.swap(buffer_);
  if (transport_ == nullptr) {
    res_->body_.append(data);
    return Ok();
  }
  auto st = transport_->WriteBody(std::move(data));
  if (!st.has_value()) failed_ = st.error();
  return st;
}

Response::Response(detail::Transport* transport) : transport_(transport) {}
Response::~Response() = default;

// Callers must stop on false before touching headers or body, so an ignored answer leaves the
// committed one as it was.
bool Response::SetBuffered(int status) {
  if (Committed()) {
    logx::Printf("httpx: answer {} after the response was committed is ignored", status);
    return false;
  }
  status_ = status;
  return true;
}

void Response::Json(int status, const jsonx::Json& value) {
  Text(status, jsonx::Dump(value), kApplicationJson);
}

void Response::Text(int status, std::string_view body, std::string_view content_type) {
  if (!SetBuffered(status)) return;
  headers.Set("Content-Type", content_type);
  body_ = std::string(body);
}

void Response::Error(int status, std::string_view message) {
  Json(status, jsonx::Json{{"error", std::string(message)}});
}

int HTTPStatus(const Error& e) {
  switch (e.code()) {
    case Code::kInvalidArgument:
      return 400;
    case Code::kUnauthenticated:
      return 401;
    case Code::kPermissionDenied:
      return 403;
    case Code::kNotFound:
      return 404;
    case Code::kFailedPrecondition:
      return 409;
    case Code::kUnavailable:
      return 503;
    default:
      return 500;
  }
}

void Response::Empty(int status) {
  if (!SetBuffered(status)) return;
  headers.Del("Content-Type");
  body_.clear();
}

void Response::Redirect(int status, std::string_view location) {
  if (!SetBuffered(status)) return;
  headers.Del("Content-Type");
  body_.clear();
  headers.Set("Location", location);
}

// A writer is returned in every case, so a refused or failed start shows up as an error from its
// Write or Flush. Repeated calls ignore the new status.
StreamWriter& Response::Stream(int status) {
  if (writer_) return *writer_;
  writer_.reset(new StreamWriter(this, transport_));
  if (upgraded_ || hijacked_ || IsDeferred()) {
    writer_->failed_ = tolvanix::Error(Code::kFailedPrecondition, "connection was taken over");
    return *writer_;
  }
  status_ = status;
  // Drops an earlier buffered body so that, without a transport, the collected stream does not
  // start with it.
  body_.clear();
  if (transport_ != nullptr) {
    auto st = transport_->BeginStream(status, headers);
    if (!st.has_value()) writer_->failed_ = st.error();
  }
  return *writer_;
}

Result<std::shared_ptr<WebSocket>> Response::UpgradeWebSocket(const WebSocketOptions& opts) {
  if (Committed()) return FailedPrecondition("websocket: response already committed");
  if (transport_ == nullptr) return FailedPrecondition("websocket: connection cannot be upgraded");
  auto ws = transport_->UpgradeWebSocket(*this, opts);
  // The flag is set only after success: during the call this Response still accepts a buffered
  // answer, which is how a refused handshake can leave its error here.
  if (ws.has_value()) {
    upgraded_ = true;
    status_ = 101;
  }
  return ws;
}

Result<std::shared_ptr<RawConn>> Response::Hijack() {
  if (Committed()) return FailedPrecondition("hijack: response already committed");
  if (transport_ == nullptr) return FailedPrecondition("hijack: connection cannot be taken");
  auto conn = transport_->Hijack();
  // On failure nothing is committed, so the handler can still give an ordinary answer.
  if (conn.has_value()) {
    hijacked_ = true;
    status_ = 101;
  }
  return conn;
}

IoLoop Response::Loop() { return transport_ != nullptr ? transport_->Loop() : IoLoop(); }

void Response::WhenAnswered(std::function<void(int status)> fn) const {
  if (deferred_ != nullptr) {
    deferred_->OnAnswered(std::move(fn));
  } else {
    // Reports the status as it stands now, 0 if none was set; a buffered answer set afterwards is
    // not reported.
    fn(status_);
  }
}

Deferred Response::Defer() {
  // Only a weak reference is kept here, so the Response does not hold the owner alive and its
  // destructor runs when the last handle goes.
  if (auto owner = deferred_owner_.lock()) return Deferred(std::move(owner));
  if (IsDeferred()) return Deferred();  // its handles are gone: the answer is settled
  if (Committed()) {
    logx::Printf("httpx: deferring after the response was committed is ignored");
    return Deferred();
  }
  if (transport_ != nullptr) {
    deferred_ = transport_->Defer(headers);
  } else {
    // The empty sink reference stands for having no connection; the state gets a cancellable
    // context of its own and the current headers.
    deferred_ = std::make_shared<detail::DeferredState>(std::weak_ptr<detail::DeferredSink>(),
                                                        Context::Background().WithCancel(), headers);
  }
  auto owner = std::make_shared<detail::DeferredOwner>(deferred_);
  deferred_owner_ = owner;
  return Deferred(std::move(owner));
}

}  // namespace tolvanix::httpx
