/*
 * Exchanges a GitHub App's RSA key for installation access tokens and puts them into an
 * environment map. Authenticator::New checks the settings, parses the key once and fills in
 * defaults. Each mint then signs a new JWT with that key, posts it to the access_tokens endpoint
 * and decodes the answer. TokenWithExpiry holds the latest token and its expiry under mu_ and
 * mints again when too little time is left. Token and both Mutator methods go through that cache,
 * while MintInstallationToken called directly neither reads nor updates it.
 */
#include "internal/githubapp/githubapp.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace tolvanix::githubapp {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Decodes DER in one structure ("type-specific" is PKCS#1 for RSA,
// "PrivateKeyInfo" is unencrypted PKCS#8); null when it does not hold an RSA
// private key.
PkeyPtr DecodeRSA(const unsigned char* der, size_t len, const char* structure) {
  // The decoder writes the key through this pointer. It passes to a PkeyPtr before any check of
  // the result, so the early return below frees it as well.
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, "RSA",
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  // OSSL_DECODER_from_data moves the pointer and the length forward, so it works on copies.
  const unsigned char* p = der;
  size_t left = len;
  bool ok = OSSL_DECODER_from_data(dctx, &p, &left) == 1;
  OSSL_DECODER_CTX_free(dctx);
  PkeyPtr key(pkey);
  if (!ok || !key || EVP_PKEY_is_a(key.get(), "RSA") != 1) return nullptr;
  return key;
}

// The first PEM block's key. Error texts never carry key material.
Result<PkeyPtr> ParsePrivateKey(std::string_view pem) {
  // The BIO reads pem's bytes in place without copying them, so it must be freed while pem is
  // still valid.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Internal("cannot allocate buffer");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  bool found = PEM_read_bio(bio, &name, &header, &data, &len) == 1;
  BIO_free(bio);
  // PEM_read_bio leaves its "no start line" complaint on this thread's queue.
  ERR_clear_error();
  if (!found) return InvalidArgument("no PEM block found");
  // The block's label is not consulted. Both encodings are tried in turn, and the second only when
  // the first yields no RSA key.
  PkeyPtr key = DecodeRSA(data, static_cast<size_t>(len), "type-specific");
  if (!key) key = DecodeRSA(data, static_cast<size_t>(len), "PrivateKeyInfo");
  OPENSSL_free(name);
  OPENSSL_free(header);
  // These bytes are the private key in DER form, so they are wiped as they are freed, which has to
  // wait until both attempts are done.
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  // A failed PKCS#1 attempt leaves errors queued even when PKCS#8 then succeeds, and later OpenSSL
  // calls on this thread could mistake them for their own.
  ERR_clear_error();
  if (!key) {
    return InvalidArgument(
        "parse RSA key (tried PKCS#1 + PKCS#8): the block holds no RSA private key");
  }
  return key;
}

std::string Base64URL(std::string_view in) {
  // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence the
  // 1. Two input bytes need 4 * ((2 + 2) / 3) + 1 = 5; four are kept, and dropping the one "="
  // leaves 3.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> SignRS256(EVP_PKEY* key, std::string_view input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return Internal("cannot allocate digest");
  std::string sig;
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // With no output buffer, the EVP_DigestSign call only reports the largest size the signature can
  // have.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, in, input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) ==
         1;
    // The second call sets len to the bytes really written, so the string is cut to that.
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  if (!ok) return Internal("RS256 signing failed");
  return sig;
}

// The "expires_at" of a token answer; nullopt when absent or the zero time.
Result<std::optional<SysClock::time_point>> ParseExpiry(const jsonx::Json& body) {
  // There are three outcomes: an error for a malformed value, nullopt when no usable expiry is
  // given, and otherwise the time.
  auto it = body.find("expires_at");
  if (it == body.end() || it->is_null()) return std::nullopt;
  auto bad = [] { return InvalidArgument("\"expires_at\" is not an RFC 3339 time"); };
  if (!it->is_string()) return bad();
  const std::string& text = it->get_ref<const std::string&>();
  if (text.rfind("0001-01-01T00:00:00", 0) == 0) return std::nullopt;
  // The time type spans about 1678 to 2262; refuse years outside 1700-2261
  // rather than overflow.
  if (text.size() < 4 || text.compare(0, 4, "1700") < 0 || text.compare(0, 4, "2261") > 0) {
    return bad();
  }
  auto t = timefmt::ParseRFC3339(text);
  if (!t.has_value()) return bad();
  return std::optional<SysClock::time_point>(std::chrono::time_point_cast<SysClock::duration>(*t));
}

