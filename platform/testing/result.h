// GoogleMock matchers for Result and Error values:
//   EXPECT_THAT(Store(...), IsOk());
//   EXPECT_THAT(Lookup(id), IsOkAndHolds(Field(&Row::name, "a")));
//   EXPECT_THAT(Lookup("x"), ErrorIs(Code::kNotFound));
//   EXPECT_THAT(st, ErrorIs(Code::kInvalidArgument, HasSubstr("name")));
// A failure names the error's code and message, or the value that did not match.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace tolvanix::testing {
namespace result_internal {

// The Error of an Error, or of a Result that holds one; nullptr for an ok Result.
inline const Error* ErrorOf(const Error& e) { return &e; }
template <typename T>
const Error* ErrorOf(const tl::expected<T, Error>& r) {
  return r.has_value() ? nullptr : &r.error();
}

inline std::string Text(const Error& e) {
  return std::string(CodeName(e.code())) + ": " + e.message();
}

class IsOkMatcher {
 public:
  template <typename R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    if (r.has_value()) return true;
    *listener << "which is an error: " << Text(r.error());
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "is ok"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is an error"; }
};

template <typename Inner>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(Inner inner) : inner_(std::move(inner)) {}

  template <typename R>
  operator ::testing::Matcher<R>() const {  // NOLINT: converts like gmock's own matchers
    return ::testing::Matcher<R>(new Impl<R>(inner_));
  }

 private:
  template <typename R>
  class Impl : public ::testing::MatcherInterface<R> {
    using Value = typename std::remove_cvref_t<R>::value_type;

   public:
    explicit Impl(const Inner& inner) : inner_(::testing::SafeMatcherCast<const Value&>(inner)) {}

    bool MatchAndExplain(R r, ::testing::MatchResultListener* listener) const override {
      if (!r.has_value()) {
        *listener << "which is an error: " << Text(r.error());
        return false;
      }
      ::testing::StringMatchResultListener inner_listener;
      bool matched = inner_.MatchAndExplain(*r, &inner_listener);
      *listener << "which holds " << ::testing::PrintToString(*r);
      if (!inner_listener.str().empty()) *listener << ", " << inner_listener.str();
      return matched;
    }
    void DescribeTo(std::ostream* os) const override {
      *os << "is ok and holds a value that ";
      inner_.DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const override {
      *os << "is an error or holds a value that ";
      inner_.DescribeNegationTo(os);
    }

   private:
    ::testing::Matcher<const Value&> inner_;
  };

  Inner inner_;
};

class ErrorIsMatcher {
 public:
  ErrorIsMatcher(Code code, ::testing::Matcher<const std::string&> message)
      : code_(code), message_(std::move(message)) {}

  template <typename R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    const Error* e = ErrorOf(r);
    if (e == nullptr) {
      *listener << "which is ok";
      return false;
    }
    *listener << "which is " << Text(*e);
    return e->code() == code_ && message_.Matches(e->message());
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error with code " << CodeName(code_) << " and a message that ";
    message_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is ok, or an error whose code is not " << CodeName(code_) << " or whose message ";
    message_.DescribeNegationTo(os);
  }

 private:
  Code code_;
  ::testing::Matcher<const std::string&> message_;
};

}  // namespace result_internal

// Matches a Result that holds a value (or a Status that is ok).
inline ::testing::PolymorphicMatcher<result_internal::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(result_internal::IsOkMatcher());
}

// Matches a Result that holds a value matched by inner (a matcher or a value).
template <typename Inner>
result_internal::IsOkAndHoldsMatcher<std::decay_t<Inner>> IsOkAndHolds(Inner&& inner) {
  return result_internal::IsOkAndHoldsMatcher<std::decay_t<Inner>>(std::forward<Inner>(inner));
}

// Matches an Error, or a Result holding one, with this code and a message
// matched by message (any message when left out).
inline ::testing::PolymorphicMatcher<result_internal::ErrorIsMatcher> ErrorIs(
    Code code, ::testing::Matcher<const std::string&> message = ::testing::_) {
  return ::testing::MakePolymorphicMatcher(
      result_internal::ErrorIsMatcher(code, std::move(message)));
}

}  // namespace tolvanix::testing
