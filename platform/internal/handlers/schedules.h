// The schedule routes. The first six lie in the "/workspaces/:id" group
// (WorkspaceAuth has accepted the caller for the path's workspace, whose
// schedules they address); the health view checks its caller itself:
//
//   GET    /workspaces/:id/schedules                        ScheduleHandler::List
//   POST   /workspaces/:id/schedules                        ScheduleHandler::Create
//   PATCH  /workspaces/:id/schedules/:scheduleId            ScheduleHandler::Update
//   DELETE /workspaces/:id/schedules/:scheduleId            ScheduleHandler::Delete
//   POST   /workspaces/:id/schedules/:scheduleId/run        ScheduleHandler::RunNow
//   GET    /workspaces/:id/schedules/:scheduleId/history    ScheduleHandler::History
//   GET    /workspaces/:id/schedules/health                 ScheduleHandler::Health
//
// Answers and errors are those of the schedules package.
#pragma once

#include "db/postgres.h"
#include "httpx/http.h"
#include "registry/access.h"
#include "wsauth/tokens.h"

namespace tolvanix::handlers {

class ScheduleHandler {
 public:
  ScheduleHandler(db::Pool& pool, wsauth::Tokens& tokens, registry::AccessRule& access)
      : pool_(pool), tokens_(tokens), access_(access) {}

  void List(httpx::Request& req, httpx::Response& res) const;
  // 201 {"id", "status": "created", "next_run_at"}.
  void Create(httpx::Request& req, httpx::Response& res) const;
  void Update(httpx::Request& req, httpx::Response& res) const;
  void Delete(httpx::Request& req, httpx::Response& res) const;
  void RunNow(httpx::Request& req, httpx::Response& res) const;
  void History(httpx::Request& req, httpx::Response& res) const;
  // The caller is X-Workspace-ID (401 "X-Workspace-ID header required"; 403
  // "invalid caller ID" for a system caller id), proven by its own token
  // (the caller-token refusals), and allowed by the access rule to reach the
  // path's workspace unless it is that workspace (403 "access denied").
  void Health(httpx::Request& req, httpx::Response& res) const;

 private:
  db::Pool& pool_;
  wsauth::Tokens& tokens_;
  registry::AccessRule& access_;
};

}  // namespace tolvanix::handlers