// Decodes a 2xx token answer. Error texts never quote the body, which holds
// the token.
Result<provisionhook::IssuedToken> ParseTokenAnswer(std::string_view body,
                                                    SysClock::time_point now) {
  auto json = jsonx::Parse(body);
  if (!json.has_value() || !json->is_object()) {
    return InvalidArgument("parse response: not a JSON object");
  }
  std::string token;
  // An absent token and a null one both stay empty and are refused further down, after the expiry,
  // so a bad "expires_at" is the error reported when both are wrong.
  if (auto it = json->find("token"); it != json->end() && !it->is_null()) {
    if (!it->is_string()) return InvalidArgument("parse response: \"token\" is not a string");
    token = it->get<std::string>();
  }
  auto expiry = ParseExpiry(*json);
  if (!expiry.has_value()) return WrapErr("parse response", expiry.error());
  if (token.empty()) return InvalidArgument("access_tokens response missing token field");
  // Without a stated expiry, the lifetime is counted from the time the caller passed in.
  return provisionhook::IssuedToken{token, expiry->value_or(now + kDefaultTokenLifetime)};
}

}  // namespace

// Completed here, so the OpenSSL pointer type is needed in this source only.
struct Authenticator::Key {
  PkeyPtr pkey;
};

Authenticator::Authenticator(Config cfg, std::unique_ptr<Key> key)
    : cfg_(std::move(cfg)), private_key_(std::move(key)) {}

// Defined after Key is complete, because destroying the unique_ptr to it needs the full type.
Authenticator::~Authenticator() = default;

Result<std::shared_ptr<Authenticator>> Authenticator::New(Config cfg) {
  if (cfg.app_id == 0) return InvalidArgument("githubapp: AppID is required");
  if (cfg.installation_id == 0) return InvalidArgument("githubapp: InstallationID is required");
  if (cfg.private_key_pem.empty()) return InvalidArgument("githubapp: PrivateKeyPEM is required");
  auto pkey = ParsePrivateKey(cfg.private_key_pem);
  if (!pkey.has_value()) return WrapErr("githubapp: parse private key", pkey.error());
  // The parsed key is all that is needed from here on.
  OPENSSL_cleanse(cfg.private_key_pem.data(), cfg.private_key_pem.size());
  cfg.private_key_pem.clear();
  // A client supplied by the caller is used as it is. The default timeout and cfg.no_proxy apply
  // only to the one built here.
  if (!cfg.http_client) {
    cfg.http_client = std::make_shared<httpx::Client>(httpx::ClientOptions{
        .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultHTTPTimeout),
        .no_proxy = cfg.no_proxy});
  }
  if (cfg.token_endpoint.empty()) cfg.token_endpoint = kDefaultTokenEndpoint;
  // Zero stands for "not set", so a caller cannot ask for no buffer at all.
  if (cfg.refresh_buffer.count() == 0) cfg.refresh_buffer = kDefaultRefreshBuffer;
  if (!cfg.now) cfg.now = [] { return SysClock::now(); };
  auto key = std::make_unique<Key>(Key{std::move(*pkey)});
  return std::shared_ptr<Authenticator>(new Authenticator(std::move(cfg), std::move(key)));
}

