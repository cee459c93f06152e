// The template catalogue and a workspace's files.
//
//   GET    /templates                       TemplatesHandler::List    (AdminAuth)
//   POST   /templates/import                TemplatesHandler::Import  (AdminAuth)
//
// An adapter over the templates package: it parses, calls and answers.
#pragma once

#include <string>

#include "httpx/http.h"

namespace tolvanix::handlers {

class TemplatesHandler {
 public:
  explicit TemplatesHandler(std::string configs_dir) : configs_dir_(std::move(configs_dir)) {}
  TemplatesHandler(const TemplatesHandler&) = delete;
  TemplatesHandler& operator=(const TemplatesHandler&) = delete;

  // 200 [template summaries] in directory-name order, always.
  void List(httpx::Request& req, httpx::Response& res) const;
  // Body {"name", "files"}; 201 {"status": "imported", "id", "name"}; 400,
  // 409 {"error": "template already exists", "id"}, 500.
  void Import(httpx::Request& req, httpx::Response& res) const;

 private:
  const std::string configs_dir_;
};

}  // namespace tolvanix::handlers
