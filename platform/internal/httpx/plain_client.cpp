#include "httpx/plain_client.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "envx/envx.h"
#include "httpx/asio_internal.h"
#include "httpx/client_internal.h"

namespace tolvanix::httpx::detail {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// A kept connection unused this long is closed rather than reused: servers
// and the proxies in front of them drop idle connections after a minute or so.
constexpr auto kIdleLife = std::chrono::seconds(50);
constexpr auto kSweepEvery = std::chrono::seconds(15);
// As much header as the other transport accepts.
constexpr uint32_t kHeaderLimit = 100 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// What an http:// URL names, or nullopt for one this transport leaves to the
// other (user info, an unusual host form, a scheme other than http).
struct Target {
  std::string host;       // a name, or an address without brackets
  std::string port;       // decimal
  std::string authority;  // the Host header
  std::string path;       // the request target
  std::string key;        // the origin connections are kept under
};

std::optional<Target> ParseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed.has_value()) return std::nullopt;
  const auto& u = *parsed;
  if (Lower(u.scheme()) != "http" || u.has_userinfo()) return std::nullopt;
  Target t;
  switch (u.host_type()) {
    case boost::urls::host_type::name:
      if (u.encoded_host().find('%') != std::string_view::npos) return std::nullopt;
      t.host = Lower(u.encoded_host());
      break;
    case boost::urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      break;
    default:
      return std::nullopt;
  }
  if (t.host.empty()) return std::nullopt;
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "80";
  unsigned port = 0;
  auto [end, ec] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
  if (ec != std::errc() || end != t.port.data() + t.port.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  t.authority = std::string(u.encoded_host_and_port());
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  t.key = t.host + ":" + t.port;
  return t;
}

// Whether `host` is on the comma-separated no-proxy list: "*", the host
// itself, or a domain it lies in.
bool OnList(std::string_view host, std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "*") return true;
    if (item.starts_with('.')) item.remove_prefix(1);
    if (item.empty()) continue;
    if (EqualsIgnoreCase(host, item)) return true;
    if (host.size() > item.size() && host[host.size() - item.size() - 1] == '.' &&
        EqualsIgnoreCase(host.substr(host.size() - item.size()), item)) {
      return true;
    }
  }
  return false;
}

// A proxy the other transport would take for http:// URLs.
bool ProxyInEnvironment() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    if (!envx::GetOr(name, "").empty()) return true;
  }
  return false;
}

// An idle kept connection the peer has not closed and sent nothing on.
bool StillOpen(tcp::socket& s) {
  char c;
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool IsClosed(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == net::error::eof;
}

bool IsReset(const beast::error_code& ec) {
  return ec == net::error::connection_reset || ec == net::error::broken_pipe;
}

}  // namespace

// One thread with its exchanges and kept connections: a thread of the
// loop's own, or a server I/O thread it is a guest on (the host). Everything
// below `mu` is the loop thread's own.
struct PlainClient::Loop {
  struct Kept {
    tcp::socket sock;
    Clock::time_point since;
  };
  struct Fetch;

  // A loop with a thread of its own.
  Loop(const ClientOptions& o, size_t idle_cap)
      : opts(o), max_idle(idle_cap), holder(std::make_shared<net::io_context>(1)), ioc(*holder) {
    work.emplace(net::make_work_guard(ioc));
    sweep.emplace(ioc);
    ArmSweep();
    thread = std::jthread([this] { ioc.run(); });
  }
  // A guest on a host's io_context. It keeps no operation pending there
  // while idle (no sweep timer: idle connections are swept as they are
  // kept), so the host's thread can end once its own work is done.
  Loop(const ClientOptions& o, size_t idle_cap, std::shared_ptr<net::io_context> host)
      : opts(o), max_idle(idle_cap), guest(true), holder(std::move(host)), ioc(*holder) {}
  ~Loop() { Stop(); }

  void Stop() {
    if (guest) return StopGuest();
    if (!thread.joinable()) return;
    (void)Post([this] { Quit(); });
    thread.join();
  }

