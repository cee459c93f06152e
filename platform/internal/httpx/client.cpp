/*
 * Sends HTTP requests through libcurl, either blocking the caller or from a few epoll threads that
 * report through callbacks. Both ways share Prepare, which checks a request and sets up an easy
 * handle, Exchange, whose callbacks turn libcurl's raw lines and chunks into one header call
 * followed by body data, and Classify, which turns a failure into an error kind. Client::Run
 * borrows a pooled handle and drives it in Perform until the transfer ends. AsyncClient::Do offers
 * a request to PlainClient first and otherwise posts a Transfer to a Loop, whose thread runs it
 * and ends it in Finish.
 */
#include "httpx/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "envx/envx.h"
#include "httpx/client_internal.h"
#include "httpx/plain_client.h"

namespace tolvanix::httpx {

using namespace detail;

namespace {

// The kind travels as the Error's sentinel, so it survives Wrap.
const std::array<Sentinel, 8> kKindSentinels = {{
    {"cannot build request"},
    {"connection refused"},
    {"timeout"},
    {"connection reset"},
    {"failed after headers"},
    {"response too large"},
    {"canceled"},
    {"request failed"},
}};

// Kinds without a case of their own (refused, reset, after headers, other) become kUnavailable.
Code CodeFor(ClientErrorKind kind) {
  switch (kind) {
    case ClientErrorKind::kBuild:
      return Code::kInvalidArgument;
    case ClientErrorKind::kTimeout:
      return Code::kDeadlineExceeded;
    case ClientErrorKind::kCanceled:
      return Code::kCanceled;
    case ClientErrorKind::kTooLarge:
      return Code::kFailedPrecondition;
    default:
      return Code::kUnavailable;
  }
}

// Line ends are stripped only at the back, blanks at both ends. The result is a view into s, so it
// lives no longer than the caller's buffer.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// An HTTP token (method, header name).
bool IsToken(std::string_view s) {
  // Space, colon and control characters are not in the set, so a method or name that passes cannot
  // split the request line or a header.
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

void GlobalInit() {
  // Thread-safe once; never cleaned up, handles may live until exit.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> UrlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  // With no flags set, a port comes back only when the URL names one, so nullopt here often means
  // "not given" and not a failure.
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  // libcurl allocated the string; it was copied above and has to be given back with curl_free.
  curl_free(out);
  return s;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace

namespace detail {

// The enum value is the index into kKindSentinels, and KindOf turns the index back into a kind, so
// the array and ClientErrorKind must keep the same order.
tl::unexpected<Error> ClientFail(ClientErrorKind kind, std::string msg) {
  return tl::unexpected<Error>(
      Error(CodeFor(kind), std::move(msg), &kKindSentinels[static_cast<size_t>(kind)]));
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

// Loopback peers are never reached through a proxy from the environment.
std::string NoProxyList(std::string list) {
  // Without a setting no comma is added, so the list does not begin with an empty entry.
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

// Checks the URL and returns it as error texts show it: scheme, host, port and
// path only, so user info and query strings (passwords, tokens) never reach a
// message.
Result<std::string> ShownUrl(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return ClientFail(ClientErrorKind::kOther, "cannot allocate URL");
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return ClientFail(ClientErrorKind::kBuild, "cannot build request: malformed URL");
  }
  auto scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return ClientFail(ClientErrorKind::kBuild, "cannot build request: unsupported URL scheme");
  }
  auto host = UrlPart(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) {
    return ClientFail(ClientErrorKind::kBuild, "cannot build request: URL without host");
  }
  auto port = UrlPart(u.get(), CURLUPART_PORT);
  auto path = UrlPart(u.get(), CURLUPART_PATH);
  // An explicit port 8443 shows up as ":8443"; a URL without one gets no port text.
  return *scheme + "://" + *host + (port ? ":" + *port : "") + path.value_or("/");
}

// Custom methods and header lines go out as given, so bad characters have to be stopped before
// Prepare hands them over. The length 3 of the search set is what includes the NUL byte, where a
// plain C string would end.
Status CheckRequest(const ClientRequest& req) {
  if (!IsToken(req.method)) {
    return ClientFail(ClientErrorKind::kBuild, "cannot build request: invalid method");
  }
  for (const auto& [name, value] : req.headers) {
    // A line break in a value would start a header (or a request) of its own.
    if (!IsToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return ClientFail(ClientErrorKind::kBuild, "cannot build request: invalid header");
    }
  }
  return Ok();
}

bool HasHeader(const ClientHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

// Takes the tighter of the configured timeout and the context's remaining time. With a timeout of
// 5000ms and 1200.3ms left on the context, the limit is 1201ms and from_context is set; with
// 8000ms left it stays 5000ms. Rounding up keeps 0.4ms from becoming 0, which libcurl reads as no
// limit.
Limits ComputeLimits(const ClientOptions& opts, const Context& ctx) {
  Limits l;
  if (opts.timeout.count() > 0) l.timeout = opts.timeout;
  if (auto left = ctx.Remaining()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left);
    if (!l.timeout || ms < *l.timeout) {
      l.timeout = ms;
      l.from_context = true;
    }
  }
  return l;
}

tl::unexpected<Error> ContextError(const Context& ctx, const std::string& what) {
  auto err = ctx.Err();
  if (!err.has_value() && IsCanceled(err.error())) {
    return ClientFail(ClientErrorKind::kCanceled, what + ": " + kContextCanceled);
  }
  // Also taken when the context has no error yet: libcurl's timer, set from the context's
  // deadline, can fire a moment before the context itself reports it.
  return ClientFail(ClientErrorKind::kTimeout, what + ": " + kContextDeadlineExceeded);
}

std::string ConnectFailure(long os_errno) {
  if (os_errno == ECONNREFUSED) return "connection refused";
  // 0 means that no system error was recorded, so there is no system text to add.
  if (os_errno == 0) return "cannot connect";
  return "cannot connect: " + std::generic_category().message(static_cast<int>(os_errno));
}

}  // namespace detail

namespace {

// Builds the lines for CURLOPT_HTTPHEADER, where a bare "Name:" removes a header libcurl would add
// itself. sends_body is also true for a POST with an empty body, so the default content type is
// removed there too.
Result<Slist> BuildHeaderList(const ClientRequest& req, bool sends_body) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's way to send an empty value ("Name:" would remove it).
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl's own defaults for bodies: a form content type and, for big
  // bodies, a 100-continue round trip. Neither is wanted unless asked for.
  if (sends_body && !HasHeader(req.headers, "Content-Type")) lines.push_back("Content-Type:");
  if (!HasHeader(req.headers, "Expect")) lines.push_back("Expect:");
  Slist list;
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return ClientFail(ClientErrorKind::kOther, "cannot allocate headers");
    // Appending returns the head of the same list, so ownership is released before the reset; a
    // reset alone would free the nodes and keep a dangling pointer. When appending fails, list
    // still owns the old nodes and frees them on return.
    list.release();
    list.reset(next);
  }
  return list;
}

// One exchange's state, shared with the libcurl callbacks.
struct Exchange {
  // Borrowed pointers: the callables must outlive the transfer. Callers set on_headers and exactly
  // one of on_data and paced.
  const std::function<void(int, const ClientHeaders&)>* on_headers = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  // Instead of on_data, for a receiver that may pause the transfer.
  const std::function<AsyncClient::Take(std::string_view)>* paced = nullptr;
  std::optional<size_t> max_body;  // nullopt: no cap
  bool follow_redirects = false;

  int status = 0;
  ClientHeaders headers;
  bool final_headers = false;  // the final response's header block is complete
  bool emitted = false;        // on_headers has run
  // Counts only bytes under the cap, so it never exceeds max_body when a cap is set.
  size_t body_bytes = 0;
  bool too_large = false;
  bool sink_stopped = false;
  std::exception_ptr thrown;  // from a callback; rethrown once libcurl is out of the way

  // Hands over the status and headers at most once; later calls return true without doing
  // anything. The flags are set before the call so that a throwing receiver is not called again.
  // An exception must not unwind through libcurl's C frames, so it is kept in thrown and false
  // makes the caller stop the transfer.
  bool Emit() {
    if (emitted) return true;
    emitted = true;
    final_headers = true;
    try {
      (*on_headers)(status, headers);
    } catch (...) {
      thrown = std::current_exception();
      return false;
    }
    return true;
  }

  // A 3xx that libcurl is about to follow is not the final response.
  bool RedirectPending() const {
    return follow_redirects && status >= 300 && status < 400 && HasHeader(headers, "Location");
  }

  void HeaderLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new response (interim 1xx or a followed redirect) starts over.
      size_t sp = line.find(' ');
      status = 0;
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        for (char c : line.substr(sp + 1, 3)) {
          // "HTTP/1.1 404" gives 4, 40, 404. A non-digit makes the value so negative that later
          // digits cannot bring it back: "2x4" goes 2, -1000, -9996 and ends as 0 below.
          status = (c >= '0' && c <= '9') ? status * 10 + (c - '0') : -1000;
        }
        if (status < 0) status = 0;
      }
      headers.clear();
      return;
    }
    // Expects a non-empty line, which OnHeader makes sure of. After a value "a", a line of a tab
    // and "b" gives "a b"; with no header to continue, the line is parsed as an ordinary one.
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      // Obsolete line folding continues the previous value.
      headers.back().second += " ";
      headers.back().second += TrimSpace(line);
      return;
    }
    size_t colon = line.find(':');
    // A line without a colon is dropped and does not fail the response.
    if (colon == std::string_view::npos) return;
    headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                         std::string(TrimSpace(line.substr(colon + 1))));
  }

  // libcurl passes one header line per call, the empty line at the end of a block included. Any
  // return other than total makes it abort the transfer, which is how a throwing receiver stops
  // it.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    size_t total = size * n;
    // Trailers after a chunked body are not part of the response headers.
    if (ex->final_headers) return total;
    std::string_view line(data, total);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (!line.empty()) {
      ex->HeaderLine(line);
      return total;
    }
    // An interim 1xx block ends with an empty line too, but its status is below 200, so nothing is
    // handed over. An unreadable status is 0 and waits for the body or the end of the transfer to
    // trigger Emit.
    if (ex->status >= 200 && !ex->RedirectPending() && !ex->Emit()) return 0;
    return total;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    size_t total = size * n;
    // Covers a body whose header block was not reported by OnHeader; the receiver still gets the
    // headers before any data.
    if (!ex->Emit()) return 0;
    // Comparing with the room left avoids an overflow in a sum. With a cap of 100 and 90 bytes
    // taken, a chunk of 20 is refused whole because 20 > 10; the receiver does not see its first
    // 10 bytes.
    if (ex->max_body && total > *ex->max_body - ex->body_bytes) {
      ex->too_large = true;
      return 0;
    }
    if (ex->paced != nullptr) {
      AsyncClient::Take take = AsyncClient::Take::kStop;
      try {
        take = (*ex->paced)(std::string_view(data, total));
      } catch (...) {
        ex->thrown = std::current_exception();
        return 0;
      }
      if (take == AsyncClient::Take::kLater) return CURL_WRITEFUNC_PAUSE;  // offered again
      if (take == AsyncClient::Take::kStop) {
        ex->sink_stopped = true;
        return 0;
      }
      // Counted only once taken: a piece answered with kLater comes back, and counting it on each
      // offer would add it twice.
      ex->body_bytes += total;
      return total;
    }
    ex->body_bytes += total;
    try {
      if (!(*ex->on_data)(std::string_view(data, total))) {
        ex->sink_stopped = true;
        return 0;
      }
    } catch (...) {
      ex->thrown = std::current_exception();
      return 0;
    }
    return total;
  }
};

