// Test-only: a fake Bot API server on 127.0.0.1:0. Requests arrive at
// "/bot<token>/<method>" with JSON bodies; every call is recorded and
// answered in the Bot API's shapes. getUpdates holds its long poll until an
// update is queued, its time-out passes, the client goes away or the fake
// stops; Markdown with an unclosed entity is refused as the real service does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "httpx/router.h"
#include "httpx/server.h"

namespace tolvanix::testing {

struct TelegramCall {
  std::string token, method;
  jsonx::Json params = jsonx::Json::object();  // the body decoded ({} when empty)
};

// An answer queued for the next call of one method.
struct TelegramFailure {
  int code = 500;
  std::string description = "Internal Server Error";
  int retry_after = 0;  // sent as parameters.retry_after when > 0
};

class FakeTelegram {
 public:
  static constexpr char kBotUsername[] = "tolvanix_test_bot";

  FakeTelegram() {
    engine_.POST("/:bot/:method", [this](httpx::Request& req, httpx::Response& res) {
      Serve(req, res);
    });
    server_ = std::make_unique<httpx::Server>(engine_);
    auto st = server_->Start("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  ~FakeTelegram() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.reset();
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // Tokens getMe accepts; any other token is answered 401 "Unauthorized".
  void AddBot(const std::string& token, bool can_read_all_group_messages = false) {
    std::lock_guard lock(mu_);
    bots_[token] = can_read_all_group_messages;
  }
  // Appends an update for the bot (its "update_id" is assigned) and wakes
  // held polls.
  int64_t PushUpdate(const std::string& token, jsonx::Json update) {
    std::lock_guard lock(mu_);
    int64_t id = next_update_id_++;
    update["update_id"] = id;
    updates_[token].push_back(std::move(update));
    cv_.notify_all();
    return id;
  }
  // Queues the update for the bot when the bot's next call of method
  // arrives: e.g. at a discovery's getMe, once running pollers are paused,
  // so that no poller confirms it first.
  void PushUpdateOnCall(const std::string& method, const std::string& token, jsonx::Json update) {
    std::lock_guard lock(mu_);
    on_call_.push_back({method, token, std::move(update)});
  }
  // The next calls of method fail in order with these answers.
  void QueueFailures(const std::string& method, std::vector<TelegramFailure> failures) {
    std::lock_guard lock(mu_);
    auto& q = failures_[method];
    for (auto& f : failures) q.push_back(std::move(f));
  }

  // Calls of method are held unanswered until Release (or the fake stops).
  void Stall(const std::string& method) {
    std::lock_guard lock(mu_);
    stalled_.insert(method);
  }
  void Release() {
    std::lock_guard lock(mu_);
    stalled_.clear();
    cv_.notify_all();
  }

  // Every sendMessage whose text holds needle is refused, in either mode.
  void RefuseText(std::string needle) {
    std::lock_guard lock(mu_);
    refused_texts_.push_back(std::move(needle));
  }

  std::vector<TelegramCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<TelegramCall> Calls(const std::string& method) const {
    std::lock_guard lock(mu_);
    std::vector<TelegramCall> out;
    for (const auto& c : calls_) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }
  // Blocks until pred holds over the recorded calls (false after a long bound).
  bool WaitFor(const std::function<bool(const std::vector<TelegramCall>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return pred(calls_); });
  }
  bool WaitForCalls(const std::string& method, size_t n) {
    return WaitFor([&](const std::vector<TelegramCall>& calls) {
      size_t k = 0;
      for (const auto& c : calls) k += c.method == method;
      return k >= n;
    });
  }
  // getUpdates calls currently held open.
  int HeldPolls() const {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  static void Fail(httpx::Response& res, const TelegramFailure& f) {
    jsonx::Json body = {{"ok", false}, {"error_code", f.code}, {"description", f.description}};
    if (f.retry_after > 0) body["parameters"] = {{"retry_after", f.retry_after}};
    res.Json(f.code, body);
  }
  static void Ok(httpx::Response& res, jsonx::Json result) {
    res.Json(200, {{"ok", true}, {"result", std::move(result)}});
  }
  // Markdown entities "*", "_" and "`" must be closed.
  static bool MarkdownParses(const std::string& text) {
    for (char mark : {'*', '_', '`'}) {
      size_t n = 0;
      for (char c : text) n += c == mark;
      if (n % 2 != 0) return false;
    }
    return true;
  }

  void Serve(httpx::Request& req, httpx::Response& res) {
    std::string bot = req.Param("bot");
    TelegramCall call{.token = bot.starts_with("bot") ? bot.substr(3) : "",
                      .method = req.Param("method")};
    if (!req.body.empty()) {
      auto parsed = jsonx::Parse(req.body);
      if (parsed.has_value()) call.params = *parsed;
    }
    // Registered before the lock and released after it: the wake-up takes mu_.
    Context::Registration wake;
    if (call.method == "getUpdates") {
      wake = req.ctx.AfterFunc([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
    }
    std::unique_lock lock(mu_);
    calls_.push_back(call);
    for (auto it = on_call_.begin(); it != on_call_.end();) {
      if (it->method != call.method || it->token != call.token) {
        ++it;
        continue;
      }
      it->update["update_id"] = next_update_id_++;
      updates_[call.token].push_back(std::move(it->update));
      it = on_call_.erase(it);
    }
    cv_.notify_all();
    // Held from the moment it is recorded: a waiter that sees the call sees it held.
    cv_.wait(lock, [&] { return stopping_ || !stalled_.contains(call.method); });
    if (auto it = failures_.find(call.method); it != failures_.end() && !it->second.empty()) {
      TelegramFailure f = it->second.front();
      it->second.pop_front();
      return Fail(res, f);
    }
    if (!bots_.contains(call.token)) return Fail(res, {.code = 401, .description = "Unauthorized"});
    const jsonx::Json& p = call.params;
    if (call.method == "getMe") {
      return Ok(res, {{"id", 1000},
                      {"is_bot", true},
                      {"first_name", "Test Bot"},
                      {"username", kBotUsername},
                      {"can_read_all_group_messages", bots_[call.token]}});
    }
    if (call.method == "getUpdates") return Updates(req, res, lock, call.token, p);
    if (call.method == "sendMessage" || call.method == "editMessageText") {
      std::string text = p.value("text", "");
      for (const auto& needle : refused_texts_) {
        if (text.find(needle) != std::string::npos) {
          return Fail(res, {.code = 400, .description = "Bad Request: message refused"});
        }
      }
      if (p.value("parse_mode", "") == "Markdown" && !MarkdownParses(text)) {
        return Fail(res, {.code = 400,
                          .description = "Bad Request: can't parse entities: Can't find end of "
                                         "the entity"});
      }
      return Ok(res, {{"message_id", next_message_id_++}, {"text", p.value("text", "")}});
    }
    Ok(res, true);  // sendChatAction, answerCallbackQuery, setMyCommands, deleteWebhook
  }

  // The pending updates from the offset on; an offset confirms every update
  // before it, as the real service does.
  void Updates(httpx::Request& req, httpx::Response& res, std::unique_lock<std::mutex>& lock,
               const std::string& token, const jsonx::Json& p) {
    std::deque<jsonx::Json>& updates = updates_[token];
    int64_t offset = p.value("offset", int64_t{0});
    if (offset > 0) {
      while (!updates.empty() && updates.front()["update_id"].get<int64_t>() < offset) {
        updates.pop_front();
      }
    }
    size_t limit = p.value("limit", size_t{100});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(p.value("timeout", 0));
    ++held_;
    cv_.notify_all();
    cv_.wait_until(lock, deadline, [&] { return stopping_ || req.ctx.Done() || !updates.empty(); });
    --held_;
    cv_.notify_all();
    jsonx::Json out = jsonx::Json::array();
    for (const auto& u : updates) {
      if (out.size() >= limit) break;
      out.push_back(u);
    }
    Ok(res, std::move(out));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TelegramCall> calls_;                              // guarded by mu_
  std::map<std::string, bool> bots_;                             // guarded by mu_
  std::map<std::string, std::deque<jsonx::Json>> updates_;       // guarded by mu_: per token
  std::map<std::string, std::deque<TelegramFailure>> failures_;  // guarded by mu_
  struct PendingUpdate {
    std::string method, token;
    jsonx::Json update;
  };
  std::vector<PendingUpdate> on_call_;                           // guarded by mu_
  std::set<std::string> stalled_;                                // guarded by mu_
  std::vector<std::string> refused_texts_;                       // guarded by mu_
  int64_t next_update_id_ = 100;                                 // guarded by mu_
  int64_t next_message_id_ = 5000;                               // guarded by mu_
  int held_ = 0;                                                 // guarded by mu_
  bool stopping_ = false;                                        // guarded by mu_
  httpx::Engine engine_;
  std::unique_ptr<httpx::Server> server_;  // last: stops first
};

}  // namespace tolvanix::testing
