// The Redis client: a small pool of connections for commands, one pipelined
// connection for commands without a waiting thread, dedicated connections for
// pub/sub.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct redisContext;

namespace tolvanix::db {

// The client's "no such key" error (kNotFound), as returned for a nil reply
// where a value was expected.
extern const Sentinel kErrRedisNil;

struct RedisReply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;  // kString, kStatus, kError
  long long integer = 0;
  std::vector<RedisReply> elements;  // kArray
};

struct RedisOptions {
  std::string host = "localhost";
  int port = 6379;
  std::string username;
  std::string password;
  int db = 0;
};

// "redis://[user:pass@]host[:port][/db]" (user may be empty). Error texts never
// repeat the URL.
Result<RedisOptions> ParseRedisURL(const std::string& url);

namespace internal {
struct RedisConnDeleter {
  void operator()(redisContext* c) const;
};
using RedisConn = std::unique_ptr<redisContext, RedisConnDeleter>;
}  // namespace internal

class Redis {
 public:
  // Parses the URL; connects lazily on first use.
  static Result<std::unique_ptr<Redis>> Open(const std::string& url);
  explicit Redis(RedisOptions opts);
  ~Redis();
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  // One command with binary-safe arguments on a pooled connection. The time
  // left on ctx bounds connecting, writing and reading; ending ctx aborts the
  // command. A broken connection is dropped and replaced on the next call. An
  // error reply becomes an Error (kInternal) with the server's text; I/O
  // failures are kUnavailable, or the context's own error when it ended.
  Result<RedisReply> Do(const Context& ctx, const std::vector<std::string>& args);
  // Do without a thread waiting for the reply: the command goes out on a
  // connection kept for such commands, many in flight on it at once, and
  // done runs exactly once with the outcome Do would give (same error kinds
  // and texts): on the one thread that reads that connection's replies
  // (started on first use), or before this returns when the command cannot
  // be sent. It is bounded by ctx's deadline (as Do is without one when ctx
  // has none) but not ended by ctx's cancellation. done must be quick and
  // must not block. While a failed connection attempt backs off (briefly),
  // commands fail at once with that attempt's error. Destroying the client
  // fails the commands still pending with kUnavailable.
  using AsyncReply = std::function<void(Result<RedisReply>)>;
  void DoAsync(const Context& ctx, std::vector<std::string> args, AsyncReply done);
  Status Ping(const Context& ctx);

  // A dedicated pub/sub connection. After a broken connection Next reports
  // the error once; the following Next reconnects and subscribes again
  // (messages published in between are lost, as pub/sub has no backlog).
  class Subscription {
   public:
    struct Message {
      std::string pattern;  // set for pattern subscriptions
      std::string channel;
      std::string payload;
    };
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Blocks until a message arrives, ctx ends (its error), Close() is called
    // or the connection breaks (kUnavailable).
    Result<Message> Next(const Context& ctx);
    // Makes a blocked or later Next return; safe from any thread. The object
    // must outlive a Next that is still running.
    void Close();

   private:
    friend class Redis;
    Subscription(const RedisOptions& opts, std::vector<std::string> channels,
                 std::vector<std::string> patterns);
    Status Connect(const Context& ctx);
    Result<RedisReply> ReadReply(const Context& ctx);
    void DrainWake();

    const RedisOptions opts_;
    const std::vector<std::string> channels_;
    const std::vector<std::string> patterns_;
    internal::RedisConn conn_;      // used only by the thread in Next/Subscribe
    std::vector<Message> pending_;  // messages read while waiting for confirmations
    int wake_[2] = {-1, -1};        // a pipe: ctx end and Close() write to it
    std::atomic<bool> closed_{false};
  };
  Result<std::unique_ptr<Subscription>> Subscribe(const Context& ctx,
                                                  const std::vector<std::string>& channels,
                                                  const std::vector<std::string>& patterns);

  const RedisOptions& options() const { return opts_; }

 private:
  class AsyncLink;  // the pipelined connection of DoAsync and its thread

  Result<internal::RedisConn> Take(const Context& ctx);
  void Give(internal::RedisConn conn);

  const RedisOptions opts_;
  std::mutex mu_;
  std::vector<internal::RedisConn> idle_;  // guarded by mu_
  std::unique_ptr<AsyncLink> async_;
};

// The server's client: the URL parsed, PING answered within 5 s. Errors
// "parse redis url: ...", "ping redis: ...".
Result<std::unique_ptr<Redis>> OpenRedis(const std::string& url);

}  // namespace tolvanix::db
