// The client of the remote control plane that, in a hosted deployment, starts
// a machine for each workspace in place of a local container.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpx/client.h"
#include "provisioner/provisioner.h"

namespace tolvanix::provisioner {

// The hosted control plane's API base, used when neither CP_PROVISION_URL nor
// TOLVANIX_CP_URL is set.
inline constexpr std::string_view kDefaultControlPlaneURL = "https://api.tolvanix.ai";
// Bound on each control-plane call, on top of the caller's context.
inline constexpr std::chrono::seconds kControlPlaneTimeout{120};
// A machine has no configuration volume, so the workspace token that
// provisioning puts into the files under kAuthTokenFile travels to it in this
// environment variable instead; without it the agent could never authenticate.
inline constexpr std::string_view kAuthTokenFile = ".auth_token";
inline constexpr std::string_view kAuthTokenEnv = "WORKSPACE_AUTH_TOKEN";

// Read-only after construction; safe for concurrent use.
class CPProvisioner {
 public:
  // base_url is used as given: paths are appended without adding or removing "/".
  // no_proxy: the NO_PROXY setting (httpx::ClientOptions::no_proxy).
  CPProvisioner(std::string base_url, std::string org_id,
                std::chrono::milliseconds timeout = kControlPlaneTimeout,
                std::string no_proxy = "");

  // Asks the control plane to provision the workspace; answers the machine's
  // id (possibly empty). Only the id, runtime, tier, environment and platform
  // URL are sent, plus the workspace token (config_files[kAuthTokenFile]) as
  // kAuthTokenEnv in the environment, where it replaces a variable of that
  // name. The environment holds secrets and is never logged.
  Result<std::string> Start(const Context& ctx, const WorkspaceConfig& cfg);
  // Whether the control plane reports the workspace's machine as "running";
  // transport failures come back unwrapped.
  Result<bool> IsRunning(const Context& ctx, std::string_view workspace_id);
  Status Close() { return Ok(); }

  const std::string& base_url() const { return base_url_; }
  const std::string& org_id() const { return org_id_; }

 private:
  const std::string base_url_;
  const std::string org_id_;
  httpx::Client http_;
};

// From CP_PROVISION_URL, else TOLVANIX_CP_URL, else kDefaultControlPlaneURL,
// and TOLVANIX_ORG_ID (required, taken untrimmed); no_proxy is the NO_PROXY setting.
Result<std::shared_ptr<CPProvisioner>> NewCPProvisioner(const std::string& no_proxy);

}  // namespace tolvanix::provisioner
