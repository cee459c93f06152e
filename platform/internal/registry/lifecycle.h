// The lifecycle of a workspace that already exists: the manual restart, the
// automatic restart other parts trigger (RestartByID), pause and resume of a
// workspace with its subtree, and hibernation.
//
// Every operation changes rows with guarded updates, stops containers through
// the Docker provisioner (when there is one), announces each change and hands
// provisioning (and, after a restart, the restart-context message) to
// background tasks, so the routes answer at once. A "removed" workspace is
// never restarted, resumed or brought back by any of them.
//
// Route operations return the answer's data or an Error whose message is the
// client's text and whose code picks the status: kNotFound 404,
// kFailedPrecondition 409, kUnavailable 503, anything else 500.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"
#include "registry/restart_context.h"
#include "registry/workspace.h"
#include "supervised/supervised.h"

namespace tolvanix::registry {

// How long an automatic restart lets a provisioning run go on before it
// interrupts it.
inline constexpr std::chrono::seconds kRestartProvisioningWait{10};

// Who asks for the automatic restart.
enum class RestartTrigger {
  // The offline callback, secret changes, plugin installs: a hibernated
  // workspace stays asleep.
  kAutomatic,
  // The A2A proxy (a message to a hibernated workspace, or a dead container
  // it has just marked offline): a hibernated workspace is restarted too,
  // while one already "provisioning" is left alone, since an earlier message
  // already brought it up; so a burst of messages causes one wake.
  kWake,
};

// What the lifecycle operations run against besides the workspace deps.
struct LifecycleDeps {
  WorkspaceDeps workspace;
  // One try-lock per workspace, taken only by RestartByID and
  // never waited for. Required by RestartByID.
  supervised::KeyedSingleFlight* restart_locks = nullptr;
  // Delivers the restart-context message (the A2A proxy). Empty: no message.
  RestartContextSend send_restart_context;
  std::chrono::milliseconds provisioning_wait = kRestartProvisioningWait;
  RestartContextTiming restart_context_timing;
};

// The name of the nearest paused ancestor, or nullopt. Ends on a parent_id
// cycle; a failed read counts as no paused ancestor.
std::optional<std::string> isParentPaused(const Context& ctx, db::Pool& pool,
                                          std::string_view workspace_id);

// The optional body of POST /workspaces/:id/restart.
struct RestartRequest {
  std::string template_name;  // "template": a directory inside the configs directory
  bool apply_template = false;
  bool reset = false;
  bool rebuild_config = false;
};
// Reads what it can: a missing body, a body that is no object or a key of
// the wrong type leaves those fields at their zero values.
RestartRequest RestartRequestFromBody(std::string_view body);

struct RestartOutcome {
  std::string config_dir;  // the label of the configuration source
  bool reset_session = false;
};
// The manual restart, in any status but "removed": 404 "workspace not found",
// 409 for a paused ancestor, 503 "provisioner not available"; then the
// runtime sync from the container's config.yaml, the stop, "provisioning"
// with an empty URL and cleared Redis keys, "WORKSPACE_PROVISIONING", and
// provisioning plus the restart-context message in the background.
Result<RestartOutcome> Restart(const Context& ctx, const LifecycleDeps& deps,
                               std::string_view workspace_id, const RestartRequest& request);

// The automatic restart. Does nothing without the Docker provisioner, while
// another automatic restart of the workspace is being set up, or for a
// removed, paused, external or paused-ancestor workspace (hibernated ones
// only for kWake). Waits provisioning_wait first when the workspace is
// provisioning. Works on a context of its own; returns once the background
// work has been started.
void RestartByID(const LifecycleDeps& deps, const std::string& workspace_id,
                 RestartTrigger trigger = RestartTrigger::kAutomatic);

// Pauses the workspace and every descendant reached through workspaces
// neither removed nor paused: the number paused. 404 "workspace not found or
// already paused".
Result<int> Pause(const Context& ctx, const WorkspaceDeps& deps, std::string_view workspace_id);

// Resumes the paused workspace and its descendants reached through paused
// workspaces: the number handed to provisioning. 404 "workspace not found or
// not paused", 503 "provisioner not available", 409 for a paused ancestor.
Result<int> Resume(const Context& ctx, const WorkspaceDeps& deps, std::string_view workspace_id);

enum class HibernateOutcome {
  kHibernated,
  // Nothing changed: active tasks, or no longer "online"/"degraded".
  kNotClaimed,
  // The status moved on while the container was being stopped (removed, or
  // the agent registered again); that status was kept.
  kSuperseded,
  kFailed,  // a database failure (logged); the row may stay "hibernating"
};
// Claims the workspace in one guarded update (online or degraded, no active
// tasks), stops its container, sets "hibernated" with an empty URL, clears
// its Redis keys and announces "WORKSPACE_HIBERNATED".
HibernateOutcome HibernateWorkspace(const Context& ctx, const WorkspaceDeps& deps,
                                    std::string_view workspace_id);

// The hibernation route: 404 "workspace not found or not in a hibernatable
// state (must be online or degraded)"; 409 when the claim changed nothing or
// the status moved on; 500 on a database failure.
Status Hibernate(const Context& ctx, const WorkspaceDeps& deps, std::string_view workspace_id);

}  // namespace tolvanix::registry
