// Test-only: a fake artifacts service on 127.0.0.1:0 that records every call
// (method, path, Authorization header, body) and answers envelopes. Without
// a script it acts as a small service: creates, imports and forks echo the
// requested name with a remote URL that carries credentials, GET returns the
// named repository, and tokens are "art_tok_<n>" (n counting calls from 1).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "httpx/router.h"
#include "httpx/server.h"

namespace tolvanix::testing {

class FakeArtifacts {
 public:
  struct Call {
    std::string method, path, authorization, body;  // path as sent
    jsonx::Json json;  // the body parsed; null when it is not JSON
  };

  FakeArtifacts() {
    auto serve = [this](httpx::Request& req, httpx::Response& res) { Serve(req, res); };
    engine_.GET("/*rest", serve);
    engine_.POST("/*rest", serve);
    server_ = std::make_unique<httpx::Server>(engine_);
    auto st = server_->Start("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }

  // The address CF_ARTIFACTS_BASE_URL takes.
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // What remote URLs of the default answers carry as user information.
  static constexpr const char* kRemoteCredentials = "svc-user:p@ss";

  // The next call answers this status and raw body (then the defaults again);
  // several queue up in order.
  void Script(int status, std::string body) {
    std::lock_guard lock(mu_);
    script_.push_back({status, std::move(body)});
  }
  static std::string Envelope(const jsonx::Json& result) {
    return jsonx::Dump({{"result", result}, {"success", true}, {"errors", jsonx::Json::array()}});
  }
  static std::string Failure(int64_t code, const std::string& message) {
    return jsonx::Dump({{"result", nullptr},
                        {"success", false},
                        {"errors", {{{"code", code}, {"message", message}}}}});
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  struct Scripted {
    int status;
    std::string body;
  };

  jsonx::Json RepoFor(const std::string& name) const {
    return {{"name", name},
            {"id", "repo-" + name},
            {"remote_url",
             "https://" + std::string(kRemoteCredentials) + "@git.example.test/ns/" + name},
            {"created_at", "2026-01-02T03:04:05Z"},
            {"updated_at", "2026-01-02T03:04:05Z"}};
  }

  void Serve(httpx::Request& req, httpx::Response& res) {
    Call call{req.method, req.raw_path, req.headers.Get("Authorization"), req.body,
              jsonx::Parse(req.body).value_or(jsonx::Json())};
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (!script_.empty()) {
      Scripted next = std::move(script_.front());
      script_.pop_front();
      return res.Text(next.status, next.body, httpx::kApplicationJson);
    }
    // Paths: <anything>/repos[/<name>[/fork|/import]] and <anything>/tokens.
    const std::string& p = req.path;
    std::string name = jsonx::GetString(call.json, "name");
    jsonx::Json result;
    if (p.ends_with("/tokens")) {
      result = {{"id", "tok-" + std::to_string(calls_.size())},
                {"token", "art_tok_" + std::to_string(calls_.size())},
                {"scope", jsonx::GetString(call.json, "scope")},
                {"expires_at", "2026-01-02T04:04:05Z"}};
    } else if (p.ends_with("/fork")) {
      result = {{"repo", RepoFor(name)}, {"object_count", 42}};
    } else if (p.ends_with("/import")) {
      std::string rest = p.substr(0, p.size() - std::string("/import").size());
      result = RepoFor(rest.substr(rest.rfind('/') + 1));
    } else if (req.method == "GET") {
      result = RepoFor(p.substr(p.rfind('/') + 1));
    } else {
      result = RepoFor(name);
    }
    res.Text(200, Envelope(result), httpx::kApplicationJson);
  }

  mutable std::mutex mu_;
  std::deque<Scripted> script_;  // guarded by mu_
  std::vector<Call> calls_;      // guarded by mu_
  httpx::Engine engine_;
  std::unique_ptr<httpx::Server> server_;  // after engine_: stops first
};

}  // namespace tolvanix::testing
