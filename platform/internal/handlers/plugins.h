// The plugin routes: an adapter over the plugins package.
//
//   GET    /plugins                                  PluginsHandler::ListRegistry
//   GET    /plugins/sources                          PluginsHandler::ListSources
//   GET    /workspaces/:id/plugins                   PluginsHandler::ListInstalled      (WorkspaceAuth)
//   GET    /workspaces/:id/plugins/available         PluginsHandler::ListAvailableForWorkspace (WorkspaceAuth)
//   GET    /workspaces/:id/plugins/compatibility     PluginsHandler::CheckRuntimeCompatibility (WorkspaceAuth)
//   POST   /workspaces/:id/plugins                   PluginsHandler::Install            (WorkspaceAuth)
//   DELETE /workspaces/:id/plugins/:name             PluginsHandler::Uninstall          (WorkspaceAuth)
//   GET    /workspaces/:id/plugins/:name/download    PluginsHandler::Download           (WorkspaceAuth)
#pragma once

#include <memory>

#include "httpx/http.h"
#include "plugins/service.h"

namespace tolvanix::handlers {

class PluginsHandler {
 public:
  explicit PluginsHandler(std::shared_ptr<const plugins::Plugins> plugins)
      : plugins_(std::move(plugins)) {}

  // ?runtime=: 200 [plugin summaries], filtered when given.
  void ListRegistry(httpx::Request& req, httpx::Response& res) const;
  // 200 {"schemes": [...]}.
  void ListSources(httpx::Request& req, httpx::Response& res) const;
  // 200 [summaries with "supported_on_runtime"]; [] without a running container.
  void ListInstalled(httpx::Request& req, httpx::Response& res) const;
  // 200 [catalogue entries for the workspace's runtime].
  void ListAvailableForWorkspace(httpx::Request& req, httpx::Response& res) const;
  // ?runtime= (required): 200 {"target_runtime", "compatible", "incompatible", "all_compatible"}.
  void CheckRuntimeCompatibility(httpx::Request& req, httpx::Response& res) const;
  // Body {"source", "sha256"?}: 200 {"status": "installed", "plugin", "source"}.
  void Install(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "uninstalled", "plugin"}.
  void Uninstall(httpx::Request& req, httpx::Response& res) const;
  // ?source=: 200 application/gzip, the plugin as a tar.gz.
  void Download(httpx::Request& req, httpx::Response& res) const;

 private:
  std::shared_ptr<const plugins::Plugins> plugins_;
};

// 200 with the value, or the step's status with its body.
void AnswerPlugin(httpx::Response& res, const plugins::Answer<jsonx::Json>& a);

}  // namespace tolvanix::handlers
