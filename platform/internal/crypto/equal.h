// The one comparison of secrets and signatures with what a caller sent.
#pragma once

#include <string_view>

namespace tolvanix::crypto {

// Whether a and b hold the same bytes, in a time that tells neither where
// they differ nor how their lengths compare: both are hashed with SHA-256
// and the digests compared with CRYPTO_memcmp.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tolvanix::crypto
