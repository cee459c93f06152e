// Errors as values: an Error carries a code, a message and (optionally) the
// identity of a sentinel error it wraps, so callers can test what it means.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace tolvanix {

enum class Code {
  kInvalidArgument,
  kNotFound,
  kAlreadyExists,
  kFailedPrecondition,
  kPermissionDenied,
  kUnauthenticated,
  kUnavailable,
  kDeadlineExceeded,
  kCanceled,
  kInternal,
};

std::string_view CodeName(Code code);

// A sentinel is a named error value that other errors may wrap ("%w").
struct Sentinel {
  const char* text;
};

class Error {
 public:
  Error(Code code, std::string message, const Sentinel* sentinel = nullptr)
      : code_(code), message_(std::move(message)), sentinel_(sentinel) {}
  // An error that is the sentinel itself.
  explicit Error(const Sentinel& s, Code code = Code::kInternal)
      : code_(code), message_(s.text), sentinel_(&s) {}

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }
  // True when this error is, or wraps, the sentinel.
  bool Is(const Sentinel& s) const { return sentinel_ == &s; }

  // "prefix: message", keeping the code and the wrapped sentinel.
  Error Wrap(std::string_view prefix) const;

 private:
  Code code_;
  std::string message_;
  const Sentinel* sentinel_;
};

// tl::expected with [[nodiscard]]: a Result dropped on the floor is a compile
// error under -Werror. A drop that is meant says so with (void) and a reason.
template <typename T = void>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  // What tl's own combinators (map, and_then, ...) return.
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// How GoogleTest prints an Error and a Result (found through ADL): the code
// name and the message, or "ok".
void PrintTo(const Error& e, std::ostream* os);
void PrintResultTo(const Error* error_or_null, std::ostream* os);
template <typename T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  PrintResultTo(r.has_value() ? nullptr : &r.error(), os);
}

inline Status Ok() { return {}; }

// Constructors and predicates for each code.
#define TOLVANIX_ERROR_KIND(Name, CodeValue)                                          \
  inline tl::unexpected<Error> Name(std::string msg) {                                \
    return tl::unexpected<Error>(Error(Code::CodeValue, std::move(msg)));             \
  }                                                                                   \
  inline bool Is##Name(const Error& e) { return e.code() == Code::CodeValue; }

TOLVANIX_ERROR_KIND(InvalidArgument, kInvalidArgument)
TOLVANIX_ERROR_KIND(NotFound, kNotFound)
TOLVANIX_ERROR_KIND(AlreadyExists, kAlreadyExists)
TOLVANIX_ERROR_KIND(FailedPrecondition, kFailedPrecondition)
TOLVANIX_ERROR_KIND(PermissionDenied, kPermissionDenied)
TOLVANIX_ERROR_KIND(Unauthenticated, kUnauthenticated)
TOLVANIX_ERROR_KIND(Unavailable, kUnavailable)
TOLVANIX_ERROR_KIND(DeadlineExceeded, kDeadlineExceeded)
TOLVANIX_ERROR_KIND(Canceled, kCanceled)
TOLVANIX_ERROR_KIND(Internal, kInternal)
#undef TOLVANIX_ERROR_KIND

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Wraps an error with a step prefix: WrapErr("open postgres", e).
inline tl::unexpected<Error> WrapErr(std::string_view prefix, const Error& e) {
  return tl::unexpected<Error>(e.Wrap(prefix));
}

}  // namespace tolvanix

#define TOLVANIX_CONCAT_INNER(a, b) a##b
#define TOLVANIX_CONCAT(a, b) TOLVANIX_CONCAT_INNER(a, b)

namespace tolvanix::error_internal {
inline tl::unexpected<Error> Propagate(const Error& e) { return tl::unexpected<Error>(e); }
inline tl::unexpected<Error> Propagate(const Error& e, std::string_view prefix) {
  return tl::unexpected<Error>(e.Wrap(prefix));
}
}  // namespace tolvanix::error_internal

// RETURN_IF_ERROR(expr[, prefix]): returns the error of a Result-valued
// expression, wrapped as "prefix: ..." when a prefix is given. The prefix is
// only evaluated on the error path.
#define RETURN_IF_ERROR(expr, ...)                                                    \
  do {                                                                                \
    auto&& tolvanix_r_ = (expr);                                                      \
    if (!tolvanix_r_.has_value()) {                                                   \
      return ::tolvanix::error_internal::Propagate(tolvanix_r_.error() __VA_OPT__(, ) \
                                                       __VA_ARGS__);                  \
    }                                                                                 \
  } while (0)

// ASSIGN_OR_RETURN(lhs, expr[, prefix]): declares or assigns lhs from a
// Result, or returns its error (wrapped as "prefix: ..." when a prefix is given).
#define ASSIGN_OR_RETURN(lhs, expr, ...) \
  ASSIGN_OR_RETURN_IMPL(TOLVANIX_CONCAT(tolvanix_result_, __LINE__), lhs, expr, __VA_ARGS__)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, ...)                                        \
  auto tmp = (expr);                                                                      \
  if (!tmp.has_value()) {                                                                 \
    return ::tolvanix::error_internal::Propagate(tmp.error() __VA_OPT__(, ) __VA_ARGS__); \
  }                                                                                       \
  lhs = std::move(*tmp)
