// The client of the outside artifacts service: its REST API inside one
// namespace, answering the envelope {result, success, errors}.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "httpx/client.h"

namespace tolvanix::artifacts {

// The service's public address; CF_ARTIFACTS_BASE_URL replaces it.
inline constexpr const char* kDefaultBaseURL = "https://artifacts.cloudflare.com";
inline constexpr std::chrono::seconds kDefaultTimeout{30};
// The most of an answer that is read; a longer one does not decode.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

// A refusal the service answered: its status and its first error.
struct APIError {
  int status_code = 0;
  int64_t code = 0;
  std::string message;
  // "cloudflare artifacts: HTTP %d — code %d: %s"
  std::string Text() const;
};

// A failed call: the service's refusal (api set), or a failure to make the
// call or read its answer (text only).
struct CallError {
  std::string text;
  std::optional<APIError> api;
};
template <typename T>
using CallResult = tl::expected<T, CallError>;

// Requests; members left out of the wire form when empty, as the service
// expects, except the names.
struct CreateRepoRequest {
  std::string name;
  std::string description = "";
  std::string default_branch = "";
  bool read_only = false;
};
struct ForkRepoRequest {
  std::string name;
  std::string description = "";
  bool read_only = false;
  bool default_branch_only = false;
};
struct ImportRepoRequest {
  std::string url;
  std::string branch = "";
  int64_t depth = 0;
  bool read_only = false;
};
struct CreateTokenRequest {
  std::string repo;
  std::string scope = "";
  int64_t ttl = 0;  // seconds
};

// Results. Times are kept as the service wrote them.
struct Repo {
  std::string name, id, remote_url;
  bool read_only = false;
  std::string description, created_at, updated_at;
};
// A repository record as it is written back to a client.
jsonx::Json RepoJson(const Repo& r);

struct ForkResult {
  Repo repo;
  int64_t object_count = 0;
};
struct RepoToken {
  std::string id, token, scope, expires_at;
};

// One client serves every request; safe for concurrent use.
class Client {
 public:
  // base_url: the API base ("<service>/v1/api"); requests go below
  // "<base>/namespaces/<namespace>". The token travels only in the
  // Authorization header.
  Client(std::string api_token, std::string_view namespace_name, std::string_view base_url,
         httpx::Client http);

  CallResult<Repo> CreateRepo(const Context& ctx, const CreateRepoRequest& req);
  CallResult<Repo> GetRepo(const Context& ctx, std::string_view name);
  CallResult<ForkResult> ForkRepo(const Context& ctx, std::string_view source,
                                  const ForkRepoRequest& req);
  CallResult<Repo> ImportRepo(const Context& ctx, std::string_view name,
                              const ImportRepoRequest& req);
  CallResult<RepoToken> CreateToken(const Context& ctx, const CreateTokenRequest& req);

  const std::string& base_url() const { return base_url_; }

 private:
  // One exchange: the decoded "result" (null when absent) of a successful
  // envelope, else the failure.
  CallResult<jsonx::Json> Do(const Context& ctx, std::string_view method, std::string_view path,
                             const jsonx::Json* body);

  const std::string api_token_;
  const std::string base_url_;
  httpx::Client http_;
};

// The HTTP client the service is reached with: 30 seconds per request.
httpx::ClientOptions ClientOptions(std::string no_proxy);

// A name escaped as one URL path segment.
std::string EscapeSegment(std::string_view s);

}  // namespace tolvanix::artifacts
