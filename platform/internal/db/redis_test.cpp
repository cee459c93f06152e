#include "db/redis.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>

#include "base/log.h"
#include "db/keys.h"
#include "envx/envx.h"
#include "testing/net.h"
#include "testing/stores.h"

namespace tolvanix::db {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(RedisURLTest, ParsesTheStandardForm) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    std::string user, password;
    int db;
  } cases[] = {
      {"redis://127.0.0.1:56379/0", "127.0.0.1", 56379, "", "", 0},
      {"redis://:p%40ss@[::1]:6380/2", "::1", 6380, "", "p@ss", 2},
      {"redis://me:pw@cache.local", "cache.local", 6379, "me", "pw", 0},
      {"REDIS://host/", "host", 6379, "", "", 0},
      {"redis://", "localhost", 6379, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = ParseRedisURL(c.url);
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
    EXPECT_EQ(o->username, c.user);
    EXPECT_EQ(o->password, c.password);
    EXPECT_EQ(o->db, c.db);
  }
}

TEST(RedisURLTest, RejectsOtherFormsWithoutRepeatingSecrets) {
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {"http://u:s3cret@host", "invalid URL scheme: http"},
      {"redis://u:s3cret@host/x", "invalid database number: \"/x\""},
      {"redis://u:s3cret@host/1/2", "invalid database number"},
      {"redis://u:s3cret@host:99999", "invalid port"},
      {"not a url s3cret", "invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto o = ParseRedisURL(c.url);
    ASSERT_FALSE(o.has_value());
    EXPECT_THAT(o.error().message(), HasSubstr(c.message));
    EXPECT_THAT(o.error().message(), Not(HasSubstr("s3cret")));
  }
}

TEST(OpenRedisTest, ErrorsArePrefixed) {
  auto parse = OpenRedis("http://host");
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(parse.error().message(), "parse redis url: invalid URL scheme: http");
  auto ping =
      OpenRedis("redis://:s3cret@127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()));
  ASSERT_FALSE(ping.has_value());
  EXPECT_THAT(ping.error().message(), ::testing::StartsWith("ping redis: "));
  EXPECT_THAT(ping.error().message(), Not(HasSubstr("s3cret")));
}

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = envx::Get("REDIS_URL");
    ASSERT_TRUE(url) << "REDIS_URL is not set: start the services and `source .local/env`";
    url_ = *url;
    auto r = Redis::Open(url_);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    redis_ = std::move(*r);
  }
  RedisReply Must(const std::vector<std::string>& args) {
    auto r = redis_->Do(Context(), args);
    EXPECT_TRUE(r.has_value()) << args[0] << ": " << r.error().message();
    return r.has_value() ? *r : RedisReply{};
  }
  long long PTTL(const std::string& key) { return Must({"PTTL", key}).integer; }
  bool Exists(const std::string& key) { return Must({"EXISTS", key}).integer == 1; }

  // A Redis user of its own, so a test can cut exactly its own connections.
  std::string NewUser(std::optional<int> db = std::nullopt) {
    std::string user = "t_" + testing::UniqueId();
    Must({"ACL", "SETUSER", user, "on", ">pw", "~*", "&*", "+@all"});
    users_.push_back(user);
    RedisOptions o = redis_->options();
    return "redis://" + user + ":pw@" +
           (o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host) + ":" +
           std::to_string(o.port) + "/" + std::to_string(db.value_or(o.db));
  }
  // Waits until the server shows a client of user running cmd.
  void AwaitCommand(const std::string& user, const std::string& cmd) {
    for (;;) {
      std::string list = Must({"CLIENT", "LIST"}).str;
      std::istringstream lines(list);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("user=" + user + " ") != std::string::npos &&
            line.find("cmd=" + cmd) != std::string::npos) {
          return;
        }
      }
      std::this_thread::yield();
    }
  }
  void TearDown() override {
    for (const auto& u : users_) (void)redis_->Do(Context(), {"ACL", "DELUSER", u});
  }

  std::string url_;
  std::unique_ptr<Redis> redis_;
  std::vector<std::string> users_;
};

