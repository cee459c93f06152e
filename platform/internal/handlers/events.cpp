#include "handlers/events.h"

#include <chrono>
#include <exception>
#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"

namespace tolvanix::handlers {
namespace {

// created_at as whole microseconds since the epoch: exact, no text parsing.
constexpr char kListEventsSQL[] =
    "SELECT id::text, event_type, workspace_id::text, payload::text, "
    "(extract(epoch FROM created_at) * 1000000)::bigint "
    "FROM structure_events ORDER BY created_at DESC LIMIT $1";
constexpr char kListWorkspaceEventsSQL[] =
    "SELECT id::text, event_type, workspace_id::text, payload::text, "
    "(extract(epoch FROM created_at) * 1000000)::bigint "
    "FROM structure_events WHERE workspace_id = $1 ORDER BY created_at DESC LIMIT $2";

jsonx::Json EventRow(const pqxx::row& row) {
  jsonx::Json workspace_id = nullptr;
  if (!row[2].is_null()) workspace_id = row[2].as<std::string>();
  timefmt::SysTime created{std::chrono::microseconds(row[4].as<int64_t>())};
  return {{"id", row[0].as<std::string>()},
          {"event_type", row[1].as<std::string>()},
          {"workspace_id", std::move(workspace_id)},
          {"payload", jsonx::Json::parse(row[3].as<std::string>())},
          {"created_at", timefmt::RFC3339Nano(created)}};
}

// Answers the rows; an unreadable row is left out (and logged when asked).
void AnswerRows(const Result<pqxx::result>& rows, bool log_skipped, httpx::Response& res) {
  if (!rows.has_value()) {
    res.Error(500, "query failed");
    return;
  }
  jsonx::Json out = jsonx::Json::array();
  for (const auto& row : *rows) {
    try {
      out.push_back(EventRow(row));
    } catch (const std::exception& e) {
      if (log_skipped) logx::Printf("Events scan error: {}", e.what());
    }
  }
  res.Json(200, out);
}

}  // namespace

void EventsHandler::List(httpx::Request& req, httpx::Response& res) const {
  AnswerRows(pool_.Exec(req.ctx, kListEventsSQL, kEventListLimit), true, res);
}

void EventsHandler::ListByWorkspace(httpx::Request& req, httpx::Response& res) const {
  AnswerRows(
      pool_.Exec(req.ctx, kListWorkspaceEventsSQL, req.Param("workspaceId"), kEventListLimit),
      false, res);
}

}  // namespace tolvanix::handlers
