// Test doubles for the callers of provisioning (the registry and handlers
// tests): an environment mutator that records, a Docker provisioner with a
// scripted Start, and a control plane on a loopback port.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "docker/client.h"
#include "pkg/provisionhook/provisionhook.h"
#include "provisioner/provisioner.h"
#include "testing/wsauth/wsauth.h"

namespace tolvanix::registry::testing {

// Records the environment it is handed, adds a variable and may refuse.
class RecordingMutator : public provisionhook::EnvMutator {
 public:
  explicit RecordingMutator(std::optional<std::string> refusal = std::nullopt)
      : refusal_(std::move(refusal)) {}
  Status MutateEnv(const Context&, std::string_view, provisionhook::EnvMap* env) override {
    seen = *env;
    (*env)["FROM_MUTATOR"] = "mutator-value";
    if (refusal_.has_value()) return Unavailable(*refusal_);
    return Ok();
  }
  std::string Name() const override { return "recorder"; }

  provisionhook::EnvMap seen;

 private:
  std::optional<std::string> refusal_;
};

// The Docker provisioner with a scripted Start that records its requests;
// everything else (the volume probe) is real. Start runs on the service's
// background tasks while the test reads, hence the lock.
class ScriptedStart : public provisioner::Provisioner {
 public:
  // Every Start answers `answer` (by default no URL); Start may be called
  // from any number of provisioning tasks at once.
  explicit ScriptedStart(std::shared_ptr<docker::Client> cli,
                         Result<std::string> answer = std::string())
      : Provisioner(std::move(cli)), answer_(std::move(answer)) {}
  Result<std::string> Start(const Context&, const provisioner::WorkspaceConfig& cfg) override {
    std::lock_guard lock(mu_);
    started_.push_back(cfg);
    return answer_;
  }
  // The requests so far, oldest first.
  std::vector<provisioner::WorkspaceConfig> Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  // The requests for one workspace, oldest first.
  std::vector<provisioner::WorkspaceConfig> Started(const std::string& workspace_id) const {
    std::lock_guard lock(mu_);
    std::vector<provisioner::WorkspaceConfig> out;
    for (const auto& c : started_) {
      if (c.workspace_id == workspace_id) out.push_back(c);
    }
    return out;
  }
  void ClearStarted() {
    std::lock_guard lock(mu_);
    started_.clear();
  }

 private:
  const Result<std::string> answer_;
  mutable std::mutex mu_;
  std::vector<provisioner::WorkspaceConfig> started_;  // guarded by mu_
};

// A control plane on 127.0.0.1:0: records each request body and answers 201
// with an instance id, or, after Echo, the given status with an "error" that
// repeats the request.
class FakeControlPlane {
 public:
  FakeControlPlane() {
    srv_.engine.Fallback([this](httpx::Request& req, httpx::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      if (echo_) return res.Json(status_, {{"error", "bad request: " + req.body}});
      res.Text(status_, R"({"instance_id": "i-0abc", "state": "pending"})", "application/json");
    });
    srv_.Start();
  }
  std::string URL() const { return "http://" + srv_.Host(); }
  void Echo(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
    echo_ = true;
  }
  std::vector<jsonx::Json> Requests() const {
    std::lock_guard lock(mu_);
    std::vector<jsonx::Json> out;
    for (const auto& b : bodies_) out.push_back(jsonx::Json::parse(b));
    return out;
  }

 private:
  mutable std::mutex mu_;
  int status_ = 201;                 // guarded by mu_
  bool echo_ = false;                // guarded by mu_
  std::vector<std::string> bodies_;  // guarded by mu_
  wsauth::test::LiveServer srv_;
};

}  // namespace tolvanix::registry::testing