  // The host's thread ends the exchanges; once it no longer runs work
  // (the server is gone), nothing else touches the loop and Quit runs here.
  void StopGuest() {
    if (ioc.get_executor().running_in_this_thread()) return Quit();
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> quit_ran = ran->get_future();
    if (Post([this, ran] {
          Quit();
          ran->set_value();
        })) {
      while (quit_ran.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout) {
        if (ioc.stopped()) break;
      }
      if (quit_ran.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    }
    Quit();
  }

  // Any thread. False once the loop has stopped taking work; what was posted
  // before still runs, since the thread runs until its queue is empty.
  bool Post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (quitting || (guest && ioc.stopped())) return false;
    net::post(ioc, std::move(fn));
    return true;
  }

  // On the loop's thread, or from any thread: starts the exchange now, or
  // queues it for the loop's thread; false as for Post.
  bool Run(std::function<void()> fn) {
    if (guest && ioc.get_executor().running_in_this_thread()) {
      {
        std::lock_guard lock(mu);
        if (quitting) return false;
      }
      fn();
      return true;
    }
    return Post(std::move(fn));
  }

  void Quit();

  // Young enough, and neither closed nor written to by the peer.
  static bool Usable(Kept& k, Clock::time_point now) {
    return now - k.since < kIdleLife && StillOpen(k.sock);
  }

  std::optional<tcp::socket> TakeKept(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return std::nullopt;
    auto now = Clock::now();
    while (!it->second.empty()) {
      Kept k = std::move(it->second.back());
      it->second.pop_back();
      --idle_count;
      if (Usable(k, now)) return std::move(k.sock);
    }
    return std::nullopt;
  }

  void Keep(const std::string& key, tcp::socket sock) {
    if (quit) return;
    auto now = Clock::now();
    if (guest && now - swept >= kSweepEvery) Sweep(now);
    if (idle_count >= max_idle) return;
    idle[key].push_back(Kept{std::move(sock), now});
    ++idle_count;
  }

  // Closes the kept connections that are too old or were closed by the peer.
  void Sweep(Clock::time_point now) {
    swept = now;
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      size_t before = list.size();
      std::erase_if(list, [&](Kept& k) { return !Usable(k, now); });
      idle_count -= before - list.size();
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
  }

  void ArmSweep() {
    sweep->expires_after(kSweepEvery);
    sweep->async_wait([this](beast::error_code ec) {
      if (ec || quit) return;
      Sweep(Clock::now());
      ArmSweep();
    });
  }

  const ClientOptions& opts;
  const size_t max_idle;
  const bool guest = false;
  std::shared_ptr<net::io_context> holder;  // the guest's keeps the host's alive
  net::io_context& ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;  // own thread only
  std::atomic<size_t> in_flight{0};

  std::mutex mu;
  bool quitting = false;  // guarded by mu

  bool quit = false;
  std::unordered_map<std::string, std::vector<Kept>> idle;
  size_t idle_count = 0;
  std::unordered_map<Fetch*, std::shared_ptr<Fetch>> live;
  std::optional<net::steady_timer> sweep;  // own thread only
  Clock::time_point swept = Clock::now();

  std::jthread thread;  // last: starts once the rest is set up
};

// One exchange, on its loop's thread from Start to Finish. Every completion
// first checks `finished`: a time-out, a cancellation or the loop's stop may
// have ended the exchange while an operation was under way.
struct PlainClient::Loop::Fetch : std::enable_shared_from_this<Fetch> {
  Fetch(Loop& l, Context c, ClientRequest r, AsyncClient::Done d, Target t, std::string w,
        Limits lim)
      : loop(l),
        ctx(std::move(c)),
        req(std::move(r)),
        done(std::move(d)),
        target(std::move(t)),
        what(std::move(w)),
        limits(lim),
        sock(loop.ioc),
        timer(loop.ioc),
        connect_timer(loop.ioc) {}

