/*
 * Tests for the JSON parser's nesting bound. Each text goes through both Parse, which builds a
 * value, and IsValid, which builds nothing, so the two must agree on what is accepted. Refusals
 * for depth must carry the bound's own message, and syntax errors must keep the library's text.
 */
#include "base/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvanix::jsonx {
namespace {

// `levels` containers, each `open` ... `close`, around `core`.
std::string Nested(int levels, std::string_view open, std::string_view close,
                   std::string_view core = "0") {
  std::string out;
  for (int i = 0; i < levels; ++i) out += open;
  out += core;
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

constexpr char kTooDeep[] = "invalid JSON: nested deeper than 128 levels";

TEST(JsonDepthTest, BoundCountsOpenContainers) {
  std::string siblings = "[";
  // Each sibling is 127 deep and sits inside the outer array, so it reaches 128 exactly. If
  // closing a container did not lower the count, the second sibling would already be refused.
  for (int i = 0; i < 1000; ++i) siblings += Nested(kMaxDepth - 1, "[", "]") + ",";
  siblings += "0]";
  std::string wide_object = "{";
  for (int i = 0; i < 10000; ++i) wide_object += "\"k" + std::to_string(i) + "\":[{}],";
  wide_object += "\"end\":0}";
  struct Case {
    std::string name, text;
    bool ok;
  };
  // The bound counts arrays and objects together: the mixed case has (128 + 1) / 2 + 1 = 65 pairs,
  // so 130 containers. An empty container counts as well: 128 arrays around "[]" make 129. The
  // never closed text must fail for its depth, before the parser reaches the missing brackets.
  for (const auto& c : std::vector<Case>{
           {"arrays at the bound", Nested(kMaxDepth, "[", "]"), true},
           {"arrays over the bound", Nested(kMaxDepth + 1, "[", "]"), false},
           {"objects at the bound", Nested(kMaxDepth, R"({"a":)", "}"), true},
           {"objects over the bound", Nested(kMaxDepth + 1, R"({"a":)", "}"), false},
           {"mixed over the bound", Nested((kMaxDepth + 1) / 2 + 1, R"([{"a":)", "}]"), false},
           {"empty innermost over the bound", Nested(kMaxDepth, "[", "]", "[]"), false},
           {"far too deep", Nested(100000, "[", "]"), false},
           {"far too deep and never closed", std::string(100000, '['), false},
           {"object far too deep", Nested(100000, R"({"":)", "}"), false},
           {"siblings each at the bound", siblings, true},
           {"brackets inside a string", "[\"" + std::string(100000, '[') + "\"]", true},
           {"wide array", "[" + Nested(100000, "0,", "", "0") + "]", true},
           {"wide object", wide_object, true},
       }) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok);
    EXPECT_EQ(IsValid(c.text), c.ok);
    // The second condition keeps error() from being called on a result that holds a value when the
    // expectation above has already failed.
    if (!c.ok && !parsed.has_value()) {
      EXPECT_EQ(parsed.error().message(), kTooDeep);
    }
  }
}

TEST(JsonDepthTest, SyntaxErrorsKeepTheParserText) {
  for (std::string_view text : {"{", "[1,]", "{\"a\" 1}", "1 2", "", "nul", "[\"\\x\"]"}) {
    SCOPED_TRACE(text);
    auto parsed = Parse(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_THAT(parsed.error().message(), ::testing::StartsWith("invalid JSON: [json.exception"));
    EXPECT_FALSE(IsValid(text));
  }
  EXPECT_THROW(ParseOrThrow(Nested(kMaxDepth + 1, "[", "]")), std::runtime_error);
  // The braces build {"a":[1]}: nlohmann reads a list of pairs that start with a string as an
  // object.
  EXPECT_EQ(ParseOrThrow(R"({"a":[1]})"), Json({{"a", {1}}}));
}

}  // namespace
}  // namespace tolvanix::jsonx
