/*
 * Answers the audit query of a workspace: the query parameters are parsed into a filter, the
 * ledger returns the matching page, and an error from either step ends the request.
 */
#include "handlers/audit.h"

namespace tolvanix::handlers {

void AuditHandler::Query(httpx::Request& req, httpx::Response& res) const {
  auto filter = audit::ParseFilter({.agent_id = req.Query("agent_id"),
                                    .session_id = req.Query("session_id"),
                                    .from = req.Query("from"),
                                    .to = req.Query("to"),
                                    .limit = req.Query("limit"),
                                    .offset = req.Query("offset")});
  // A bad filter is answered before the ledger is asked.
  if (!filter.has_value())
    return res.Error(httpx::HTTPStatus(filter.error()), filter.error().message());
  auto page = ledger_.Query(req.ctx, req.Param("id"), *filter);
  if (!page.has_value()) return res.Error(httpx::HTTPStatus(page.error()), page.error().message());
  // The page is already serialized JSON, so it goes out as text with the JSON content type.
  res.Text(200, audit::PageJSON(*page), httpx::kApplicationJson);
}

}  // namespace tolvanix::handlers