// A multi handle with its one easy handle. The multi keeps the connection and
// DNS caches, so a handle taken again from the pool reuses its connections; the
// multi also gives a wake-up that cancellation can trigger from another thread.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Either pointer may be null when libcurl cannot allocate; Pool::Acquire checks both before
  // handing the handle out.
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Maps a finished exchange's failure to a kind and a short text.
tl::unexpected<Error> Classify(CURLcode rc, CURL* easy, const Exchange& ex, const Limits& limits,
                               const Context& ctx, const ClientOptions& opts,
                               const std::string& what, const char* errbuf) {
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  auto fail = [&](ClientErrorKind kind, std::string_view reason) {
    return ClientFail(kind, fmt::format("{}: {}", what, reason));
  };
  // The flags come before rc because a callback that stops the transfer shows up as a plain write
  // error, which says nothing about the reason. libcurl's own size check, set from max_body, ends
  // with CURLE_FILESIZE_EXCEEDED instead.
  if (ex.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(ClientErrorKind::kTooLarge,
                fmt::format("response body over {} bytes", opts.max_response_bytes));
  }
  if (ex.sink_stopped) return fail(ClientErrorKind::kCanceled, "stopped by receiver");
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    // An expired or canceled context explains the timeout better than the configured limits do, so
    // it is asked first.
    if (ctx.Done()) return ContextError(ctx, what);
    // Never connected, and the connect bound was the tighter one.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // A pretransfer time of 0 means the connection was never ready for a request. With a connect
    // timeout of 2000ms under a limit of 10000ms, the text then names the 2000ms.
    if (opts.connect_timeout.count() > 0 && pretransfer == 0 &&
        (!limits.timeout || opts.connect_timeout < *limits.timeout)) {
      return fail(ClientErrorKind::kTimeout,
                  fmt::format("connect timeout after {}ms", opts.connect_timeout.count()));
    }
    // The limit came from the context, which may not count as done yet, so the configured timeout
    // would be the wrong number to report.
    if (limits.from_context) return ContextError(ctx, what);
    return fail(ClientErrorKind::kTimeout, fmt::format("timeout after {}ms", opts.timeout.count()));
  }
  // kRefused covers other connect errors too, such as an unreachable host; the text from
  // ConnectFailure tells them apart.
  if (rc == CURLE_COULDNT_CONNECT) return fail(ClientErrorKind::kRefused, ConnectFailure(os_errno));
  if (rc == CURLE_COULDNT_RESOLVE_HOST)
    return fail(ClientErrorKind::kRefused, "cannot resolve host");
  if (rc == CURLE_URL_MALFORMAT) return fail(ClientErrorKind::kBuild, "cannot build request");
  bool reset = rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR;
  // Once the final headers are complete, the receiver may already have acted on the response, so
  // the failure gets a kind different from one before any answer.
  if (ex.final_headers) {
    if (rc == CURLE_PARTIAL_FILE) {
      return fail(ClientErrorKind::kAfterHeaders, "connection closed after headers");
    }
    if (reset) return fail(ClientErrorKind::kAfterHeaders, "connection reset after headers");
    return fail(ClientErrorKind::kAfterHeaders,
                fmt::format("failed after headers: {}", curl_easy_strerror(rc)));
  }
  if (reset) return fail(ClientErrorKind::kReset, "connection reset before response");
  if (rc == CURLE_GOT_NOTHING || rc == CURLE_PARTIAL_FILE) {
    return fail(ClientErrorKind::kReset, "connection closed before response");
  }
  std::string detail = curl_easy_strerror(rc);
  // libcurl leaves the buffer empty when it has nothing to add to the general text.
  if (errbuf[0] != '\0') detail = fmt::format("{} ({})", detail, errbuf);
  return fail(ClientErrorKind::kOther, detail);
}

