#include "db/redis.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "db/util.h"

namespace tolvanix::db {

const Sentinel kErrRedisNil{"redis: nil"};

namespace internal {
void RedisConnDeleter::operator()(redisContext* c) const { redisFree(c); }
}  // namespace internal

namespace {

using internal::RedisConn;
// Idle connections kept: ten per processor, as common Redis clients size
// their pools, so that concurrent commands do not reconnect.
const size_t kMaxIdle = 10 * std::max(1u, std::thread::hardware_concurrency());

Result<int> ParseNumber(std::string_view s, int max) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0 || v > max) {
    return InvalidArgument("not a number");
  }
  return v;
}

timeval ToTimeval(std::chrono::steady_clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1) us = 1;  // zero would mean "no time-out"
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

RedisReply Convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::kString;
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::kStatus;
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::kError;
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      break;
    default:
      out.type = RedisReply::Type::kNil;
      break;
  }
  if (r->str != nullptr) out.str.assign(r->str, r->len);
  out.integer = r->integer;
  for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
  return out;
}

// Takes ownership of the raw reply.
RedisReply TakeReply(void* raw) {
  RedisReply out = Convert(static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return out;
}

// The error for a failed read or write on c: the context's own error when it
// ended (or its time ran out on the socket), else the client's text.
Error IoError(const Context& ctx, const redisContext* c) {
  if (auto st = ctx.Err(); !st.has_value()) return st.error();
  // hiredis keeps strerror(errno) of the failed call; errno itself may have
  // changed since.
  std::string_view text = c->errstr;
  bool timed_out =
      c->err == REDIS_ERR_IO && (text == std::strerror(EAGAIN) || text == std::strerror(ETIMEDOUT));
  if (timed_out && ctx.Deadline()) return Error(Code::kDeadlineExceeded, kContextDeadlineExceeded);
  return Error(Code::kUnavailable, c->errstr[0] ? c->errstr : "redis: connection broken");
}

// Every socket operation is bounded by the time left on ctx, or unbounded.
void ApplyTimeout(redisContext* c, const Context& ctx) {
  auto left = ctx.Remaining();
  redisSetTimeout(c, left ? ToTimeval(*left) : timeval{0, 0});
}

// While alive, the end of ctx shuts the socket down so a blocked read or write
// returns at once. The connection is then useless; fired() says so.
class ShutdownOnEnd {
 public:
  ShutdownOnEnd(const Context& ctx, int fd)
      : reg_(ctx.AfterFunc([this, fd] {
          fired_ = true;
          ::shutdown(fd, SHUT_RDWR);
        })) {}
  ~ShutdownOnEnd() { reg_ = Context::Registration(); }  // waits for a running callback
  bool fired() const { return fired_; }

 private:
  std::atomic<bool> fired_{false};
  Context::Registration reg_;
};

// One command on c. Sets *broken when c must not be used again.
Result<RedisReply> Command(redisContext* c, const Context& ctx,
                           const std::vector<std::string>& args, bool* broken) {
  RETURN_IF_ERROR(ctx.Err());
  ApplyTimeout(c, ctx);
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  void* raw = nullptr;
  {
    ShutdownOnEnd guard(ctx, c->fd);
    raw = redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data());
    if (guard.fired()) *broken = true;
  }
  if (raw == nullptr) {
    *broken = true;
    return Fail(IoError(ctx, c));
  }
  RedisReply reply = TakeReply(raw);
  if (reply.type == RedisReply::Type::kError) return Fail(Error(Code::kInternal, reply.str));
  return reply;
}

// A new connection, logged in and on the configured database.
Result<RedisConn> Dial(const RedisOptions& opts, const Context& ctx) {
  // hiredis writes with write(2): a peer that went away must not kill the
  // process with SIGPIPE.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  RETURN_IF_ERROR(ctx.Err());
  auto left = ctx.Remaining();
  redisContext* raw = left ? redisConnectWithTimeout(opts.host.c_str(), opts.port, ToTimeval(*left))
                           : redisConnect(opts.host.c_str(), opts.port);
  if (raw == nullptr) return Unavailable("redis: cannot allocate a connection");
  RedisConn conn(raw);
  if (conn->err) return Fail(IoError(ctx, conn.get()));
  bool broken = false;
  if (!opts.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!opts.username.empty()) auth.push_back(opts.username);
    auth.push_back(opts.password);
    RETURN_IF_ERROR(Command(conn.get(), ctx, auth, &broken));
  }
  if (opts.db != 0) {
    RETURN_IF_ERROR(Command(conn.get(), ctx, {"SELECT", std::to_string(opts.db)}, &broken));
  }
  return conn;
}

