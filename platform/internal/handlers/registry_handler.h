// The agent-facing registry routes (no guard middleware: each call checks
// the agent's workspace token itself):
//
//   POST /registry/register     RegistryHandler::Register
//   POST /registry/heartbeat    RegistryHandler::Heartbeat
//   POST /registry/update-card  RegistryHandler::UpdateCard
#pragma once

#include <string_view>

#include "db/postgres.h"
#include "db/redis.h"
#include "events/broadcaster.h"
#include "httpx/http.h"
#include "registry/registration.h"
#include "wsauth/tokens.h"

namespace tolvanix::handlers {

class RegistryHandler {
 public:
  // Everything handed in outlives the handler; the registry works over the
  // token checks' pool.
  RegistryHandler(events::Broadcaster& broadcaster, wsauth::Tokens& tokens, db::Redis& redis);

  // {"id", "url", "agent_card"} -> 200 {"status": "registered"} plus
  // "auth_token" when the workspace's first token was issued; 400 bad body
  // or refused URL; 404 for a removed workspace; 500 "registration failed".
  void Register(httpx::Request& req, httpx::Response& res) const;
  // {"workspace_id", "error_rate", "sample_error", "active_tasks",
  // "uptime_seconds", "current_task", "monthly_spend"} -> 200 {"status":
  // "ok"}; 400 bad body (counters beyond their columns included); 404 for
  // an unknown or removed workspace; 500 "failed to update".
  void Heartbeat(httpx::Request& req, httpx::Response& res) const;
  // {"workspace_id", "agent_card"} -> 200 {"status": "updated"}; 404 for an
  // unknown workspace; 500 "failed to update card".
  void UpdateCard(httpx::Request& req, httpx::Response& res) const;

 private:
  registry::AgentRegistry registry_;
  wsauth::Tokens& tokens_;
};

}  // namespace tolvanix::handlers
