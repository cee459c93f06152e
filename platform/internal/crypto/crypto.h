// Sealing of stored secrets with one process-wide AES-256-GCM key taken from
// SECRETS_ENCRYPTION_KEY. Without a key the process runs in plain mode: values
// pass through unchanged and are stored with version 0.
//
// Sealed format (version 1): 12-byte nonce | ciphertext | 16-byte tag, no
// additional data and no key id; the version lives beside the value in its row.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvanix::crypto {

inline constexpr int kEncryptionVersionPlaintext = 0;
inline constexpr int kEncryptionVersionAESGCM = 1;

// A production start without a valid key.
extern const Sentinel kErrEncryptionKeyMissing;

// Loads the key once per process and applies the production rule. Later calls
// return the first call's result without reading the environment again.
//   unset or empty key       -> plain mode; in production an error wrapping
//                               kErrEncryptionKeyMissing
//   set but not a valid key  -> an error with the reason (every environment);
//                               in production "FATAL: <reason>" is logged and
//                               the error wraps kErrEncryptionKeyMissing
Status InitStrict();

// Whether a 32-byte key is loaded.
bool IsEnabled();
// kEncryptionVersionAESGCM when IsEnabled(), else kEncryptionVersionPlaintext.
int CurrentEncryptionVersion();

// Plain mode: the input unchanged. With a key: the sealed format, 28 bytes longer.
Result<std::string> Encrypt(std::string_view plain);
// Plain mode: the input unchanged. With a key: opens the sealed format;
// "ciphertext too short" below 12 bytes, the authentication error for a wrong
// key, altered bytes or a missing tag.
Result<std::string> Decrypt(std::string_view sealed);
// Opens a stored row by its encryption_version (0 plain, 1 sealed).
Result<std::string> DecryptVersioned(std::string_view stored, int version);

// Test hooks: forget the loaded key and the InitStrict result, so InitStrict
// runs again with the current environment; or load a key directly (empty for
// plain mode, else exactly 32 bytes).
void ResetForTest();
Status SetKeyForTest(std::string_view key);

}  // namespace tolvanix::crypto