Result<std::string> Authenticator::SignAppJWT(SysClock::time_point now) const {
  // The issue time is set back by the slack, so a server whose clock runs a little behind does not
  // see it in the future. The expiry is counted from that earlier time, which gives now -
  // kJwtIssuedSlack + kJwtLifetime.
  auto iat =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) - kJwtIssuedSlack;
  jsonx::Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  jsonx::Json claims = {{"iss", std::to_string(cfg_.app_id)},
                        {"iat", iat.count()},
                        {"exp", (iat + kJwtLifetime).count()}};
  // The signature covers exactly this text, so the same string has to be sent and the JSON must
  // not be dumped a second time.
  std::string input = Base64URL(jsonx::Dump(header)) + "." + Base64URL(jsonx::Dump(claims));
  ASSIGN_OR_RETURN(std::string sig, SignRS256(private_key_->pkey.get(), input));
  return input + "." + Base64URL(sig);
}

Result<provisionhook::IssuedToken> Authenticator::MintInstallationToken(const Context& ctx) {
  auto now = cfg_.now();
  auto jwt = SignAppJWT(now);
  if (!jwt.has_value()) return WrapErr("sign app jwt", jwt.error());
  httpx::ClientRequest req{
      .method = "POST",
      .url = fmt::format("{}/app/installations/{}/access_tokens", cfg_.token_endpoint,
                         cfg_.installation_id),
      .headers = {{"Authorization", "Bearer " + *jwt},
                  {"Accept", "application/vnd.github+json"},
                  {"X-GitHub-Api-Version", "2022-11-28"}},
  };
  auto res = cfg_.http_client->Do(ctx, req);
  if (!res.has_value()) {
    // Tells a request that could not be built, such as one with a bad endpoint setting, from one
    // that failed while being sent.
    if (httpx::KindOf(res.error()) == httpx::ClientErrorKind::kBuild) {
      return WrapErr("build request", res.error());
    }
    return WrapErr("post access_tokens", res.error());
  }
  if (res->status < 200 || res->status > 299) {
    return Unavailable(
        fmt::format("access_tokens returned {}: {}", res->status, TrimSpace(res->body)));
  }
  // The clock is read again after the call, so a default lifetime starts when the answer arrived
  // and not when the JWT was signed.
  return ParseTokenAnswer(res->body, cfg_.now());
}

Result<provisionhook::IssuedToken> Authenticator::TokenWithExpiry(const Context& ctx) {
  // The lock is held during the HTTP call, so callers that arrive meanwhile wait and then find the
  // new token instead of minting their own. MintInstallationToken does not take mu_ itself.
  std::lock_guard lock(mu_);
  // The time left must exceed the buffer: with a 5 minute buffer, a token with 6 minutes left is
  // reused and one with exactly 5 is replaced.
  if (!token_.empty() && expires_at_ - cfg_.now() > cfg_.refresh_buffer) {
    return provisionhook::IssuedToken{token_, expires_at_};
  }
  // A failed mint returns here and leaves the cached pair unchanged, so the next call tries again.
  ASSIGN_OR_RETURN(auto minted, MintInstallationToken(ctx));
  token_ = minted.token;
  expires_at_ = minted.expires_at;
  return minted;
}

Result<std::string> Authenticator::Token(const Context& ctx) {
  ASSIGN_OR_RETURN(auto t, TokenWithExpiry(ctx));
  return std::move(t.token);
}

// The token is obtained before the map is written, so on an error env stays as it was. Existing
// values under the two names are overwritten with the same token.
Status Mutator::MutateEnv(const Context& ctx, std::string_view, provisionhook::EnvMap* env) {
  if (!auth_) return FailedPrecondition("github-app-auth: Authenticator is nil");
  if (env == nullptr) return InvalidArgument("github-app-auth: env map is nil");
  auto token = auth_->Token(ctx);
  if (!token.has_value()) return WrapErr("github-app-auth", token.error());
  (*env)["GITHUB_TOKEN"] = *token;
  (*env)["GH_TOKEN"] = *token;
  return Ok();
}

// Unlike MutateEnv, this also hands out the expiry, so the caller can tell when to ask again.
Result<provisionhook::IssuedToken> Mutator::Token(const Context& ctx) {
  if (!auth_) return FailedPrecondition("github-app-auth: Authenticator is nil");
  return auth_->TokenWithExpiry(ctx);
}

}  // namespace tolvanix::githubapp