  void Start() {
    auto self = shared_from_this();
    loop.live.emplace(this, self);
    if (loop.quit)
      return Finish(ClientFail(ClientErrorKind::kCanceled, what + ": " + kContextCanceled));
    if (ctx.Done()) return Finish(ContextError(ctx, what));
    if (limits.timeout) {
      timer.expires_after(*limits.timeout);
      timer.async_wait([self](beast::error_code ec) {
        if (ec || self->finished) return;
        if (self->limits.from_context) return self->Finish(ContextError(self->ctx, self->what));
        self->Finish(ClientFail(
            ClientErrorKind::kTimeout,
            fmt::format("{}: timeout after {}ms", self->what, self->loop.opts.timeout.count())));
      });
    }
    std::weak_ptr<Fetch> weak = self;
    Loop* l = &loop;
    cancel = ctx.AfterFunc([l, weak] {
      (void)l->Post([weak] {
        if (auto f = weak.lock(); f && !f->finished) f->Finish(ContextError(f->ctx, f->what));
      });
    });
    BuildHead();
    if (auto kept = loop.TakeKept(target.key)) {
      sock = std::move(*kept);
      reused = true;
      return Send();
    }
    Connect();
  }

  void BuildHead() {
    bool sends_body =
        !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    head.reserve(256);
    head.append(req.method).append(" ").append(target.path).append(" HTTP/1.1\r\n");
    if (!HasHeader(req.headers, "Host"))
      head.append("Host: ").append(target.authority).append("\r\n");
    if (!HasHeader(req.headers, "Accept")) head.append("Accept: */*\r\n");
    for (const auto& [name, value] : req.headers)
      head.append(name).append(": ").append(value).append("\r\n");
    if (sends_body && req.method != "HEAD" && !HasHeader(req.headers, "Content-Length")) {
      head.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
    }
    head.append("\r\n");
  }

  void Connect() {
    auto self = shared_from_this();
    const auto& o = loop.opts;
    if (o.connect_timeout.count() > 0 && (!limits.timeout || o.connect_timeout < *limits.timeout)) {
      connect_timer.expires_after(o.connect_timeout);
      connect_timer.async_wait([self](beast::error_code ec) {
        if (ec || self->finished) return;
        self->Finish(ClientFail(ClientErrorKind::kTimeout,
                                fmt::format("{}: connect timeout after {}ms", self->what,
                                            self->loop.opts.connect_timeout.count())));
      });
    }
    beast::error_code ec;
    auto addr = net::ip::make_address(target.host, ec);
    if (!ec) {
      std::array<tcp::endpoint, 1> one{
          tcp::endpoint(addr, static_cast<uint16_t>(std::stoi(target.port)))};
      return ConnectTo(one);
    }
    resolver.emplace(loop.ioc);
    resolver->async_resolve(
        target.host, target.port, [self](beast::error_code ec, tcp::resolver::results_type found) {
          if (self->finished) return;
          if (ec || found.empty()) {
            return self->Finish(
                ClientFail(ClientErrorKind::kRefused, self->what + ": cannot resolve host"));
          }
          self->ConnectTo(found);
        });
  }

  template <typename Endpoints>
  void ConnectTo(const Endpoints& endpoints) {
    auto self = shared_from_this();
    net::async_connect(sock, endpoints, [self](beast::error_code ec, const tcp::endpoint&) {
      if (self->finished) return;
      self->connect_timer.cancel();
      if (ec) {
        return self->Finish(ClientFail(
            ClientErrorKind::kRefused,
            self->what + ": " +
                ConnectFailure(ec == net::error::connection_refused ? ECONNREFUSED : ec.value())));
      }
      beast::error_code ignored;
      self->sock.set_option(tcp::no_delay(true), ignored);
      self->Send();
    });
  }

  void Send() {
    auto self = shared_from_this();
    NewParser();
    std::array<net::const_buffer, 2> out{net::buffer(head), net::buffer(req.body)};
    net::async_write(sock, out, [self](beast::error_code ec, size_t) {
      if (self->finished) return;
      if (ec) return self->BeforeResponse(ec);
      self->ReadHeader();
    });
  }

