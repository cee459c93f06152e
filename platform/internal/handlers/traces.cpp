/*
 * Asks the service for the traces of the path's workspace and relays its answer; an error becomes
 * a 500.
 */
#include "handlers/traces.h"

namespace tolvanix::handlers {

void TracesHandler::List(httpx::Request& req, httpx::Response& res) const {
  auto relay = service_.List(req.ctx, req.Param("id"));
  if (!relay.has_value()) return res.Error(500, relay.error().message());
  res.Text(relay->status, relay->body, relay->content_type);
}

}  // namespace tolvanix::handlers
