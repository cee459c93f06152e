// The org template routes (AdminAuth):
//
//   GET  /org/templates  OrgHandler::ListTemplates
//   POST /org/import     OrgHandler::Import
#pragma once

#include "httpx/http.h"
#include "orgtemplates/importer.h"

namespace tolvanix::handlers {

class OrgHandler {
 public:
  explicit OrgHandler(orgtemplates::ImporterDeps deps) : importer_(std::move(deps)) {}

  // 200 with the listing entries, also when none can be read.
  void ListTemplates(httpx::Request& req, httpx::Response& res) const;
  // 201 or 207 with the import answer; 400 / 404 {"error"} before anything is created.
  void Import(httpx::Request& req, httpx::Response& res) const;

 private:
  orgtemplates::Importer importer_;
};

}  // namespace tolvanix::handlers