TEST_F(RedisTest, CommandsAreBinarySafeAndErrorRepliesAreErrors) {
  std::string key = "t:" + testing::UniqueId();
  std::string value("a\0b\r\nc", 6);
  Must({"SET", key, value, "EX", "60"});
  EXPECT_EQ(Must({"GET", key}).str, value);
  auto bad = redis_->Do(Context(), {"INCR", key});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr("not an integer"));
  // The connection that carried the error reply stays usable.
  EXPECT_EQ(Must({"PING"}).str, "PONG");
  auto empty = redis_->Do(Context(), {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(IsInvalidArgument(empty.error()));
}

TEST_F(RedisTest, DeadlineAndCancelEndABlockedCommand) {
  std::string key = "t:" + testing::UniqueId();
  auto timed = redis_->Do(Context().WithTimeout(100ms), {"BLPOP", key, "0"});
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(timed.error())) << timed.error().message();

  auto client = Redis::Open(NewUser());
  ASSERT_TRUE(client.has_value());
  std::string user = users_.back();
  Context ctx = Context().WithCancel();
  auto blocked = std::async(std::launch::async, [&] {
    return (*client)->Do(ctx, {"BLPOP", key, "0"});
  });
  AwaitCommand(user, "blpop");
  ctx.Cancel();
  auto r = blocked.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsCanceled(r.error())) << r.error().message();
  // Both clients replaced their dead connection.
  EXPECT_TRUE(redis_->Ping(Context()).has_value());
  EXPECT_TRUE((*client)->Ping(Context()).has_value());
}

TEST_F(RedisTest, BrokenConnectionFailsOnceThenReconnects) {
  auto client = Redis::Open(NewUser());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->Ping(Context()).has_value());
  Must({"CLIENT", "KILL", "USER", users_.back()});
  // The idle connection is seen to be closed and replaced before use.
  EXPECT_TRUE((*client)->Ping(Context()).has_value());
}

TEST_F(RedisTest, WorkspaceKeysAndTheirLifetimes) {
  std::string id = testing::UniqueId();
  Context ctx;
  ASSERT_TRUE(SetOnline(*redis_, ctx, id).has_value());
  EXPECT_EQ(Must({"GET", "ws:" + id}).str, "online");
  EXPECT_GT(PTTL("ws:" + id), 170000);
  EXPECT_LE(PTTL("ws:" + id), 180000);

  Must({"PEXPIRE", "ws:" + id, "5000"});
  ASSERT_TRUE(SetOnline(*redis_, ctx, id).has_value());
  EXPECT_GT(PTTL("ws:" + id), 170000);

  ASSERT_TRUE(CacheURL(*redis_, ctx, id, "http://agent:8000").has_value());
  ASSERT_TRUE(CacheInternalURL(*redis_, ctx, id, "http://ws-internal:8000").has_value());
  EXPECT_EQ(*GetCachedURL(*redis_, ctx, id), "http://agent:8000");
  EXPECT_EQ(*GetCachedInternalURL(*redis_, ctx, id), "http://ws-internal:8000");
  for (const auto& key : {"ws:" + id + ":url", "ws:" + id + ":internal_url"}) {
    EXPECT_GT(PTTL(key), 290000);
    EXPECT_LE(PTTL(key), 300000);
  }

  ClearWorkspaceKeys(*redis_, ctx, id);
  for (const auto& key : {"ws:" + id, "ws:" + id + ":url", "ws:" + id + ":internal_url"}) {
    EXPECT_FALSE(Exists(key)) << key;
  }
}

TEST_F(RedisTest, MissesAndExpiredPresence) {
  std::string id = testing::UniqueId();
  Context ctx;
  using Getter = Result<std::string> (*)(Redis&, const Context&, std::string_view);
  for (Getter get : {Getter(&GetCachedURL), Getter(&GetCachedInternalURL)}) {
    auto miss = get(*redis_, ctx, id);
    ASSERT_FALSE(miss.has_value());
    EXPECT_TRUE(IsNotFound(miss.error()));
    EXPECT_TRUE(miss.error().Is(kErrRedisNil));
  }

  // A presence key that expired is made again, with its whole life.
  ASSERT_TRUE(SetOnline(*redis_, ctx, id).has_value());
  Must({"PEXPIRE", "ws:" + id, "1"});
  while (Exists("ws:" + id)) std::this_thread::yield();
  ASSERT_TRUE(SetOnline(*redis_, ctx, id).has_value());
  EXPECT_GT(PTTL("ws:" + id), 170000);
  ClearWorkspaceKeys(*redis_, ctx, id);
}

TEST_F(RedisTest, UnreachableServer) {
  auto down = Redis::Open("redis://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()));
  ASSERT_TRUE(down.has_value());
  ClearWorkspaceKeys(**down, Context(), testing::UniqueId());  // returns, reports nothing
  auto st = SetOnline(**down, Context(), testing::UniqueId());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsUnavailable(st.error())) << st.error().message();
}

