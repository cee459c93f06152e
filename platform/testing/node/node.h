// JavaScript peers for interoperability tests: a package of scripts whose
// dependencies (pinned in its committed lock file) `npm ci` installs into a
// private directory per test process, and runs of its scripts on the
// machine's Node.js.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/process/process.h"

namespace tolvanix::testing {

// The first executable `name` on PATH, or empty.
std::string FindOnPath(const std::string& name);

// Everything a process printed, one line after another.
std::string Output(const Process& p);

// Waits until an exited process's output has been read to its end.
void Drain(Process& p);

class NodePackage {
 public:
  // Copies `files` (package.json and package-lock.json among them) from
  // `source` into a new directory and runs `npm ci` there. skip() is set
  // when node is not on PATH; error() when npm is missing or the install
  // fails, or `module` (a path under node_modules) is not there after it.
  static NodePackage Install(const std::filesystem::path& source,
                             const std::vector<std::string>& files, const std::string& module);
  // Removes the directory.
  ~NodePackage();
  NodePackage(NodePackage&& o) noexcept;
  NodePackage& operator=(NodePackage&&) = delete;

  const std::string& skip() const { return skip_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_; }

  // PATH (node's directory first) and HOME, for the package's scripts.
  Process::Env Env() const;

  // Starts one of the package's scripts with settings on top of Env().
  Result<std::unique_ptr<Process>> Start(const std::string& script,
                                         const Process::Env& settings) const;

  struct Run {
    std::optional<int> exit;            // nullopt: it did not start or end in time
    std::string output;                 // everything it printed
    std::optional<jsonx::Json> answer;  // the last line that is a JSON object
  };
  // Runs a script to its end (at most `limit`).
  Run RunScript(const std::string& script, const Process::Env& settings,
                std::chrono::seconds limit = std::chrono::seconds(90)) const;

 private:
  NodePackage() = default;

  std::string skip_;
  std::string error_;
  std::filesystem::path dir_;
  std::string path_;  // PATH for the scripts
};

}  // namespace tolvanix::testing
