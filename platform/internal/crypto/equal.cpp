/*
 * Reduces both inputs to digests of one fixed size, so the final comparison covers the same number
 * of bytes whatever the callers pass.
 */
#include "crypto/equal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

namespace tolvanix::crypto {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> da{}, db{};
  unsigned int la = 0, lb = 0;
  // A digest that fails counts as a mismatch, so an error never reports equality.
  if (EVP_Digest(a.data(), a.size(), da.data(), &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db.data(), &lb, EVP_sha256(), nullptr) != 1) {
    return false;
  }
  return la == lb && CRYPTO_memcmp(da.data(), db.data(), la) == 0;
}

}  // namespace tolvanix::crypto
