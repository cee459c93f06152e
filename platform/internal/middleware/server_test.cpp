// The middleware in the order the router installs them, over a real server.
#include "httpx/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/json.h"
#include "httpx/client.h"
#include "httpx/router.h"
#include "middleware/cors.h"
#include "middleware/ratelimit.h"
#include "middleware/security.h"
#include "middleware/tenant.h"

namespace tolvanix::middleware {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh engine, server and limiter, so slots used in one test do not count in
// another.
class ChainOverServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cors = ParseCorsOrigins("http://localhost:3000");
    ASSERT_TRUE(cors.has_value());
    // The order of the Use calls is what the test examines: each middleware can answer by itself,
    // and those after it then never see the request.
    engine_.Use(Cors(*cors));
    engine_.Use(limiter_.Middleware());
    // The null function leaves out the same-origin way in, so the requests here are admitted by
    // path or header alone.
    engine_.Use(TenantGuardFor("org-1", nullptr));
    engine_.Use(SecurityHeaders());
    engine_.GET("/health", [](httpx::Request&, httpx::Response& res) {
      res.Json(200, jsonx::Json{{"status", "ok"}});
    });
    server_ = std::make_unique<httpx::Server>(engine_);
    // Port 0 lets the system pick a free port, which Do reads back from the server.
    ASSERT_TRUE(server_->Start("127.0.0.1:0").has_value());
  }
  void TearDown() override { ASSERT_TRUE(server_->Shutdown(5s).has_value()); }

  httpx::ClientResponse Do(std::string method, std::string path, httpx::ClientHeaders headers) {
    auto res = client_.Do(Context::Background().WithTimeout(20s),
                          {method, "http://127.0.0.1:" + std::to_string(server_->port()) + path,
                           std::move(headers), ""});
    EXPECT_TRUE(res.has_value()) << (res.has_value() ? "" : res.error().message());
    // A failed call is recorded above and yields an empty response, so the caller's own checks go
    // on without reading a missing value.
    return res.has_value() ? *res : httpx::ClientResponse{};
  }

  // Two slots per window let the test reach the limit with its third counted request. It uses the
  // real clock, so those requests must fall within 60 seconds.
  RateLimiter limiter_{2, 60s, Context::Background()};
  httpx::Engine engine_;
  std::unique_ptr<httpx::Server> server_;
  httpx::Client client_;
};

TEST_F(ChainOverServerTest, RefusalsStopTheChainWhereTheyHappen) {
  // A foreign origin is refused before the limiter counts it.
  for (int i = 0; i < 3; ++i) {
    auto foreign = Do("GET", "/health", {{"Origin", "https://evil.test"}});
    // Three refusals exceed the limit of 2, so if they were counted the health request below could
    // not succeed.
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, "");
    EXPECT_EQ(foreign.Header("X-RateLimit-Limit"), "");
  }
  // A preflight is answered before the limiter too, with or without a route.
  auto preflight = Do("OPTIONS", "/no/route", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(preflight.Header("X-RateLimit-Limit"), "");

  auto health = Do("GET", "/health", {});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  // The first counted request: one of two slots is left.
  EXPECT_EQ(health.Header("X-RateLimit-Remaining"), "1");
  EXPECT_EQ(health.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(health.Header("Content-Security-Policy"), "default-src 'self'");

  // The tenant guard's refusal has used a slot and carries no security headers.
  auto foreign_tenant = Do("GET", "/workspaces", {});
  // No org header is sent and the path is not exempt, so the guard answers.
  EXPECT_EQ(foreign_tenant.status, 404);
  EXPECT_EQ(foreign_tenant.body, "");
  EXPECT_EQ(foreign_tenant.Header("X-RateLimit-Remaining"), "0");
  EXPECT_EQ(foreign_tenant.Header("X-Frame-Options"), "");

  auto limited = Do("GET", "/health", {});
  EXPECT_EQ(limited.status, 429);
  auto body = jsonx::Parse(limited.body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->value("error", ""), "rate limit exceeded");
  // The default of -1 makes a missing field fail the range check below. The value is a range
  // because real time passes between the requests.
  const int retry_after = body->value("retry_after", -1);
  EXPECT_GE(retry_after, 0);
  EXPECT_LE(retry_after, 59);
  EXPECT_EQ(limited.Header("Retry-After"), std::to_string(retry_after));
  // The limiter sits before SecurityHeaders, so its refusal lacks those headers.
  EXPECT_EQ(limited.Header("X-Frame-Options"), "");
}

}  // namespace
}  // namespace tolvanix::middleware
