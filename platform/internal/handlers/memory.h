// The key-value memory routes of the "/workspaces/:id" group (WorkspaceAuth
// has accepted the caller for the path's workspace, whose entries they
// address):
//
//   GET    /workspaces/:id/memory        MemoryHandler::List
//   GET    /workspaces/:id/memory/:key   MemoryHandler::Get
//   POST   /workspaces/:id/memory        MemoryHandler::Set
//   DELETE /workspaces/:id/memory/:key   MemoryHandler::Delete
//
// The key comes from one path segment, so a key holding "/" can be written
// and listed but not read or deleted by key.
#pragma once

#include "db/postgres.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

class MemoryHandler {
 public:
  explicit MemoryHandler(db::Pool& pool) : pool_(pool) {}

  // 200 [entries] of the live entries by key; 500 "query failed".
  void List(httpx::Request& req, httpx::Response& res) const;
  // 200 entry; 404 "key not found" (also when expired); 500 "query failed".
  void Get(httpx::Request& req, httpx::Response& res) const;
  // Body {"key", "value", "ttl_seconds"?, "if_match_version"?}: 200 {"status":
  // "ok", "key", "version"}; 400 for a body that does not bind or an empty
  // key; 409 {"error", "expected_version", "current_version"} when the
  // version differs (current null when the key does not exist); 500.
  void Set(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "deleted"}, whether or not the key existed; 500 "failed to
  // delete".
  void Delete(httpx::Request& req, httpx::Response& res) const;

 private:
  db::Pool& pool_;
};

}  // namespace tolvanix::handlers
