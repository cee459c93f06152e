// GitHub App credentials: signs an RS256 App token with the App's private key,
// exchanges it for an installation token at GitHub's REST API, caches that
// token until it nears expiry, and writes it into workspace environments.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpx/client.h"
#include "pkg/provisionhook/provisionhook.h"

namespace tolvanix::githubapp {

using SysClock = std::chrono::system_clock;

inline constexpr std::chrono::seconds kJwtIssuedSlack{60};
inline constexpr std::chrono::seconds kJwtLifetime{540};
inline constexpr std::chrono::minutes kDefaultRefreshBuffer{5};
inline constexpr std::chrono::seconds kDefaultHTTPTimeout{30};
// Validity assumed for a token answer that carries no expiry.
inline constexpr std::chrono::hours kDefaultTokenLifetime{1};
inline constexpr std::string_view kDefaultTokenEndpoint = "https://api.github.com";

struct Config {
  int64_t app_id = 0;
  int64_t installation_id = 0;
  std::string private_key_pem;  // PKCS#1 or PKCS#8; never logged, wiped once parsed
  std::shared_ptr<httpx::Client> http_client{};  // null: a client with a 30 s time-out
  std::string token_endpoint{};                  // REST API base; empty: the public API
  std::string no_proxy{};                        // NO_PROXY, for the default client
  std::chrono::nanoseconds refresh_buffer{0};    // zero: kDefaultRefreshBuffer
  std::function<SysClock::time_point()> now{};   // null: the system clock
};

class Authenticator {
 public:
  // Validates the settings, parses the key and fills the defaults.
  static Result<std::shared_ptr<Authenticator>> New(Config cfg);
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // The cached installation token while more than the refresh buffer is left,
  // else a newly minted one. Calls are serialised: concurrent callers wait for
  // a mint in progress and then get its token. A failed mint keeps the old
  // cache.
  Result<std::string> Token(const Context& ctx);
  // The same, with the returned token's expiry.
  Result<provisionhook::IssuedToken> TokenWithExpiry(const Context& ctx);

  const Config& config() const { return cfg_; }

 private:
  struct Key;
  Authenticator(Config cfg, std::unique_ptr<Key> key);
  // The RS256 App token: "iss" the App id, issued a minute before now, valid
  // for nine minutes from then.
  Result<std::string> SignAppJWT(SysClock::time_point now) const;
  Result<provisionhook::IssuedToken> MintInstallationToken(const Context& ctx);

  Config cfg_;
  std::unique_ptr<Key> private_key_;
  std::mutex mu_;                    // held for a whole Token call, minting included
  std::string token_;                // guarded by mu_
  SysClock::time_point expires_at_;  // guarded by mu_
};

// The environment mutator "github-app-auth", also the token provider of the
// admin token route: both hand out the same cached token.
class Mutator : public provisionhook::EnvMutator, public provisionhook::TokenProvider {
 public:
  explicit Mutator(std::shared_ptr<Authenticator> auth) : auth_(std::move(auth)) {}

  // Sets GITHUB_TOKEN and GH_TOKEN, replacing values already there.
  Status MutateEnv(const Context& ctx, std::string_view workspace_id,
                   provisionhook::EnvMap* env) override;
  std::string Name() const override { return "github-app-auth"; }
  Result<provisionhook::IssuedToken> Token(const Context& ctx) override;

 private:
  std::shared_ptr<Authenticator> auth_;
};

}  // namespace tolvanix::githubapp
