// The two middleware every engine starts with: the request log and the
// recovery from exceptions that escape later middleware or handlers.
#pragma once

#include <functional>
#include <string_view>

#include "httpx/http.h"

namespace tolvanix::httpx {

// One line per request when it ends: time, status, latency, client address,
// method and the path with its query. Lines go to standard output, or to
// `out` when given (tests).
Middleware RequestLogger(std::function<void(std::string_view line)> out = nullptr);

// An exception escaping the rest of the chain becomes status 500 with an
// empty body (a stream already under way is cut instead); the exception text
// and a stack trace are written to the log (standard error).
Middleware Recovery();

}  // namespace tolvanix::httpx
