/*
 * Covers the parts of the memories code that need no database: redaction, the vector text form,
 * the search limit and the checks on a commit body. Most cases sit right on a boundary, so a small
 * change to a pattern or limit shows up here.
 */
#include "memories/memories.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvanix::memories {
namespace {

TEST(RedactSecretsTest, ReplacesEachPatternWithItsMarker) {
  // The two lengths straddle the base64 threshold: 32 characters must survive and 33 must be
  // redacted.
  const std::string b32(32, 'a'), b33(33, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"OPENAI_API_KEY=abc123 rest", "[REDACTED:API_KEY] rest"},
      {"my_api_key =  xyz tail", "[REDACTED:API_KEY] tail"},  // the first three ignore case
      {"API_KEY=abc", "API_KEY=abc"},                         // a name is needed before "_"
      {"export GITHUB_TOKEN=v1.x y", "export [REDACTED:TOKEN] y"},
      {"Aws_Secret= s3cr3t", "[REDACTED:SECRET]"},
      {"Authorization: Bearer abc.def", "Authorization: [REDACTED:BEARER_TOKEN]"},
      {"bearer abc.def", "bearer abc.def"},
      {"key sk-" + std::string(16, 'x') + " end", "key [REDACTED:SK_TOKEN] end"},
      {"sk-" + std::string(15, 'x'), "sk-" + std::string(15, 'x')},
      {"SK-" + std::string(20, 'x'), "SK-" + std::string(20, 'x')},
      {"ghp_abc123", "[REDACTED:GHP_TOKEN]"},
      {b32, b32},
      {b33, "[REDACTED:BASE64_BLOB]"},
      {b33 + "==", "[REDACTED:BASE64_BLOB]"},
      // A marker of an earlier pattern is never matched again by a later one.
      {"X_TOKEN=" + b33, "[REDACTED:TOKEN]"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const Case& c : cases) {
    auto [out, changed] = RedactSecrets("ws", c.in);
    EXPECT_EQ(out, c.want) << c.in;
    // The flag must agree with the text: it is true exactly when the output differs from the
    // input.
    EXPECT_EQ(changed, c.in != c.want) << c.in;
  }
}

TEST(FormatVectorTest, ShortestTextOfEachFloat) {
  EXPECT_EQ(FormatVector({}), "");
  EXPECT_EQ(FormatVector({1.0f, 0.1f, -2.5f}), "[1,0.1,-2.5]");
  EXPECT_EQ(FormatVector({1e30f, 1e-30f}), "[1e+30,1e-30]");
}

// Signs, trailing letters and both ends of the range are covered; the twenty-digit number would
// not fit in 64 bits, so it also checks that parsing stops early.
TEST(ParseSearchLimitTest, LeadingIntegerWithinOneToFifty) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {{"", 50},   {"0", 50},  {"500", 50}, {"abc", 50}, {"-3", 50},  {"7abc", 7},
               {"+7", 7},  {"50", 50}, {"51", 50},  {"1", 1},    {"99999999999999999999", 50}};
  for (const Case& c : cases) EXPECT_EQ(ParseSearchLimit(c.in), c.want) << c.in;
}

TEST(ParseCommitTest, ScopeAndNamespaceRules) {
  // An absent namespace and an empty one must both end up as "general".
  EXPECT_EQ(ParseCommit(R"({"content":"c","scope":"TEAM"})")->namespace_, "general");
  EXPECT_EQ(ParseCommit(R"({"content":"c","scope":"LOCAL","namespace":""})")->namespace_,
            "general");
  // Exactly 50 bytes is the longest namespace accepted.
  const std::string ns50(50, 'n');
  EXPECT_EQ(ParseCommit(R"({"content":"c","scope":"GLOBAL","namespace":")" + ns50 + "\"}")
                ->namespace_,
            ns50);
  // Bytes count, not characters: 25 two-byte characters and one more byte.
  std::string ns51;
  for (int i = 0; i < 25; ++i) ns51 += "é";
  ns51 += "x";
  auto long_ns = ParseCommit(R"({"content":"c","scope":"LOCAL","namespace":")" + ns51 + "\"}");
  ASSERT_FALSE(long_ns.has_value());
  EXPECT_EQ(long_ns.error().message(), "namespace must be <= 50 characters");
  // Scopes are case-sensitive, so a lower-case one is refused rather than converted.
  auto lower = ParseCommit(R"({"content":"c","scope":"local"})");
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().message(), "scope must be LOCAL, TEAM, or GLOBAL");
  // Missing content, empty content, a missing scope and a body that is not JSON must all be
  // reported as the client's error.
  for (const char* body : {R"({"scope":"LOCAL"})", R"({"content":"","scope":"LOCAL"})",
                           R"({"content":"c"})", "not json"}) {
    auto r = ParseCommit(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_TRUE(IsInvalidArgument(r.error())) << body;
  }
}

}  // namespace
}  // namespace tolvanix::memories
