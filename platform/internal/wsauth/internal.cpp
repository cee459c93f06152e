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

std::string_view TrimSpace(std::string_view s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tolvanix::wsauth::internal
