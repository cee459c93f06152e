/*
 * Checks the matchers for Result and Status from three sides: whether they accept a value, what
 * they explain about it and how they describe themselves. Explain captures the explanation as a
 * string so that tests can compare its exact wording, and Value and Missing supply the ok and the
 * error result. The last test pins how gtest prints these types.
 */
#include "testing/result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tolvanix::testing {
namespace {

using ::testing::DescribeMatcher;
using ::testing::Gt;
using ::testing::HasSubstr;
using ::testing::Not;

// What the matcher says about value when asked to explain.
template <typename M, typename T>
std::string Explain(const M& matcher, const T& value) {
  ::testing::Matcher<const T&> m = matcher;
  ::testing::StringMatchResultListener listener;
  // The verdict is dropped, since only the listener's text matters; matching and failing values
  // can both be explained.
  m.MatchAndExplain(value, &listener);
  return listener.str();
}

Result<int> Value(int v) { return v; }
Result<int> Missing() { return NotFound("row gone"); }

TEST(ResultMatchersTest, IsOk) {
  EXPECT_THAT(Ok(), IsOk());
  EXPECT_THAT(Value(1), IsOk());
  EXPECT_THAT(Missing(), Not(IsOk()));
  EXPECT_EQ(Explain(IsOk(), Missing()), "which is an error: not found: row gone");
  Status failed = Internal("disk full");
  EXPECT_EQ(Explain(IsOk(), failed), "which is an error: internal: disk full");
}

TEST(ResultMatchersTest, IsOkAndHolds) {
  EXPECT_THAT(Value(3), IsOkAndHolds(3));
  EXPECT_THAT(Value(3), IsOkAndHolds(Gt(2)));
  EXPECT_THAT(Value(3), Not(IsOkAndHolds(4)));
  // The wildcard accepts every value, so the mismatch can come only from the result being an
  // error.
  EXPECT_THAT(Missing(), Not(IsOkAndHolds(::testing::_)));
  EXPECT_EQ(Explain(IsOkAndHolds(4), Value(3)), "which holds 3");
  EXPECT_EQ(Explain(IsOkAndHolds(4), Missing()), "which is an error: not found: row gone");
  // DescribeMatcher cannot deduce the type being matched, so it is spelled out.
  EXPECT_EQ(DescribeMatcher<Result<int>>(IsOkAndHolds(4)),
            "is ok and holds a value that is equal to 4");
  Result<std::string> name = std::string("alpha");
  EXPECT_THAT(name, IsOkAndHolds(HasSubstr("lph")));
}

TEST(ResultMatchersTest, ErrorIs) {
  EXPECT_THAT(Missing(), ErrorIs(Code::kNotFound));
  EXPECT_THAT(Missing(), ErrorIs(Code::kNotFound, "row gone"));
  EXPECT_THAT(Missing(), ErrorIs(Code::kNotFound, HasSubstr("gone")));
  EXPECT_THAT(Missing(), Not(ErrorIs(Code::kNotFound, "other")));
  EXPECT_THAT(Missing(), Not(ErrorIs(Code::kInternal)));
  EXPECT_THAT(Value(1), Not(ErrorIs(Code::kNotFound)));
  EXPECT_EQ(Explain(ErrorIs(Code::kNotFound), Value(1)), "which is ok");
  // A bare Error matches as well.
  EXPECT_THAT(Error(Code::kUnavailable, "down").Wrap("dial"),
              ErrorIs(Code::kUnavailable, "dial: down"));
  // With no message matcher given, the description still has a message part, which reads
  // "anything".
  EXPECT_EQ(DescribeMatcher<Status>(ErrorIs(Code::kCanceled)),
            "is an error with code canceled and a message that is anything");
}

TEST(ResultMatchersTest, PrintsCodeAndMessage) {
  EXPECT_EQ(::testing::PrintToString(Missing()), "error (not found: row gone)");
  // An ok result prints without its value, here 1.
  EXPECT_EQ(::testing::PrintToString(Value(1)), "ok");
  EXPECT_EQ(::testing::PrintToString(Error(Code::kInternal, "boom")), "internal: boom");
}

}  // namespace
}  // namespace tolvanix::testing
