// Which model a workspace's agent runs (table agents): bookkeeping for the
// canvas and operators. A workspace has at most one "active" row; a row ends
// once, as "replaced" (reason "model_replaced") or "removed" (reason
// "manual_removal"), and is never reactivated. A move changes the active
// row's workspace. Every change is announced; a failed announcement does not
// change the result.
//
// A partial unique index keeps one active row per workspace when requests
// race between their check and their write: the loser gets the same conflict
// as the check would have given it.
//
// Errors carry the client's text and the code of its HTTP status
// (kInvalidArgument 400, kPermissionDenied 403, kNotFound 404,
// kFailedPrecondition 409, kInternal 500); database detail goes to the log.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/postgres.h"
#include "events/broadcaster.h"
#include "registry/access.h"

namespace tolvanix::agentmodels {

struct Agent {
  std::string id;
  std::string model;
};

struct Replaced {
  Agent agent;  // the new active row
  std::string old_model;
};

class AgentModels {
 public:
  // The pool is the access rule's; both outlive the object.
  AgentModels(registry::AccessRule& access, events::EventRecorder& events)
      : access_(access), pool_(access.pool()), events_(events) {}

  // Body {"model"}: a new active row for a workspace that exists (any
  // status). 404 "workspace not found"; 409 "workspace already has an active
  // agent, use PATCH to replace"; 500 "lookup failed", "failed to assign
  // agent". Announces AGENT_ASSIGNED.
  Result<Agent> Assign(const Context& ctx, std::string_view workspace_id,
                       std::string_view body) const;

  // Body {"model"}: ends the active row as replaced and inserts the new one
  // in one transaction, so a failed insert leaves the old agent active. 404
  // "no active agent to replace"; 500 "failed to replace agent", "failed to
  // assign replacement". Announces AGENT_REPLACED.
  Result<Replaced> Replace(const Context& ctx, std::string_view workspace_id,
                           std::string_view body) const;

  // Ends the active row as removed. 404 "no active agent to remove"; 500
  // "failed to remove agent". Announces AGENT_REMOVED.
  Result<Agent> Remove(const Context& ctx, std::string_view workspace_id) const;

  // Body {"target_workspace_id"}: moves the source's active row to the
  // target, which must exist (any status) and have none. When
  // must_reach_target (a caller with a workspace token), the source must be
  // allowed to reach the target under the access rule: 403 "not authorised
  // to move agent to target workspace". 404 "target workspace not found",
  // "no active agent in source workspace"; 409 "target workspace already has
  // an active agent"; 500 "target lookup failed", "failed to move agent".
  // Announces AGENT_MOVED on the source, then on the target. The target's id.
  Result<std::pair<Agent, std::string>> Move(const Context& ctx, std::string_view source_id,
                                             std::string_view body, bool must_reach_target) const;

 private:
  registry::AccessRule& access_;
  db::Pool& pool_;
  events::EventRecorder& events_;
};

}  // namespace tolvanix::agentmodels
