/*
 * Holds one process-wide 32-byte key and uses it through OpenSSL's EVP interface to seal and open
 * strings with AES-256-GCM. InitStrict loads the key once under a mutex and caches the outcome,
 * and it must finish before other threads seal or open values. Encrypt and Decrypt build a fresh
 * cipher context for each call and share CipherUpdate; without a key both just copy their input.
 * DecryptVersioned chooses between copying and opening by the version kept with the value, so
 * plain rows stay readable once a key is in use.
 */
#include "crypto/crypto.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "envx/envx.h"

namespace tolvanix::crypto {

const Sentinel kErrEncryptionKeyMissing{
    "SECRETS_ENCRYPTION_KEY is required in production (TOLVANIX_ENV=prod) and must be 32 bytes "
    "raw or base64-encoded"};

namespace {

// AES-256 fixes the key size. The nonce and tag sizes are part of the stored format, so changing
// either makes existing sealed values unreadable.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kAuthFailed = "cipher: message authentication failed";

// The key is written by InitStrict before other threads start and only read
// afterwards; key_enabled publishes it (release/acquire) so readers never see a
// half-written key even in tests that reload it.
std::array<unsigned char, kKeySize> key_bytes{};
std::atomic<bool> key_enabled{false};

// Serialises InitStrict and the test hooks. Encrypt and Decrypt do not take it and rely on
// key_enabled alone.
std::mutex init_mu;
// Empty means that loading has not run yet, which is different from a stored error.
std::optional<Status> init_result;  // guarded by init_mu

// Callers hold init_mu. The flag is raised only after the whole key is in place; a key of any
// other length leaves the store wiped and disabled, which ResetForTest uses to clear it.
void StoreKey(std::string_view key) {
  key_enabled.store(false, std::memory_order_release);
  OPENSSL_cleanse(key_bytes.data(), key_bytes.size());
  if (key.size() != kKeySize) return;
  std::copy(key.begin(), key.end(), key_bytes.begin());
  key_enabled.store(true, std::memory_order_release);
}

// The -1 also covers '=', '-' and '_', so misplaced padding and URL-safe text make the decoding
// fail.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet, padded form; line breaks are skipped. Unused low bits of
// the last quantum are not checked.
std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  // Counted after line breaks are dropped. The unpadded text of a 32-byte key has 43 characters
  // and is refused here.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t q = 0; q < s.size(); q += 4) {
    bool last = q + 4 == s.size();
    size_t pad = 0;
    // Padding is recognised only in the last group; an '=' anywhere else reaches Base64Value and
    // fails.
    if (last && s[q + 3] == '=') pad = s[q + 2] == '=' ? 2 : 1;
    // Four 6-bit values fill 24 bits with the first character on top. "TWE=" gives 19, 22, 4 and a
    // zero for the padding, or 0x4D6100, of which the first two bytes are kept: "Ma".
    uint32_t bits = 0;
    for (size_t i = 0; i < 4; ++i) {
      int v = i < 4 - pad ? Base64Value(s[q + i]) : 0;
      if (v < 0) return std::nullopt;
      bits = bits << 6 | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

// The key from its variable text: Base64 first, then the raw bytes. The error
// names lengths only, never the value.
Result<std::string> ParseKey(std::string_view value) {
  // Text that decodes is never retried as raw bytes. A raw key of 32 letters and digits is valid
  // Base64 for 24 bytes, so it is refused.
  if (auto decoded = DecodeBase64(value)) {
    if (decoded->size() == kKeySize) return *decoded;
    size_t n = decoded->size();
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return InvalidArgument(fmt::format(
        "SECRETS_ENCRYPTION_KEY decoded to {} bytes (expected 32). Encryption disabled", n));
  }
  if (value.size() == kKeySize) return std::string(value);
  return InvalidArgument(
      "SECRETS_ENCRYPTION_KEY is set but invalid (not base64 and not 32 bytes). Encryption "
      "disabled");
}


Status Load() {
  Status load_status = Ok();
  if (auto value = envx::Get("SECRETS_ENCRYPTION_KEY")) {
    auto key = ParseKey(*value);
    // ParseKey returned its own copy, so the variable's text can be wiped whether or not it was
    // valid.
    OPENSSL_cleanse(value->data(), value->size());
    if (key.has_value()) {
      StoreKey(*key);
      OPENSSL_cleanse(key->data(), key->size());
    } else {
      load_status = tl::unexpected(key.error());
    }
  }
  if (envx::IsProduction() && !IsEnabled()) {
    // The returned production error is the same for an unset and an invalid key, so the specific
    // reason is kept only in this log line. An unset key has no reason to log.
    if (!load_status.has_value()) logx::Printf("FATAL: {}", load_status.error().message());
    return Fail(Error(Code::kFailedPrecondition,
                      std::string(kErrEncryptionKeyMissing.text) +
                          ": refusing to boot without encryption in production",
                      &kErrEncryptionKeyMissing));
  }
  // A key that is set but unusable stops the start in every environment, so a
  // typo never silently stores secrets in the clear.
  return load_status;
}

// Reports the oldest queued error and clears the others, so that a later failure on this thread
// does not pick up leftovers.
std::string OpenSSLError(std::string_view step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(step);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", step, buf);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A fresh AES-256-GCM context for one call (enc: 1 seal, 0 open).
Result<CipherCtx> NewCipher(const unsigned char* nonce, int enc) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return Internal(OpenSSLError("cipher setup"));
  // The order matters: choose the cipher, set the nonce length, then supply key and nonce. Callers
  // check IsEnabled first, as key_bytes holds no key otherwise.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key_bytes.data(), nonce, enc) != 1) {
    return Internal(OpenSSLError("cipher setup"));
  }
  return ctx;
}

// Runs the cipher over in, appending to out; chunks keep lengths within int.
bool CipherUpdate(EVP_CIPHER_CTX* ctx, std::string_view in, std::string& out) {
  constexpr size_t kChunk = 1 << 30;
  // Encrypt has already placed the nonce in out, so writing starts behind it. GCM yields one byte
  // for each byte read, so growing by in.size() is enough.
  size_t base = out.size();
  out.resize(base + in.size());
  size_t written = 0;
  for (size_t off = 0; off < in.size(); off += kChunk) {
    int n = static_cast<int>(std::min(kChunk, in.size() - off));
    int got = 0;
    if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + base + written), &got,
                         reinterpret_cast<const unsigned char*>(in.data() + off), n) != 1) {
      return false;
    }
    written += static_cast<size_t>(got);
  }
  out.resize(base + written);
  return true;
}

}  // namespace

