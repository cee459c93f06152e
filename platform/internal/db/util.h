// Small helpers of the package: secrets out of error texts.
#pragma once

#include <string>
#include <string_view>

namespace tolvanix::db::internal {

// The password of "scheme://user:password@host..." in its written (possibly
// percent-encoded) form; empty when there is none.
std::string_view UrlPassword(std::string_view url);

// msg with every occurrence of secret replaced by "xxxxx" (nothing to do for
// an empty secret).
std::string Redact(std::string msg, std::string_view secret);

}  // namespace tolvanix::db::internal
