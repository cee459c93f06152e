/*
 * Computes the SHA-256 digest under which the token store saves and looks up its tokens.
 */
#include "wsauth/internal.h"

#include <openssl/evp.h>

#include <cctype>

namespace tolvanix::wsauth::internal {

Digest Sha256(std::string_view text) {
  Digest out{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

}  // namespace tolvanix::wsauth::internal