TEST_F(RedisTest, OpenedClientAndWorkspaceKeys) {
  logx::Capture cap;
  auto opened = OpenRedis(url_);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(cap.Contains("Connected to Redis"));
  Redis& r = **opened;
  std::string id = testing::UniqueId();
  Context ctx;
  ASSERT_TRUE(SetOnline(r, ctx, id).has_value());
  ASSERT_TRUE(CacheURL(r, ctx, id, "u").has_value());
  ASSERT_TRUE(CacheInternalURL(r, ctx, id, "i").has_value());
  EXPECT_EQ(*GetCachedURL(r, ctx, id), "u");
  EXPECT_EQ(*GetCachedInternalURL(r, ctx, id), "i");
  ClearWorkspaceKeys(r, ctx, id);
  EXPECT_FALSE(GetCachedURL(r, ctx, id).has_value());
  EXPECT_FALSE(Exists("ws:" + id));
}

TEST_F(RedisTest, SubscriptionReceivesChannelAndPatternMessages) {
  std::string id = testing::UniqueId();
  std::string channel = "t:ch:" + id, pattern = "t:p:" + id + ":*";
  auto sub = redis_->Subscribe(Context(), {channel}, {pattern});
  ASSERT_TRUE(sub.has_value()) << sub.error().message();
  Must({"PUBLISH", channel, std::string("one\0", 4)});
  Must({"PUBLISH", "t:p:" + id + ":x", "two"});

  auto m1 = (*sub)->Next(Context());
  ASSERT_TRUE(m1.has_value()) << m1.error().message();
  EXPECT_EQ(m1->channel, channel);
  EXPECT_EQ(m1->pattern, "");
  EXPECT_EQ(m1->payload, std::string("one\0", 4));
  auto m2 = (*sub)->Next(Context());
  ASSERT_TRUE(m2.has_value()) << m2.error().message();
  EXPECT_EQ(m2->pattern, pattern);
  EXPECT_EQ(m2->channel, "t:p:" + id + ":x");
  EXPECT_EQ(m2->payload, "two");
}

TEST_F(RedisTest, NextEndsWithItsContextOrClose) {
  std::string channel = "t:ch:" + testing::UniqueId();
  auto sub = redis_->Subscribe(Context(), {channel}, {});
  ASSERT_TRUE(sub.has_value()) << sub.error().message();

  auto timed = (*sub)->Next(Context().WithTimeout(100ms));
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(timed.error())) << timed.error().message();

  Context ctx = Context().WithCancel();
  std::thread canceler([&] { ctx.Cancel(); });
  auto canceled = (*sub)->Next(ctx);
  canceler.join();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(IsCanceled(canceled.error())) << canceled.error().message();

  // The subscription survives an ended wait.
  Must({"PUBLISH", channel, "still here"});
  auto m = (*sub)->Next(Context());
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->payload, "still here");

  auto closed = std::async(std::launch::async, [&] { return (*sub)->Next(Context()); });
  (*sub)->Close();
  auto r = closed.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("closed"));
}

TEST_F(RedisTest, SubscriptionReportsABrokenConnectionThenResubscribes) {
  auto client = Redis::Open(NewUser());
  ASSERT_TRUE(client.has_value());
  std::string channel = "t:ch:" + testing::UniqueId();
  auto sub = (*client)->Subscribe(Context(), {channel}, {});
  ASSERT_TRUE(sub.has_value()) << sub.error().message();
  Must({"CLIENT", "KILL", "USER", users_.back()});
  auto broken = (*sub)->Next(Context());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(IsUnavailable(broken.error())) << broken.error().message();

  auto next =
      std::async(std::launch::async, [&] { return (*sub)->Next(Context().WithTimeout(30s)); });
  while (Must({"PUBSUB", "NUMSUB", channel}).elements.at(1).integer == 0) {
    std::this_thread::yield();
  }
  Must({"PUBLISH", channel, "after"});
  auto m = next.get();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->payload, "after");
}

// ---- DoAsync ----

// The outcome DoAsync gives, waited for. A second run of done would throw.
Result<RedisReply> Await(Redis& r, const Context& ctx, std::vector<std::string> args) {
  std::promise<Result<RedisReply>> p;
  auto f = p.get_future();
  r.DoAsync(ctx, std::move(args), [&p](Result<RedisReply> got) { p.set_value(std::move(got)); });
  return f.get();
}

// The outcomes of several DoAsync calls, by number.
class Outcomes {
 public:
  explicit Outcomes(size_t n) : got_(n) {}
  Redis::AsyncReply Slot(size_t i) {
    return [this, i](Result<RedisReply> r) {
      std::lock_guard lock(mu_);
      if (got_[i]) ADD_FAILURE() << "done ran twice for command " << i;
      got_[i] = std::move(r);
      cv_.notify_all();
    };
  }
  Result<RedisReply> Wait(size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return got_[i].has_value(); });
    return *got_[i];
  }
  bool Has(size_t i) {
    std::lock_guard lock(mu_);
    return got_[i].has_value();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Result<RedisReply>>> got_;
};

