// The stored-event listings, for operators (the router puts both behind
// AdminAuth):
//
//   GET /events               EventsHandler::List
//   GET /events/:workspaceId  EventsHandler::ListByWorkspace
#pragma once

#include "db/postgres.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

// Most rows a listing answers; neither listing pages.
inline constexpr int kEventListLimit = 100;

class EventsHandler {
 public:
  explicit EventsHandler(db::Pool& pool) : pool_(pool) {}

  // 200 [{"id", "event_type", "workspace_id" (null when none), "payload",
  // "created_at"}], the newest 100 first; 500 "query failed".
  void List(httpx::Request& req, httpx::Response& res) const;
  // The same for one workspace.
  void ListByWorkspace(httpx::Request& req, httpx::Response& res) const;

 private:
  db::Pool& pool_;
};

}  // namespace tolvanix::handlers
