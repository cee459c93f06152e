/*
 * Turns four agent requests into SQL writes on the agents table and announces each one after its
 * write has succeeded. Assign, Replace and Move bind the JSON body first, so a body that does not
 * bind never reaches the database; Remove takes none. In Replace, Remove and Move the UPDATE
 * itself tells whether there was an active row to change: no returned row becomes a 404. Assign
 * and Move also count active rows beforehand to answer a conflict early. The methods keep nothing
 * between calls, so concurrent requests meet only in the table.
 */
#include "agentmodels/agentmodels.h"

#include <exception>
#include <optional>
#include <utility>

#include "base/bind.h"
#include "base/log.h"
#include "models/models.h"
#include "registry/access.h"
#include "registry/lookup.h"

namespace tolvanix::agentmodels {
namespace {

constexpr char kCountActiveSQL[] =
    "SELECT count(*) FROM agents WHERE workspace_id = $1 AND status = 'active'";
// The status is not given, so it comes from the column default. Assign and Replace count on that
// being 'active', since the other statements here find a row by that status.
constexpr char kInsertSQL[] =
    "INSERT INTO agents (workspace_id, model) VALUES ($1, $2) RETURNING id::text";
constexpr char kReplaceSQL[] =
    "UPDATE agents SET status = 'replaced', removed_at = now(), removal_reason = 'model_replaced' "
    "WHERE workspace_id = $1 AND status = 'active' RETURNING model";
// RETURNING reports the row as this statement changed it, so no second query is needed that could
// see a later state.
constexpr char kRemoveSQL[] =
    "UPDATE agents SET status = 'removed', removed_at = now(), removal_reason = 'manual_removal' "
    "WHERE workspace_id = $1 AND status = 'active' RETURNING id::text, model";
constexpr char kMoveSQL[] =
    "UPDATE agents SET workspace_id = $2 WHERE workspace_id = $1 AND status = 'active' "
    "RETURNING id::text, model";

constexpr char kAlreadyActive[] = "workspace already has an active agent, use PATCH to replace";
constexpr char kTargetActive[] = "target workspace already has an active agent";
constexpr char kLookupFailed[] = "lookup failed";
constexpr char kTargetLookupFailed[] = "target lookup failed";

}  // namespace

Result<Agent> AgentModels::Assign(const Context& ctx, std::string_view workspace_id,
                                  std::string_view body) const {
  // The model is bound straight into the result; the id stays empty until the INSERT returns it.
  Agent agent;
  RETURN_IF_ERROR(jsonx::Bind(body, jsonx::Required("model", &agent.model)));
  auto exists = registry::WorkspaceExists(ctx, pool_, workspace_id);
  if (!exists.has_value()) return Internal(kLookupFailed);
  if (!*exists) return NotFound("workspace not found");
  auto count = pool_.Exec(ctx, kCountActiveSQL, workspace_id);
  if (!count.has_value()) {
    logx::Printf("Agent assign check error: {}", count.error().message());
    return Internal(kLookupFailed);
  }
  if ((*count)[0][0].as<int64_t>() > 0) return FailedPrecondition(kAlreadyActive);
  auto rows = pool_.Exec(ctx, kInsertSQL, workspace_id, agent.model);
  if (!rows.has_value()) {
    // Two requests can both count 0 above. The first INSERT wins, and the second is refused by the
    // unique index and ends here instead of at the count.
    if (IsAlreadyExists(rows.error())) return FailedPrecondition(kAlreadyActive);
    logx::Printf("Assign agent error: {}", rows.error().message());
    return Internal("failed to assign agent");
  }
  agent.id = (*rows)[0][0].as<std::string>();
  (void)events_.RecordAndBroadcast(ctx, models::kEventAgentAssigned, workspace_id,
                                   {{"agent_id", agent.id}, {"model", agent.model}});
  return agent;
}

Result<Replaced> AgentModels::Replace(const Context& ctx, std::string_view workspace_id,
                                      std::string_view body) const {
  Replaced out;
  RETURN_IF_ERROR(jsonx::Bind(body, jsonx::Required("model", &out.agent.model)));
  // Each step's failure is told apart for the log and the answer; an error
  // the body did not return is the commit's, after which nothing changed.
  std::optional<Error> step;
  // Keeps a copy of the error before passing it on, so a set step means the body itself refused.
  // The copy has to come first, because the return moves e away.
  auto fail = [&step](Error e) -> Status {
    step = e;
    return Fail(std::move(e));
  };
  auto r = pool_.Tx(ctx, [&](pqxx::work& w) -> Status {
    pqxx::result old;
    try {
      // The old row must leave 'active' before the INSERT: the unique index would refuse a second
      // active row even for a moment within the transaction.
      old = w.exec_params(kReplaceSQL, std::string(workspace_id));
    } catch (const std::exception& e) {
      logx::Printf("Replace agent error (deactivate): {}", e.what());
      return fail(Error(Code::kInternal, "failed to replace agent"));
    }
    // Covers a workspace that never had an agent, one whose agent was removed and an unknown
    // workspace alike. The INSERT is not reached, so a replacement never creates a first agent.
    if (old.empty()) return fail(Error(Code::kNotFound, "no active agent to replace"));
    out.old_model = old[0][0].as<std::string>();
    // Has its own try so that the log and the answer name the step that failed. By now the old row
    // is already marked replaced; returning the error instead of Ok() is what keeps that from
    // being committed.
    try {
      out.agent.id = w.exec_params(kInsertSQL, std::string(workspace_id), out.agent.model)[0][0]
                         .as<std::string>();
    } catch (const std::exception& e) {
      logx::Printf("Replace agent error (insert): {}", e.what());
      return fail(Error(Code::kInternal, "failed to assign replacement"));
    }
    return Ok();
  });
  if (!r.has_value()) {
    if (step.has_value()) return Fail(*step);
    logx::Printf("Replace agent error (deactivate): {}", r.error().message());
    return Internal("failed to replace agent");
  }
  (void)events_.RecordAndBroadcast(
      ctx, models::kEventAgentReplaced, workspace_id,
      {{"agent_id", out.agent.id}, {"model", out.agent.model}, {"old_model", out.old_model}});
  return out;
}

Result<Agent> AgentModels::Remove(const Context& ctx, std::string_view workspace_id) const {
  auto rows = pool_.Exec(ctx, kRemoveSQL, workspace_id);
  if (!rows.has_value()) {
    logx::Printf("Remove agent error: {}", rows.error().message());
    return Internal("failed to remove agent");
  }
  // A repeated removal ends here: the first call set the status to 'removed', so the second
  // matches no row and announces nothing.
  if (rows->empty()) return NotFound("no active agent to remove");
  Agent agent{(*rows)[0][0].as<std::string>(), (*rows)[0][1].as<std::string>()};
  (void)events_.RecordAndBroadcast(ctx, models::kEventAgentRemoved, workspace_id,
                                   {{"agent_id", agent.id}, {"model", agent.model}});
  return agent;
}

Result<std::pair<Agent, std::string>> AgentModels::Move(const Context& ctx,
                                                        std::string_view source_id,
                                                        std::string_view body,
                                                        bool must_reach_target) const {
  std::string target;
  RETURN_IF_ERROR(jsonx::Bind(body, jsonx::Required("target_workspace_id", &target)));
  auto exists = registry::WorkspaceExists(ctx, pool_, target);
  if (!exists.has_value()) {
    logx::Printf("Move agent target lookup error: {}", exists.error().message());
    return Internal(kTargetLookupFailed);
  }
  if (!*exists) return NotFound("target workspace not found");
  // Runs before the count, so a caller without access gets the 403 and does not learn whether the
  // target has an agent.
  if (must_reach_target && !access_.CanCommunicate(ctx, source_id, target)) {
    return PermissionDenied("not authorised to move agent to target workspace");
  }
  auto count = pool_.Exec(ctx, kCountActiveSQL, target);
  if (!count.has_value()) {
    logx::Printf("Move agent target check error: {}", count.error().message());
    return Internal(kTargetLookupFailed);
  }
  // This also settles a move onto the same workspace: with an active agent the count is 1 and the
  // answer is this conflict; without one the count is 0, the UPDATE matches nothing and the answer
  // is the 404 below.
  if ((*count)[0][0].as<int64_t>() > 0) return FailedPrecondition(kTargetActive);
  auto rows = pool_.Exec(ctx, kMoveSQL, source_id, target);
  if (!rows.has_value()) {
    // The target got an agent between the count and the UPDATE. The statement fails as a whole, so
    // the agent stays in the source workspace.
    if (IsAlreadyExists(rows.error())) return FailedPrecondition(kTargetActive);
    logx::Printf("Move agent error: {}", rows.error().message());
    return Internal("failed to move agent");
  }
  if (rows->empty()) return NotFound("no active agent in source workspace");
  // Columns are read by position, id then model, as kMoveSQL returns them. The id is the one the
  // agent had before, since the move rewrites just its workspace_id.
  Agent agent{(*rows)[0][0].as<std::string>(), (*rows)[0][1].as<std::string>()};
  (void)events_.RecordAndBroadcast(
      ctx, models::kEventAgentMoved, source_id,
      {{"agent_id", agent.id}, {"model", agent.model}, {"target_workspace_id", target}});
  (void)events_.RecordAndBroadcast(
      ctx, models::kEventAgentMoved, target,
      {{"agent_id", agent.id}, {"model", agent.model}, {"source_workspace_id", source_id}});
  // The moves come last because both announcements above still read agent and target.
  return std::pair<Agent, std::string>(std::move(agent), std::move(target));
}

}  // namespace tolvanix::agentmodels
