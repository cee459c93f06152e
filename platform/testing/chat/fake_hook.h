// Test-only: a fake incoming-webhook host (Discord channel webhooks, Lark and
// Feishu custom-bot hooks) on 127.0.0.1:0. Every post is recorded; answers
// come from a queue, then from the default answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "httpx/router.h"
#include "httpx/server.h"

namespace tolvanix::testing {

struct HookPost {
  std::string path, content_type, body;
  jsonx::Json json{};  // the body decoded, null when it is not JSON
};

struct HookAnswer {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
};

class FakeChatHook {
 public:
  explicit FakeChatHook(HookAnswer default_answer) : default_(std::move(default_answer)) {
    engine_.POST("/*rest", [this](httpx::Request& req, httpx::Response& res) { Serve(req, res); });
    server_ = std::make_unique<httpx::Server>(engine_);
    auto st = server_->Start("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }

  // base + path, e.g. URL("/api/webhooks/") for a prefix.
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  void Queue(std::vector<HookAnswer> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) queued_.push_back(std::move(a));
  }
  std::vector<HookPost> Posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  // Blocks until n posts arrived (false after a long bound).
  bool WaitForPosts(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return posts_.size() >= n; });
  }

 private:
  void Serve(httpx::Request& req, httpx::Response& res) {
    HookPost p{.path = req.path, .content_type = req.headers.Get("Content-Type"), .body = req.body};
    if (auto parsed = jsonx::Parse(req.body); parsed.has_value()) p.json = *parsed;
    std::lock_guard lock(mu_);
    posts_.push_back(std::move(p));
    cv_.notify_all();
    HookAnswer a = default_;
    if (!queued_.empty()) {
      a = queued_.front();
      queued_.pop_front();
    }
    res.Text(a.status, a.body, a.content_type);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  const HookAnswer default_;
  std::vector<HookPost> posts_;     // guarded by mu_
  std::deque<HookAnswer> queued_;   // guarded by mu_
  httpx::Engine engine_;
  std::unique_ptr<httpx::Server> server_;  // last: stops first
};

}  // namespace tolvanix::testing
