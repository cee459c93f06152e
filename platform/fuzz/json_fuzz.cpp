// Fuzz target over the JSON parser and binder: whatever the bytes, a parse
// ends with a value no deeper than the bound or an "invalid JSON" error, the
// validator agrees with it, the value's dump parses again to the same dump,
// and binding from a const object and from a moved one gives the same fields
// and the same error.
//
// Built by default as a plain program that runs a corpus (files and
// directories given on the command line, every prefix of the small ones, and
// generated deep and wide documents); built with -DTOLVANIX_LIBFUZZER=ON and
// clang, it is a libFuzzer target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/json.h"

namespace tolvanix::jsonx {
namespace {

[[noreturn]] void Fail(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "json_fuzz: %.*s (input of %zu bytes: %.*s)\n",
               static_cast<int>(what.size()), what.data(), input.size(),
               static_cast<int>(std::min<size_t>(input.size(), 200)), input.data());
  std::abort();
}

// Nesting depth of a parsed value, counted without recursion.
int Depth(const Json& root) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> stack = {{&root, root.is_structured() ? 1 : 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    if (!v->is_structured()) continue;
    for (const auto& child : *v) stack.push_back({&child, child.is_structured() ? depth + 1 : depth});
  }
  return deepest;
}

struct Fields {
  std::string s;
  int64_t i = 0;
  uint16_t u = 0;
  bool b = false;
  double d = 0;
  std::optional<std::string> o;
  std::vector<int32_t> v;
  std::map<std::string, std::vector<std::string>> m;
  Json j;
  Json k;
  bool operator==(const Fields&) const = default;
};

template <typename J>
Status BindFields(J&& obj, Fields* f) {
  return BindObject(std::forward<J>(obj), Optional("i", &f->i), Optional("u", &f->u),
                    Optional("b", &f->b), Optional("d", &f->d), Optional("o", &f->o),
                    Optional("v", &f->v), Optional("m", &f->m), Optional("j", &f->j),
                    Required("s", &f->s), RequiredKey("k", &f->k));
}

void CheckParse(std::string_view text) {
  auto parsed = Parse(text);
  if (IsValid(text) != parsed.has_value()) Fail("IsValid disagrees with Parse", text);
  if (!parsed.has_value()) {
    if (!parsed.error().message().starts_with("invalid JSON")) Fail("unexpected error text", text);
    return;
  }
  if (Depth(*parsed) > kMaxDepth) Fail("value deeper than the bound", text);
  std::string dump = Dump(*parsed);
  auto again = Parse(dump);
  if (!again.has_value()) Fail("dump does not parse", text);
  if (Dump(*again) != dump) Fail("dump is not stable", text);
}

void CheckBind(std::string_view text) {
  auto obj = ParseObject(text);
  auto parsed = Parse(text);
  bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (obj.has_value() != (!blank && parsed.has_value() && parsed->is_object())) {
    Fail("ParseObject disagrees with Parse", text);
  }
  if (!obj.has_value()) return;
  Fields copied, moved;
  Status from_const = BindFields(static_cast<const Json&>(*obj), &copied);
  Status from_rvalue = BindFields(std::move(*obj), &moved);
  if (from_const.has_value() != from_rvalue.has_value()) Fail("copy and move bind differ", text);
  if (!from_const.has_value() && from_const.error().message() != from_rvalue.error().message()) {
    Fail("copy and move bind fail differently", text);
  }
  if (!(copied == moved)) Fail("copy and move bind different values", text);
}

}  // namespace
}  // namespace tolvanix::jsonx

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tolvanix::jsonx::CheckParse(text);
  tolvanix::jsonx::CheckBind(text);
  return 0;
}
