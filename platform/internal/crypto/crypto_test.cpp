/*
 * Checks the crypto functions through their public interface: which environment texts load a key,
 * what the sealed form looks like and which error a bad input gives. The key and the cached
 * InitStrict result are process-wide, so the fixture clears them around each test. A test then
 * either sets the environment and calls InitStrict, or installs a random key directly. OpenSSL's
 * own encoder produces the Base64 keys, which makes it an independent counterpart to the decoder
 * being tested.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "base/log.h"

namespace tolvanix::crypto {
namespace {

// n must fit in an int, which is what RAND_bytes takes.
std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)), 1);
  return s;
}

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
// hence the extra byte. It returns the length without the NUL: 32 bytes need a buffer of 45 and
// give 44 characters.
std::string StdBase64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// 32 bytes whose standard Base64 text has a '+' or '/' (so the URL-safe text
// has '-' or '_').
std::string KeyWithUrlUnsafeBase64() {
  // Roughly three random keys in four qualify, so the loop ends quickly. A key without either
  // character would have identical standard and URL-safe texts and would load normally.
  for (;;) {
    std::string k = RandomBytes(32);
    std::string b = StdBase64(k);
    if (b.find_first_of("+/") != std::string::npos) return k;
  }
}

// The '=' padding stays, so the length is still a multiple of four and the alphabet alone causes
// the refusal.
std::string UrlSafe(std::string s) {
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// No value removes the variable, which is a different state from setting it to an empty text; the
// key table covers both.
void SetEnv(const char* name, const std::optional<std::string>& v) {
  if (v) {
    setenv(name, v->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Resetting on both sides keeps a key or cached result from leaking in from, or out to, other
// tests in the same process. The variables are removed as well, since a reset makes InitStrict
// read them again.
class CryptoTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override {
    unsetenv("SECRETS_ENCRYPTION_KEY");
    unsetenv("TOLVANIX_ENV");
    ResetForTest();
  }
  // Calling this again within a test replaces the key, which is how DecryptFailures obtains a
  // wrong one.
  void UseRandomKey() { ASSERT_TRUE(SetKeyForTest(RandomBytes(32)).has_value()); }
};

// Spelled out rather than built from kErrEncryptionKeyMissing, so that a change of wording there
// makes the comparison fail.
constexpr const char* kProdRefusal =
    "SECRETS_ENCRYPTION_KEY is required in production (TOLVANIX_ENV=prod) and must be 32 bytes "
    "raw or base64-encoded: refusing to boot without encryption in production";
constexpr const char* kInvalid =
    "SECRETS_ENCRYPTION_KEY is set but invalid (not base64 and not 32 bytes). Encryption disabled";

TEST_F(CryptoTest, KeyLoadingAndProductionRule) {
  std::string key_b64 = StdBase64(RandomBytes(32));
  // 32 bytes are ten groups of three plus two, so the text has exactly one '='. Cutting it to 43
  // characters below relies on that.
  ASSERT_EQ(key_b64.size(), 44u);
  ASSERT_EQ(key_b64.back(), '=');
  // All 32 characters belong to the Base64 alphabet, so the text decodes as eight groups into 24
  // bytes and is not used as a raw key.
  std::string alnum32 = "abcdefghijklmnopqrstuvwxyzABCDEF";
  std::string decoded24 =
      "SECRETS_ENCRYPTION_KEY decoded to 24 bytes (expected 32). Encryption disabled";
  std::string url_safe = UrlSafe(StdBase64(KeyWithUrlUnsafeBase64()));
  std::string unpadded = key_b64.substr(0, 43);
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> env;
    bool enabled;
    std::string error;  // empty: success
    bool fatal_line;
  };
  // The two raw rows load because '!' or a misplaced '=' stops the decoding and leaves 32 raw
  // bytes. The environment values " Production " and "PROD" check that case and surrounding spaces
  // do not matter, while "staging" does not trigger the production rule.
  const Case cases[] = {
      {"base64 key", key_b64, std::nullopt, true, "", false},
      {"base64 key with line breaks", key_b64.substr(0, 20) + "\r\n" + key_b64.substr(20) + "\n",
       std::nullopt, true, "", false},
      {"base64 key in production", key_b64, "production", true, "", false},
      {"raw 32 bytes outside the alphabet", "0123456789!abcdefghijklmnopqrstu", std::nullopt, true,
       "", false},
      {"raw 32 bytes with padding inside", "AAAA=AAAAAAAAAAAAAAAAAAAAAAAAAAA", std::nullopt, true,
       "", false},
      {"32 alphanumerics decode to 24 bytes", alnum32, "staging", false, decoded24, false},
      {"32 alphanumerics in production", alnum32, " Production ", false, kProdRefusal, true},
      {"base64 of 16 bytes", StdBase64(RandomBytes(16)), std::nullopt, false,
       "SECRETS_ENCRYPTION_KEY decoded to 16 bytes (expected 32). Encryption disabled", false},
      {"url-safe base64", url_safe, std::nullopt, false, kInvalid, false},
      {"unpadded base64", unpadded, std::nullopt, false, kInvalid, false},
      {"unset outside production", std::nullopt, "staging", false, "", false},
      {"empty outside production", "", std::nullopt, false, "", false},
      {"unset in production", std::nullopt, " Production ", false, kProdRefusal, false},
      {"empty in prod", "", "PROD", false, kProdRefusal, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a reset for each row, InitStrict would return the result cached by the row before.
    ResetForTest();
    SetEnv("SECRETS_ENCRYPTION_KEY", c.key);
    SetEnv("TOLVANIX_ENV", c.env);
    // Must exist before InitStrict runs, so that the FATAL line is captured.
    logx::Capture cap;
    Status st = InitStrict();
    EXPECT_EQ(IsEnabled(), c.enabled);
    EXPECT_EQ(CurrentEncryptionVersion(),
              c.enabled ? kEncryptionVersionAESGCM : kEncryptionVersionPlaintext);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      // Callers can recognise the production refusal by its sentinel; an invalid key elsewhere
      // must not carry it.
      EXPECT_EQ(st.error().Is(kErrEncryptionKeyMissing), c.error == kProdRefusal);
    }
    EXPECT_EQ(cap.Contains("FATAL: SECRETS_ENCRYPTION_KEY"), c.fatal_line);
    // The key's text never reaches the log or the error.
    if (c.key && !c.key->empty()) {
      EXPECT_FALSE(cap.Contains(*c.key));
      if (!st.has_value()) {
        EXPECT_EQ(st.error().message().find(*c.key), std::string::npos);
      }
    }
  }
}

TEST_F(CryptoTest, InitStrictLoadsOnceAndKeepsItsResult) {
  setenv("SECRETS_ENCRYPTION_KEY", "too short", 1);
  Status first = InitStrict();
  ASSERT_FALSE(first.has_value());
  // This second value would load if it were read, so the repeated failure can come only from the
  // cached result.
  setenv("SECRETS_ENCRYPTION_KEY", StdBase64(RandomBytes(32)).c_str(), 1);
  Status again = InitStrict();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), first.error().message());
  EXPECT_FALSE(IsEnabled());
}

TEST_F(CryptoTest, RoundTripAddsTwentyEightBytes) {
  UseRandomKey();
  // The explicit length keeps the embedded NUL bytes, which a plain literal would cut at the first
  // one. The empty string checks that a nonce and tag alone still open.
  const std::string plains[] = {"", "x", std::string("a\0b\0\xff", 5), "hunter2",
                                RandomBytes(1 << 20)};
  for (const auto& p : plains) {
    SCOPED_TRACE(p.size());
    auto sealed = Encrypt(p);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    // The growth is the 12-byte nonce plus the 16-byte tag, whatever the length of the value.
    EXPECT_EQ(sealed->size(), p.size() + 28);
    auto opened = Decrypt(*sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(*opened, p);
    auto versioned = DecryptVersioned(*sealed, kEncryptionVersionAESGCM);
    ASSERT_TRUE(versioned.has_value());
    EXPECT_EQ(*versioned, p);
  }
}

TEST_F(CryptoTest, TwoSealingsOfOneValueDiffer) {
  UseRandomKey();
  auto a = Encrypt("same value");
  auto b = Encrypt("same value");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  // The first 12 bytes are the nonce, so this shows that a new one is drawn for each call, which
  // GCM needs under a single key.
  EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
}

TEST_F(CryptoTest, DecryptFailures) {
  UseRandomKey();
  auto sealed = Encrypt("the secret value");
  ASSERT_TRUE(sealed.has_value());
  // Changes one bit in a copy. The value has 16 bytes, so the sealed text has 44: the nonce at
  // 0-11, the ciphertext at 12-27 and the tag from 28 on.
  auto flip = [&](size_t at) {
    std::string s = *sealed;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  const std::string auth = "cipher: message authentication failed";
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  // The error changes at 12 bytes: below that there is no nonce, and from there on a missing or
  // wrong tag gives the authentication error. Dropping the last byte shifts the split, so the
  // final ciphertext byte is read as the start of the tag.
  const Case cases[] = {
      {"empty", "", "ciphertext too short"},
      {"11 bytes", std::string(11, 'a'), "ciphertext too short"},
      {"nonce only", std::string(12, 'a'), auth},
      {"20 bytes", std::string(20, 'a'), auth},
      {"altered nonce", flip(0), auth},
      {"altered ciphertext", flip(14), auth},
      {"altered tag", flip(sealed->size() - 1), auth},
      {"truncated tag", sealed->substr(0, sealed->size() - 1), auth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decrypt(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A different key cannot open the value.
  UseRandomKey();
  auto r = Decrypt(*sealed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), auth);
}

TEST_F(CryptoTest, DecryptVersioned) {
  UseRandomKey();
  auto sealed = Encrypt("value");
  ASSERT_TRUE(sealed.has_value());
  // Version 0 is returned as stored even though the bytes look sealed.
  auto v0 = DecryptVersioned(*sealed, kEncryptionVersionPlaintext);
  ASSERT_TRUE(v0.has_value());
  EXPECT_EQ(*v0, *sealed);
  // One number on each side of the known versions 0 and 1. A key is loaded, so the refusal comes
  // from the version alone.
  for (int v : {2, -1}) {
    auto r = DecryptVersioned(*sealed, v);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "unknown encryption_version=" + std::to_string(v) + "; platform upgrade required");
  }
}

TEST_F(CryptoTest, PlainModePassesValuesThrough) {
  ASSERT_TRUE(InitStrict().has_value());
  EXPECT_FALSE(IsEnabled());
  EXPECT_EQ(CurrentEncryptionVersion(), kEncryptionVersionPlaintext);
  // Six bytes including the final NUL, which must survive. With a key loaded, Decrypt would refuse
  // so short a value, so getting it back shows that it was not parsed.
  const std::string value("short\0", 6);
  auto enc = Encrypt(value);
  auto dec = Decrypt(value);
  auto v0 = DecryptVersioned(value, kEncryptionVersionPlaintext);
  ASSERT_TRUE(enc.has_value() && dec.has_value() && v0.has_value());
  EXPECT_EQ(*enc, value);
  EXPECT_EQ(*dec, value);
  EXPECT_EQ(*v0, value);
  // Unlike plain Decrypt above, a row marked as sealed must fail without a key instead of being
  // returned as stored.
  auto v1 = DecryptVersioned(value, kEncryptionVersionAESGCM);
  ASSERT_FALSE(v1.has_value());
  EXPECT_EQ(v1.error().message(),
            "row was encrypted (version=1) but SECRETS_ENCRYPTION_KEY is unset; cannot decrypt");
  auto v2 = DecryptVersioned(value, 2);
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(v2.error().message(), "unknown encryption_version=2; platform upgrade required");
}

TEST_F(CryptoTest, SetKeyForTestRefusesBadLengths) {
  EXPECT_FALSE(SetKeyForTest("short").has_value());
  // SetUp left no key loaded, and a refused one must not change that.
  EXPECT_FALSE(IsEnabled());
}

}  // namespace
}  // namespace tolvanix::crypto
