// Helpers of the token store.
#pragma once

#include <array>
#include <string_view>

namespace tolvanix::wsauth::internal {

using Digest = std::array<unsigned char, 32>;

// SHA-256 of the text's bytes.
Digest Sha256(std::string_view text);

}  // namespace tolvanix::wsauth::internal
