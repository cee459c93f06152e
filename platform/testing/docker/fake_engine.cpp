/*
 * Runs an HTTP server on a free loopback port that answers as a Docker daemon would. Each request
 * loses its version prefix, is recorded, and then goes to the handler registered for its method
 * and path, or else to a canned 200 answer. The handlers and the record share mu_, so a test can
 * add answers or read requests while the server runs.
 */
#include "testing/docker/fake_engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>

namespace tolvanix::testing {

// "/v1.41/info" becomes "/info". "/version" stays whole because no digit follows the "v", and so
// does "/v1.41", which has no slash after the number.
std::string StripVersion(const std::string& path) {
  if (path.size() < 3 || path[0] != '/' || path[1] != 'v' ||
      !std::isdigit(static_cast<unsigned char>(path[2]))) {
    return path;
  }
  size_t i = 2;
  while (i < path.size() && (std::isdigit(static_cast<unsigned char>(path[i])) || path[i] == '.'))
    ++i;
  return i < path.size() && path[i] == '/' ? path.substr(i) : path;
}

FakeEngine::FakeEngine() {
  engine_.Fallback([this](httpx::Request& req, httpx::Response& res) { Serve(req, res); });
  server_ = std::make_unique<httpx::Server>(engine_);
  auto st = server_->Start("127.0.0.1:0");
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

// A destructor has no one to report a slow shutdown to.
FakeEngine::~FakeEngine() { (void)server_->Shutdown(std::chrono::seconds(5)); }

// Give path without a version prefix, since lookups use the stripped form. A second call for the
// same pair replaces the first handler.
void FakeEngine::On(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lock(mu_);
  handlers_[{method, path}] = std::move(h);
}

void FakeEngine::Answer(const std::string& method, const std::string& path, int status,
                        const std::string& json) {
  On(method, path, [status, json](httpx::Request&, httpx::Response& res) {
    res.Text(status, json, "application/json");
  });
}

std::vector<FakeEngine::Seen> FakeEngine::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<FakeEngine::Seen> FakeEngine::Requests(const std::string& method,
                                                   const std::string& path) const {
  std::vector<Seen> out;
  // Requests() takes mu_ itself and returns a copy, so no lock is held here.
  for (auto& s : Requests()) {
    if (s.method == method && s.path == path) out.push_back(s);
  }
  return out;
}

std::shared_ptr<docker::Client> FakeEngine::Client(const std::string& api_version) const {
  docker::ClientOptions opts;
  opts.host = fmt::format("tcp://127.0.0.1:{}", port());
  opts.api_version = api_version;
  auto cli = docker::Client::New(opts);
  EXPECT_TRUE(cli.has_value());
  return cli.has_value() ? *cli : nullptr;
}

void FakeEngine::Serve(httpx::Request& req, httpx::Response& res) {
  const std::string path = StripVersion(req.path);
  Handler h;
  {
    // The handler is copied out under the lock but runs after its release, so it may call On or
    // Requests itself.
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, path, req.target, req.body});
    if (auto it = handlers_.find({req.method, path}); it != handlers_.end()) h = it->second;
  }
  if (h) {
    h(req, res);
  } else if (path == "/version") {
    res.Text(200, R"({"Version":"fake","ApiVersion":"1.41","MinAPIVersion":"1.12"})",
             "application/json");
  } else {
    res.Text(200, "{}", "application/json");
  }
}

}  // namespace tolvanix::testing