std::string Show(const RedisReply& r) {
  std::string out = std::to_string(static_cast<int>(r.type)) + ":" + r.str + ":" +
                    std::to_string(r.integer) + "[";
  for (const auto& e : r.elements) out += Show(e) + ",";
  return out + "]";
}

template <typename T>
std::string Show(const Result<T>& r) {
  if (!r.has_value()) {
    return "error " + std::string(CodeName(r.error().code())) + ": " + r.error().message();
  }
  if constexpr (std::is_same_v<T, RedisReply>) {
    return Show(*r);
  } else {
    return "value " + *r;
  }
}

TEST_F(RedisTest, AsyncCommandsGiveWhatDoGives) {
  std::string id = testing::UniqueId();
  std::string key = "t:" + id;
  Must({"SET", key, "v", "EX", "60"});
  Must({"HSET", key + ":h", "f", "1"});
  Must({"EXPIRE", key + ":h", "60"});
  auto down = Redis::Open("redis://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()));
  std::string url = NewUser();
  auto wrong = Redis::Open(url.replace(url.find(":pw@"), 4, ":s3cret@"));
  ASSERT_TRUE(down.has_value() && wrong.has_value());
  struct Case {
    Redis* client;
    std::vector<std::string> args;
  } cases[] = {
      {redis_.get(), {"GET", key}},
      {redis_.get(), {"GET", key + ":missing"}},
      {redis_.get(), {"INCR", key}},  // an error reply
      {redis_.get(), {"PING"}},
      {redis_.get(), {"HGETALL", key + ":h"}},
      {redis_.get(), {"MGET", key, key + ":missing"}},
      {redis_.get(), {}},
      {down->get(), {"PING"}},
      {wrong->get(), {"PING"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(empty)" : c.args[0] + " " + std::to_string(c.args.size()));
    std::string want = Show(c.client->Do(Context(), c.args));
    EXPECT_EQ(Show(Await(*c.client, Context(), c.args)), want);
    EXPECT_THAT(want, Not(HasSubstr("s3cret")));
  }

  ASSERT_TRUE(CacheURL(*redis_, Context(), id, "http://agent:8000").has_value());
  for (const std::string& ws : {id, id + "-missing"}) {
    SCOPED_TRACE(ws);
    auto want = GetCachedURL(*redis_, Context(), ws);
    std::promise<Result<std::string>> p;
    GetCachedURLAsync(*redis_, Context(), ws,
                      [&p](Result<std::string> got) { p.set_value(std::move(got)); });
    auto got = p.get_future().get();
    EXPECT_EQ(Show(got), Show(want));
    if (!got.has_value()) {
      EXPECT_TRUE(got.error().Is(kErrRedisNil));
    }
  }
  ClearWorkspaceKeys(*redis_, Context(), id);
}

TEST_F(RedisTest, AsyncLogsInAndSelectsTheDatabase) {
  auto client = Redis::Open(NewUser(1));
  ASSERT_TRUE(client.has_value());
  auto info = Await(**client, Context(), {"CLIENT", "INFO"});
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_THAT(info->str, HasSubstr(" db=1 "));
  EXPECT_THAT(info->str, HasSubstr(" user=" + users_.back() + " "));
}

TEST_F(RedisTest, ConcurrentAsyncCallersGetTheirRepliesInOrder) {
  constexpr int kCallers = 8, kEach = 2000;
  std::string prefix = "t:" + testing::UniqueId() + ":";
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  std::vector<long long> last(kCallers, 0);
  std::vector<std::string> faults;
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        for (int j = 0; j < kEach; ++j) {
          redis_->DoAsync(Context(), {"INCR", prefix + std::to_string(i)},
                          [&, i](Result<RedisReply> r) {
                            std::lock_guard lock(mu);
                            if (!r.has_value()) {
                              faults.push_back(r.error().message());
                            } else if (r->integer != last[i] + 1) {
                              faults.push_back("caller " + std::to_string(i) + " got " +
                                               std::to_string(r->integer) + " after " +
                                               std::to_string(last[i]));
                            }
                            if (r.has_value()) last[i] = r->integer;
                            ++finished;
                            cv.notify_all();
                          });
        }
      });
    }
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return finished == kCallers * kEach; });
  EXPECT_THAT(faults, ::testing::IsEmpty());
  EXPECT_THAT(last, ::testing::Each(kEach));
  for (int i = 0; i < kCallers; ++i) Must({"DEL", prefix + std::to_string(i)});
}

