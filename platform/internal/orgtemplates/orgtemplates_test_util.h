// A temporary template directory for the package's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/stores.h"

namespace tolvanix::orgtemplates::test {

// Owns a uniquely named directory under the system's temporary path from construction to
// destruction.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("org-" + testing::UniqueId())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time, while the other object may still use it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Creates missing parent directories first and replaces the content of an existing file.
  void Write(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << content;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tolvanix::orgtemplates::test
