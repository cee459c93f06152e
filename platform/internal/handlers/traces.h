// The traces route of the "/workspaces/:id" group (WorkspaceAuth has accepted
// the caller for the path's workspace, whose traces it reads):
//
//   GET /workspaces/:id/traces   TracesHandler::List
#pragma once

#include <utility>

#include "httpx/http.h"
#include "traces/traces.h"

namespace tolvanix::handlers {

class TracesHandler {
 public:
  TracesHandler(traces::Settings settings, httpx::Client client)
      : service_(std::move(settings), std::move(client)) {}

  // The tracing service's status and body as application/json; 200 [] when
  // it is not configured or cannot be reached; 500 "failed to create request".
  void List(httpx::Request& req, httpx::Response& res) const;

 private:
  mutable traces::Service service_;
};

}  // namespace tolvanix::handlers
