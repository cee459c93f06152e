// Runs the JSON fuzz target over its corpus without libFuzzer (replay.h),
// then over generated documents too big to commit.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "replay.h"

namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Nested(2, "[", "]") gives "[[0]]".
std::string Nested(int levels, std::string_view open, std::string_view close,
                   std::string_view core = "0") {
  return Repeat(open, levels) + std::string(core) + Repeat(close, levels);
}

std::vector<std::string> Generated() {
  std::vector<std::string> out;
  constexpr int kBound = tolvanix::jsonx::kMaxDepth;
  // The first three depths straddle the parser's bound, to catch a limit that is off by one.
  for (int levels : {kBound - 1, kBound, kBound + 1, 1000, 100000}) {
    out.push_back(Nested(levels, "[", "]"));
    out.push_back(Nested(levels, R"({"a":)", "}"));
    // Each repetition opens an array and an object, so half as many give the same depth: 1000
    // levels need 500 pairs.
    out.push_back(Nested(levels / 2, R"([{"a":)", "}]"));
    // These two are never closed, so the input ends while the parser is still nested.
    out.push_back(Repeat("[", levels));
    out.push_back(Repeat(R"({"a":)", levels));
    // Deep values under the keys the target binds, one level for the object.
    for (const char* key : {"j", "k", "m", "v", "s"}) {
      out.push_back(R"({"s":"x","k":null,")" + std::string(key) +
                    "\":" + Nested(levels - 1, "[", "]") + "}");
    }
    // Two levels are taken off, for the outer object and the one under "m".
    out.push_back(R"({"s":"x","k":null,"m":{"a":)" + Nested(levels - 2, "[", "]") + "}}");
  }
  out.push_back("[" + Repeat("0,", 100000) + "0]");
  out.push_back("[" + Repeat("{},", 50000) + "[]]");
  std::string wide = R"({"s":"x","k":[)" + Repeat("1,", 50000) + "1],\"m\":{";
  for (int i = 0; i < 20000; ++i) wide += "\"k" + std::to_string(i) + "\":[\"v\"],";
  wide += "\"end\":null}}";
  out.push_back(wide);
  out.push_back("\"" + std::string(1 << 20, 'x') + "\"");
  // Brackets inside a string are plain text, so this document is only one level deep.
  out.push_back("[\"" + std::string(100000, '[') + "\"]");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The generated documents run after the corpus, and not at all if no corpus file was found.
  return tolvanix::fuzz::ReplayCorpus(argc, argv, Generated());
}
