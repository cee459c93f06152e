// Fixed-window request limits: RateLimiter per client address for every
// request, MCPRateLimiter per bearer token for the MCP routes. Each request
// gets the X-RateLimit-Limit/-Remaining/-Reset headers; past the limit it is
// answered 429 with Retry-After. Buckets idle for more than 10 minutes are
// dropped by a sweep every 5 minutes on a thread owned by the limiter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "httpx/http.h"

namespace tolvanix::middleware {

using LimiterClock = std::chrono::steady_clock;

struct LimiterOptions {
  // The clock windows are measured with; steady_clock::now when unset.
  std::function<LimiterClock::time_point()> now;
  // How often the sweep runs, and how long a bucket may sit idle before it goes.
  LimiterClock::duration sweep_every = std::chrono::minutes(5);
  LimiterClock::duration idle_after = std::chrono::minutes(10);
};

class FixedWindow;

// What both limiters share. Copies share one limiter. The sweep thread stops
// when the context given at construction ends or when the last copy
// (middleware returned by Middleware() included) is gone.
class WindowLimiter {
 public:
  // One sweep now (tests; the thread runs the same).
  void EvictIdle() const;
  size_t BucketCount() const;
  // False once the sweep thread has ended.
  bool SweeperRunning() const;

 protected:
  WindowLimiter(int64_t rate, LimiterClock::duration interval, Context ctx, LimiterOptions opts);
  std::shared_ptr<FixedWindow> window_;
};

class RateLimiter : public WindowLimiter {
 public:
  RateLimiter(int64_t rate, LimiterClock::duration interval, Context ctx, LimiterOptions opts = {});

  // Keys on the client IP address (the network peer; forwarding headers are
  // not trusted).
  httpx::Middleware Middleware() const;
};

class MCPRateLimiter : public WindowLimiter {
 public:
  MCPRateLimiter(int64_t rate, LimiterClock::duration interval, Context ctx,
                 LimiterOptions opts = {});

  // Keys on TokenKey of the bearer: the token WorkspaceAuth accepted
  // (req.data.auth_token) when there is one, else BearerFromHeader of
  // Authorization, trimmed either way so the same token spelled with extra
  // blanks shares one budget. No bearer: 401 "missing bearer token".
  httpx::Middleware Middleware() const;
};

RateLimiter NewRateLimiter(int64_t rate, LimiterClock::duration interval, Context ctx,
                           LimiterOptions opts = {});
MCPRateLimiter NewMCPRateLimiter(int64_t rate, LimiterClock::duration interval, Context ctx,
                                 LimiterOptions opts = {});

// Requests per window for RateLimiter: RATE_LIMIT as a positive decimal
// integer, else 600.
int64_t RateFromEnv();

// Lowercase hex SHA-256 of the token, so buckets never hold the token itself.
std::string TokenKey(std::string_view token);

// The MCP limiter's bearer parse: a value longer than 7 characters whose first
// 7 are "Bearer " in any letter case gives the rest unchanged; else "".
std::string BearerFromHeader(std::string_view authorization);

}  // namespace tolvanix::middleware
