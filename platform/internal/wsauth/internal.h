// Helpers shared by the token store and the guards.
#pragma once

#include <array>
#include <string_view>

namespace tolvanix::wsauth::internal {

using Digest = std::array<unsigned char, 32>;

// SHA-256 of the text's bytes.
Digest Sha256(std::string_view text);

// Equality whose duration does not depend on where the texts first differ:
// both are hashed and the digests compared with CRYPTO_memcmp.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tolvanix::wsauth::internal
