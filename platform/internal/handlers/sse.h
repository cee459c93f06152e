// The live event stream of one workspace, as server-sent events:
//
//   GET /workspaces/:id/events/stream  SSEHandler::StreamEvents  (WorkspaceAuth)
#pragma once

#include <string>

#include "base/error.h"
#include "db/postgres.h"
#include "events/broadcaster.h"
#include "httpx/http.h"
#include "models/models.h"

namespace tolvanix::handlers {

class SSEHandler {
 public:
  // Existence checks over pool.
  SSEHandler(events::Broadcaster& broadcaster, db::Pool& pool)
      : broadcaster_(broadcaster), pool_(pool) {}

  // 404 "workspace not found" when no row has the id (removed rows count);
  // 500 "failed to verify workspace" when the check fails. Otherwise 200 and
  // ": ping\n\n", then one "data: {json}\n\n" frame per event of the
  // workspace until the client goes away or the server shuts down.
  void StreamEvents(httpx::Request& req, httpx::Response& res) const;

 private:
  events::Broadcaster& broadcaster_;
  db::Pool& pool_;
};

// {"type":..., "timestamp": Unix milliseconds, "data": raw payload}.
Result<std::string> AguiEvent(const models::WSMessage& msg);

}  // namespace tolvanix::handlers
