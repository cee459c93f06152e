// Runs the JSON fuzz target over a corpus without libFuzzer: every file under
// the paths given, every prefix of the files up to 4 KiB (truncated
// documents), and generated documents too big to commit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

constexpr size_t kPrefixesUpTo = 4096;

size_t runs = 0;

void Run(const std::string& text) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ++runs;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string Nested(int levels, std::string_view open, std::string_view close,
                   std::string_view core = "0") {
  return Repeat(open, levels) + std::string(core) + Repeat(close, levels);
}

std::vector<std::string> Generated() {
  std::vector<std::string> out;
  constexpr int kBound = tolvanix::jsonx::kMaxDepth;
  for (int levels : {kBound - 1, kBound, kBound + 1, 1000, 100000}) {
    out.push_back(Nested(levels, "[", "]"));
    out.push_back(Nested(levels, R"({"a":)", "}"));
    out.push_back(Nested(levels / 2, R"([{"a":)", "}]"));
    out.push_back(Repeat("[", levels));
    out.push_back(Repeat(R"({"a":)", levels));
    // Deep values under the keys the target binds, one level for the object.
    for (const char* key : {"j", "k", "m", "v", "s"}) {
      out.push_back(R"({"s":"x","k":null,")" + std::string(key) +
                    "\":" + Nested(levels - 1, "[", "]") + "}");
    }
    out.push_back(R"({"s":"x","k":null,"m":{"a":)" + Nested(levels - 2, "[", "]") + "}}");
  }
  out.push_back("[" + Repeat("0,", 100000) + "0]");
  out.push_back("[" + Repeat("{},", 50000) + "[]]");
  std::string wide = R"({"s":"x","k":[)" + Repeat("1,", 50000) + "1],\"m\":{";
  for (int i = 0; i < 20000; ++i) wide += "\"k" + std::to_string(i) + "\":[\"v\"],";
  wide += "\"end\":null}}";
  out.push_back(wide);
  out.push_back("\"" + std::string(1 << 20, 'x') + "\"");
  out.push_back("[\"" + std::string(100000, '[') + "\"]");
  return out;
}

bool RunFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "json_fuzz: cannot read %s\n", path.c_str());
    return false;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  Run(text);
  if (text.size() <= kPrefixesUpTo) {
    for (size_t n = 0; n < text.size(); ++n) Run(text.substr(0, n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 0;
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
      if (!RunFile(p)) return 1;
      ++files;
    }
  }
  if (argc > 1 && files == 0) {
    std::fprintf(stderr, "json_fuzz: no corpus files found\n");
    return 1;
  }
  for (const auto& text : Generated()) Run(text);
  std::printf("json_fuzz: %zu corpus files, %zu inputs, no failure\n", files, runs);
  return 0;
}
