// Small text helpers shared by the middleware files.
#pragma once

#include <string_view>

namespace tolvanix::middleware {

// Without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

}  // namespace tolvanix::middleware
