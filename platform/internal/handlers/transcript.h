// The transcript route of the "/workspaces/:id" group (WorkspaceAuth has
// accepted the caller for the path's workspace, whose agent it asks):
//
//   GET /workspaces/:id/transcript   TranscriptHandler::Get
#pragma once

#include <utility>

#include "httpx/http.h"
#include "transcript/transcript.h"

namespace tolvanix::handlers {

class TranscriptHandler {
 public:
  TranscriptHandler(db::Pool& pool, httpx::Client client) : fetcher_(pool, std::move(client)) {}

  // Query "since", "limit" passed on: the agent's status, body (its first
  // MiB) and content type; 404, 503, 400, 500 or 502 {"error"} otherwise.
  void Get(httpx::Request& req, httpx::Response& res) const;

 private:
  mutable transcript::Fetcher fetcher_;
};

}  // namespace tolvanix::handlers
