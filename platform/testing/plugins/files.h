// File trees, git repositories and shell helpers for the plugin tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "testing/stores.h"

namespace tolvanix::plugins::test {

namespace fs = std::filesystem;

// An empty directory of its own under the system's temporary directory
// (not TMPDIR, which tests point elsewhere), removed with its contents.
struct ScratchDir {
  explicit ScratchDir(const std::string& tag)
      : path(fs::path("/tmp") / ("tolvanix-test-" + tag + "-" + testing::UniqueId())) {
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  fs::path path;
};

// Writes relative path -> content below root.
inline void Files(const fs::path& root, const std::map<std::string, std::string>& files) {
  fs::create_directories(root);
  for (const auto& [rel, content] : files) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << content;
  }
}

// Every entry below root, directories with a trailing "/", links as "@name".
inline std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out.insert("@" + rel);
    } else {
      out.insert(it->is_directory() ? rel + "/" : rel);
    }
  }
  return out;
}

// Runs a shell line that must succeed.
inline void Sh(const std::string& line) {
  ASSERT_EQ(std::system(("(" + line + ") >/dev/null 2>&1").c_str()), 0) << line;
}

// The first output line of a shell line.
inline std::string Capture(const std::string& line) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(line.c_str(), "r"), ::pclose);
  std::array<char, 256> buf{};
  std::string out;
  if (p && std::fgets(buf.data(), buf.size(), p.get()) != nullptr) out = buf.data();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A bare repository <bare_root>/acme/tools.git whose branch main holds
// plugin.yaml, .hidden/x, lib/a.txt and a symbolic link in its first commit
// (tag v1, branch stable) and two.txt as well in its second. Answers the
// commit id of v1.
inline std::string MakeToolsRepo(const fs::path& bare_root, const fs::path& scratch,
                                 const std::string& manifest = "version: '1'\n") {
  const fs::path src = scratch / "src";
  Files(src, {{"plugin.yaml", manifest}, {".hidden/x", "h"}, {"lib/a.txt", "a"}});
  fs::create_symlink("/etc/passwd", src / "passwd");
  const std::string commit = "git -c user.name=t -c user.email=t@example.invalid commit -q";
  Sh("cd " + src.string() + " && git init -q -b main && git add -A && " + commit + " -m one" +
     " && git tag v1 && echo two > two.txt && git add -A && " + commit + " -m two" +
     " && git branch stable v1 && git clone -q --bare . " + (bare_root / "acme/tools.git").string());
  return Capture("git -C " + src.string() + " rev-parse v1");
}

}  // namespace tolvanix::plugins::test
