#include "db/redis.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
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

// A command's outcome from its raw reply (taken): an error reply becomes an
// Error with the server's text.
Result<RedisReply> CommandResult(void* raw) {
  RedisReply reply = TakeReply(raw);
  if (reply.type == RedisReply::Type::kError) return Fail(Error(Code::kInternal, reply.str));
  return reply;
}

// A connection that failed, with the client's text when it has one.
Error BrokenError(const char* errstr) {
  return Error(Code::kUnavailable, errstr[0] ? errstr : "redis: connection broken");
}

Error EmptyCommandError() { return Error(Code::kInvalidArgument, "redis: empty command"); }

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
  return BrokenError(c->errstr);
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
  return CommandResult(raw);
}

// What a new connection runs first: the login when there is a password, then
// the choice of database when it is not the default.
std::vector<std::vector<std::string>> SetupCommands(const RedisOptions& opts) {
  std::vector<std::vector<std::string>> cmds;
  if (!opts.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!opts.username.empty()) auth.push_back(opts.username);
    auth.push_back(opts.password);
    cmds.push_back(std::move(auth));
  }
  if (opts.db != 0) cmds.push_back({"SELECT", std::to_string(opts.db)});
  return cmds;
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
  for (const auto& cmd : SetupCommands(opts)) {
    RETURN_IF_ERROR(Command(conn.get(), ctx, cmd, &broken));
  }
  return conn;
}

// An idle connection with something to read was closed by the server.
bool LooksAlive(const redisContext* c) {
  pollfd p{c->fd, POLLIN, 0};
  return c->err == 0 && ::poll(&p, 1, 0) == 0;
}

}  // namespace

// ---- commands without a waiting thread ----

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();
// A failed connection attempt holds the next one off this long, doubling up to
// the cap while attempts keep failing, so a dead server is not hammered.
constexpr Clock::duration kFirstBackoff = std::chrono::milliseconds(50);
constexpr Clock::duration kMaxBackoff = std::chrono::seconds(2);
constexpr size_t kReadChunk = 16 * 1024;

Error ClosedError() { return Error(Code::kUnavailable, "redis: client closed"); }

// Appends one command in the protocol's request form.
void AppendCommand(std::string& out, const std::vector<std::string>& args) {
  auto header = [&out](char tag, size_t n) {
    char buf[24] = {tag};
    char* end = std::to_chars(buf + 1, buf + sizeof buf, n).ptr;
    out.append(buf, end);
    out += "\r\n";
  };
  header('*', args.size());
  for (const auto& a : args) {
    header('$', a.size());
    out += a;
    out += "\r\n";
  }
}

}  // namespace

// Callers append to a queue; one thread writes whatever is queued in one go
// and reads the replies in order. All connection state but the queue (and the
// back-off that callers check) belongs to that thread.
class Redis::AsyncLink {
 public:
  explicit AsyncLink(const RedisOptions& opts) : opts_(opts) {}
  ~AsyncLink();
  AsyncLink(const AsyncLink&) = delete;
  AsyncLink& operator=(const AsyncLink&) = delete;

  void Submit(std::optional<Clock::time_point> deadline, std::vector<std::string> args,
              AsyncReply done);

 private:
  struct Queued {
    std::vector<std::string> args;
    AsyncReply done;
    Clock::time_point deadline;
  };
  // A command in the output buffer or on the wire, its reply not yet read.
  // done is empty once its deadline answered it; setup commands have none.
  struct Sent {
    AsyncReply done;
    bool setup = false;
  };
  struct Due {
    Clock::time_point at;
    uint64_t seq;
    bool operator>(const Due& o) const { return at > o.at; }
  };

