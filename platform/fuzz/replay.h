// Runs a fuzz target over its seed corpus without libFuzzer: every file under
// the paths given, and every prefix of the files up to 4 KiB (truncated
// inputs), then the extra inputs a target generates. A broken property aborts
// inside the target; an empty corpus fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace tolvanix::fuzz {

inline int ReplayCorpus(int argc, char** argv, const std::vector<std::string>& extra = {}) {
  namespace fs = std::filesystem;
  constexpr size_t kPrefixesUpTo = 4096;
  size_t files = 0, inputs = 0;
  auto run = [&](const std::string& text) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ++inputs;
  };
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> paths;
    if (fs::is_directory(argv[i])) {
      for (const auto& e : fs::recursive_directory_iterator(argv[i])) {
        if (e.is_regular_file()) paths.push_back(e.path());
      }
      std::sort(paths.begin(), paths.end());
    } else {
      paths.push_back(argv[i]);
    }
    for (const auto& p : paths) {
      std::ifstream in(p, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], p.c_str());
        return 1;
      }
      std::stringstream buf;
      buf << in.rdbuf();
      const std::string text = buf.str();
      run(text);
      if (text.size() <= kPrefixesUpTo) {
        for (size_t n = 0; n < text.size(); ++n) run(text.substr(0, n));
      }
      ++files;
    }
  }
  if (files == 0) {
    std::fprintf(stderr, "%s: no corpus files found\n", argv[0]);
    return 1;
  }
  for (const auto& text : extra) run(text);
  std::printf("%s: %zu corpus files, %zu inputs, no failure\n", argv[0], files, inputs);
  return 0;
}

}  // namespace tolvanix::fuzz