  // A parser for the next answer on the connection.
  void NewParser() {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);  // the cap is checked once the headers are in
    if (req.method == "HEAD") parser->skip(true);
  }

  void ReadHeader() {
    auto self = shared_from_this();
    http::async_read_header(sock, buf, *parser, [self](beast::error_code ec, size_t) {
      if (self->finished) return;
      if (ec) return self->BeforeResponse(ec);
      self->OnHeader();
    });
  }

  // A failure before any of the answer arrived. A kept connection the peer
  // had just closed is replaced once; nothing reached the peer's handler.
  void BeforeResponse(const beast::error_code& ec) {
    if (reused && !retried && !parser->got_some() && (IsClosed(ec) || IsReset(ec))) {
      retried = true;
      reused = false;
      beast::error_code ignored;
      sock.close(ignored);
      sock = tcp::socket(loop.ioc);
      buf.clear();
      return Connect();
    }
    if (IsClosed(ec))
      return Finish(
          ClientFail(ClientErrorKind::kReset, what + ": connection closed before response"));
    if (IsReset(ec))
      return Finish(
          ClientFail(ClientErrorKind::kReset, what + ": connection reset before response"));
    Finish(ClientFail(ClientErrorKind::kOther, fmt::format("{}: {}", what, ec.message())));
  }

  void OnHeader() {
    const auto& msg = parser->get();
    int status = static_cast<int>(msg.result_int());
    if (status >= 100 && status < 200 && status != 101) {
      // An interim answer: the final one follows on the same connection.
      NewParser();
      return ReadHeader();
    }
    resp.status = status;
    for (const auto& field : msg) {
      resp.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    size_t cap = loop.opts.max_response_bytes;
    if (auto length = parser->content_length(); length && *length > cap) return TooLarge();
    parser->body_limit(cap);
    if (parser->is_done()) return Complete();
    auto self = shared_from_this();
    http::async_read(sock, buf, *parser, [self](beast::error_code ec, size_t) {
      if (self->finished) return;
      if (!ec) return self->Complete();
      self->resp.body = std::move(self->parser->get().body());
      if (ec == http::error::body_limit) return self->TooLarge();
      if (IsClosed(ec)) {
        return self->Finish(ClientFail(ClientErrorKind::kAfterHeaders,
                                       self->what + ": connection closed after headers"));
      }
      if (IsReset(ec)) {
        return self->Finish(ClientFail(ClientErrorKind::kAfterHeaders,
                                       self->what + ": connection reset after headers"));
      }
      self->Finish(
          ClientFail(ClientErrorKind::kAfterHeaders,
                     fmt::format("{}: failed after headers: {}", self->what, ec.message())));
    });
  }

  void TooLarge() {
    Finish(ClientFail(ClientErrorKind::kTooLarge, fmt::format("{}: response body over {} bytes",
                                                              what, loop.opts.max_response_bytes)));
  }

  void Complete() {
    resp.body = std::move(parser->get().body());
    if (parser->get().keep_alive() && buf.size() == 0) {
      loop.Keep(target.key, std::move(sock));
      sock = tcp::socket(loop.ioc);
    }
    Finish(Ok());
  }

  // Reports the outcome once and lets go of everything the exchange held; an
  // unfinished exchange closes its connection, so the peer sees it go.
  void Finish(Status st) {
    if (finished) return;
    finished = true;
    auto self = shared_from_this();
    timer.cancel();
    connect_timer.cancel();
    if (resolver) resolver->cancel();
    beast::error_code ignored;
    sock.close(ignored);
    cancel = {};
    loop.live.erase(this);
    loop.in_flight.fetch_sub(1, std::memory_order_relaxed);
    auto report = std::move(done);
    report(std::move(st), std::move(resp));
  }

  Loop& loop;
  Context ctx;
  ClientRequest req;
  AsyncClient::Done done;
  Target target;
  std::string what;
  Limits limits;
  tcp::socket sock;
  net::steady_timer timer;
  net::steady_timer connect_timer;
  std::optional<tcp::resolver> resolver;
  beast::flat_buffer buf;
  std::optional<http::response_parser<http::string_body>> parser;
  std::string head;
  ClientResponse resp;
  Context::Registration cancel;
  bool reused = false;   // the connection was kept from an earlier exchange
  bool retried = false;  // a dead kept connection was replaced already
  bool finished = false;
};

