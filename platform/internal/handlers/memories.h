// The agent memory routes of the "/workspaces/:id" group (WorkspaceAuth has
// accepted the caller for the path's workspace, which writes, searches or
// deletes):
//
//   POST   /workspaces/:id/memories            MemoriesHandler::Commit
//   GET    /workspaces/:id/memories            MemoriesHandler::Search
//   DELETE /workspaces/:id/memories/:memoryId  MemoriesHandler::Delete
#pragma once

#include "db/postgres.h"
#include "httpx/http.h"
#include "memories/memories.h"

namespace tolvanix::handlers {

class MemoriesHandler {
 public:
  // No embedding function: memories are stored without embeddings and
  // searched by text.
  // The pool is the access rule's.
  explicit MemoriesHandler(registry::AccessRule& access, memories::EmbeddingFunc embed = nullptr)
      : access_(access), pool_(access.pool()), embed_(std::move(embed)) {}

  // Body {"content", "scope", "namespace"?}: 201 {"id", "scope", "namespace"};
  // 400 for a body that does not bind, a bad scope or a long namespace; 403
  // GLOBAL from a non-root; 500 "failed to store memory".
  void Commit(httpx::Request& req, httpx::Response& res) const;
  // Query "scope", "q", "namespace", "limit": 200 [memories]; 500 "search
  // failed".
  void Search(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "deleted"}; 404 when the workspace has no such memory; 500
  // "delete failed".
  void Delete(httpx::Request& req, httpx::Response& res) const;

 private:
  registry::AccessRule& access_;
  db::Pool& pool_;
  const memories::EmbeddingFunc embed_;
};

}  // namespace tolvanix::handlers
