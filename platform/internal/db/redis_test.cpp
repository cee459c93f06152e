#include "db/redis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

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
  std::string NewUser() {
    std::string user = "t_" + testing::UniqueId();
    Must({"ACL", "SETUSER", user, "on", ">pw", "~*", "&*", "+@all"});
    users_.push_back(user);
    RedisOptions o = redis_->options();
    return "redis://" + user + ":pw@" +
           (o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host) + ":" +
           std::to_string(o.port) + "/" + std::to_string(o.db);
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
  ASSERT_TRUE(RefreshTTL(*redis_, ctx, id).has_value());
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

  // A presence key that expired is not brought back by a heartbeat.
  ASSERT_TRUE(SetOnline(*redis_, ctx, id).has_value());
  Must({"PEXPIRE", "ws:" + id, "1"});
  while (Exists("ws:" + id)) std::this_thread::yield();
  ASSERT_TRUE(RefreshTTL(*redis_, ctx, id).has_value());
  EXPECT_FALSE(Exists("ws:" + id));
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
  ASSERT_TRUE(RefreshTTL(r, ctx, id).has_value());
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

}  // namespace
}  // namespace tolvanix::db