void PlainClient::Loop::Quit() {
  {
    std::lock_guard lock(mu);
    quitting = true;
  }
  if (quit) return;
  quit = true;
  std::vector<std::shared_ptr<Fetch>> all;
  for (auto& [_, f] : live) all.push_back(f);
  for (auto& f : all)
    f->Finish(ClientFail(ClientErrorKind::kCanceled, f->what + ": " + kContextCanceled));
  idle.clear();
  idle_count = 0;
  if (sweep) sweep->cancel();
  work.reset();
}

PlainClient::PlainClient(const ClientOptions& opts, size_t threads)
    : opts_(opts),
      proxied_(ProxyInEnvironment()),
      no_proxy_(NoProxyList(opts.no_proxy)),
      max_idle_(std::max<size_t>(opts_.max_idle_transfers / std::max<size_t>(threads, 1), 1)) {
  for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
    loops_.push_back(std::make_unique<Loop>(opts_, max_idle_));
  }
}

PlainClient::Loop* PlainClient::GuestLoop(const IoLoop& on) {
  const std::shared_ptr<net::io_context>& host = on.impl_->ioc;
  std::lock_guard lock(guests_mu_);
  if (stopped_) return nullptr;
  for (const auto& g : guests_) {
    if (&g->ioc == host.get()) return g.get();
  }
  guests_.push_back(std::make_unique<Loop>(opts_, max_idle_, host));
  return guests_.back().get();
}

PlainClient::~PlainClient() { Stop(); }

bool PlainClient::Start(const Context& ctx, ClientRequest& req, AsyncClient::Done& done,
                        const IoLoop* on) {
  if (!opts_.unix_socket.empty() || opts_.follow_redirects) return false;
  auto target = ParseTarget(req.url);
  if (!target.has_value() || (proxied_ && !OnList(target->host, no_proxy_))) return false;
  auto fail = [&](Error e) {
    std::exchange(done, nullptr)(tl::unexpected(std::move(e)), {});
    return true;
  };
  auto shown = ShownUrl(req.url);
  if (!shown.has_value()) return fail(shown.error());
  if (auto ok = CheckRequest(req); !ok.has_value()) return fail(ok.error());
  std::string what = req.method + " " + *shown;
  if (ctx.Done()) return fail(ContextError(ctx, what).value());
  Limits limits = ComputeLimits(opts_, ctx);
  if (limits.timeout && limits.timeout->count() <= 0) return fail(ContextError(ctx, what).value());
  Loop* chosen = on != nullptr && on->valid()
                     ? GuestLoop(*on)
                     : loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()].get();
  if (chosen == nullptr) {
    return fail(ClientFail(ClientErrorKind::kCanceled, what + ": " + kContextCanceled).value());
  }
  Loop& loop = *chosen;
  auto f = std::make_shared<Loop::Fetch>(loop, ctx, std::move(req), std::move(done),
                                         std::move(*target), std::move(what), limits);
  loop.in_flight.fetch_add(1, std::memory_order_relaxed);
  if (!loop.Run([f] { f->Start(); })) {
    loop.in_flight.fetch_sub(1, std::memory_order_relaxed);
    std::exchange(f->done, nullptr)(
        ClientFail(ClientErrorKind::kCanceled, f->what + ": " + kContextCanceled), {});
  }
  return true;
}

void PlainClient::Stop() {
  for (auto& l : loops_) l->Stop();
  std::vector<Loop*> guests;
  {
    std::lock_guard lock(guests_mu_);
    stopped_ = true;
    for (const auto& g : guests_) guests.push_back(g.get());
  }
  // Not under the lock: a host thread may be starting an exchange meanwhile.
  for (Loop* g : guests) g->Stop();
}

size_t PlainClient::in_flight() const {
  size_t n = 0;
  for (const auto& l : loops_) n += l->in_flight.load(std::memory_order_relaxed);
  std::lock_guard lock(guests_mu_);
  for (const auto& g : guests_) n += g->in_flight.load(std::memory_order_relaxed);
  return n;
}

}  // namespace tolvanix::httpx::detail
