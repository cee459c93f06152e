// The agent model routes of the "/workspaces/:id" group (WorkspaceAuth has
// accepted the caller for :id):
//
//   POST   /workspaces/:id/agent       AgentHandler::Assign
//   PATCH  /workspaces/:id/agent       AgentHandler::Replace
//   DELETE /workspaces/:id/agent       AgentHandler::Remove
//   POST   /workspaces/:id/agent/move  AgentHandler::Move
#pragma once

#include "agentmodels/agentmodels.h"
#include "db/postgres.h"
#include "events/broadcaster.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

class AgentHandler {
 public:
  AgentHandler(events::EventRecorder& broadcaster, registry::AccessRule& access)
      : agents_(access, broadcaster) {}

  // Body {"model"}: 201 {"agent_id", "model"}.
  void Assign(httpx::Request& req, httpx::Response& res) const;
  // Body {"model"}: 200 {"agent_id", "model", "old_model"}.
  void Replace(httpx::Request& req, httpx::Response& res) const;
  // 200 {"status": "removed", "agent_id"}.
  void Remove(httpx::Request& req, httpx::Response& res) const;
  // Body {"target_workspace_id"}: 200 {"agent_id", "model", "from_workspace",
  // "to_workspace"}. A caller with a workspace token may move only to a
  // workspace the source may reach; the canvas to any.
  void Move(httpx::Request& req, httpx::Response& res) const;

 private:
  agentmodels::AgentModels agents_;
};

}  // namespace tolvanix::handlers