// An idle connection with something to read was closed by the server.
bool LooksAlive(const redisContext* c) {
  pollfd p{c->fd, POLLIN, 0};
  return c->err == 0 && ::poll(&p, 1, 0) == 0;
}

}  // namespace

Result<RedisOptions> ParseRedisURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed.has_value()) return InvalidArgument("invalid URL: " + parsed.error().message());
  const auto& u = *parsed;
  std::string scheme = u.scheme();
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "redis") return InvalidArgument("invalid URL scheme: " + scheme);
  RedisOptions opts;
  if (!u.host_address().empty()) opts.host = u.host_address();
  if (u.has_port() && !u.port().empty()) {
    auto port = ParseNumber(u.port(), 65535);
    if (!port.has_value()) return InvalidArgument("invalid port: " + logx::Quote(u.port()));
    opts.port = *port;
  }
  if (u.has_userinfo()) {
    opts.username = u.user();
    opts.password = u.password();
  }
  std::string path = u.path();
  if (!path.empty() && path != "/") {
    auto db = path[0] == '/' ? ParseNumber(std::string_view(path).substr(1), 1 << 30)
                             : Result<int>(InvalidArgument("bad path"));
    if (!db.has_value()) return InvalidArgument("invalid database number: " + logx::Quote(path));
    opts.db = *db;
  }
  return opts;
}

Result<std::unique_ptr<Redis>> Redis::Open(const std::string& url) {
  ASSIGN_OR_RETURN(RedisOptions opts, ParseRedisURL(url));
  return std::make_unique<Redis>(std::move(opts));
}

Redis::Redis(RedisOptions opts) : opts_(std::move(opts)) {}

Redis::~Redis() = default;

Result<RedisConn> Redis::Take(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
      RedisConn c = std::move(idle_.back());
      idle_.pop_back();
      if (LooksAlive(c.get())) return c;
    }
  }
  return Dial(opts_, ctx);
}

