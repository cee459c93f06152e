// The real server binary for end-to-end tests, on the test process's stores
// (Stores()), listening on a free loopback port.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "httpx/client.h"
#include "testing/process/process.h"

namespace tolvanix::testing {

class ServerProcess {
 public:
  // Starts `binary` in `cwd` with ServerEnv() of the stores; `env` adds or
  // overrides settings. Returns once /health answers 200.
  static Result<std::unique_ptr<ServerProcess>> Start(const std::string& binary,
                                                      const std::string& cwd,
                                                      const Process::Env& env = {});
  ~ServerProcess();  // SIGTERM, then waits for the exit

  const std::string& base_url() const { return base_url_; }
  Process& process() { return *process_; }

  // One request to the server; method "POST" when a body is given.
  Result<httpx::ClientResponse> Call(const std::string& method, const std::string& path,
                                     const std::string& body = "",
                                     const httpx::ClientHeaders& headers = {});

  // Everything the server printed so far, one line after another.
  std::string Output() const;

 private:
  ServerProcess() = default;
  std::unique_ptr<Process> process_;
  std::string base_url_;
  httpx::Client client_;
};

}  // namespace tolvanix::testing
