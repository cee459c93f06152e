// Command-line flags of the benchmark programs: "--name value" pairs of
// whole numbers. Header-only, plain C++ (the relay's fake agent links no
// project library).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace bench {

struct IntFlag {
  std::string_view name;  // "--port"
  int* value;             // keeps its default unless the flag is given
  int min;                // a value below it is ignored
  int max;                // a value above it is cut to it
};

// Reads argv as "--name value" pairs; pairs of unknown names are skipped.
inline void ParseIntFlags(int argc, char** argv, std::initializer_list<IntFlag> flags) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    int v = std::atoi(argv[i + 1]);
    for (const IntFlag& f : flags) {
      if (name == f.name && v >= f.min) *f.value = std::min(v, f.max);
    }
  }
}

}  // namespace bench
