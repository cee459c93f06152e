// A workspace's one linked repository in the artifacts service: the link in
// workspace_artifacts, the repository's live record, forks and git tokens.
// The route operations answer as the routes do (status and JSON body).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "artifacts/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tolvanix::db {
class Pool;
}

namespace tolvanix::artifacts {

// CF_ARTIFACTS_BASE_URL (the service's address; the API lives under
// "/v1/api", git under "/git/"), CF_ARTIFACTS_API_TOKEN (a secret: only ever
// sent in the Authorization header) and CF_ARTIFACTS_NAMESPACE.
struct Settings {
  std::string base_url = kDefaultBaseURL;
  std::string api_token = "";
  std::string namespace_name = "";
};

// The base URL must be an http(s) URL with a host and nothing after its
// path; plain http only for a loopback host, so the API token never travels
// in clear. The error text is the whole start-up log line: "invalid
// CF_ARTIFACTS_BASE_URL: ...".
Status ValidateBaseURL(std::string_view base_url);

// The URL without the user information of its authority; unchanged when it
// has none ("https://h/a@b" stays as it is).
std::string StripCredentials(std::string_view url);

// "<scheme>://x:<token>@<service host>/git/<repo>.git".
std::string CloneURL(std::string_view base_url, std::string_view repo, std::string_view token);

// The answer a failed service call maps to: a refusal with a 4xx status
// keeps that status and its message; every other failure is 502, with the
// refusal's message when the service answered below 400, else "upstream
// service error".
int ErrorStatus(const CallError& e);
std::string ErrorMessage(const CallError& e);

inline constexpr const char* kRepoNamePattern = "^[a-zA-Z0-9][a-zA-Z0-9_-]{0,62}$";
inline constexpr int64_t kDefaultTokenTTL = 3600;
inline constexpr int64_t kMaxTokenTTL = 604800;

struct Reply {
  int status = 200;
  jsonx::Json body;
};

class Links {
 public:
  // Unconfigured (no client) unless both the token and the namespace are
  // set; that is logged once here.
  Links(db::Pool& pool, Settings settings, httpx::Client http);

  bool configured() const { return client_ != nullptr; }

  // POST /workspaces/:id/artifacts with the request body.
  Reply Create(const Context& ctx, const std::string& workspace_id, std::string_view body) const;
  // GET /workspaces/:id/artifacts.
  Reply Get(const Context& ctx, const std::string& workspace_id) const;
  // POST /workspaces/:id/artifacts/fork.
  Reply Fork(const Context& ctx, const std::string& workspace_id, std::string_view body) const;
  // POST /workspaces/:id/artifacts/token.
  Reply Token(const Context& ctx, const std::string& workspace_id, std::string_view body) const;

 private:
  // The linked repository's name; nullopt without a link.
  Result<std::optional<std::string>> LinkedName(const Context& ctx,
                                                const std::string& workspace_id) const;
  // The link row as the routes answer it; null without a link.
  Result<jsonx::Json> ReadLink(const Context& ctx, const std::string& workspace_id) const;

  db::Pool& pool_;
  const Settings settings_;
  std::unique_ptr<Client> client_;  // null when unconfigured
};

}  // namespace tolvanix::artifacts
