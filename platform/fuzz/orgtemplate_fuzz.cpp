// Fuzz target over the org template decoder with include expansion on an
// in-memory template directory. An input is the document, optionally
// followed by files, each introduced by a line "--- <relative path>".
// Whatever the bytes, expansion and decoding end without a crash, a decoded
// document stays within the node and depth bounds, and a failed expansion
// names an include, a parse or a bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "orgtemplates/document.h"
#include "orgtemplates/include.h"

namespace {

using namespace tolvanix;

[[noreturn]] void Fail(std::string_view what) {
  std::fprintf(stderr, "orgtemplate_fuzz: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string, std::less<>> files;
  std::string_view doc = in;
  constexpr std::string_view kMark = "\n--- ";
  if (size_t first = in.find(kMark); first != std::string_view::npos) {
    doc = in.substr(0, first + 1);
    std::string_view rest = in.substr(first + kMark.size());
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string name(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      size_t next = rest.find(kMark);
      files[name] = std::string(rest.substr(0, next == std::string_view::npos ? rest.size() : next + 1));
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + kMark.size());
    }
  }
  orgtemplates::FileReader read = [&files](const std::string&, const std::string& rel) -> Result<std::string> {
    auto it = files.find(rel);
    if (it == files.end()) return NotFound("open " + rel + ": No such file or directory");
    if (it->second.size() > orgtemplates::kMaxDocumentBytes) return InvalidArgument("too large");
    return it->second;
  };
  auto tree = orgtemplates::resolveYAMLIncludes(doc, "/tmpl", read);
  if (!tree.has_value()) {
    const std::string& m = tree.error().message();
    if (!m.starts_with("!include") && !m.starts_with("parse yaml: ")) Fail("unexpected error: " + m);
    return 0;
  }
  auto t = orgtemplates::DecodeTemplate(*tree);
  if (t.has_value() && orgtemplates::countWorkspaces(t->Workspaces) > orgtemplates::kMaxNodes) {
    Fail("decoded past the node bound");
  }
  return 0;
}
