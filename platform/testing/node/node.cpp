/*
 * Installs a package of Node.js scripts into a private temporary directory and runs them as child
 * processes. Install reports through the returned object: a skip reason when node is absent, an
 * error when npm or the installation fails. Later runs start in that directory with a small
 * environment, and their printed lines are collected and searched for a JSON answer. The directory
 * lives as long as the package object that owns it, so that object must outlive its processes.
 */
#include "testing/node/node.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>

#include "testing/stores.h"

// POSIX leaves this declaration to the program; it stands outside the namespace to name the C
// library's variable.
extern char** environ;

namespace tolvanix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  // With <=, the entry after the last colon is handled by the same loop. An empty PATH gives one
  // pass with end equal to start, which the check below rejects, as it does empty entries:
  // "/a::/b" tries /a and /b.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

std::string Output(const Process& p) {
  std::string out;
  for (const auto& l : p.Lines()) out += l + "\n";
  return out;
}

// WaitForLine stops at the end of output, and this needle is never printed.
void Drain(Process& p) { (void)p.WaitForLine("\x01(end of output)", 10s); }

NodePackage NodePackage::Install(const fs::path& source, const std::vector<std::string>& files,
                                 const std::string& module) {
  NodePackage pkg;
  std::string node = FindOnPath("node");
  if (node.empty()) {
    pkg.skip_ = "Node.js (node) not found on PATH: this interoperability test needs it";
    return pkg;
  }
  // Putting node's own directory first makes npm and the scripts find the same node that was
  // detected here.
  pkg.path_ = fs::path(node).parent_path().string() + ":/usr/local/bin:/usr/bin:/bin";
  std::string npm = FindOnPath("npm");
  if (npm.empty()) {
    pkg.error_ = "Node.js is present but npm is not on PATH: cannot install " + module;
    return pkg;
  }
  // Set before anything is created, so the destructor also cleans up after a failed installation.
  pkg.dir_ = fs::temp_directory_path() / ("tolvanix-node-" + UniqueId());
  fs::create_directories(pkg.dir_);
  for (const std::string& f : files) {
    fs::copy_file(source / f, pkg.dir_ / f);
    if (f.ends_with(".mjs")) {
      fs::permissions(pkg.dir_ / f, fs::perms::owner_all, fs::perm_options::add);
    }
  }
  // Process takes no arguments, so `npm ci` runs through a fixed script.
  fs::path script = pkg.dir_ / "npm-ci.sh";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is started. With exec, npm takes the shell's place and its exit code is the one waited for.
  std::ofstream(script) << "#!/bin/sh\nexec \"$TOLVANIX_NPM\" ci --no-audit --no-fund\n";
  fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
  // npm gets the whole environment: its registry, proxy and cache settings.
  Process::Env env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    // Splits at the first equals sign, so "A=b=c" keeps "b=c" as its value.
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["TOLVANIX_NPM"] = npm;
  // Must follow the copy loop, or the inherited PATH would replace this one.
  env["PATH"] = pkg.path_;
  auto ci = Process::Start(script.string(), env, pkg.dir_.string());
  if (!ci.has_value()) {
    pkg.error_ = "start npm ci: " + ci.error().message();
    return pkg;
  }
  auto status = (*ci)->Wait(300s);
  Drain(**ci);
  // An empty status, meaning a time-out, also compares unequal to 0. The module check catches an
  // npm run that exits with 0 without installing it.
  if (status != 0 || !fs::exists(pkg.dir_ / "node_modules" / module)) {
    pkg.error_ = "npm ci could not install " + module + " (" +
                 (status ? "exit " + std::to_string(*status) : std::string("timed out")) +
                 "); is the npm registry reachable? npm said:\n" + Output(**ci);
  }
  return pkg;
}

// The source's dir_ is explicitly emptied, because a moved-from path has no guaranteed value and
// the source's destructor could otherwise delete the directory now owned here.
NodePackage::NodePackage(NodePackage&& o) noexcept
    : skip_(std::move(o.skip_)),
      error_(std::move(o.error_)),
      dir_(std::exchange(o.dir_, {})),
      path_(std::move(o.path_)) {}

NodePackage::~NodePackage() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Process::Env NodePackage::Env() const {
  Process::Env env = {{"PATH", path_}};
  if (const char* home = std::getenv("HOME")) env["HOME"] = home;
  return env;
}

Result<std::unique_ptr<Process>> NodePackage::Start(const std::string& script,
                                                    const Process::Env& settings) const {
  Process::Env env = Env();
  // Settings are applied last, so they can override PATH and HOME.
  for (const auto& [k, v] : settings) env[k] = v;
  return Process::Start((dir_ / script).string(), env, dir_.string());
}

NodePackage::Run NodePackage::RunScript(const std::string& script, const Process::Env& settings,
                                        std::chrono::seconds limit) const {
  Run run;
  auto p = Start(script, settings);
  if (!p.has_value()) {
    run.output = p.error().message();
    return run;
  }
  run.exit = (*p)->Wait(limit);
  // Exit can be seen before the last output has been read; without this, the answer line could be
  // missed.
  Drain(**p);
  run.output = Output(**p);
  for (const auto& line : (*p)->Lines()) {
    if (line.empty() || line.front() != '{') continue;
    auto j = jsonx::Parse(line);
    // Each later object overwrites the earlier one, so progress objects may come before the final
    // answer. Lines that start with a brace but do not parse are passed over.
    if (j.has_value() && j->is_object()) run.answer = std::move(*j);
  }
  return run;
}

}  // namespace tolvanix::testing
