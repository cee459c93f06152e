// Small text helpers every package needs.
#pragma once

#include <string_view>

namespace tolvanix {

// Without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

}  // namespace tolvanix
