/*
 * Drives the limiters through their middleware and checks status, headers, body and bucket count.
 * Most tests that depend on elapsed time move a fake clock by hand, which makes the reset seconds
 * exact, while the waits for the sweep thread run on real time. The later tests cover the bearer
 * parsing and the token keys, and end with two routes of one engine drawing on the same budget.
 */
#include "middleware/ratelimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "httpx/router.h"
#include "testing/middleware/drive.h"

namespace tolvanix::middleware {
namespace {

using namespace std::chrono_literals;
using mwtest::Drive;
using mwtest::MakeRequest;
using mwtest::Outcome;

// A clock the test moves by hand.
class FakeClock {
 public:
  LimiterClock::time_point Now() {
    // Locked because the limiter's sweep thread may read the time while the test advances it.
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(LimiterClock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // The returned clock points back at this object, so the FakeClock must outlive the limiter's
  // thread. The tests declare it before the limiter, which is then destroyed first.
  LimiterOptions Options() {
    LimiterOptions opts;
    opts.now = [this] { return Now(); };
    return opts;
  }

 private:
  std::mutex mu_;
  LimiterClock::time_point now_ = LimiterClock::time_point() + 1000h;
};

// remote_addr carries a port, as a network peer address does; the limiter's key is expected to
// drop it.
httpx::Request From(std::string remote_addr, httpx::Headers headers = {}) {
  auto req = MakeRequest("GET", "/workspaces", std::move(headers));
  req.remote_addr = std::move(remote_addr);
  return req;
}

void ExpectLimitHeaders(const Outcome& out, std::string limit, std::string remaining,
                        std::string reset) {
  EXPECT_EQ(out.headers.Get("X-RateLimit-Limit"), limit);
  EXPECT_EQ(out.headers.Get("X-RateLimit-Remaining"), remaining);
  EXPECT_EQ(out.headers.Get("X-RateLimit-Reset"), reset);
}

TEST(RateLimiterTest, DefaultRateWindowAndRefusal) {
  FakeClock clock;
  RateLimiter limiter(600, 60s, Context::Background(), clock.Options());
  auto mw = limiter.Middleware();

  auto first = Drive(mw, From("192.0.2.1:5000"));
  EXPECT_TRUE(first.reached_next);
  // 60 seconds less one clock tick truncates to 59.
  ExpectLimitHeaders(first, "600", "599", "59");

  clock.Advance(20s);
  // Requests 2 to 599, so together with the first one 599 slots are gone and the next request
  // takes the last.
  for (int i = 2; i < 600; ++i) ASSERT_TRUE(Drive(mw, From("192.0.2.1:5000")).reached_next) << i;
  auto last = Drive(mw, From("192.0.2.1:5000"));
  EXPECT_TRUE(last.reached_next);
  // 20 seconds into the window, 40 seconds less a tick give 39.
  ExpectLimitHeaders(last, "600", "0", "39");

  // Now 20.5 seconds in: the remaining 39.5 seconds still truncate to 39.
  clock.Advance(500ms);
  auto refused = Drive(mw, From("192.0.2.1:5000"));
  EXPECT_FALSE(refused.reached_next);
  EXPECT_EQ(refused.status, 429);
  ExpectLimitHeaders(refused, "600", "0", "39");
  EXPECT_EQ(refused.headers.Get("Retry-After"), "39");
  auto body = jsonx::Parse(refused.body);
  ASSERT_TRUE(body.has_value());
  // retry_after is a JSON number in the body, though the header carries it as text.
  EXPECT_EQ(*body, (jsonx::Json{{"error", "rate limit exceeded"}, {"retry_after", 39}}));

  // Late in the window the reset count falls to 0, never below.
  clock.Advance(39s);
  // 59.5 seconds in, half a second is left: still refused, yet no whole second remains to report.
  auto late = Drive(mw, From("192.0.2.1:5000"));
  EXPECT_EQ(late.status, 429);
  EXPECT_EQ(late.headers.Get("Retry-After"), "0");

  clock.Advance(500ms);  // the window has now fully passed
  auto again = Drive(mw, From("192.0.2.1:5000"));
  EXPECT_TRUE(again.reached_next);
  ExpectLimitHeaders(again, "600", "599", "59");
}

TEST(RateLimiterTest, KeysOnPeerAddressOnly) {
  FakeClock clock;
  RateLimiter limiter(2, 60s, Context::Background(), clock.Options());
  auto mw = limiter.Middleware();
  // One proxy's connections share its budget whatever the port or the
  // forwarding headers claim.
  EXPECT_TRUE(
      Drive(mw, From("198.51.100.7:1111", {{"X-Forwarded-For", "203.0.113.1"}})).reached_next);
  EXPECT_TRUE(
      Drive(mw, From("198.51.100.7:2222", {{"X-Forwarded-For", "203.0.113.2"}})).reached_next);
  // Ports 1111 and 2222 spent both slots, so the third connection is refused.
  EXPECT_EQ(Drive(mw, From("198.51.100.7:3333", {{"X-Real-IP", "203.0.113.3"}})).status, 429);
  // Another address has its own budget; IPv6 peers are keyed without the port.
  EXPECT_TRUE(Drive(mw, From("198.51.100.8:1111")).reached_next);
  EXPECT_TRUE(Drive(mw, From("[2001:db8::1]:1111")).reached_next);
  EXPECT_TRUE(Drive(mw, From("[2001:db8::1]:2222")).reached_next);
  EXPECT_EQ(Drive(mw, From("[2001:db8::1]:3333")).status, 429);
  // Two IPv4 addresses and one IPv6 address make three keys.
  EXPECT_EQ(limiter.BucketCount(), 3u);
}

// The fake clock does not drive the sweep thread, whose default 5-minute wait is real time, so the
// direct EvictIdle calls decide what goes here.
TEST(RateLimiterTest, EvictsBucketsIdleForMoreThanTenMinutes) {
  FakeClock clock;
  RateLimiter limiter(5, 60s, Context::Background(), clock.Options());
  auto mw = limiter.Middleware();
  Drive(mw, From("192.0.2.1:1"));
  clock.Advance(5min);
  Drive(mw, From("192.0.2.2:1"));
  clock.Advance(5min);
  limiter.EvictIdle();  // the first is exactly 10 minutes old: kept
  EXPECT_EQ(limiter.BucketCount(), 2u);
  // The first bucket is now 10 minutes and 1ns old, past the strict comparison, while the second
  // is just over 5 minutes old.
  clock.Advance(1ns);
  limiter.EvictIdle();
  EXPECT_EQ(limiter.BucketCount(), 1u);
  // A bucket whose window was renewed counts from the renewal.
  Drive(mw, From("192.0.2.2:1"));
  // The last request found a window older than 60 seconds and renewed it, so the bucket is 6
  // minutes old here. Without the renewal it would be over 11 minutes old and evicted.
  clock.Advance(6min);
  limiter.EvictIdle();
  EXPECT_EQ(limiter.BucketCount(), 1u);
}

// Polls against real time for up to 20 seconds. The final call catches a condition that came true
// during the last sleep.
bool WaitUntil(const std::function<bool()>& cond) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(RateLimiterTest, SweepThreadEvictsAndStopsWithItsContext) {
  FakeClock clock;
  LimiterOptions opts = clock.Options();
  // Sweeps now run about every real millisecond, but bucket age follows the fake clock, so nothing
  // is evicted until the test advances it.
  opts.sweep_every = 1ms;
  Context ctx = Context::Background().WithCancel();
  auto limiter = std::make_unique<RateLimiter>(5, 60s, ctx, opts);
  Drive(limiter->Middleware(), From("192.0.2.1:1"));
  EXPECT_EQ(limiter->BucketCount(), 1u);
  clock.Advance(11min);
  EXPECT_TRUE(WaitUntil([&] { return limiter->BucketCount() == 0; }));

  // Once the context has ended no sweep runs any more.
  ctx.Cancel();
  // A sweep may still be under way when Cancel returns. Waiting for the flag ensures that the loop
  // has ended before the next bucket is made.
  EXPECT_TRUE(WaitUntil([&] { return !limiter->SweeperRunning(); }));
  Drive(limiter->Middleware(), From("192.0.2.1:1"));
  clock.Advance(11min);
  // At 11 minutes this bucket is old enough to go, so its presence shows that no sweep touched it.
  EXPECT_EQ(limiter->BucketCount(), 1u);
  limiter.reset();  // joins a thread that has already stopped
}

// The default sweep interval of 5 minutes exceeds the 20-second wait, so a thread that noticed the
// context only between sweeps would fail this test.
TEST(RateLimiterTest, EndedContextStopsTheSweepAtOnce) {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  MCPRateLimiter limiter(5, 60s, ctx);
  EXPECT_TRUE(WaitUntil([&] { return !limiter.SweeperRunning(); }));
}

// The limiter object is gone after the inner block. The second request's 429 shows that the
// middleware still counts in the same bucket, not merely that it can be called.
TEST(RateLimiterTest, MiddlewareKeepsTheLimiterAlive) {
  httpx::Middleware mw;
  {
    RateLimiter limiter(1, 60s, Context::Background());
    mw = limiter.Middleware();
  }
  EXPECT_TRUE(Drive(mw, From("192.0.2.1:1")).reached_next);
  EXPECT_EQ(Drive(mw, From("192.0.2.1:1")).status, 429);
}

TEST(RateLimiterTest, RateFromEnv) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // A null value stands for an unset variable, as distinct from an empty one. "1.5" must fall back
  // as a whole, not be read as 1.
  for (Case c : {Case{nullptr, 600}, Case{"", 600}, Case{"100", 100}, Case{"+42", 42},
                 Case{"0", 600}, Case{"-5", 600}, Case{"many", 600}, Case{"1.5", 600}}) {
    if (c.value == nullptr) {
      unsetenv("RATE_LIMIT");
    } else {
      setenv("RATE_LIMIT", c.value, 1);
    }
    EXPECT_EQ(RateFromEnv(), c.want) << (c.value ? c.value : "unset");
  }
  // Cleared so that the last case does not leak into other tests in this process.
  unsetenv("RATE_LIMIT");
}

TEST(MCPRateLimiterTest, BearerFromHeader) {
  struct Case {
    std::string header;
    std::string want;
  };
  // The third case keeps its surplus blanks: trimming is left to the middleware.
  for (const Case& c : std::vector<Case>{{"Bearer abc", "abc"},
                                         {"bearer abc", "abc"},
                                         {"BEARER  abc ", " abc "},
                                         {"Bearer x", "x"},
                                         {"Bearer ", ""},
                                         {"Bearer", ""},
                                         {"Bearerabc", ""},
                                         {"Basic abc", ""},
                                         {"", ""}}) {
    EXPECT_EQ(BearerFromHeader(c.header), c.want) << c.header;
  }
}

TEST(MCPRateLimiterTest, TokenKeyIsHexSha256) {
  EXPECT_EQ(TokenKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(TokenKey(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// accepted_token fills the field that the middleware prefers over the header. An empty
// authorization leaves the header out altogether.
httpx::Request McpRequest(std::string authorization, std::string accepted_token = "") {
  httpx::Headers headers;
  if (!authorization.empty()) headers.Set("Authorization", authorization);
  auto req = MakeRequest("POST", "/workspaces/ws-1/mcp", headers);
  req.data.auth_token = std::move(accepted_token);
  return req;
}

TEST(MCPRateLimiterTest, RefusesRequestsWithoutBearer) {
  MCPRateLimiter limiter(120, 60s, Context::Background());
  auto mw = limiter.Middleware();
  // The last value parses to three blanks, so it is the trim in the middleware that makes it count
  // as missing.
  for (std::string header : {"", "Basic dXNlcjpwdw==", "Bearer ", "Bearer    "}) {
    auto out = Drive(mw, McpRequest(header));
    EXPECT_FALSE(out.reached_next) << header;
    EXPECT_EQ(out.status, 401) << header;
    EXPECT_EQ(out.body, R"({"error":"missing bearer token"})") << header;
  }
  // Refused requests must not leave buckets behind.
  EXPECT_EQ(limiter.BucketCount(), 0u);
}

TEST(MCPRateLimiterTest, BudgetPerTokenShapedLikeTheAcceptedToken) {
  FakeClock clock;
  MCPRateLimiter limiter(120, 60s, Context::Background(), clock.Options());
  auto mw = limiter.Middleware();
  // The guard's accepted token, the header with extra blanks and the plain
  // header all draw on one budget.
  for (int i = 0; i < 40; ++i) {
    // Forty rounds of three requests spend the limit of 120 exactly, so one stray key among the
    // three spellings would let the next request through.
    ASSERT_TRUE(Drive(mw, McpRequest("Bearer  tok-A", "tok-A")).reached_next);
    ASSERT_TRUE(Drive(mw, McpRequest("Bearer  tok-A ")).reached_next);
    ASSERT_TRUE(Drive(mw, McpRequest("bearer tok-A")).reached_next);
  }
  auto refused = Drive(mw, McpRequest("Bearer tok-A", "tok-A"));
  EXPECT_EQ(refused.status, 429);
  // The clock has not moved since the window opened, so the full 59 seconds remain.
  EXPECT_EQ(refused.headers.Get("Retry-After"), "59");
  auto body = jsonx::Parse(refused.body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, (jsonx::Json{{"error", "MCP rate limit exceeded"}, {"retry_after", 59}}));

  auto other = Drive(mw, McpRequest("Bearer tok-B", "tok-B"));
  EXPECT_TRUE(other.reached_next);
  ExpectLimitHeaders(other, "120", "119", "59");
  EXPECT_EQ(limiter.BucketCount(), 2u);
}

TEST(MCPRateLimiterTest, StreamAndCallRoutesShareOneBudget) {
  MCPRateLimiter limiter(3, 60s, Context::Background());
  httpx::Engine engine;
  auto ok = [](httpx::Request&, httpx::Response& res) { res.Text(200, "ok"); };
  auto ws = engine.Group("/workspaces/:id", {});
  // Each route gets its own middleware object from a separate call, but both hold the same window.
  ws.GET("/mcp/stream", ok, {limiter.Middleware()});
  ws.POST("/mcp", ok, {limiter.Middleware()});
  // A value here is the good outcome: the routes were registered without an error.
  ASSERT_TRUE(engine.Err().has_value());

  auto serve = [&](std::string method, std::string target) {
    auto req = MakeRequest(std::move(method), target, {{"Authorization", "Bearer tok"}});
    httpx::Response res;
    engine.ServeHTTP(req, res);
    return res.status();
  };
  EXPECT_EQ(serve("GET", "/workspaces/a/mcp/stream"), 200);
  EXPECT_EQ(serve("POST", "/workspaces/a/mcp"), 200);
  EXPECT_EQ(serve("GET", "/workspaces/a/mcp/stream"), 200);
  // GET, POST and GET used the three slots, so both routes are now refused.
  EXPECT_EQ(serve("POST", "/workspaces/a/mcp"), 429);
  EXPECT_EQ(serve("GET", "/workspaces/a/mcp/stream"), 429);
}

}  // namespace
}  // namespace tolvanix::middleware