  bool Start();
  void Wake();
  void Run();
  void Accept(std::vector<Queued>& batch);
  std::optional<Error> Connect();
  void Append(const std::vector<std::string>& args, AsyncReply done, bool setup,
              Clock::time_point deadline);
  void Wait(bool block);
  void FinishConnect();
  bool Flush();
  void Read();
  bool Deliver();
  bool Unanswered(uint64_t seq) const;
  int Timeout(Clock::time_point now);
  void ExpireDue(Clock::time_point now);
  void HoldOff(const Error& e);
  void Answered();
  void Break(const Error& e);

  const RedisOptions& opts_;

  std::mutex mu_;
  std::vector<Queued> queue_;     // guarded by mu_
  bool asleep_ = false;           // guarded by mu_: the thread may be blocked in poll
  bool stopping_ = false;         // guarded by mu_
  std::optional<Error> refusal_;  // guarded by mu_: the failed attempt's error,
  Clock::time_point retry_at_{};  // given at once until retry_at_
  int wake_fd_ = -1;              // an eventfd; set once under mu_
  std::jthread thread_;           // started under mu_

  // The thread's own.
  RedisConn conn_;
  bool connecting_ = false;
  bool answered_ = false;  // a command was answered here: its end is no failed attempt
  Clock::duration backoff_ = kFirstBackoff;
  std::optional<Error> last_failure_;  // refusal_ and retry_at_ as the thread set them
  Clock::time_point hold_until_{};
  std::string out_;  // commands not yet written, from out_off_ on
  size_t out_off_ = 0;
  std::deque<Sent> sent_;
  uint64_t first_seq_ = 0;  // the number of sent_.front(), counting every command
  std::vector<Due> dues_;   // min-heap of deadlines, with entries of answered commands left in
  std::vector<char> in_;
};

Redis::AsyncLink::~AsyncLink() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    Wake();
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Under mu_.
bool Redis::AsyncLink::Start() {
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return false;
  thread_ = std::jthread([this] { Run(); });
  return true;
}

void Redis::AsyncLink::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Redis::AsyncLink::Submit(std::optional<Clock::time_point> deadline,
                              std::vector<std::string> args, AsyncReply done) {
  Clock::time_point due = kNoDeadline;
  if (deadline) {
    if (*deadline <= Clock::now()) {
      done(DeadlineExceeded(kContextDeadlineExceeded));
      return;
    }
    due = *deadline;
  }
  std::optional<Error> refused;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      refused = ClosedError();
    } else if (refusal_ && Clock::now() < retry_at_) {
      refused = *refusal_;
    } else if (!thread_.joinable() && !Start()) {
      refused = Error(Code::kUnavailable, "redis: cannot create a wake-up event");
    } else {
      queue_.push_back(Queued{std::move(args), std::move(done), due});
      wake = asleep_;
      asleep_ = false;
    }
  }
  if (refused) {
    done(Fail(std::move(*refused)));
  } else if (wake) {
    Wake();
  }
}

void Redis::AsyncLink::Run() {
  in_.resize(kReadChunk);
  std::vector<Queued> batch;
  for (;;) {
    bool stop = false;
    {
      std::lock_guard lock(mu_);
      batch.swap(queue_);
      stop = stopping_;
      asleep_ = batch.empty() && !stop;
    }
    if (stop) {
      Break(ClosedError());
      for (auto& q : batch) q.done(Fail(ClosedError()));
      return;
    }
    // Only a thread that told callers it sleeps may block.
    bool idle = batch.empty();
    if (!idle) Accept(batch);
    Wait(idle);
  }
}

void Redis::AsyncLink::Accept(std::vector<Queued>& batch) {
  for (auto& q : batch) {
    if (!conn_) {
      if (auto err = Connect()) {
        q.done(Fail(std::move(*err)));
        continue;
      }
    }
    Append(q.args, std::move(q.done), false, q.deadline);
  }
  batch.clear();
  if (conn_ && !connecting_) Flush();
}

