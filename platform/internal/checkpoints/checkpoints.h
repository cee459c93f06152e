// Workflow checkpoints: an agent that runs a multi-step workflow records each
// completed step, so that after a restart it can read which steps are done
// and resume after the furthest one. A checkpoint is keyed by workspace,
// workflow id and step name; recording a step again replaces its index and
// payload, moves its completion time and keeps its id. A workflow's steps
// are deleted together.
//
// Concurrent recordings of one step rely on the table's uniqueness
// constraint and one insert-or-update statement: the last one wins.
//
// Errors carry the client's text and the code of its HTTP status
// (kInvalidArgument 400, kNotFound 404, kInternal 500); the detail of a
// database failure goes to the log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"

namespace tolvanix::checkpoints {

// A recorded step.
struct Recorded {
  std::string id;
  std::string workflow_id;
  std::string step_name;
};

// Records a step from the body {"workflow_id", "step_name", "step_index"?
// (0), "payload"? (JSON null)}. InvalidArgument with the binder's text for a
// body that does not bind (missing or empty ids, a "step_index" that is not
// a 32-bit integer); Internal "failed to upsert checkpoint".
Result<Recorded> Upsert(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                        std::string_view body);

// The workflow's checkpoints by step index, highest first: each {"id",
// "workspace_id", "workflow_id", "step_name", "step_index", "completed_at"
// (RFC 3339), "payload"}. Unreadable rows are logged and skipped. NotFound
// "no checkpoints found for workflow" when none is read; Internal "failed to
// list checkpoints".
Result<jsonx::Json> List(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                         std::string_view workflow_id);

// Deletes every checkpoint of the workflow; how many there were. NotFound
// "no checkpoints found for workflow" when none; Internal "failed to delete
// checkpoints".
Result<int64_t> Delete(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                       std::string_view workflow_id);

}  // namespace tolvanix::checkpoints
