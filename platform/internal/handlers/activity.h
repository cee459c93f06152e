// The activity routes of the "/workspaces/:id" group (WorkspaceAuth has
// accepted the caller for the path's workspace, which is the acting one):
//
//   GET  /workspaces/:id/activity   ActivityHandler::List
//   POST /workspaces/:id/activity   ActivityHandler::Report
//   POST /workspaces/:id/notify     ActivityHandler::Notify
#pragma once

#include "db/postgres.h"
#include "events/broadcaster.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

class ActivityHandler {
 public:
  ActivityHandler(events::Broadcaster& broadcaster, db::Pool& pool)
      : broadcaster_(broadcaster), pool_(pool) {}

  // Query "type", "source" ("canvas" or "agent"), "limit" (100 by default, at
  // most 500). 200 [activity objects], newest first; 400 for another source;
  // 500 "query failed".
  void List(httpx::Request& req, httpx::Response& res) const;
  // An agent's report of its own activity: 200 {"status": "logged"}, even when
  // the row could not be stored; 400 for a body that does not bind or a type
  // outside the list; 403 for a "source_id" of another workspace.
  void Report(httpx::Request& req, httpx::Response& res) const;
  // Body {"message"}: pushes "AGENT_MESSAGE" (not stored). 200 {"status":
  // "sent"}; 400 "message is required"; 404 for a missing or removed workspace.
  void Notify(httpx::Request& req, httpx::Response& res) const;

 private:
  events::Broadcaster& broadcaster_;
  db::Pool& pool_;
};

}  // namespace tolvanix::handlers
