// A child process for end-to-end tests: started with its own environment and
// working directory, its standard output and error collected line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tolvanix::testing {

class Process {
 public:
  using Env = std::map<std::string, std::string>;
  // Starts `binary` with exactly `env` (nothing inherited) in `cwd`.
  static Result<std::unique_ptr<Process>> Start(const std::string& binary, const Env& env,
                                                const std::string& cwd);
  ~Process();  // kills the child if it still runs

  // Waits until a line containing `needle` was printed; false on time-out or exit.
  bool WaitForLine(const std::string& needle, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Waits for the exit status (exit code, or 128+signal); nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Every line printed so far (timestamps included).
  std::vector<std::string> Lines() const;
  // Index of the first line containing needle, or -1.
  int IndexOf(const std::string& needle) const;

 private:
  Process() = default;
  void ReadLoop(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool eof_ = false;                // guarded by mu_
  std::optional<int> status_;       // guarded by mu_
};

// A loopback TCP port that was free a moment ago.
int FreePort();

// The environment of the server binary under test: the given stores, a free
// PORT, TOLVANIX_IN_DOCKER=false, and the sanitizer settings and HOME passed on.
Process::Env ServerEnv(const std::string& database_url, const std::string& redis_url);

// A connection to the loopback port, retried while refused for up to `within`
// (a server logs its start-up line just before its listener opens). Reads on
// it time out after 30 s. The descriptor, or -1.
int ConnectLoopback(int port, std::chrono::milliseconds within = std::chrono::seconds(10));

}  // namespace tolvanix::testing