// Starts a connection without waiting for it; the login and the choice of
// database go ahead of every command.
std::optional<Error> Redis::AsyncLink::Connect() {
  if (last_failure_ && Clock::now() < hold_until_) return *last_failure_;
  // Only resolving a host name blocks here; the connection itself completes
  // while this thread goes on.
  redisContext* raw = redisConnectNonBlock(opts_.host.c_str(), opts_.port);
  std::optional<Error> err;
  if (raw == nullptr) {
    err = Error(Code::kUnavailable, "redis: cannot allocate a connection");
  } else if (raw->err) {
    err = BrokenError(raw->errstr);
  }
  if (err) {
    redisFree(raw);
    HoldOff(*err);
    return err;
  }
  conn_.reset(raw);
  // Small pipelined writes must not wait for the acknowledgement of the last.
  int one = 1;
  ::setsockopt(conn_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connecting_ = true;
  for (const auto& cmd : SetupCommands(opts_)) Append(cmd, nullptr, true, kNoDeadline);
  return std::nullopt;
}

void Redis::AsyncLink::Append(const std::vector<std::string>& args, AsyncReply done, bool setup,
                              Clock::time_point deadline) {
  AppendCommand(out_, args);
  if (deadline != kNoDeadline) {
    dues_.push_back(Due{deadline, first_seq_ + sent_.size()});
    std::push_heap(dues_.begin(), dues_.end(), std::greater<>());
  }
  sent_.push_back(Sent{std::move(done), setup});
}

// Waits for the socket, a caller or the next deadline (or only looks, when
// !block), then does what is ready.
void Redis::AsyncLink::Wait(bool block) {
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
  if (conn_) {
    fds[1].fd = conn_->fd;
    fds[1].events = POLLIN;
    if (connecting_ || out_off_ < out_.size()) fds[1].events |= POLLOUT;
  }
  if (::poll(fds, 2, block ? Timeout(Clock::now()) : 0) > 0) {
    if (fds[0].revents != 0) {
      uint64_t count;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    short ev = fds[1].revents;
    if (ev != 0 && connecting_) FinishConnect();
    if (conn_ && !connecting_ && out_off_ < out_.size()) Flush();
    if (conn_ && !connecting_ && (ev & (POLLIN | POLLHUP | POLLERR)) != 0) Read();
  }
  ExpireDue(Clock::now());
}

void Redis::AsyncLink::FinishConnect() {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(conn_->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    Break(Error(Code::kUnavailable, std::strerror(err)));
    return;
  }
  connecting_ = false;
}

bool Redis::AsyncLink::Flush() {
  while (out_off_ < out_.size()) {
    ssize_t n = ::send(conn_->fd, out_.data() + out_off_, out_.size() - out_off_, MSG_NOSIGNAL);
    if (n >= 0) {
      out_off_ += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return true;
    } else if (errno != EINTR) {
      Break(Error(Code::kUnavailable, std::strerror(errno)));
      return false;
    }
  }
  out_.clear();
  out_off_ = 0;
  return true;
}

void Redis::AsyncLink::Read() {
  for (;;) {
    ssize_t n = ::read(conn_->fd, in_.data(), in_.size());
    if (n > 0) {
      if (redisReaderFeed(conn_->reader, in_.data(), static_cast<size_t>(n)) != REDIS_OK) {
        Break(BrokenError(conn_->reader->errstr));
        return;
      }
      if (!Deliver()) return;
      if (static_cast<size_t>(n) < in_.size()) break;  // drained
    } else if (n == 0) {
      Break(Error(Code::kUnavailable, "Server closed the connection"));
      return;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      Break(Error(Code::kUnavailable, std::strerror(errno)));
      return;
    }
  }
  // Drop the entries of answered commands once they outnumber the waiting
  // ones, so commands with uneven deadlines do not grow the heap.
  if (dues_.size() > 64 && dues_.size() > 2 * sent_.size()) {
    std::erase_if(dues_, [this](const Due& d) { return !Unanswered(d.seq); });
    std::make_heap(dues_.begin(), dues_.end(), std::greater<>());
  }
}

// Hands every complete reply to its command, in order.
bool Redis::AsyncLink::Deliver() {
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(conn_->reader, &raw) != REDIS_OK) {
      Break(BrokenError(conn_->reader->errstr));
      return false;
    }
    if (raw == nullptr) return true;
    if (sent_.empty()) {
      freeReplyObject(raw);
      Break(Error(Code::kUnavailable, "redis: a reply to no command"));
      return false;
    }
    Sent s = std::move(sent_.front());
    sent_.pop_front();
    ++first_seq_;
    if (s.setup) {
      Result<RedisReply> r = CommandResult(raw);
      if (!r.has_value()) {
        Break(r.error());
        return false;
      }
      continue;
    }
    if (!answered_) Answered();
    if (s.done) {
      s.done(CommandResult(raw));
    } else {
      freeReplyObject(raw);  // its deadline answered it
    }
  }
}