TEST_F(RedisTest, AsyncDeadlineAnswersAtOnceAndTheLateReplyIsDropped) {
  bool ran = false;
  redis_->DoAsync(Context().WithTimeout(0s), {"PING"}, [&](Result<RedisReply> r) {
    ran = true;
    EXPECT_EQ(Show(r), "error " + std::string(CodeName(Code::kDeadlineExceeded)) + ": " +
                           kContextDeadlineExceeded);
  });
  EXPECT_TRUE(ran) << "a passed deadline is answered before DoAsync returns";

  auto client = Redis::Open(NewUser());
  ASSERT_TRUE(client.has_value());
  std::string user = users_.back();
  std::string key = "t:" + testing::UniqueId();
  Outcomes out(2);
  (*client)->DoAsync(Context().WithTimeout(50ms), {"BLPOP", key, "0"}, out.Slot(0));
  (*client)->DoAsync(Context(), {"ECHO", "behind"}, out.Slot(1));
  auto timed = out.Wait(0);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(timed.error()));
  EXPECT_EQ(timed.error().message(), kContextDeadlineExceeded);
  // Redis still holds the BLPOP, and the command behind it waits.
  AwaitCommand(user, "blpop");
  EXPECT_FALSE(out.Has(1));

  Must({"RPUSH", key, "late"});
  auto echo = out.Wait(1);
  ASSERT_TRUE(echo.has_value()) << echo.error().message();
  EXPECT_EQ(echo->str, "behind");
  auto len = Await(**client, Context(), {"LLEN", key});
  ASSERT_TRUE(len.has_value()) << len.error().message();
  EXPECT_EQ(len->type, RedisReply::Type::kInteger);
  EXPECT_EQ(len->integer, 0);  // the BLPOP took the value; its reply went nowhere
}

TEST_F(RedisTest, AsyncBrokenConnectionFailsWhatIsInFlightThenReconnects) {
  auto client = Redis::Open(NewUser());
  ASSERT_TRUE(client.has_value());
  std::string user = users_.back();
  ASSERT_TRUE(Await(**client, Context(), {"PING"}).has_value());
  std::string key = "t:" + testing::UniqueId();
  Outcomes out(2);
  (*client)->DoAsync(Context(), {"BLPOP", key, "0"}, out.Slot(0));
  (*client)->DoAsync(Context(), {"ECHO", "x"}, out.Slot(1));
  AwaitCommand(user, "blpop");
  Must({"CLIENT", "KILL", "USER", user});
  for (size_t i : {0, 1}) {
    auto r = out.Wait(i);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsUnavailable(r.error())) << r.error().message();
  }
  // A connection that had answered is replaced by the next command.
  auto again = Await(**client, Context(), {"PING"});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->str, "PONG");
}

// A server on loopback that accepts, reads the first bytes and hangs up.
class HangingUpServer {
 public:
  HangingUpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::jthread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted_;
        char buf[512];
        (void)!::read(c, buf, sizeof buf);
        ::close(c);
      }
    });
  }
  ~HangingUpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

TEST_F(RedisTest, AsyncServerThatHangsUpFailsCommandsAndIsTriedAgain) {
  HangingUpServer server;
  auto client = Redis::Open(server.URL());
  ASSERT_TRUE(client.has_value());
  // Failed attempts hold the next one off, so these fail at once until a new
  // connection is tried.
  do {
    auto r = Await(**client, Context(), {"PING"});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsUnavailable(r.error())) << r.error().message();
  } while (server.accepted() < 2);
}

TEST_F(RedisTest, DestroyingTheClientEndsPendingAsyncCommands) {
  auto client = Redis::Open(NewUser());
  ASSERT_TRUE(client.has_value());
  std::string user = users_.back();
  std::string key = "t:" + testing::UniqueId();
  Outcomes out(3);
  (*client)->DoAsync(Context(), {"BLPOP", key, "0"}, out.Slot(0));
  (*client)->DoAsync(Context(), {"ECHO", "behind"}, out.Slot(1));
  AwaitCommand(user, "blpop");
  (*client)->DoAsync(Context(), {"ECHO", "queued"}, out.Slot(2));
  client->reset();
  for (size_t i : {0, 1, 2}) {
    ASSERT_TRUE(out.Has(i)) << i;
    auto r = out.Wait(i);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsUnavailable(r.error())) << r.error().message();
  }
}

}  // namespace
}  // namespace tolvanix::db
