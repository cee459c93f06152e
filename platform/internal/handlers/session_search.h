// GET /workspaces/:id/session-search (WorkspaceAuth has accepted the caller
// for the path's workspace, whose own activity and memories are searched).
#pragma once

#include "db/postgres.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

class SessionSearchHandler {
 public:
  explicit SessionSearchHandler(db::Pool& pool) : pool_(pool) {}

  // Query "q", "limit": 200 [items], newest first; 500 "session search
  // failed".
  void Search(httpx::Request& req, httpx::Response& res) const;

 private:
  db::Pool& pool_;
};

}  // namespace tolvanix::handlers
