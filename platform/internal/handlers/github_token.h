// The admin route that hands out the GitHub App installation token, the same
// cached token that provisioning writes into workspaces.
#pragma once

#include <memory>
#include <utility>

#include "httpx/http.h"
#include "pkg/provisionhook/provisionhook.h"

namespace tolvanix::handlers {

class GitHubTokenHandler {
 public:
  // registry: the mutator chain built at start-up; null without a GitHub App.
  explicit GitHubTokenHandler(std::shared_ptr<const provisionhook::Registry> registry)
      : registry_(std::move(registry)) {}

  // GET /admin/github-installation-token:
  // 200 {"token", "expires_at"}; 404 without an App or a token provider;
  // 500 when the token cannot be had.
  void GetInstallationToken(httpx::Request& req, httpx::Response& res) const;

 private:
  std::shared_ptr<const provisionhook::Registry> registry_;
};

}  // namespace tolvanix::handlers
