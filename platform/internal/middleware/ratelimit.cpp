/*
 * Counts requests per key in fixed windows and turns away those past the limit before the next
 * handler runs. A middleware lambda derives the key, the client IP or a hash of the bearer token,
 * and hands it to Admit, which finds or creates the bucket, writes the headers and takes a token
 * under one mutex. A background thread takes the same mutex to drop old buckets. The limiter
 * objects and the lambdas they return share one FixedWindow through a shared_ptr, so counts
 * survive as long as either does.
 */
#include "middleware/ratelimit.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/json.h"
#include "envx/envx.h"
#include "base/strings.h"

namespace tolvanix::middleware {

// One limiter's buckets and its sweep thread.
class FixedWindow {
 public:
  // The sweep thread starts inside the initializer list. The loop reads the other members, so they
  // must be declared, and thus built, before sweeper_. The context moves into the thread's own
  // lambda, which keeps SweepLoop's reference valid for the whole run.
  FixedWindow(int64_t rate, LimiterClock::duration interval, Context ctx, LimiterOptions opts)
      : rate_(rate),
        interval_(interval),
        now_(opts.now ? std::move(opts.now) : [] { return LimiterClock::now(); }),
        sweep_every_(opts.sweep_every),
        idle_after_(opts.idle_after),
        sweeper_([this, ctx = std::move(ctx)](std::stop_token stop) { SweepLoop(stop, ctx); }) {}

  // Sets the limit headers and takes one request from the key's budget; when
  // the budget is spent answers 429 with `refusal` and returns false.
  bool Admit(const std::string& key, std::string_view refusal, httpx::Response& res) {
    bool allowed;
    int64_t reset_seconds;
    {
      std::lock_guard lock(mu_);  // never held past this block
      const LimiterClock::time_point now = now_();
      auto [it, created] = buckets_.try_emplace(key, Bucket{rate_, now});
      Bucket& b = it->second;
      // A window starts at the request that finds the old one used up, not on a fixed grid: with
      // 60 seconds and a bucket from t=0, a request at t=75 opens a window lasting until t=135. An
      // age of exactly interval_ already renews.
      if (!created && now - b.last_reset >= interval_) b = Bucket{rate_, now};
      // Whole seconds left, not counting the one under way: a fresh 60-second
      // window reports 59, as a client reading it a moment later would see.
      auto left = b.last_reset + interval_ - now - LimiterClock::duration(1);
      reset_seconds =
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(left).count());
      res.headers.Set("X-RateLimit-Limit", std::to_string(rate_));
      // Computed before the take, so it tells what is left after this request: 1 token reports 0,
      // and a spent bucket also reports 0 rather than -1.
      res.headers.Set("X-RateLimit-Remaining", std::to_string(std::max<int64_t>(0, b.tokens - 1)));
      res.headers.Set("X-RateLimit-Reset", std::to_string(reset_seconds));
      allowed = b.tokens > 0;
      // A refusal changes neither tokens nor last_reset, so repeated refused calls do not push the
      // reset further away.
      if (allowed) --b.tokens;
    }
    if (!allowed) {
      res.headers.Set("Retry-After", std::to_string(reset_seconds));
      res.Json(429, jsonx::Json{{"error", std::string(refusal)}, {"retry_after", reset_seconds}});
    }
    return allowed;
  }

  // Age counts from the start of the bucket's window, not from its latest request. An idle_after_
  // shorter than interval_ would therefore drop buckets in mid-window and give their keys a full
  // budget early.
  void EvictIdle() {
    std::lock_guard lock(mu_);
    const LimiterClock::time_point cutoff = now_() - idle_after_;
    std::erase_if(buckets_, [&](const auto& kv) { return kv.second.last_reset < cutoff; });
  }

  size_t BucketCount() {
    std::lock_guard lock(mu_);
    return buckets_.size();
  }

  bool SweeperRunning() const { return sweeping_.load(); }

 private:
  struct Bucket {
    int64_t tokens;
    LimiterClock::time_point last_reset;
  };

