/*
 * Answers two listings of stored events as JSON arrays, one across all workspaces and one for the
 * workspace named in the path. Each route runs its own query with the same row limit and hands the
 * result to AnswerEvents, which turns a failed read into a 500 and the rows read into a 200. Only
 * the listing across workspaces logs the rows that could not be read.
 */
#include "handlers/events.h"

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "events/stored.h"

namespace tolvanix::handlers {
namespace {

jsonx::Json EventJson(const events::StoredEvent& e) {
  jsonx::Json out = {{"id", e.id},
                     {"event_type", e.event_type},
                     {"workspace_id", e.workspace_id.has_value() ? jsonx::Json(*e.workspace_id)
                                                                 : jsonx::Json(nullptr)},
                     {"created_at", timefmt::RFC3339Nano(e.created_at)}};
  out["payload"] = e.payload;
  return out;
}

// Answers the rows read; unreadable ones are left out (and logged when asked).
void AnswerEvents(const Result<events::StoredEvents>& read, bool log_skipped,
                  httpx::Response& res) {
  if (!read.has_value()) {
    res.Error(500, "query failed");
    return;
  }
  if (log_skipped) {
    for (const std::string& why : read->unreadable) logx::Printf("Events scan error: {}", why);
  }
  // Made an array explicitly, so that a read with no rows answers [] and not null.
  jsonx::Json out = jsonx::Json::array();
  for (const auto& e : read->events) out.push_back(EventJson(e));
  res.Json(200, out);
}

}  // namespace

void EventsHandler::List(httpx::Request& req, httpx::Response& res) const {
  AnswerEvents(events::ListStoredEvents(req.ctx, pool_, kEventListLimit), true, res);
}

void EventsHandler::ListByWorkspace(httpx::Request& req, httpx::Response& res) const {
  AnswerEvents(
      events::ListWorkspaceStoredEvents(req.ctx, pool_, req.Param("workspaceId"), kEventListLimit),
      false, res);
}

}  // namespace tolvanix::handlers
