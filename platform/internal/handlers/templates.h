// The template catalogue and a workspace's files.
//
//   GET    /templates                       TemplatesHandler::List          (AdminAuth)
//   POST   /templates/import                TemplatesHandler::Import        (AdminAuth)
//   GET    /workspaces/:id/files            TemplatesHandler::ListFiles     (WorkspaceAuth)
//   GET    /workspaces/:id/files/*path      TemplatesHandler::ReadFile      (WorkspaceAuth)
//   GET    /workspaces/:id/shared-context   TemplatesHandler::SharedContext (WorkspaceAuth)
//   PUT    /workspaces/:id/files            TemplatesHandler::ReplaceFiles  (WorkspaceAuth)
//   PUT    /workspaces/:id/files/*path      TemplatesHandler::WriteFile     (WorkspaceAuth)
//   DELETE /workspaces/:id/files/*path      TemplatesHandler::DeleteFile    (WorkspaceAuth)
//
// An adapter over the templates and wsfiles packages: it parses, calls and
// answers.
#pragma once

#include <memory>
#include <string>

#include "db/postgres.h"
#include "docker/client.h"
#include "httpx/http.h"
#include "wsfiles/wsfiles.h"

namespace tolvanix::handlers {

class TemplatesHandler {
 public:
  // docker: the Docker provisioner's client, or null without one. The pool
  // outlives the handler.
  TemplatesHandler(std::string configs_dir, std::shared_ptr<docker::Client> docker,
                   db::Pool& pool);
  TemplatesHandler(const TemplatesHandler&) = delete;
  TemplatesHandler& operator=(const TemplatesHandler&) = delete;

  // 200 [template summaries] in directory-name order, always.
  void List(httpx::Request& req, httpx::Response& res) const;
  // Body {"name", "files"}; 201 {"status": "imported", "id", "name"}; 400,
  // 409 {"error": "template already exists", "id"}, 500.
  void Import(httpx::Request& req, httpx::Response& res) const;

  // ?root=&path=&depth=; 200 [{"path", "size", "dir"}].
  void ListFiles(httpx::Request& req, httpx::Response& res) const;
  // ?root=; 200 {"path", "content", "size"}.
  void ReadFile(httpx::Request& req, httpx::Response& res) const;
  // 200 [{"path", "content"}].
  void SharedContext(httpx::Request& req, httpx::Response& res) const;

  // Body {"files"}; 200 {"status": "replaced", "workspace", "files", "source"}.
  void ReplaceFiles(httpx::Request& req, httpx::Response& res) const;
  // Body {"content"} (absent: an empty file); 200 {"status": "saved", "path"}.
  void WriteFile(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "deleted", "path"}.
  void DeleteFile(httpx::Request& req, httpx::Response& res) const;

 private:
  const std::string configs_dir_;
  const wsfiles::Files files_;
};

}  // namespace tolvanix::handlers