// Removes the easy handle from its multi on every way out.
struct Attached {
  Handle& h;
  // Runs before the handle goes back to the pool, and also when an exception leaves Perform.
  ~Attached() { curl_multi_remove_handle(h.multi, h.easy); }
};

// One exchange made ready for a transfer: what the easy handle points into
// while it runs.
struct Prepared {
  // Filled first in Prepare, after the URL check; if that check fails it stays empty.
  std::string what;  // "METHOD shown-url", for error texts
  Limits limits;
  Slist header_list;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

// Checks the request and the context, then sets up e for it. On success
// *out, req and ex must outlive the transfer.
Status Prepare(CURL* e, const ClientOptions& opts, const std::string& no_proxy, const Context& ctx,
               const ClientRequest& req, Exchange& ex, Prepared& out) {
  ASSIGN_OR_RETURN(std::string shown, ShownUrl(req.url));
  RETURN_IF_ERROR(CheckRequest(req));
  out.what = req.method + " " + shown;
  const std::string& what = out.what;
  if (ctx.Done()) return ContextError(ctx, what);
  out.limits = ComputeLimits(opts, ctx);
  const Limits& limits = out.limits;
  // Must be caught here, since 0 passed as CURLOPT_TIMEOUT_MS would switch the limit off instead
  // of failing at once.
  if (limits.timeout && limits.timeout->count() <= 0) return ContextError(ctx, what);

  bool is_head = req.method == "HEAD";
  bool sends_body =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  ASSIGN_OR_RETURN(out.header_list, BuildHeaderList(req, sends_body));

  // The last transfer's options hold pointers to its request, buffers and Exchange, none of which
  // may carry over to this one.
  curl_easy_reset(e);  // keeps the connection cache of the multi
  char* errbuf = out.errbuf;
  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption o, auto v) {
    // Keeps the first failure and skips the options after it, so one check at the end is enough.
    if (set == CURLE_OK) set = curl_easy_setopt(e, o, v);
  };
  opt(CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not work with transfers on
  // several threads.
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, opts.follow_redirects ? 1L : 0L);
  opt(CURLOPT_MAXREDIRS, 10L);
  opt(CURLOPT_NOPROXY, no_proxy.c_str());
  // A proxy's answer to CONNECT would otherwise reach OnHeader, and its 200 would be reported as
  // the final response.
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opt(CURLOPT_ERRORBUFFER, errbuf);
  opt(CURLOPT_HTTPHEADER, out.header_list.get());
  opt(CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  opt(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
  opt(CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  if (limits.timeout) opt(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout->count()));
  if (opts.connect_timeout.count() > 0) {
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  }
  if (ex.max_body && *ex.max_body > 0) {  // 0 would mean "no limit" to libcurl
    // Lets libcurl refuse a response by its declared length before the body arrives; OnWrite still
    // counts the bytes for responses that declare none.
    opt(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*ex.max_body));
  }
  if (!opts.unix_socket.empty()) opt(CURLOPT_UNIX_SOCKET_PATH, opts.unix_socket.c_str());
  if (is_head) {
    opt(CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // The size is given because a body may hold NUL bytes. CURLOPT_POSTFIELDS does not copy, so
    // req.body must stay in place until the transfer ends.
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    opt(CURLOPT_POSTFIELDS, req.body.data());
  }
  // libcurl sends POST for a body and GET otherwise; any other method, a GET
  // with a body among them, is named on the request line.
  if (!is_head && req.method != (sends_body ? "POST" : "GET")) {
    opt(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (set != CURLE_OK) {
    return ClientFail(ClientErrorKind::kOther,
                      fmt::format("{}: cannot set up transfer: {}", what, curl_easy_strerror(set)));
  }
  return Ok();
}

// Runs one exchange on the calling thread. Exceptions from the receiver come out of here; failures
// of the transfer come back as a Status.
Status Perform(Handle& h, const ClientOptions& opts, const std::string& no_proxy,
               const Context& ctx, const ClientRequest& req, Exchange& ex) {
  Prepared prep;
  RETURN_IF_ERROR(Prepare(h.easy, opts, no_proxy, ctx, req, ex, prep));
  CURL* e = h.easy;
  const std::string& what = prep.what;
  if (curl_multi_add_handle(h.multi, e) != CURLM_OK) {
    return ClientFail(ClientErrorKind::kOther, what + ": cannot start transfer");
  }
  // Declared after prep, so it is destroyed first: the easy handle is detached before the header
  // list and error buffer it points to go away.
  Attached attached{h};
  bool done = false;
  CURLcode result = CURLE_OK;
  CURLMcode mc = CURLM_OK;
  {
    // Cancellation and the deadline wake the poll below at once.
    CURLM* multi = h.multi;
    Context::Registration wake = ctx.AfterFunc([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      mc = curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      // A finished transfer is tested first, so a cancellation that arrives at the same moment
      // does not discard its result.
      if (done || ctx.Done()) break;
      // Returns early on socket activity, on a libcurl timeout or on the wake-up registered above;
      // otherwise ctx is looked at again after one second.
      mc = curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
  }
  // Comes before the checks on the result, since stopping the callback also made libcurl report an
  // error that would hide the receiver's exception.
  if (ex.thrown) std::rethrow_exception(ex.thrown);
  if (!done) {
    if (mc != CURLM_OK) {
      return ClientFail(ClientErrorKind::kOther,
                        fmt::format("{}: transfer failed: {}", what, curl_multi_strerror(mc)));
    }
    return ContextError(ctx, what);
  }
  if (result != CURLE_OK) return Classify(result, e, ex, prep.limits, ctx, opts, what, prep.errbuf);
  // Does nothing when the headers were already handed over. If this late call throws, the
  // exception goes to the caller like an earlier one.
  if (!ex.Emit()) std::rethrow_exception(ex.thrown);
  return Ok();
}

}  // namespace

// Idle handles, most recently used last so sequential calls get a warm one.
struct Client::Pool {
  Pool(size_t max_idle, std::string no_proxy_setting)
      : max_idle(max_idle), no_proxy(NoProxyList(std::move(no_proxy_setting))) {}
  // With 0, Release keeps nothing and every call makes a new handle and a new connection.
  const size_t max_idle;
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;  // guarded by mu
  const std::string no_proxy;

  std::unique_ptr<Handle> Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    // Made outside the lock, so other calls can take or return handles meanwhile. Null tells Run
    // that libcurl could not allocate.
    auto h = std::make_unique<Handle>();
    if (h->multi == nullptr || h->easy == nullptr) return nullptr;
    return h;
  }

  void Release(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu);
    // A handle over the limit is destroyed on return, which closes the connections its multi had
    // cached.
    if (idle.size() < max_idle) idle.push_back(std::move(h));
  }

  // Returns the handle to the pool on every way out, exceptions included.
  struct Lease {
    Pool& pool;
    std::unique_ptr<Handle> h;
    ~Lease() {
      if (h) pool.Release(std::move(h));
    }
  };
};

std::string_view KindName(ClientErrorKind kind) {
  switch (kind) {
    case ClientErrorKind::kBuild:
      return "build";
    case ClientErrorKind::kRefused:
      return "refused";
    case ClientErrorKind::kTimeout:
      return "timeout";
    case ClientErrorKind::kReset:
      return "reset";
    case ClientErrorKind::kAfterHeaders:
      return "after headers";
    case ClientErrorKind::kTooLarge:
      return "too large";
    case ClientErrorKind::kCanceled:
      return "canceled";
    case ClientErrorKind::kOther:
      return "other";
  }
  return "other";
}

// Looks for the sentinel placed by ClientFail; its position is the kind. An error that did not
// come from ClientFail carries none of them and counts as kOther.
ClientErrorKind KindOf(const Error& e) {
  for (size_t i = 0; i < kKindSentinels.size(); ++i) {
    if (e.Is(kKindSentinels[i])) return static_cast<ClientErrorKind>(i);
  }
  return ClientErrorKind::kOther;
}

// Gives the first match only, so repeated headers have to be read from headers directly. A missing
// header and an empty one both give "".
std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  GlobalInit();
  pool_ = std::make_shared<Pool>(opts_.max_idle_transfers, opts_.no_proxy);
}

std::string NoProxyFromEnv() { return envx::GetOr("NO_PROXY", envx::GetOr("no_proxy", "")); }

Status Client::Run(const Context& ctx, const ClientRequest& req,
                   const std::function<void(int, const ClientHeaders&)>& on_headers,
                   const std::function<bool(std::string_view)>& on_data,
                   std::optional<size_t> max_body) {
  // Declared before ex, so the handle returns to the pool only after Perform has detached it and
  // the Exchange is gone.
  Pool::Lease lease{*pool_, pool_->Acquire()};
  if (!lease.h) return ClientFail(ClientErrorKind::kOther, "cannot allocate transfer");
  Exchange ex;
  ex.on_headers = &on_headers;
  ex.on_data = &on_data;
  ex.max_body = max_body;
  ex.follow_redirects = opts_.follow_redirects;
  return Perform(*lease.h, opts_, pool_->no_proxy, ctx, req, ex);
}

Status Client::Stream(const Context& ctx, const ClientRequest& req,
                      const std::function<void(int, const ClientHeaders&)>& on_headers,
                      const std::function<bool(std::string_view)>& on_data) {
  return Run(ctx, req, on_headers, on_data, std::nullopt);
}

// On failure only the error is returned; a status or part of a body already collected in resp is
// dropped.
Result<ClientResponse> Client::Do(const Context& ctx, const ClientRequest& req) {
  ClientResponse resp;
  auto on_headers = [&](int status, const ClientHeaders& h) {
    resp.status = status;
    resp.headers = h;
  };
  auto on_data = [&](std::string_view chunk) {
    resp.body.append(chunk);
    return true;
  };
  RETURN_IF_ERROR(Run(ctx, req, on_headers, on_data, opts_.max_response_bytes));
  return resp;
}

// One thread driving many transfers on one multi handle: a level-triggered
// epoll over the sockets libcurl names, libcurl's timer as the bound of each
// wait, and an eventfd that wakes the thread for new work. The multi keeps
// the connections per origin for the next transfers.
struct AsyncClient::Loop {
  // Kept alive by the posted Begin command and then by active until Finish. ex points at
  // on_headers, on_data and paced in the same object, so a Transfer must stay at one address.
  struct Transfer {
    ClientRequest req;
    ClientResponse resp;
    std::function<void(int, const ClientHeaders&)> on_headers;
    std::function<bool(std::string_view)> on_data;
    std::function<Take(std::string_view)> paced;  // set for Stream
    Resume resume;                                // set for Stream
    bool paused = false;                          // loop thread: the receiver said kLater
    Exchange ex;
    Prepared prep;
    Context ctx;
    Context::Registration cancel;  // loop thread
    Done done;
    CURL* easy = nullptr;    // loop thread: set while attached to the multi
    bool finished = false;   // loop thread
    bool too_large = false;  // loop thread: the body went over the cap
  };

  Loop(const ClientOptions& o, size_t max_idle)
      : opts(o), no_proxy(NoProxyList(o.no_proxy)), max_spare(max_idle) {
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    // Non-blocking, because Quit calls RunCommands again after the counter was already read, and
    // that second read must return at once.
    evfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = evfd;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, evfd, &ev);
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Loop::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Loop::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(max_idle));
    thread = std::jthread([this] { Run(); });
  }

