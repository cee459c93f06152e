/*
 * Connects the activity routes to the activity functions: each handler takes the workspace id from
 * the path, passes the request on and turns a returned error into a status and a text, keeping no
 * state of its own.
 */
#include "handlers/activity.h"

#include <string>

#include "activity/activity.h"
#include "base/log.h"
#include "base/utf8.h"
#include "httpx/bind.h"

namespace tolvanix::handlers {

void ActivityHandler::List(httpx::Request& req, httpx::Response& res) const {
  std::string id = req.Param("id");
  auto filter =
      activity::ParseListFilter(req.Query("type"), req.Query("source"), req.Query("limit"));
  if (!filter.has_value()) return res.Error(400, filter.error().message());
  auto rows = activity::List(req.ctx, pool_, id, *filter);
  if (!rows.has_value()) {
    // The cause goes to the log only; the client gets a fixed text.
    logx::Printf("Activity list error for {}: {}", id, rows.error().message());
    return res.Error(500, "query failed");
  }
  res.Json(200, *rows);
}

void ActivityHandler::Report(httpx::Request& req, httpx::Response& res) const {
  std::string id = req.Param("id");
  // Agents' texts may carry invalid UTF-8; it is read as U+FFFD, not refused.
  req.body = utf8::Valid(req.body);
  auto body = httpx::BodyObject(req);
  if (!body.has_value()) return res.Error(400, body.error().message());
  auto params = activity::ParseReport(id, req.ClientIP(), std::move(*body));
  if (!params.has_value()) {
    return res.Error(httpx::HTTPStatus(params.error()), params.error().message());
  }
  activity::LogActivity(req.ctx, pool_, &broadcaster_, *params);
  res.Json(200, {{"status", "logged"}});
}

void ActivityHandler::Notify(httpx::Request& req, httpx::Response& res) const {
  std::string id = req.Param("id");
  // The raw body is passed on, since reading the message is left to activity::Notify; the UTF-8
  // repair of Report is not applied here.
  Status st = activity::Notify(req.ctx, pool_, broadcaster_, id, req.body);
  if (!st.has_value()) return res.Error(httpx::HTTPStatus(st.error()), st.error().message());
  res.Json(200, {{"status", "sent"}});
}

}  // namespace tolvanix::handlers
