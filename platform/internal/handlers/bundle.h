// The bundle routes, behind AdminAuth:
//
//   GET  /bundles/export/:id   BundleHandler::Export
//   POST /bundles/import       BundleHandler::Import
#pragma once

#include <memory>
#include <string>

#include "bundles/importer.h"
#include "httpx/http.h"

namespace tolvanix::docker {
class Client;
}

namespace tolvanix::handlers {

class BundleHandler {
 public:
  // docker: the Docker provisioner's engine client, or null.
  BundleHandler(bundles::ImporterDeps deps, std::string configs_dir,
                std::shared_ptr<docker::Client> docker)
      : pool_(deps.pool),
        configs_dir_(std::move(configs_dir)),
        docker_(std::move(docker)),
        importer_(std::make_unique<bundles::Importer>(std::move(deps))) {}

  // 200 with the bundle; 404 {"error"} for any failure.
  void Export(httpx::Request& req, httpx::Response& res) const;
  // 201 with the root's result (also when it failed); 400 for a body that
  // does not decode or a skill that would write outside its directory.
  void Import(httpx::Request& req, httpx::Response& res) const;

 private:
  db::Pool& pool_;
  const std::string configs_dir_;
  const std::shared_ptr<docker::Client> docker_;
  // Holds the provisioning tasks; goes with the handler after they end.
  const std::unique_ptr<bundles::Importer> importer_;
};

}  // namespace tolvanix::handlers
