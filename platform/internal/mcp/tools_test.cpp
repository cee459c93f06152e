/*
 * Checks the order in which ExtractA2AText looks for text, by feeding it one raw answer per case
 * and comparing the returned string.
 */
#include "mcp/tools.h"

#include <gtest/gtest.h>

namespace tolvanix::mcp {
namespace {

// An empty artifact text falls through to the message, and the JSON fallback comes back with its
// keys sorted, "a" before "b".
TEST(ExtractA2ATextTest, FirstTextOfArtifactThenMessageElseJson) {
  struct Case {
    const char* answer;
    const char* want;
  } cases[] = {
      {R"({"result":{"artifacts":[{"parts":[{"kind":"text","text":"art"}]}],
           "message":{"parts":[{"text":"msg"}]}}})", "art"},
      {R"({"result":{"artifacts":[{"parts":[{"text":""}]}],"message":{"parts":[{"text":"msg"}]}}})",
       "msg"},
      {R"({"result":{"b":1,"a":{"parts":[]}}})", R"({"a":{"parts":[]},"b":1})"},
      {R"({"error":{"code":-1,"message":"boom"}})", "[error] boom"},
      {R"({"error":"flat"})", R"({"error":"flat"})"},
      {"not json", "not json"},
      {"[1,2]", "[1,2]"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractA2AText(c.answer), c.want) << c.answer;
}

}  // namespace
}  // namespace tolvanix::mcp
