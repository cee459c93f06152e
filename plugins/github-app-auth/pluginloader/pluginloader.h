// Loads the GitHub App credential plug-in from its settings.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "pkg/provisionhook/provisionhook.h"

namespace tolvanix::pluginloader {

// Reads GITHUB_APP_ID, GITHUB_APP_INSTALLATION_ID, GITHUB_APP_PRIVATE_KEY_FILE
// and GITHUB_API_BASE_URL (optional; the public API when empty) and answers a
// new registry holding the "github-app-auth" mutator. Error texts name the bad
// setting but never the key's content. no_proxy is the NO_PROXY setting.
Result<std::shared_ptr<provisionhook::Registry>> BuildRegistry(const std::string& no_proxy);

}  // namespace tolvanix::pluginloader
