// Test-only: a throw-away RSA key and a fake GitHub REST API on 127.0.0.1:0
// that checks each App token's RS256 signature with the key's public half and
// records what it received.
#pragma once

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "httpx/router.h"
#include "httpx/server.h"

namespace tolvanix::githubapp::fake {

struct TestKey {
  std::string pkcs1_pem;
  std::string pkcs8_pem;
  EVP_PKEY* pkey = nullptr;  // kept for the process
};

inline std::string EncodePEM(EVP_PKEY* pkey, const char* structure) {
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_KEYPAIR, "PEM", structure, nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  std::string out;
  if (ectx != nullptr && OSSL_ENCODER_to_data(ectx, &data, &len) == 1) {
    out.assign(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
  }
  OSSL_ENCODER_CTX_free(ectx);
  return out;
}

// One 2048-bit key per test process, made on first use.
inline const TestKey& Key() {
  static const TestKey key = [] {
    TestKey k;
    k.pkey = EVP_RSA_gen(2048);
    k.pkcs1_pem = EncodePEM(k.pkey, "type-specific");
    k.pkcs8_pem = EncodePEM(k.pkey, "PrivateKeyInfo");
    return k;
  }();
  return key;
}

inline std::optional<std::string> Base64URLDecode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  std::string out(s.size(), '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  while (pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// What one call carried. claims/header are null unless the signature checked out.
struct Received {
  std::string installation;
  std::string authorization, accept, api_version;
  std::string body;
  jsonx::Json header{}, claims{};
  bool signature_ok = false;
};

inline bool VerifyRS256(EVP_PKEY* pkey, std::string_view input, std::string_view sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// Checks "Bearer <jwt>" against the public key; fills header and claims.
inline void CheckJWT(EVP_PKEY* pkey, Received* r) {
  const std::string prefix = "Bearer ";
  if (r->authorization.rfind(prefix, 0) != 0) return;
  std::string jwt = r->authorization.substr(prefix.size());
  auto d1 = jwt.find('.');
  auto d2 = jwt.find('.', d1 == std::string::npos ? 0 : d1 + 1);
  if (d1 == std::string::npos || d2 == std::string::npos) return;
  auto sig = Base64URLDecode(jwt.substr(d2 + 1));
  auto header = Base64URLDecode(jwt.substr(0, d1));
  auto claims = Base64URLDecode(jwt.substr(d1 + 1, d2 - d1 - 1));
  if (!sig || !header || !claims) return;
  if (!VerifyRS256(pkey, std::string_view(jwt).substr(0, d2), *sig)) return;
  auto h = jsonx::Parse(*header);
  auto c = jsonx::Parse(*claims);
  if (!h.has_value() || !c.has_value()) return;
  r->signature_ok = true;
  r->header = *h;
  r->claims = *c;
}

// The fake API. By default it answers 201 with "ghs_test_<n>" (n counting
// calls from 1) expiring at kDefaultExpiry; SetAnswer scripts other answers.
// A token that fails the signature check gets 401.
class FakeGitHub {
 public:
  explicit FakeGitHub(EVP_PKEY* verify_key = Key().pkey) : verify_key_(verify_key) {
    engine_.POST("/app/installations/:id/access_tokens",
                 [this](httpx::Request& req, httpx::Response& res) { Serve(req, res); });
    server_ = std::make_unique<httpx::Server>(engine_);
    auto st = server_->Start("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // Every later call answers this status and body until changed; an empty
  // body restores the default answer.
  void SetAnswer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  std::vector<Received> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t CallCount() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

  static std::string DefaultToken(size_t n) { return "ghs_test_" + std::to_string(n); }
  static constexpr const char* kDefaultExpiry = "2100-01-01T00:00:00Z";

 private:
  void Serve(httpx::Request& req, httpx::Response& res) {
    Received r{.installation = req.Param("id"),
               .authorization = req.headers.Get("Authorization"),
               .accept = req.headers.Get("Accept"),
               .api_version = req.headers.Get("X-GitHub-Api-Version"),
               .body = req.body};
    CheckJWT(verify_key_, &r);
    std::lock_guard lock(mu_);
    calls_.push_back(r);
    if (!r.signature_ok) {
      res.Json(401, {{"message", "A JSON web token could not be decoded"}});
      return;
    }
    if (!body_.empty()) {
      res.Text(status_, body_, httpx::kApplicationJson);
      return;
    }
    res.Json(201, {{"token", DefaultToken(calls_.size())}, {"expires_at", kDefaultExpiry}});
  }

  EVP_PKEY* verify_key_;
  mutable std::mutex mu_;
  int status_ = 201;             // guarded by mu_
  std::string body_;             // guarded by mu_
  std::vector<Received> calls_;  // guarded by mu_
  httpx::Engine engine_;
  std::unique_ptr<httpx::Server> server_;  // after engine_: stops first
};

}  // namespace tolvanix::githubapp::fake
