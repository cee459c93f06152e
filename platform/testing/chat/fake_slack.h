// Test-only: a fake Slack (Web API and incoming webhooks) on 127.0.0.1:0
// that records every call and answers in Slack's shapes.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "httpx/router.h"
#include "httpx/server.h"

namespace tolvanix::testing {

struct SlackCall {
  std::string path, query, authorization, content_type, body;
  jsonx::Json json{};  // the body decoded, null when it is not JSON
};

class FakeSlack {
 public:
  FakeSlack() {
    auto record = [this](httpx::Request& req, httpx::Response& res) { Serve(req, res); };
    engine_.POST("/api/chat.postMessage", record);
    engine_.GET("/api/conversations.history", record);
    engine_.POST("/services/*rest", record);
    server_ = std::make_unique<httpx::Server>(engine_);
    auto st = server_->Start("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // The incoming-webhook prefix this fake serves.
  std::string WebhookPrefix() const { return BaseURL() + "/services/"; }

  // Post-message answers in order; once used up, {"ok": true}.
  void QueuePostAnswers(std::vector<std::pair<int, std::string>> answers) {
    std::lock_guard lock(mu_);
    post_answers_ = std::move(answers);
    post_next_ = 0;
  }
  void SetHistory(jsonx::Json answer) {
    std::lock_guard lock(mu_);
    history_ = std::move(answer);
  }
  void SetWebhookAnswer(int status, std::string body) {
    std::lock_guard lock(mu_);
    webhook_status_ = status;
    webhook_body_ = std::move(body);
  }

  std::vector<SlackCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_.size() >= n; });
  }

 private:
  void Serve(httpx::Request& req, httpx::Response& res) {
    SlackCall c{.path = req.path,
                .query = req.raw_query,
                .authorization = req.headers.Get("Authorization"),
                .content_type = req.headers.Get("Content-Type"),
                .body = req.body};
    auto parsed = jsonx::Parse(req.body);
    if (parsed.has_value()) c.json = *parsed;
    std::lock_guard lock(mu_);
    calls_.push_back(c);
    cv_.notify_all();
    if (c.path == "/api/chat.postMessage") {
      if (post_next_ < post_answers_.size()) {
        auto [status, body] = post_answers_[post_next_++];
        res.Text(status, body, httpx::kApplicationJson);
        return;
      }
      res.Json(200, {{"ok", true}, {"ts", "1.0"}});
    } else if (c.path == "/api/conversations.history") {
      res.Json(200, history_);
    } else {
      res.Text(webhook_status_, webhook_body_, "text/plain");
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SlackCall> calls_;                           // guarded by mu_
  std::vector<std::pair<int, std::string>> post_answers_;  // guarded by mu_
  size_t post_next_ = 0;                                   // guarded by mu_
  jsonx::Json history_ = {{"ok", true}, {"messages", jsonx::Json::array()}};  // guarded by mu_
  int webhook_status_ = 200;                                                 // guarded by mu_
  std::string webhook_body_ = "ok";                                          // guarded by mu_
  httpx::Engine engine_;
  std::unique_ptr<httpx::Server> server_;  // last: stops first
};

}  // namespace tolvanix::testing