bool Redis::AsyncLink::Unanswered(uint64_t seq) const {
  return seq >= first_seq_ && sent_[seq - first_seq_].done != nullptr;
}

// Milliseconds until the earliest deadline of a command still unanswered
// (rounded up, so that it has passed on waking), or -1 for none.
int Redis::AsyncLink::Timeout(Clock::time_point now) {
  while (!dues_.empty() && !Unanswered(dues_.front().seq)) {
    std::pop_heap(dues_.begin(), dues_.end(), std::greater<>());
    dues_.pop_back();
  }
  if (dues_.empty()) return -1;
  if (dues_.front().at <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(dues_.front().at - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Answers the commands whose deadline passed; their replies are dropped
// when they come.
void Redis::AsyncLink::ExpireDue(Clock::time_point now) {
  while (!dues_.empty() && dues_.front().at <= now) {
    uint64_t seq = dues_.front().seq;
    std::pop_heap(dues_.begin(), dues_.end(), std::greater<>());
    dues_.pop_back();
    if (!Unanswered(seq)) continue;
    Sent& s = sent_[seq - first_seq_];
    AsyncReply done = std::move(s.done);
    s.done = nullptr;
    done(DeadlineExceeded(kContextDeadlineExceeded));
  }
}

void Redis::AsyncLink::HoldOff(const Error& e) {
  hold_until_ = Clock::now() + backoff_;
  backoff_ = std::min(2 * backoff_, kMaxBackoff);
  last_failure_ = e;
  std::lock_guard lock(mu_);
  refusal_ = e;
  retry_at_ = hold_until_;
}

void Redis::AsyncLink::Answered() {
  answered_ = true;
  if (!last_failure_) return;
  last_failure_.reset();
  backoff_ = kFirstBackoff;
  std::lock_guard lock(mu_);
  refusal_.reset();
}

// Drops the connection and fails every command on it with e. A connection
// that never answered a command counts as a failed attempt.
void Redis::AsyncLink::Break(const Error& e) {
  if (conn_ && !answered_) HoldOff(e);
  conn_.reset();
  connecting_ = false;
  answered_ = false;
  out_.clear();
  out_off_ = 0;
  dues_.clear();
  std::deque<Sent> failed;
  failed.swap(sent_);
  first_seq_ += failed.size();
  for (auto& s : failed) {
    if (s.done) s.done(Fail(e));
  }
}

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

Redis::Redis(RedisOptions opts)
    : opts_(std::move(opts)), async_(std::make_unique<AsyncLink>(opts_)) {}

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
  if (args.empty()) return Fail(EmptyCommandError());
  ASSIGN_OR_RETURN(RedisConn conn, Take(ctx));
  bool broken = false;
  auto reply = Command(conn.get(), ctx, args, &broken);
  if (!broken) Give(std::move(conn));
  return reply;
}

void Redis::DoAsync(const Context& ctx, std::vector<std::string> args, AsyncReply done) {
  if (args.empty()) {
    done(Fail(EmptyCommandError()));
    return;
  }
  async_->Submit(ctx.Deadline(), std::move(args), std::move(done));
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
