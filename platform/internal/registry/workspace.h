// The workspace record: creation, listing, reading, the status probe,
// update and cascading removal.
//
// Each operation returns the answer's data or an Error whose message is the
// text for the client and whose code says which HTTP status carries it
// (kInvalidArgument 400, kUnauthenticated 401, kPermissionDenied 403,
// kNotFound 404, anything else 500). Details of a failure go to the log,
// never into the message.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"
#include "db/redis.h"
#include "events/broadcaster.h"
#include "registry/access.h"
#include "wsauth/tokens.h"

namespace tolvanix::provisioner {
class Provisioner;
class CPProvisioner;
}  // namespace tolvanix::provisioner
namespace tolvanix::provisionhook {
class Registry;
}

namespace tolvanix::registry {

inline constexpr std::string_view kDefaultRuntime = "langgraph";
// The runtime of a workspace whose agent runs elsewhere and registers itself.
inline constexpr std::string_view kExternalRuntime = "external";

struct CanvasPosition {
  double x = 0;
  double y = 0;
};

// The request that creates a workspace (POST /workspaces) and the input of
// provisioning.
struct CreateWorkspacePayload {
  std::string name;
  std::string role;
  std::string template_name;  // template directory relative to the configs directory
  int tier = 0;               // 0 becomes 1
  std::string model;          // not stored in the row; provisioning writes it into the config
  std::string runtime;        // empty: from the template, else "langgraph"
  bool external = false;
  std::string url;  // the agent URL of an external workspace
  std::string workspace_dir;
  std::string workspace_access;  // "none" (default), "read_only", "read_write"
  std::optional<std::string> parent_id;
  std::optional<int64_t> budget_limit;         // USD cents
  std::map<std::string, std::string> secrets;  // key -> plain value
  CanvasPosition canvas;
};

// Reads the JSON body of POST /workspaces; "name" is required. The error text
// goes to the client.
Result<CreateWorkspacePayload> CreateWorkspacePayloadFromJson(const jsonx::Json& body);

// Name, role, model and runtime as creation and update accept them: no line
// breaks, no YAML-significant characters in name and role, byte lengths
// bounded. Empty values pass.
Status validateWorkspaceFields(std::string_view name, std::string_view role, std::string_view model,
                               std::string_view runtime);

// The id in its canonical 36-character lower-case form when it parses as a
// UUID: the standard forms (hyphenated, braced, "urn:uuid:"-prefixed, 32 hex
// digits) and every other form the database accepts (a hyphen after any
// group of four digits); else "invalid workspace id" (kInvalidArgument).
// The one id parser of the package: the workspace routes and the access rule
// both use it.
Result<std::string> validateWorkspaceID(std::string_view id);

// null for "", else the text.
jsonx::Json nilIfEmpty(std::string_view s);

// The workspace object of one row selected with kWorkspaceSelect.
Result<jsonx::Json> scanWorkspaceRow(const pqxx::row& row);

// Starts a task in the background and returns at once; the task must not
// throw.
using BackgroundRunner = std::function<void(std::string name, std::function<void()> task)>;

// What the operations run against. Every field outlives the background
// tasks started through run_background, which copy the struct.
struct WorkspaceDeps {
  db::Pool& pool;
  db::Redis& redis;
  events::EventRecorder& events;
  // The token checks (provisioning revokes and issues; a removal forgets)
  // and the access rule (a change to the hierarchy forgets its answers).
  wsauth::Tokens& tokens;
  AccessRule& access;
  std::string configs_dir;
  std::string platform_url;
  // AWARENESS_URL, handed to every agent ("" for none).
  std::string awareness_url = "";
  // WORKSPACE_DIR: the host directory of a workspace that names none.
  std::string default_workspace_dir = "";
  // The Docker provisioner; null in control-plane mode or without Docker.
  provisioner::Provisioner* provisioner = nullptr;
  // The control-plane provisioner; it takes precedence for new workspaces.
  provisioner::CPProvisioner* cp_prov = nullptr;
  // The environment-mutator chain; null without plug-ins.
  const provisionhook::Registry* env_mutators = nullptr;
  // Where provisioning runs after creation has answered. Empty: the task
  // runs inline before the operation returns.
  BackgroundRunner run_background;
};

// Hands task to deps.run_background, or runs it inline when that is empty.
void RunBackground(const WorkspaceDeps& deps, std::string name, std::function<void()> task);

struct CreatedWorkspace {
  std::string id;
  std::string status;  // the status the row has when the answer goes out
  bool external = false;
  std::string awareness_namespace;
  std::string workspace_access;
};

// Validates, inserts the row and its secrets in one transaction, records the
// canvas position, announces "WORKSPACE_PROVISIONING", then marks an external
// workspace online or hands the workspace to provisioning in the background:
// the control-plane path when deps.cp_prov is set, else the Docker path when
// deps.provisioner is set, else the row is marked "failed".
Result<CreatedWorkspace> CreateWorkspace(const Context& ctx, const WorkspaceDeps& deps,
                                         CreateWorkspacePayload payload);

// Every workspace not removed, oldest first.
Result<jsonx::Json> ListWorkspaces(const Context& ctx, db::Pool& pool);
// One workspace in any status, without "budget_limit" and "monthly_spend".
Result<jsonx::Json> GetWorkspace(const Context& ctx, db::Pool& pool, std::string_view id);

struct WorkspaceState {
  bool exists = false;
  std::string status;
};
// The status probe for the workspace's own agent: when the workspace holds a
// live token, the Authorization header value must carry one of its tokens.
Result<WorkspaceState> GetWorkspaceState(const Context& ctx, wsauth::Tokens& tokens,
                                         std::string_view id, std::string_view authorization);

struct UpdateOutcome {
  bool needs_restart = false;  // the body named "workspace_dir"
};
// Applies "name", "role", "tier", "parent_id", "runtime", "workspace_dir" and
// the position ("x" and "y" together) from body. Every field is checked
// before anything is written, and the writes go in one transaction, so an
// update is applied whole or not at all. from_agent: the caller sent a bearer
// token, which may not change "tier", "parent_id", "runtime" or
// "workspace_dir".
Result<UpdateOutcome> UpdateWorkspace(const Context& ctx, const WorkspaceDeps& deps,
                                      std::string_view id, const jsonx::Json& body,
                                      bool from_agent);

struct ChildRef {
  std::string id;
  std::string name;
};
struct RemoveOutcome {
  // The workspace has live children and the removal was not confirmed:
  // nothing changed.
  bool needs_confirmation = false;
  std::vector<ChildRef> children;  // the direct children not removed
  int cascade_deleted = 0;         // descendants removed
};
// Marks the workspace and every descendant not yet removed "removed",
// deletes their canvas positions and revokes their tokens in one
// transaction, then per workspace (descendants first) stops the container
// and removes its volumes (with the Docker provisioner), clears the Redis
// keys and announces "WORKSPACE_REMOVED".
Result<RemoveOutcome> RemoveWorkspace(const Context& ctx, const WorkspaceDeps& deps,
                                      std::string_view id, bool confirm);

}  // namespace tolvanix::registry
