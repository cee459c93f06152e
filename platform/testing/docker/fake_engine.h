// A fake Docker Engine on a loopback TCP port for the failure paths a real
// engine will not produce on demand. It records every request; routes not
// set up answer 200 with {} (and /version with API version 1.41).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "docker/client.h"
#include "httpx/http.h"
#include "httpx/router.h"
#include "httpx/server.h"

namespace tolvanix::testing {

class FakeEngine {
 public:
  struct Seen {
    std::string method;
    std::string path;  // decoded, without the "/v1.xx" prefix
    std::string raw_target;
    std::string body;
  };
  using Handler = std::function<void(httpx::Request&, httpx::Response&)>;

  FakeEngine();
  ~FakeEngine();

  // Answers method + path (decoded, without the version prefix) with h.
  void On(const std::string& method, const std::string& path, Handler h);
  // Shorthand: a fixed JSON answer.
  void Answer(const std::string& method, const std::string& path, int status,
              const std::string& json);

  std::vector<Seen> Requests() const;
  // Requests with this method and path.
  std::vector<Seen> Requests(const std::string& method, const std::string& path) const;

  // A client for this engine ("tcp://127.0.0.1:<port>").
  std::shared_ptr<docker::Client> Client(const std::string& api_version = "") const;
  uint16_t port() const { return server_->port(); }

 private:
  void Serve(httpx::Request& req, httpx::Response& res);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;  // guarded by mu_
  std::vector<Seen> seen_;                                           // guarded by mu_
  httpx::Engine engine_;
  std::unique_ptr<httpx::Server> server_;
};

// The path without a leading "/v<digits>.<digits>".
std::string StripVersion(const std::string& path);

}  // namespace tolvanix::testing