  ~Loop() {
    Stop();
    for (CURL* e : spare) curl_easy_cleanup(e);
    // OnSocket works on epfd, so the descriptors are closed only after the multi is gone.
    curl_multi_cleanup(multi);
    ::close(evfd);
    ::close(epfd);
  }

  // Ends what is under way and joins the thread. Not from the loop thread.
  void Stop() {
    // Called by AsyncClient::Stop and again by ~Loop. The second time Post returns false and the
    // thread is no longer joinable, so nothing happens.
    Post([this] { Quit(); });
    if (thread.joinable()) thread.join();
  }

  // Any thread. False once the loop has stopped taking work.
  bool Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (quitting) return false;
      commands.push_back(std::move(fn));
      // Only the command that finds the list empty writes to the eventfd. One wake-up is enough,
      // as RunCommands takes the whole list.
      if (commands.size() > 1) return true;  // a wake-up is on its way
    }
    uint64_t one = 1;
    (void)!::write(evfd, &one, sizeof one);
    return true;
  }

  // --- the loop thread ---

  void Run() {
    std::array<epoll_event, 256> events;
    while (!quit) {
      int wait = -1;
      if (timer_set) {
        // Rounded up so that a remainder of 0.4ms waits 1ms instead of spinning with 0. A longer
        // timer is cut to 60 seconds and simply waited for again; without a timer the wait has no
        // bound.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(timer_at - Clock::now());
        wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
      }
      // An interrupted wait returns -1; the loop below then handles no event, and the timer and
      // finished transfers are still looked at.
      int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()), wait);
      int running = 0;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == evfd) {
          RunCommands();
          continue;
        }
        int flags = 0;
        // A hang-up is passed on as readable, so libcurl reads and finds the end of the stream
        // itself.
        if (events[i].events & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (events[i].events & EPOLLERR) flags |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi, fd, flags, &running);
      }
      if (timer_set && Clock::now() >= timer_at) {
        // Cleared before the call, because libcurl may set its next timer through OnTimer from
        // inside it, and clearing afterwards would lose that one.
        timer_set = false;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      ReapDone();
    }
  }

  void RunCommands() {
    // The counter is read before the list is swapped. The other way round, a Post between the two
    // steps would have its wake-up swallowed and its command would wait for some later event.
    uint64_t count;
    (void)!::read(evfd, &count, sizeof count);
    std::vector<std::function<void()>> cmds;
    {
      std::lock_guard lock(mu);
      cmds.swap(commands);
    }
    // Runs without the lock, since a command can end a transfer whose done callback starts another
    // request and so calls Post on this loop.
    for (auto& fn : cmds) fn();
  }

  // Turns a posted Transfer into a running one, on the loop thread. Each failure ends in Finish,
  // so done is called for a request that never started as well.
  void Begin(const std::shared_ptr<Transfer>& t) {
    CURL* e = nullptr;
    if (!spare.empty()) {
      e = spare.back();
      spare.pop_back();
    } else {
      e = curl_easy_init();
    }
    if (e == nullptr) {
      Finish(*t, ClientFail(ClientErrorKind::kOther, "cannot allocate transfer"));
      return;
    }
    Status st = Prepare(e, opts, no_proxy, t->ctx, t->req, t->ex, t->prep);
    if (st.has_value()) {
      curl_easy_setopt(e, CURLOPT_PRIVATE, static_cast<void*>(t.get()));
      if (curl_multi_add_handle(multi, e) != CURLM_OK) {
        st = ClientFail(ClientErrorKind::kOther, t->prep.what + ": cannot start transfer");
      }
    }
    if (!st.has_value()) {
      // t->easy is still null here, so Finish has nothing to detach and the handle is given back
      // separately.
      Recycle(e);
      Finish(*t, std::move(st));
      return;
    }
    t->easy = e;
    active.emplace(e, t);
    // A strong pointer would let the registration, which the Transfer owns, keep the Transfer
    // alive. Cancellation may come from another thread, so it only posts; if the transfer is gone
    // by then, the command does nothing.
    std::weak_ptr<Transfer> weak = t;
    t->cancel = t->ctx.AfterFunc([this, weak] {
      Post([this, weak] {
        if (auto t = weak.lock()) Finish(*t, ContextError(t->ctx, t->prep.what));
      });
    });
  }

  void ReapDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      // Holds a reference of its own, as Finish erases the entry in active and would otherwise be
      // working on a destroyed Transfer.
      std::shared_ptr<Transfer> t = it->second;
      CURLcode rc = msg->data.result;
      Status st = Ok();
      if (rc != CURLE_OK) {
        st = Classify(rc, t->easy, t->ex, t->prep.limits, t->ctx, opts, t->prep.what,
                      t->prep.errbuf);
      } else if (!t->ex.Emit()) {
        st = ClientFail(ClientErrorKind::kOther, t->prep.what + ": receiver failed");
      }
      // No caller is waiting who could take the exception, so unlike in Perform it becomes an
      // error passed to done.
      if (t->ex.thrown)
        st = ClientFail(ClientErrorKind::kOther, t->prep.what + ": receiver failed");
      // The cap check in on_data stops the transfer by returning false, which Classify reports as
      // stopped by the receiver; this puts the real reason back.
      if (t->too_large) {
        st = ClientFail(
            ClientErrorKind::kTooLarge,
            fmt::format("{}: response body over {} bytes", t->prep.what, opts.max_response_bytes));
      }
      Finish(*t, std::move(st));
    }
  }

  // Ends a transfer: detached from the multi (an unfinished one closes its
  // connection, so the peer sees it go) and reported.
  void Finish(Transfer& t, Status st) {
    // A cancellation command and the normal end can both get here for one transfer. The first one
    // decides the result, so done runs once.
    if (t.finished) return;
    t.finished = true;
    if (t.easy != nullptr) {
      curl_multi_remove_handle(multi, t.easy);
      Recycle(t.easy);
      active.erase(t.easy);
      t.easy = nullptr;
    }
    t.cancel = {};
    // Lowered before done runs, so a callback that reads in_flight no longer finds its own
    // transfer counted.
    in_flight.fetch_sub(1, std::memory_order_relaxed);
    auto done = std::move(t.done);
    // The response goes along with an error too, so status and headers received before an
    // oversized body are still available.
    done(std::move(st), std::move(t.resp));
  }

  // The handle must be off the multi already. Its old options stay until Prepare resets it for the
  // next transfer.
  void Recycle(CURL* e) {
    if (spare.size() < max_spare) {
      spare.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
  }

  // Ends what is under way, then the loop.
  void Quit() {
    {
      std::lock_guard lock(mu);
      // Post reads this flag under the same mutex, so no command is added once it is set.
      quitting = true;
    }
    RunCommands();  // transfers posted before the stop still get their answer
    std::vector<std::shared_ptr<Transfer>> all;
    // Copied first because Finish erases from active, which would invalidate the iterator of a
    // loop over the map.
    for (auto& [e, t] : active) all.push_back(t);
    for (auto& t : all) {
      Finish(*t, ClientFail(ClientErrorKind::kCanceled, t->prep.what + ": " + kContextCanceled));
    }
    quit = true;
  }

  // libcurl calls this on each change in what it waits for on a socket. socketp is the mark set
  // with curl_multi_assign, null the first time a socket is seen.
  static int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* l = static_cast<Loop*>(userp);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(l->epfd, EPOLL_CTL_DEL, s, nullptr);
      curl_multi_assign(l->multi, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.data.fd = s;
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    if (socketp == nullptr) {
      // epoll drops a closed descriptor by itself and its number can be used again, so the mark
      // and epoll's list may disagree. EEXIST here and ENOENT below switch to the other operation
      // in that case.
      if (::epoll_ctl(l->epfd, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST) {
        ::epoll_ctl(l->epfd, EPOLL_CTL_MOD, s, &ev);
      }
      curl_multi_assign(l->multi, s, l);  // any non-null mark: watched
    } else if (::epoll_ctl(l->epfd, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
      ::epoll_ctl(l->epfd, EPOLL_CTL_ADD, s, &ev);
    }
    return 0;
  }

  // libcurl keeps one timer per multi, so a new value replaces the old one and -1 removes it. Run
  // compares timer_at with the clock after each wait.
  static int OnTimer(CURLM*, long ms, void* userp) {
    auto* l = static_cast<Loop*>(userp);
    if (ms < 0) {
      l->timer_set = false;
    } else {
      l->timer_set = true;
      l->timer_at = Clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }

  using Clock = std::chrono::steady_clock;
  // Refers to the AsyncClient's own options, so the client must outlive its loops.
  const ClientOptions& opts;
  const std::string no_proxy;
  // Limits both the spare easy handles and, through CURLMOPT_MAXCONNECTS, the connections the
  // multi keeps.
  const size_t max_spare;
  int epfd = -1;
  int evfd = -1;
  CURLM* multi = nullptr;
  std::atomic<size_t> in_flight{0};

  std::mutex mu;
  std::vector<std::function<void()>> commands;  // guarded by mu
  bool quitting = false;                        // guarded by mu

  // The loop thread's own.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::vector<CURL*> spare;  // easy handles for the next transfers
  bool timer_set = false;
  Clock::time_point timer_at;
  bool quit = false;

  std::jthread thread;  // last: starts once the rest is set up
};

// Without a given count the hardware decides, within 1 to 4: 16 cores give 4 threads, and an
// unknown count, reported as 0, gives 1. The threads themselves start with the first request that
// needs them.
AsyncClient::AsyncClient(ClientOptions opts, size_t io_threads)
    : opts_(std::move(opts)),
      threads_(io_threads != 0 ? io_threads
                               : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4)) {
  GlobalInit();
}

AsyncClient::~AsyncClient() { Stop(); }

AsyncClient::Loop* AsyncClient::NextLoop() {
  std::call_once(loops_once_, [this] {
    if (stopped_.load()) return;
    // The idle limit is shared out: 10 over 4 threads gives 2 per loop, and 2 over 4 is raised
    // from 0 to 1 so each loop can reuse something.
    size_t idle = std::max<size_t>(opts_.max_idle_transfers / threads_, 1);
    for (size_t i = 0; i < threads_; ++i) loops_.push_back(std::make_unique<Loop>(opts_, idle));
    // Stored after loops_ is filled. in_flight reads the vector without going through the
    // once-flag, so it may do so only after seeing this flag.
    loops_ready_.store(true, std::memory_order_release);
  });
  if (loops_.empty()) return nullptr;  // stopped before the first use
  // Hands requests out in turn, whatever load each loop has. Only the counter's uniqueness
  // matters, so relaxed order is enough.
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()].get();
}

detail::PlainClient* AsyncClient::Plain() {
  std::call_once(plain_once_, [this] {
    if (stopped_.load()) return;
    plain_ = std::make_unique<detail::PlainClient>(opts_, threads_);
    plain_ready_.store(true, std::memory_order_release);
  });
  // Null when the client was stopped before the first use; Do then goes on to NextLoop.
  return plain_.get();
}

void AsyncClient::Do(const Context& ctx, ClientRequest req, Done done, const IoLoop* on) {
  auto fail_now = [&] {
    std::string what = req.method + " " + ShownUrl(req.url).value_or("request");
    done(ClientFail(ClientErrorKind::kCanceled, what + ": " + kContextCanceled), {});
  };
  if (stopped_.load()) return fail_now();
  // On false, req and done are still needed, as the request goes on to a libcurl loop. On true the
  // request has been taken over and must not be sent again.
  if (auto* plain = Plain(); plain != nullptr && plain->Start(ctx, req, done, on)) return;
  Loop* next = NextLoop();
  if (next == nullptr) return fail_now();
  Loop& loop = *next;
  auto t = std::make_shared<Loop::Transfer>();
  t->req = std::move(req);
  t->ctx = ctx;
  t->done = std::move(done);
  // The callbacks are stored in the Transfer itself, so they hold a raw pointer; a shared one
  // would form a cycle that never frees it.
  Loop::Transfer* raw = t.get();
  t->on_headers = [raw](int status, const ClientHeaders& h) {
    raw->resp.status = status;
    raw->resp.headers = h;
  };
  // The cap is checked as the body arrives, after the headers were handed
  // over, so a refused answer still tells its status.
  t->on_data = [raw, cap = opts_.max_response_bytes](std::string_view chunk) {
    // The stored body never exceeds cap, so the subtraction cannot wrap.
    if (chunk.size() > cap - raw->resp.body.size()) {
      raw->too_large = true;
      return false;
    }
    raw->resp.body.append(chunk);
    return true;
  };
  // ex.max_body stays unset: with it, Prepare would let libcurl refuse a response by its declared
  // length, possibly before on_headers had run.
  t->ex.on_headers = &t->on_headers;
  t->ex.on_data = &t->on_data;
  t->ex.follow_redirects = opts_.follow_redirects;
  // Raised before posting, since the loop thread may finish the transfer, and lower the count,
  // before Post even returns.
  loop.in_flight.fetch_add(1, std::memory_order_relaxed);
  if (!loop.Post([&loop, t] { loop.Begin(t); })) {
    loop.in_flight.fetch_sub(1, std::memory_order_relaxed);
    // Both were moved into the Transfer, and fail_now uses the local ones, so they are moved back
    // first.
    done = std::move(t->done);
    req = std::move(t->req);
    fail_now();
  }
}

// Goes straight to a libcurl loop and sets no size cap. When on_data answers kLater, the transfer
// pauses until the Resume it was given is called, and the same piece is then offered again.
void AsyncClient::Stream(const Context& ctx, ClientRequest req, OnHeaders on_headers,
                         OnData on_data, std::function<void(Status)> done) {
  Loop* next = stopped_.load() ? nullptr : NextLoop();
  if (next == nullptr) {
    std::string what = req.method + " " + ShownUrl(req.url).value_or("request");
    done(ClientFail(ClientErrorKind::kCanceled, what + ": " + kContextCanceled));
    return;
  }
  Loop& loop = *next;
  auto t = std::make_shared<Loop::Transfer>();
  t->req = std::move(req);
  t->ctx = ctx;
  t->done = [done = std::move(done)](Status st, ClientResponse) { done(std::move(st)); };
  t->on_headers = std::move(on_headers);
  std::weak_ptr<Loop::Transfer> weak = t;
  Loop* lp = &loop;
  t->resume = [lp, weak] {
    // The command runs after the write callback has returned, so a resume called while on_data is
    // still deciding finds paused already set and is not lost. One that comes without a pause or
    // after the end is ignored.
    lp->Post([weak] {
      auto tr = weak.lock();
      if (!tr || !tr->paused || tr->easy == nullptr) return;
      // Cleared before the call because libcurl may deliver data from inside curl_easy_pause, and
      // on_data may ask for another pause there.
      tr->paused = false;
      curl_easy_pause(tr->easy, CURLPAUSE_CONT);
    });
  };
  Loop::Transfer* raw = t.get();
  t->paced = [raw, on_data = std::move(on_data)](std::string_view piece) {
    Take take = on_data(piece, raw->resume);
    if (take == Take::kLater) raw->paused = true;
    return take;
  };
  t->ex.on_headers = &t->on_headers;
  t->ex.paced = &t->paced;
  t->ex.follow_redirects = opts_.follow_redirects;
  loop.in_flight.fetch_add(1, std::memory_order_relaxed);
  if (!loop.Post([&loop, t] { loop.Begin(t); })) {
    loop.in_flight.fetch_sub(1, std::memory_order_relaxed);
    std::string what = t->req.method + " " + ShownUrl(t->req.url).value_or("request");
    // The caller's done was moved into the Transfer's wrapper, so the failure goes through that,
    // on the calling thread.
    std::exchange(t->done, nullptr)(
        ClientFail(ClientErrorKind::kCanceled, what + ": " + kContextCanceled), {});
  }
}

void AsyncClient::Stop() {
  // Only the first call does the work; a second one returns at once, without waiting for the first
  // to end.
  if (stopped_.exchange(true)) return;
  // Waits for a start-up under way on another thread; starts nothing new.
  std::call_once(plain_once_, [] {});
  // If the loops were never started, this uses up the once-flag, and a later NextLoop finds loops_
  // empty and returns null.
  std::call_once(loops_once_, [] {});
  if (plain_) plain_->Stop();
  // Joins each loop's thread, so Stop must not be called from a completion running on one of them.
  for (auto& l : loops_) l->Stop();
}

size_t AsyncClient::in_flight() const {
  // The flag is read first, so the count does not start PlainClient or touch the pointer while
  // another thread sets it.
  size_t n = plain_ready_.load(std::memory_order_acquire) ? plain_->in_flight() : 0;
  if (loops_ready_.load(std::memory_order_acquire)) {
    // The counters are read one after another while requests come and go, so the sum is a snapshot
    // and not an exact figure.
    for (const auto& l : loops_) n += l->in_flight.load(std::memory_order_relaxed);
  }
  return n;
}

}  // namespace tolvanix::httpx
