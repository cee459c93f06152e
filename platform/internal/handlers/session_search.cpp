/*
 * Parses the two raw query values, runs the search under the request's context, and answers with
 * the items or with the error's own mapped status.
 */
#include "handlers/session_search.h"

#include "memories/session_search.h"

namespace tolvanix::handlers {

void SessionSearchHandler::Search(httpx::Request& req, httpx::Response& res) const {
  auto p = memories::ParseSessionSearchParams(req.Query("q"), req.Query("limit"));
  auto items = memories::SessionSearch(req.ctx, pool_, req.Param("id"), p);
  if (!items.has_value())
    return res.Error(httpx::HTTPStatus(items.error()), items.error().message());
  res.Json(200, *items);
}

}  // namespace tolvanix::handlers