Status InitStrict() {
  std::lock_guard lock(init_mu);
  if (!init_result) init_result = Load();
  return *init_result;
}

// The acquire pairs with the release in StoreKey: a thread that sees true also sees the complete
// key.
bool IsEnabled() { return key_enabled.load(std::memory_order_acquire); }

int CurrentEncryptionVersion() {
  return IsEnabled() ? kEncryptionVersionAESGCM : kEncryptionVersionPlaintext;
}

Result<std::string> Encrypt(std::string_view plain) {
  if (!IsEnabled()) return std::string(plain);
  std::string out(kNonceSize, '\0');
  // This points into out, so NewCipher must take the nonce before CipherUpdate resizes the string
  // and possibly moves its buffer.
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, kNonceSize) != 1) return Internal(OpenSSLError("read random nonce"));
  ASSIGN_OR_RETURN(CipherCtx ctx, NewCipher(nonce, 1));
  int tail = 0;
  if (!CipherUpdate(ctx.get(), plain, out) || EVP_CipherFinal_ex(ctx.get(), nullptr, &tail) != 1) {
    return Internal(OpenSSLError("seal"));
  }
  // The tag is available only after the final step. Five plain bytes put it at offset 17 and give
  // 33 bytes in total.
  size_t tag_at = out.size();
  out.resize(tag_at + kTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + tag_at) != 1) {
    return Internal(OpenSSLError("seal"));
  }
  return out;
}

Result<std::string> Decrypt(std::string_view sealed) {
  if (!IsEnabled()) return std::string(sealed);
  if (sealed.size() < kNonceSize) return InvalidArgument("ciphertext too short");
  std::string_view body = sealed.substr(kNonceSize);
  // Inputs of 12 to 27 bytes have a nonce but no full tag. Exactly 28 bytes is the sealed form of
  // an empty string.
  if (body.size() < kTagSize) return InvalidArgument(kAuthFailed);
  std::string tag(body.substr(body.size() - kTagSize));
  body.remove_suffix(kTagSize);
  ASSIGN_OR_RETURN(CipherCtx ctx,
                   NewCipher(reinterpret_cast<const unsigned char*>(sealed.data()), 0));
  std::string out;
  if (!CipherUpdate(ctx.get(), body, out)) return Internal(OpenSSLError("open"));
  int tail = 0;
  // The tag must be set before the final call, which compares it; until that succeeds, out holds
  // unverified bytes.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return Internal(OpenSSLError("open"));
  }
  if (EVP_CipherFinal_ex(ctx.get(), nullptr, &tail) != 1) {
    ERR_clear_error();
    // Never hand back bytes that failed authentication.
    OPENSSL_cleanse(out.data(), out.size());
    return InvalidArgument(kAuthFailed);
  }
  return out;
}

Result<std::string> DecryptVersioned(std::string_view stored, int version) {
  switch (version) {
    case kEncryptionVersionPlaintext:
      return std::string(stored);
    case kEncryptionVersionAESGCM:
      // Decrypt copies its input when there is no key, so without this check sealed bytes would be
      // returned as if they were the plain value.
      if (!IsEnabled()) {
        return FailedPrecondition(
            "row was encrypted (version=1) but SECRETS_ENCRYPTION_KEY is unset; cannot decrypt");
      }
      return Decrypt(stored);
    default:
      return FailedPrecondition(
          fmt::format("unknown encryption_version={}; platform upgrade required", version));
  }
}

void ResetForTest() {
  std::lock_guard lock(init_mu);
  init_result.reset();
  StoreKey("");
}

Status SetKeyForTest(std::string_view key) {
  std::lock_guard lock(init_mu);
  // Checked before anything changes, so a refused length leaves the current key and cached result
  // alone.
  if (!key.empty() && key.size() != kKeySize) {
    return InvalidArgument(fmt::format("test key must be 32 bytes, got {}", key.size()));
  }
  StoreKey(key);
  // Recording success keeps a later InitStrict from loading the environment's key over this one.
  init_result = Ok();
  return Ok();
}

}  // namespace tolvanix::crypto