void Redis::Give(RedisConn conn) {
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

Result<RedisReply> Redis::Do(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return InvalidArgument("redis: empty command");
  ASSIGN_OR_RETURN(RedisConn conn, Take(ctx));
  bool broken = false;
  auto reply = Command(conn.get(), ctx, args, &broken);
  if (!broken) Give(std::move(conn));
  return reply;
}

Status Redis::Ping(const Context& ctx) {
  RETURN_IF_ERROR(Do(ctx, {"PING"}));
  return Ok();
}

// ---- Subscription ----

namespace {

// A published message ("message" or "pmessage" push), or nullopt for
// confirmations and anything else.
std::optional<Redis::Subscription::Message> AsMessage(const RedisReply& r) {
  if (r.type != RedisReply::Type::kArray || r.elements.empty()) return std::nullopt;
  const auto& e = r.elements;
  if (e[0].str == "message" && e.size() == 3) {
    return Redis::Subscription::Message{"", e[1].str, e[2].str};
  }
  if (e[0].str == "pmessage" && e.size() == 4) {
    return Redis::Subscription::Message{e[1].str, e[2].str, e[3].str};
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<Redis::Subscription>> Redis::Subscribe(
    const Context& ctx, const std::vector<std::string>& channels,
    const std::vector<std::string>& patterns) {
  if (channels.empty() && patterns.empty()) {
    return InvalidArgument("redis: subscribe needs a channel or a pattern");
  }
  std::unique_ptr<Subscription> sub(new Subscription(opts_, channels, patterns));
  if (sub->wake_[0] < 0) return Internal("redis: cannot create a wake-up pipe");
  auto wake = ctx.AfterFunc([s = sub.get()] { (void)!::write(s->wake_[1], "x", 1); });
  RETURN_IF_ERROR(sub->Connect(ctx));
  return sub;
}

Redis::Subscription::Subscription(const RedisOptions& opts, std::vector<std::string> channels,
                                  std::vector<std::string> patterns)
    : opts_(opts), channels_(std::move(channels)), patterns_(std::move(patterns)) {
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

Redis::Subscription::~Subscription() {
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void Redis::Subscription::Close() {
  closed_ = true;
  (void)!::write(wake_[1], "x", 1);
}

void Redis::Subscription::DrainWake() {
  char buf[64];
  while (::read(wake_[0], buf, sizeof buf) > 0) {
  }
}

Status Redis::Subscription::Connect(const Context& ctx) {
  ASSIGN_OR_RETURN(conn_, Dial(opts_, ctx));
  // Both commands go out at once; each name is confirmed by its own reply.
  auto append = [&](const char* cmd, const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::vector<const char*> argv{cmd};
    std::vector<size_t> lens{std::strlen(cmd)};
    for (const auto& n : names) {
      argv.push_back(n.data());
      lens.push_back(n.size());
    }
    redisAppendCommandArgv(conn_.get(), static_cast<int>(argv.size()), argv.data(), lens.data());
  };
  append("SUBSCRIBE", channels_);
  append("PSUBSCRIBE", patterns_);
  for (int done = 0; !done;) {
    if (redisBufferWrite(conn_.get(), &done) != REDIS_OK) {
      Error e = IoError(ctx, conn_.get());
      conn_.reset();
      return Fail(e);
    }
  }
  size_t confirmed = 0;
  while (confirmed < channels_.size() + patterns_.size()) {
    ASSIGN_OR_RETURN(RedisReply r, ReadReply(ctx));
    if (r.type == RedisReply::Type::kError) {
      conn_.reset();
      return Fail(Error(Code::kInternal, r.str));
    }
    if (auto m = AsMessage(r)) {
      pending_.push_back(std::move(*m));
    } else if (r.type == RedisReply::Type::kArray && !r.elements.empty() &&
               (r.elements[0].str == "subscribe" || r.elements[0].str == "psubscribe")) {
      ++confirmed;
    }
  }
  return Ok();
}

// The next reply on the subscribed connection, waiting on the socket and the
// wake-up pipe together. I/O failures drop the connection.
Result<RedisReply> Redis::Subscription::ReadReply(const Context& ctx) {
  for (;;) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(conn_.get(), &raw) != REDIS_OK) {
      Error e(Code::kUnavailable, conn_->errstr);
      conn_.reset();
      return Fail(e);
    }
    if (raw != nullptr) return TakeReply(raw);
    pollfd fds[2] = {{conn_->fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Unavailable(std::string("redis: poll: ") + std::strerror(errno));
    }
    if (fds[1].revents != 0) {
      DrainWake();
      if (closed_) return Canceled("redis: subscription closed");
      RETURN_IF_ERROR(ctx.Err());
    }
    if (fds[0].revents != 0 && redisBufferRead(conn_.get()) != REDIS_OK) {
      Error e = IoError(ctx, conn_.get());
      conn_.reset();
      return Fail(e);
    }
  }
}

Result<Redis::Subscription::Message> Redis::Subscription::Next(const Context& ctx) {
  DrainWake();  // left over from an earlier call
  if (closed_) return Canceled("redis: subscription closed");
  RETURN_IF_ERROR(ctx.Err());
  auto wake = ctx.AfterFunc([this] { (void)!::write(wake_[1], "x", 1); });
  for (;;) {
    if (!pending_.empty()) {
      Message m = std::move(pending_.front());
      pending_.erase(pending_.begin());
      return m;
    }
    if (!conn_) {
      RETURN_IF_ERROR(Connect(ctx));
      continue;
    }
    ASSIGN_OR_RETURN(RedisReply r, ReadReply(ctx));
    if (auto m = AsMessage(r)) return std::move(*m);
    // Confirmations and other pushes carry no message.
  }
}

// ---- the server's client ----

Result<std::unique_ptr<Redis>> OpenRedis(const std::string& url) {
  auto client = Redis::Open(url);
  if (!client.has_value()) return WrapErr("parse redis url", client.error());
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(5));
  if (auto st = (*client)->Ping(ctx); !st.has_value()) return WrapErr("ping redis", st.error());
  logx::Line("Connected to Redis");
  return std::move(*client);
}

}  // namespace tolvanix::db
