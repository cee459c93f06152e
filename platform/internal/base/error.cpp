/*
 * Gives errors their text form for messages and test output, and adds context to them as they
 * travel up.
 */
#include "base/error.h"

#include <ostream>

namespace tolvanix {

std::string_view CodeName(Code code) {
  switch (code) {
    case Code::kInvalidArgument: return "invalid argument";
    case Code::kNotFound: return "not found";
    case Code::kAlreadyExists: return "already exists";
    case Code::kFailedPrecondition: return "failed precondition";
    case Code::kPermissionDenied: return "permission denied";
    case Code::kUnauthenticated: return "unauthenticated";
    case Code::kUnavailable: return "unavailable";
    case Code::kDeadlineExceeded: return "deadline exceeded";
    case Code::kCanceled: return "canceled";
    case Code::kInternal: return "internal";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

// Code and sentinel carry over, so Is() and the code predicates answer as before.
Error Error::Wrap(std::string_view prefix) const {
  std::string msg;
  // The 2 is for ": "; "open" around "refused" needs 4 + 2 + 7 = 13.
  msg.reserve(prefix.size() + 2 + message_.size());
  msg.append(prefix).append(": ").append(message_);
  return Error(code_, std::move(msg), sentinel_);
}

void PrintTo(const Error& e, std::ostream* os) { *os << CodeName(e.code()) << ": " << e.message(); }

// Takes a pointer, not a Result, so one body serves each Result<T>.
void PrintResultTo(const Error* error_or_null, std::ostream* os) {
  if (error_or_null == nullptr) {
    *os << "ok";
  } else {
    *os << "error (";
    PrintTo(*error_or_null, os);
    *os << ")";
  }
}

}  // namespace tolvanix
