// An outside HTTP service on loopback that records every GET it receives and
// answers through a reply the test sets: the stand-in for the tracing service
// and for agents' transcript endpoints. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "httpx/router.h"
#include "httpx/server.h"

namespace tolvanix::testing {

class RecordingPeer {
 public:
  struct Received {
    std::string target;  // path and query as sent
    std::string path;
    std::string raw_query;
    std::string authorization;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  using Reply = std::function<void(const httpx::Request&, httpx::Response&)>;

  // Answers 200 {"ok": true} until SetReply.
  RecordingPeer() {
    auto serve = [this](httpx::Request& req, httpx::Response& res) { Serve(req, res); };
    engine_.GET("/", serve);
    engine_.GET("/*rest", serve);
    server_ = std::make_unique<httpx::Server>(engine_);
    auto st = server_->Start("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  ~RecordingPeer() {
    Release();
    server_.reset();
  }

  void SetReply(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  // Holds every request until Release (or the peer goes), as a peer that
  // never answers.
  void Stall() {
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      stalled_ = false;
    }
    cv_.notify_all();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Serve(httpx::Request& req, httpx::Response& res) {
    Reply reply;
    {
      std::unique_lock lock(mu_);
      Received r{.target = req.target,
                 .path = req.path,
                 .raw_query = req.raw_query,
                 .authorization = req.headers.Get("Authorization"),
                 .headers = {}};
      for (const auto& [name, value] : req.headers.All()) r.headers.emplace_back(name, value);
      received_.push_back(std::move(r));
      cv_.wait(lock, [&] { return !stalled_ || req.ctx.Done(); });
      reply = reply_;
    }
    if (reply) return reply(req, res);
    res.Text(200, R"({"ok":true})", "application/json");
  }

  httpx::Engine engine_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Reply reply_;                     // guarded by mu_
  bool stalled_ = false;            // guarded by mu_
  std::vector<Received> received_;  // guarded by mu_
  std::unique_ptr<httpx::Server> server_;
};

}  // namespace tolvanix::testing
