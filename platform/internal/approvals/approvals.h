// Approvals: an agent asks for a human's consent before an action. A request
// is filed "pending" (announced on its workspace and escalated to the
// workspace's parent), decided once, "approved" or "denied", and read back by
// the agent. The admin listing of pending requests doubles as the expiry
// sweep: it first denies, as "auto-expired", every request older than ten
// minutes. Expiry is lazy: until a listing runs, an old request can still be
// decided.
//
// Nothing is locked in the server: a decision is one guarded update, so of
// two racing decisions (or a decision and the sweep) exactly one changes the
// row.
//
// Errors carry the client's text and the code of its HTTP status
// (kInvalidArgument 400, kNotFound 404, kInternal 500); the detail of a
// database failure goes to the log. Events are best effort: a failed one is
// ignored and the operation still succeeds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"
#include "events/broadcaster.h"

namespace tolvanix::approvals {

// The most requests either listing returns.
inline constexpr int64_t kListLimit = 50;

// Files a request from the body {"action", "task_id"?, "reason"?,
// "context"?} and returns its id. Records "APPROVAL_REQUESTED" on the
// workspace and, when the workspace has a parent, "APPROVAL_ESCALATED" on
// the parent. InvalidArgument with the binder's text for a body that does
// not bind (no "action", a "context" that is not an object); Internal
// "failed to create approval".
Result<std::string> Create(const Context& ctx, db::Pool& pool, events::EventRecorder& events,
                           std::string_view workspace_id, std::string_view body);

// The workspace's newest requests, newest first: each {"id", "task_id",
// "action", "reason", "status", "decided_by", "decided_at", "created_at"},
// null for NULL columns, times in RFC 3339. Unreadable rows are skipped.
// Internal "query failed".
Result<jsonx::Json> List(const Context& ctx, db::Pool& pool, std::string_view workspace_id);

// Decides a pending request of the workspace from the body {"decision",
// "decided_by"?} (decider "human" when none) and records "APPROVAL_APPROVED"
// or "APPROVAL_DENIED"; returns the decision. InvalidArgument for a body that
// does not bind or "decision must be 'approved' or 'denied'"; NotFound
// "approval not found or already decided" when no pending request of this
// workspace has the id (an id that is not a UUID included); Internal "failed
// to update".
Result<std::string> Decide(const Context& ctx, db::Pool& pool, events::EventRecorder& events,
                           std::string_view workspace_id, std::string_view approval_id,
                           std::string_view body);

// Runs the expiry sweep (its failure is ignored), then lists the pending
// requests of every workspace that has a row, newest first: each {"id",
// "workspace_id", "workspace_name", "action", "reason", "status",
// "created_at"}. Unreadable rows are skipped. Internal "query failed".
Result<jsonx::Json> ListAll(const Context& ctx, db::Pool& pool);

}  // namespace tolvanix::approvals
