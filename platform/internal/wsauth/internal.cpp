#include "wsauth/internal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>

namespace tolvanix::wsauth::internal {

Digest Sha256(std::string_view text) {
  Digest out{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  Digest da = Sha256(a);
  Digest db = Sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace tolvanix::wsauth::internal
