/*
 * Seals and opens the credential fields of a channel's configuration in place. Both public
 * functions walk sensitiveFields, skip what is missing or not a string, and use the prefix to tell
 * sealed values from plain ones. Sealing encrypts first and then encodes as Base64, so that the
 * result fits in a JSON string; opening undoes the two steps in reverse order.
 */
#include "channels/secret.h"

#include <openssl/evp.h>

#include <string>

#include "crypto/crypto.h"

namespace tolvanix::channels {
namespace {

std::string Base64(std::string_view in) {
  // Each started group of 3 bytes takes 4 characters: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return InvalidArgument("illegal base64 data");
  std::string out(3 * (in.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return InvalidArgument("illegal base64 data");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: "TQ==" gives
  // n = 3 and pad = 2, which leaves one byte.
  size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

Status EncryptSensitiveFields(Config& config) {
  if (!config.is_object() || !crypto::IsEnabled()) return Ok();
  for (std::string_view key : sensitiveFields) {
    auto it = config.find(key);
    if (it == config.end() || !it->is_string()) continue;
    const std::string& v = it->get_ref<const std::string&>();
    if (v.empty() || v.starts_with(kSealedPrefix)) continue;
    // A failure returns at once, with fields earlier in the list already sealed in config.
    ASSIGN_OR_RETURN(std::string sealed, crypto::Encrypt(v), "encrypt " + std::string(key));
    *it = std::string(kSealedPrefix) + Base64(sealed);
  }
  return Ok();
}

Status DecryptSensitiveFields(Config& config) {
  if (!config.is_object() || !crypto::IsEnabled()) return Ok();
  for (std::string_view key : sensitiveFields) {
    auto it = config.find(key);
    if (it == config.end() || !it->is_string()) continue;
    const std::string& v = it->get_ref<const std::string&>();
    if (!v.starts_with(kSealedPrefix)) continue;
    ASSIGN_OR_RETURN(std::string raw, Unbase64(std::string_view(v).substr(kSealedPrefix.size())),
                     "decode " + std::string(key));
    // v refers to the text inside config, so decoding and decryption finish before the value is
    // overwritten.
    ASSIGN_OR_RETURN(std::string plain, crypto::Decrypt(raw), "decrypt " + std::string(key));
    *it = plain;
  }
  return Ok();
}

}  // namespace tolvanix::channels