  // The first sweep comes one sweep_every_ after the start, and none runs if the context has
  // already ended.
  void SweepLoop(std::stop_token stop, const Context& ctx) {
    std::mutex m;
    std::condition_variable_any cv;
    bool ctx_done = false;
    // The callback uses locals of this frame, so reg is declared after them and destroyed before
    // them. m is locked after registering, so a callback run on the spot could still take it.
    auto reg = ctx.AfterFunc([&] {
      std::lock_guard l(m);
      ctx_done = true;
      cv.notify_all();
    });
    std::unique_lock l(m);
    // wait_for returns the predicate's value: true means the context ended, while a timeout and a
    // stop request both give false, hence the separate stop test.
    while (!cv.wait_for(l, stop, sweep_every_, [&] { return ctx_done; }) &&
           !stop.stop_requested()) {
      // Released during the sweep so that the context callback need not wait for it.
      l.unlock();
      EvictIdle();
      l.lock();
    }
    sweeping_.store(false);
  }

  const int64_t rate_;
  const LimiterClock::duration interval_;
  // Called with mu_ held, so a supplied clock must not call back into the limiter.
  const std::function<LimiterClock::time_point()> now_;
  const LimiterClock::duration sweep_every_;
  const LimiterClock::duration idle_after_;
  std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> buckets_;  // guarded by mu_
  std::atomic<bool> sweeping_{true};
  // Last member: stopped and joined before anything it uses is destroyed.
  std::jthread sweeper_;
};

WindowLimiter::WindowLimiter(int64_t rate, LimiterClock::duration interval, Context ctx,
                             LimiterOptions opts)
    : window_(std::make_shared<FixedWindow>(rate, interval, std::move(ctx), std::move(opts))) {}

void WindowLimiter::EvictIdle() const { window_->EvictIdle(); }
size_t WindowLimiter::BucketCount() const { return window_->BucketCount(); }
bool WindowLimiter::SweeperRunning() const { return window_->SweeperRunning(); }

RateLimiter::RateLimiter(int64_t rate, LimiterClock::duration interval, Context ctx,
                         LimiterOptions opts)
    : WindowLimiter(rate, interval, std::move(ctx), std::move(opts)) {}

httpx::Middleware RateLimiter::Middleware() const {
  return [window = window_](httpx::Request& req, httpx::Response& res, const httpx::Handler& next) {
    if (window->Admit(req.ClientIP(), "rate limit exceeded", res)) next(req, res);
  };
}

MCPRateLimiter::MCPRateLimiter(int64_t rate, LimiterClock::duration interval, Context ctx,
                               LimiterOptions opts)
    : WindowLimiter(rate, interval, std::move(ctx), std::move(opts)) {}

httpx::Middleware MCPRateLimiter::Middleware() const {
  return [window = window_](httpx::Request& req, httpx::Response& res, const httpx::Handler& next) {
    // token below is a view into this string, so it has to stay a named local.
    std::string bearer = req.data.auth_token.empty()
                             ? BearerFromHeader(req.headers.Get("Authorization"))
                             : req.data.auth_token;
    std::string_view token = TrimSpace(bearer);
    // Refused before Admit, so no bucket is created and no limit headers are set.
    if (token.empty()) {
      res.Error(401, "missing bearer token");
      return;
    }
    if (window->Admit(TokenKey(token), "MCP rate limit exceeded", res)) next(req, res);
  };
}

RateLimiter NewRateLimiter(int64_t rate, LimiterClock::duration interval, Context ctx,
                           LimiterOptions opts) {
  return RateLimiter(rate, interval, std::move(ctx), std::move(opts));
}

MCPRateLimiter NewMCPRateLimiter(int64_t rate, LimiterClock::duration interval, Context ctx,
                                 LimiterOptions opts) {
  return MCPRateLimiter(rate, interval, std::move(ctx), std::move(opts));
}

int64_t RateFromEnv() { return envx::Int64("RATE_LIMIT", 600); }

std::string TokenKey(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    // Only fails when OpenSSL cannot allocate; no key is better than a shared one.
    throw std::runtime_error("sha256 failed");
  }
  std::string out;
  out.reserve(len * 2);
  // Two digits per byte keep leading zeros (10 becomes "0a"), so each key has 64 characters.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string BearerFromHeader(std::string_view authorization) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (authorization.size() <= kPrefix.size() ||
      !httpx::EqualFold(authorization.substr(0, kPrefix.size()), kPrefix)) {
    return "";
  }
  return std::string(authorization.substr(kPrefix.size()));
}

}  // namespace tolvanix::middleware
