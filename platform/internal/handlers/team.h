// The team routes of the "/workspaces/:id" group (WorkspaceAuth):
//
//   POST /workspaces/:id/expand    TeamHandler::Expand
//   POST /workspaces/:id/collapse  TeamHandler::Collapse
#pragma once

#include "httpx/http.h"
#include "registry/workspaces.h"

namespace tolvanix::handlers {

class TeamHandler {
 public:
  explicit TeamHandler(registry::Workspaces& workspaces) : workspaces_(workspaces) {}

  // 200 {"status": "expanded", "children": [{"id", "name", "role"}]}.
  void Expand(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "collapsed", "removed": [names]}.
  void Collapse(httpx::Request& req, httpx::Response& res) const;

 private:
  registry::Workspaces& workspaces_;
};

}  // namespace tolvanix::handlers
