// The artifacts routes of the "/workspaces/:id" group (WorkspaceAuth has
// accepted the caller for the path's workspace, whose link they use):
//
//   POST /workspaces/:id/artifacts         ArtifactsHandler::Create
//   GET  /workspaces/:id/artifacts         ArtifactsHandler::Get
//   POST /workspaces/:id/artifacts/fork    ArtifactsHandler::Fork
//   POST /workspaces/:id/artifacts/token   ArtifactsHandler::Token
//
// Each answers 503 without calling anything while the service is not configured.
#pragma once

#include <utility>

#include "artifacts/links.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

class ArtifactsHandler {
 public:
  ArtifactsHandler(db::Pool& pool, artifacts::Settings settings, httpx::Client client)
      : links_(pool, std::move(settings), std::move(client)) {}

  void Create(httpx::Request& req, httpx::Response& res) const;
  void Get(httpx::Request& req, httpx::Response& res) const;
  void Fork(httpx::Request& req, httpx::Response& res) const;
  void Token(httpx::Request& req, httpx::Response& res) const;

 private:
  const artifacts::Links links_;
};

}  // namespace tolvanix::handlers
