/*
 * Restarts, pauses, resumes and hibernates workspaces by moving the row's status and the container
 * together. Restart, RestartByID and Pause stop the container before they write the new status,
 * while hibernation first claims the row with an interim status. Stopping takes time, so the
 * UPDATE statements repeat a status condition and the code reads their row counts to notice a
 * change made meanwhile. Restarts and resumes end by handing provisioning to background tasks, so
 * they return before the container is up. Events and Redis keys are handled after the status
 * write.
 */
#include "registry/lifecycle.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "db/keys.h"
#include "models/models.h"
#include "provisioner/provisioner.h"
#include "registry/lookup.h"
#include "registry/paths.h"
#include "registry/provision.h"

namespace tolvanix::registry {
namespace {

// Selects removed rows too; Restart refuses those itself. The three restart lookups share one
// column order, which Target is filled from by position.
constexpr const char* kRestartLookupSQL =
    "SELECT status, name, tier, COALESCE(runtime, 'langgraph') FROM workspaces WHERE id = $1";
// Leaves out paused and hibernated rows, so an automatic restart does not start a workspace that
// was stopped on purpose.
constexpr const char* kAutoRestartLookupSQL =
    "SELECT status, name, tier, COALESCE(runtime, 'langgraph') FROM workspaces "
    "WHERE id = $1 AND status NOT IN ('removed', 'paused', 'hibernated')";
// Differs from the automatic lookup only in letting hibernated rows through, since waking those is
// its purpose.
constexpr const char* kWakeLookupSQL =
    "SELECT status, name, tier, COALESCE(runtime, 'langgraph') FROM workspaces "
    "WHERE id = $1 AND status NOT IN ('removed', 'paused')";
constexpr const char* kSetRuntimeSQL = "UPDATE workspaces SET runtime = $2 WHERE id = $1";
// Never over a removal that happened meanwhile.
constexpr const char* kSetProvisioningSQL =
    "UPDATE workspaces SET status = 'provisioning', url = '', updated_at = now() "
    "WHERE id = $1 AND status <> 'removed'";

// The parent id is cast to text so that it can be read as a string and bound again for the next
// step up.
constexpr const char* kAncestorSQL =
    "SELECT status, name, parent_id::text FROM workspaces WHERE id = $1";

constexpr const char* kPauseLookupSQL =
    "SELECT status, name FROM workspaces WHERE id = $1 AND status NOT IN ('removed', 'paused')";
// Level by level below the workspace, only through rows neither removed nor
// paused. Each row has one parent, so a parent_id cycle reached from the
// workspace passes through the workspace itself; excluding it ends the walk.
constexpr const char* kPauseDescendantsSQL =
    "WITH RECURSIVE tree (id, name, depth, created_at) AS ("
    "  SELECT id, name, 1, created_at FROM workspaces"
    "  WHERE parent_id = $1 AND status NOT IN ('removed', 'paused')"
    "  UNION ALL"
    "  SELECT w.id, w.name, t.depth + 1, w.created_at FROM workspaces w"
    "  JOIN tree t ON w.parent_id = t.id"
    "  WHERE w.status NOT IN ('removed', 'paused') AND w.id <> $1"
    ") SELECT id::text, name FROM tree ORDER BY depth, created_at";
// Zero changed rows is not checked by Pause; the condition alone keeps a removed workspace
// removed.
constexpr const char* kSetPausedSQL =
    "UPDATE workspaces SET status = 'paused', url = '', updated_at = now() "
    "WHERE id = $1 AND status <> 'removed'";

constexpr const char* kResumeLookupSQL =
    "SELECT name, tier, COALESCE(runtime, 'langgraph') FROM workspaces "
    "WHERE id = $1 AND status = 'paused'";
// As the pause walk, through paused rows only.
constexpr const char* kResumeDescendantsSQL =
    "WITH RECURSIVE tree (id, name, tier, runtime, depth, created_at) AS ("
    "  SELECT id, name, tier, COALESCE(runtime, 'langgraph'), 1, created_at FROM workspaces"
    "  WHERE parent_id = $1 AND status = 'paused'"
    "  UNION ALL"
    "  SELECT w.id, w.name, w.tier, COALESCE(w.runtime, 'langgraph'), t.depth + 1, w.created_at"
    "  FROM workspaces w JOIN tree t ON w.parent_id = t.id"
    "  WHERE w.status = 'paused' AND w.id <> $1"
    ") SELECT id::text, name, tier, runtime FROM tree ORDER BY depth, created_at";
// Only a workspace still paused: one removed meanwhile is not brought back.
constexpr const char* kSetResumedSQL =
    "UPDATE workspaces SET status = 'provisioning', updated_at = now() "
    "WHERE id = $1 AND status = 'paused'";

// Only tells an unsuitable workspace from a busy one for the route's answer; the claim below tests
// the status again.
constexpr const char* kHibernateLookupSQL =
    "SELECT name, tier FROM workspaces WHERE id = $1 AND status IN ('online', 'degraded')";
// The one claim: the route and the monitor cannot both take a workspace, and
// one that reported active tasks is left alone.
constexpr const char* kHibernateClaimSQL =
    "UPDATE workspaces SET status = 'hibernating', updated_at = now() "
    "WHERE id = $1 AND status IN ('online', 'degraded') AND active_tasks = 0 "
    "RETURNING name, tier";
// Succeeds only while the claim still stands. HibernateWorkspace reads zero changed rows as a sign
// that another change took over.
constexpr const char* kSetHibernatedSQL =
    "UPDATE workspaces SET status = 'hibernated', url = '', updated_at = now() "
    "WHERE id = $1 AND status = 'hibernating'";

constexpr const char* kProvisionerNotAvailable = "provisioner not available";
constexpr const char* kLookupFailed = "lookup failed";

namespace fs = std::filesystem;

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Null columns read as an empty string, because converting a null field with as() throws.
std::string Text(const pqxx::field& f) { return f.is_null() ? "" : f.as<std::string>(); }
int Int(const pqxx::field& f) { return f.is_null() ? 0 : f.as<int>(); }

// One workspace as the restarts and resume read it.
struct Target {
  std::string id;
  // The status as it was read, before the restart changes it.
  std::string status;
  std::string name;
  int tier = 0;
  // The stored runtime at first; Restart replaces it when config.yaml names another.
  std::string runtime;

  // Carries over only name, tier and runtime; the payload's other fields keep their defaults.
  CreateWorkspacePayload Payload() const {
    CreateWorkspacePayload p;
    p.name = name;
    p.tier = tier;
    p.runtime = runtime;
    return p;
  }
  jsonx::Json NameAndTier() const { return {{"name", name}, {"tier", tier}}; }
};

// The canonical id, or the route's not-found refusal: no workspace has an
// id that is not a UUID.
Result<std::string> RouteID(std::string_view id, const char* not_found) {
  auto canonical = validateWorkspaceID(id);
  // The validator's own error is dropped, so a malformed id and an unknown one give the client the
  // same answer.
  if (!canonical.has_value()) return NotFound(not_found);
  return canonical;
}

// The one-row lookup of a route: NotFound with the route's text, or 500
// "lookup failed" with the detail in the log.
Result<pqxx::row> LookupRow(const Context& ctx, db::Pool& pool, const char* sql,
                            const std::string& id, const char* op, const char* not_found) {
  auto rows = pool.Exec(ctx, sql, id);
  if (!rows.has_value()) {
    logx::Printf("{}: lookup error for {}: {}", op, id, rows.error().message());
    return Internal(kLookupFailed);
  }
  if (rows->empty()) return NotFound(not_found);
  // The row may outlive the local result: a pqxx::row shares ownership of the data it points into.
  return (*rows)[0];
}

// Shared by Restart and Resume, so that both refuse with the same code and text.
Error PausedAncestor(const std::string& name) {
  return Error(Code::kFailedPrecondition,
               fmt::format("parent workspace {} is paused — resume it first", logx::Quote(name)));
}

// Stops the container (with the Docker provisioner), sets "provisioning" with
// an empty URL, clears the Redis keys, so an expiry of the old liveness key
// cannot mark the new container offline, and announces the change. False
// when the workspace was removed meanwhile: then nothing more is done.
bool MarkRestarting(const Context& ctx, const WorkspaceDeps& deps, const Target& t) {
  // The outcome of the stop is ignored, so a container that is already gone does not block the
  // restart.
  if (deps.provisioner != nullptr) (void)deps.provisioner->Stop(ctx, t.id);
  auto updated = deps.pool.Exec(ctx, kSetProvisioningSQL, t.id);
  // Only an update that ran and matched no row means removal. A failed query does not stop the
  // restart.
  if (updated.has_value() && updated->affected_rows() == 0) {
    logx::Printf("Restart: {} was removed meanwhile — not restarting it", t.id);
    return false;
  }
  db::ClearWorkspaceKeys(deps.redis, ctx, t.id);
  (void)deps.events.RecordAndBroadcast(ctx, models::kEventWorkspaceProvisioning, t.id,
                                       t.NameAndTier());
  return true;
}

// Captures the restart-context data now, then starts provisioning and the
// message's delivery as two background tasks.
void StartRestartWork(const Context& ctx, const LifecycleDeps& deps, const Target& t,
                      std::string template_path, bool reset_session) {
  const WorkspaceDeps& ws = deps.workspace;
  std::optional<restartContextData> data;
  // Loaded only when there is a sender, and before provisioning is started, so the message
  // describes the workspace as it was before the new run.
  if (deps.send_restart_context) data = loadRestartContextData(ctx, ws.pool, t.id);
  // The task can outlive this call, so it owns copies of the dependencies, id, path and payload
  // instead of referring to the caller's.
  RunBackground(ws, "provision " + t.id,
                [ws, id = t.id, template_path = std::move(template_path), p = t.Payload(),
                 reset_session]() mutable {
                  provisionWorkspaceOpts(ws, id, template_path, {}, std::move(p), reset_session);
                });
  if (!data.has_value()) return;
  // Here the pool is captured as a pointer, so it must outlive the task.
  RunBackground(ws, "restart-context " + t.id,
                [pool = &ws.pool, send = deps.send_restart_context, id = t.id,
                 data = std::move(*data), timing = deps.restart_context_timing]() mutable {
                  sendRestartContext(*pool, send, id, std::move(data), timing);
                });
}

// The runtime that the container's config.yaml names, when it differs from
// the current one: the rest of its first "runtime:" line, trimmed.
std::optional<std::string> ConfigRuntime(const Context& ctx, provisioner::Provisioner& prov,
                                         const Target& t) {
  // An unreadable file means no change: the restart keeps the stored runtime.
  auto text = prov.ExecRead(ctx, provisioner::ContainerName(t.id), "/configs/config.yaml");
  if (!text.has_value()) return std::nullopt;
  std::string_view all = *text;
  // Walks the text line by line. In "name: a\nruntime: x" the first newline is at 7, so pos
  // becomes 8; the next search finds none, the rest is taken as the last line, and the loop ends
  // after it.
  for (size_t pos = 0; pos <= all.size();) {
    size_t end = all.find('\n', pos);
    std::string_view line =
        TrimSpace(all.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (line.starts_with("runtime:")) {
      std::string value(TrimSpace(line.substr(std::string_view("runtime:").size())));
      // The first "runtime:" line decides. When it is empty or equal to the current runtime, later
      // lines are not looked at.
      if (value.empty() || value == t.runtime) return std::nullopt;
      // The agent can write this file: hold it to the rule every stored
      // runtime follows.
      if (auto st = validateWorkspaceFields("", "", "", value); !st.has_value()) {
        logx::Printf("Restart: ignoring runtime {} in config.yaml for {}: {}", logx::Quote(value),
                     t.name, st.error().message());
        return std::nullopt;
      }
      return value;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

// Where the restarted workspace's configuration comes from.
struct ConfigSource {
  std::string template_path;  // "": the existing configuration volume is reused
  std::string label;
};

// Tries the sources in order: the requested template or, without a request, one found by the
// workspace's name; then the org template if rebuild_config is set; then the runtime's default
// template if apply_template is set. A later source is tried only while no path was found, and
// with none the existing volume is reused.
ConfigSource ChooseRestartSource(const WorkspaceDeps& deps, const Target& t,
                                 const std::string& runtime_before_sync,
                                 const RestartRequest& req) {
  const std::string& configs = deps.configs_dir;
  ConfigSource src{"", "existing-volume"};
  std::string name = req.template_name;
  std::string dir;
  if (!name.empty()) {
    // A caller-supplied name stays inside the configs directory.
    auto inside = resolveInsideRoot(configs, name);
    if (inside.has_value()) {
      dir = *inside;
    } else {
      // A name that leads outside the directory is dropped. It does not fall back to the search by
      // workspace name, only to the later sources.
      name.clear();
    }
  } else {
    name = findTemplateByName(configs, t.name);
    if (!name.empty()) dir = configs + "/" + name;
  }
  // A name without a matching directory leaves src at the existing volume, so the later sources
  // still get their turn.
  if (!name.empty() && IsDirectory(dir)) src = {dir, name};

  if (src.template_path.empty() && req.rebuild_config) {
    OrgTemplate org = resolveOrgTemplate(configs, t.name);
    if (!org.path.empty()) {
      logx::Printf("Restart: rebuild_config — using org-template {} for {} ({})", org.label, t.name,
                   t.id);
      src = {org.path, org.label};
    }
  }
  if (!src.template_path.empty()) {
    logx::Printf("Restart: using template {} for {} ({})", src.template_path, t.name, t.id);
  } else {
    logx::Printf("Restart: reusing existing config volume for {} ({})", t.name, t.id);
  }
  logx::Printf("Restart: workspace {} ({}) runtime={}", t.name, t.id, logx::Quote(t.runtime));

  // Built from the runtime the row held before config.yaml was read: a row with "langgraph" looks
  // for "langgraph-default" even if t.runtime has since been replaced.
  if (src.template_path.empty() && req.apply_template && !runtime_before_sync.empty()) {
    // The runtime is stored text: confined like a caller's template name.
    std::string default_name = runtime_before_sync + "-default";
    auto inside = resolveInsideRoot(configs, default_name);
    if (inside.has_value() && IsDirectory(*inside)) {
      logx::Printf("Restart: applying template {} (runtime change)", default_name);
      src = {*inside, default_name};
    }
  }
  return src;
}

// The lock-free checks of RestartByID: the row it may restart, or nullopt.
std::optional<Target> AutoRestartTarget(const Context& ctx, db::Pool& pool, const std::string& id,
                                        RestartTrigger trigger) {
  auto rows =
      pool.Exec(ctx, trigger == RestartTrigger::kWake ? kWakeLookupSQL : kAutoRestartLookupSQL, id);
  // A failed lookup counts as no target: an automatic restart has no client to report it to.
  if (!rows.has_value() || rows->empty()) return std::nullopt;
  const pqxx::row& row = (*rows)[0];
  Target t{id, Text(row[0]), Text(row[1]), Int(row[2]), Text(row[3])};
  if (t.runtime == kExternalRuntime) return std::nullopt;
  // Same rule as in Restart, but without a message: a workspace under a paused ancestor stays down
  // until that ancestor is resumed.
  if (isParentPaused(ctx, pool, id).has_value()) return std::nullopt;
  return t;
}

// One workspace of a paused or resumed subtree. Tier and runtime are filled only for a resume,
// which needs them to provision.
struct SubtreeMember {
  std::string id;
  std::string name;
  int tier = 0;
  std::string runtime = "";
};

// The workspace's descendants found by a walk query; a failed query gives
// none, an unreadable row is skipped.
std::vector<SubtreeMember> Descendants(const Context& ctx, db::Pool& pool, const char* sql,
                                       const std::string& id, bool with_payload) {
  std::vector<SubtreeMember> out;
  auto rows = pool.Exec(ctx, sql, id);
  if (!rows.has_value()) {
    logx::Printf("Subtree walk failed for {}: {}", id, rows.error().message());
    return out;
  }
  for (const auto& row : *rows) {
    if (row[0].is_null() || row[1].is_null()) continue;
    SubtreeMember m{row[0].as<std::string>(), row[1].as<std::string>()};
    // The pause walk selects only id and name, so columns 2 and 3 exist only for the resume walk;
    // the flag must match the query passed in.
    if (with_payload) {
      m.tier = Int(row[2]);
      m.runtime = Text(row[3]);
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

// Climbs from parent to parent and returns the name of the nearest paused ancestor. A null name
// comes back as an empty string, so callers must test has_value and not the text.
std::optional<std::string> isParentPaused(const Context& ctx, db::Pool& pool,
                                          std::string_view workspace_id) {
  std::string id(workspace_id);
  auto ref = LookUpWorkspace(ctx, pool, id);
  // A failed lookup, an unknown workspace and a root all count as not paused, so only an ancestor
  // actually read as paused blocks a restart or resume.
  if (!ref.has_value() || !ref->has_value() || !(*ref)->parent_id.has_value()) return std::nullopt;
  std::string parent = *(*ref)->parent_id;
  std::set<std::string> seen = {id};
  // Stops when a parent was seen before. With A under B and B under A, starting at A: B is
  // inserted and read, its parent A is already in the set, and the walk ends.
  while (seen.insert(parent).second) {
    auto up = pool.Exec(ctx, kAncestorSQL, parent);
    if (!up.has_value() || up->empty()) return std::nullopt;
    const pqxx::row& row = (*up)[0];
    if (Text(row[0]) == "paused") return Text(row[1]);
    if (row[2].is_null()) return std::nullopt;
    parent = row[2].as<std::string>();
  }
  return std::nullopt;  // a parent_id cycle without a paused member
}

// Lenient on purpose of its result type: a body that is empty, malformed or not an object gives a
// request with all defaults, not an error.
RestartRequest RestartRequestFromBody(std::string_view body) {
  RestartRequest req;
  auto parsed = jsonx::Parse(body);
  if (!parsed.has_value() || !parsed->is_object()) return req;
  const jsonx::Json& obj = *parsed;
  req.template_name = jsonx::GetString(obj, "template");
  auto flag = [&obj](const char* key) {
    auto it = obj.find(key);
    // Only a JSON true sets a flag; "true" as a string or the number 1 counts as false.
    return it != obj.end() && it->is_boolean() && it->get<bool>();
  };
  req.apply_template = flag("apply_template");
  req.reset = flag("reset");
  req.rebuild_config = flag("rebuild_config");
  return req;
}

// Makes its refusals first, in the order not found, paused ancestor, no provisioner, so a refused
// request has changed nothing. The container is touched only after these checks.
Result<RestartOutcome> Restart(const Context& ctx, const LifecycleDeps& deps,
                               std::string_view workspace_id, const RestartRequest& request) {
  constexpr const char* kNotFound = "workspace not found";
  const WorkspaceDeps& ws = deps.workspace;
  ASSIGN_OR_RETURN(std::string id, RouteID(workspace_id, kNotFound));
  ASSIGN_OR_RETURN(pqxx::row row,
                   LookupRow(ctx, ws.pool, kRestartLookupSQL, id, "Restart", kNotFound));
  Target t{id, Text(row[0]), Text(row[1]), Int(row[2]), Text(row[3])};
  // A removed workspace stays removed; its id names no workspace any more.
  if (t.status == "removed") return NotFound(kNotFound);
  auto ancestor = isParentPaused(ctx, ws.pool, id);
  if (ancestor.has_value()) return Fail(PausedAncestor(*ancestor));
  if (ws.provisioner == nullptr) return Unavailable(kProvisionerNotAvailable);

  // Kept because t.runtime may be overwritten below, while the choice of a default template needs
  // the old value.
  const std::string runtime_before_sync = t.runtime;
  // Must run before MarkRestarting, which stops the container this file is read from.
  auto synced = ConfigRuntime(ctx, *ws.provisioner, t);
  if (synced.has_value()) {
    logx::Printf("Restart: runtime changed in config.yaml {}→{} for {}", logx::Quote(t.runtime),
                 logx::Quote(*synced), t.name);
    // The restart uses config.yaml's runtime even when the row keeps the old one.
    (void)ws.pool.Exec(ctx, kSetRuntimeSQL, id, *synced);
    t.runtime = std::move(*synced);
  }
  if (!MarkRestarting(ctx, ws, t)) return NotFound(kNotFound);

  ConfigSource src = ChooseRestartSource(ws, t, runtime_before_sync, request);
  if (request.reset) {
    logx::Printf("Restart: reset=true — will discard claude-sessions volume for {} ({})", t.name,
                 id);
  }
  // An empty template path tells provisioning to reuse the existing configuration volume.
  StartRestartWork(ctx, deps, t, src.template_path, request.reset);
  // Reports what was started, not that the new container is up.
  return RestartOutcome{src.label, request.reset};
}

// Restarts a workspace without a client waiting, so each refusal is a plain return. It reuses the
// configuration volume and keeps the sessions; only the trigger decides whether a hibernated
// workspace qualifies.
void RestartByID(const LifecycleDeps& deps, const std::string& workspace_id,
                 RestartTrigger trigger) {
  const WorkspaceDeps& ws = deps.workspace;
  if (ws.provisioner == nullptr || deps.restart_locks == nullptr) return;
  // TryLock does not wait: of two overlapping calls for one workspace, the second gives up,
  // because the first is already restarting it.
  auto lock = deps.restart_locks->TryLock(workspace_id);
  if (!lock.has_value()) {
    logx::Printf("Auto-restart: skipping {} — restart already in progress", workspace_id);
    return;
  }
  // No caller's cancellation reaches the restart.
  Context ctx = Context::Detached();
  std::optional<Target> t = AutoRestartTarget(ctx, ws.pool, workspace_id, trigger);
  if (!t.has_value()) return;
  // A wake has nothing to do when provisioning is under way. Other triggers wait for
  // provisioning_wait first and then restart over it.
  if (t->status == "provisioning") {
    if (trigger == RestartTrigger::kWake) return;  // already coming up
    logx::Printf("Auto-restart: interrupting provisioning for {} ({})", t->name, t->id);
    (void)ctx.WaitFor(deps.provisioning_wait);
  }
  logx::Printf("Auto-restart: restarting {} ({}) runtime={} (was: {})", t->name, t->id,
               logx::Quote(t->runtime), t->status);
  if (!MarkRestarting(ctx, ws, *t)) return;
  StartRestartWork(ctx, deps, *t, "", false);
}

// Works without a provisioner too; then only the rows, keys and events change. The count returned
// covers the workspace and its listed descendants, so one with three descendants gives 4.
Result<int> Pause(const Context& ctx, const WorkspaceDeps& deps, std::string_view workspace_id) {
  constexpr const char* kNotFound = "workspace not found or already paused";
  ASSIGN_OR_RETURN(std::string id, RouteID(workspace_id, kNotFound));
  ASSIGN_OR_RETURN(pqxx::row row,
                   LookupRow(ctx, deps.pool, kPauseLookupSQL, id, "Pause", kNotFound));
  // The name is column 1 here because the pause lookup selects the status first; the resume lookup
  // starts with the name.
  std::vector<SubtreeMember> list = {{id, Text(row[1])}};
  for (auto& d : Descendants(ctx, deps.pool, kPauseDescendantsSQL, id, false)) {
    list.push_back(std::move(d));
  }
  // Failures are not allowed to end the loop, or the rest of the subtree would keep running under
  // a paused parent.
  for (const SubtreeMember& m : list) {
    if (deps.provisioner != nullptr) (void)deps.provisioner->Stop(ctx, m.id);
    (void)deps.pool.Exec(ctx, kSetPausedSQL, m.id);  // the pause goes on through the subtree
    // Cleared for the same reason as in a restart: a liveness key left to expire must not mark the
    // paused workspace offline.
    db::ClearWorkspaceKeys(deps.redis, ctx, m.id);
    (void)deps.events.RecordAndBroadcast(ctx, models::kEventWorkspacePaused, m.id,
                                         {{"name", m.name}});
  }
  logx::Printf("Paused workspace {} ({}) + {} children", list[0].name, id, list.size() - 1);
  return static_cast<int>(list.size());
}

// Reverses Pause for the workspace and the paused rows reached below it. Unlike Pause it needs a
// provisioner, and it checks for one before changing any row, since a resumed workspace has to get
// a container.
Result<int> Resume(const Context& ctx, const WorkspaceDeps& deps, std::string_view workspace_id) {
  constexpr const char* kNotFound = "workspace not found or not paused";
  ASSIGN_OR_RETURN(std::string id, RouteID(workspace_id, kNotFound));
  ASSIGN_OR_RETURN(pqxx::row row,
                   LookupRow(ctx, deps.pool, kResumeLookupSQL, id, "Resume", kNotFound));
  if (deps.provisioner == nullptr) return Unavailable(kProvisionerNotAvailable);
  // An ancestor still paused refuses the resume, so a subtree is brought back from its topmost
  // paused workspace.
  auto ancestor = isParentPaused(ctx, deps.pool, id);
  if (ancestor.has_value()) return Fail(PausedAncestor(*ancestor));

  std::vector<SubtreeMember> list = {{id, Text(row[0]), Int(row[1]), Text(row[2])}};
  for (auto& d : Descendants(ctx, deps.pool, kResumeDescendantsSQL, id, true)) {
    list.push_back(std::move(d));
  }
  // Counts only the members handed to provisioning: of three listed, with one removed before its
  // update, the result is 2.
  int resumed = 0;
  for (const SubtreeMember& m : list) {
    auto updated = deps.pool.Exec(ctx, kSetResumedSQL, m.id);
    // No longer paused (removed, say): left as it is.
    if (updated.has_value() && updated->affected_rows() == 0) continue;
    // Built for its Payload and NameAndTier helpers; the status is not used by either.
    Target t{m.id, "paused", m.name, m.tier, m.runtime};
    (void)deps.events.RecordAndBroadcast(ctx, models::kEventWorkspaceProvisioning, m.id,
                                         t.NameAndTier());
    // The dependencies are captured by copy because provisioning goes on after the route has
    // returned.
    RunBackground(deps, "provision " + m.id, [deps, id = m.id, p = t.Payload()]() mutable {
      provisionWorkspace(deps, id, "", {}, std::move(p));
    });
    ++resumed;
  }
  logx::Printf("Resuming workspace {} ({}) + {} children", list[0].name, id, list.size() - 1);
  return resumed;
}

// Claims the row, stops the container, then marks it hibernated. The interim "hibernating" status
// makes a second caller's claim fail while the container is still stopping. The outcome tells the
// caller which step ended the attempt.
HibernateOutcome HibernateWorkspace(const Context& ctx, const WorkspaceDeps& deps,
                                    std::string_view workspace_id) {
  std::string id(workspace_id);
  auto claimed = deps.pool.Exec(ctx, kHibernateClaimSQL, id);
  if (!claimed.has_value()) {
    logx::Printf("Hibernate: atomic claim failed for {}: {}", id, claimed.error().message());
    return HibernateOutcome::kFailed;
  }
  // No row matched: the workspace is unknown, is not online or degraded, or reported active tasks.
  if (claimed->empty()) return HibernateOutcome::kNotClaimed;
  const pqxx::row& row = (*claimed)[0];
  // A null name falls back to the id so that the log lines and the event still identify the
  // workspace.
  std::string name = row[0].is_null() ? id : row[0].as<std::string>();
  int tier = Int(row[1]);

  logx::Printf("Hibernate: stopping container for {} ({})", name, id);
  if (deps.provisioner != nullptr) (void)deps.provisioner->Stop(ctx, id);
  auto marked = deps.pool.Exec(ctx, kSetHibernatedSQL, id);
  if (!marked.has_value()) {
    logx::Printf("Hibernate: failed to mark hibernated for {}: {}", id, marked.error().message());
    return HibernateOutcome::kFailed;
  }
  // The status was changed while the container stopped. The keys and events now belong to that
  // change, so neither is touched here.
  if (marked->affected_rows() == 0) {
    logx::Printf(
        "Hibernate: {} left \"hibernating\" while its container stopped — keeping its status", id);
    return HibernateOutcome::kSuperseded;
  }
  // Done only after "hibernated" is stored, so a superseded attempt does not clear keys that a
  // newer start may have set.
  db::ClearWorkspaceKeys(deps.redis, ctx, id);
  (void)deps.events.RecordAndBroadcast(ctx, models::kEventWorkspaceHibernated, id,
                                       {{"name", name}, {"tier", tier}});
  logx::Printf("Hibernate: workspace {} ({}) is now hibernated", name, id);
  return HibernateOutcome::kHibernated;
}

// The route's form of HibernateWorkspace: it validates the id, separates not found from a
// conflict, and turns each outcome into a status.
Status Hibernate(const Context& ctx, const WorkspaceDeps& deps, std::string_view workspace_id) {
  constexpr const char* kNotFound =
      "workspace not found or not in a hibernatable state (must be online or degraded)";
  ASSIGN_OR_RETURN(std::string id, RouteID(workspace_id, kNotFound));
  // Only the row's existence matters here; its name and tier are read again by the claim.
  RETURN_IF_ERROR(LookupRow(ctx, deps.pool, kHibernateLookupSQL, id, "Hibernate", kNotFound));
  switch (HibernateWorkspace(ctx, deps, id)) {
    case HibernateOutcome::kHibernated:
      return Ok();
    case HibernateOutcome::kNotClaimed:
      // The lookup just succeeded, so an unclaimed row either has active tasks or changed status
      // between the two queries.
      return FailedPrecondition(
          "workspace not hibernated: it has active tasks or is no longer online or degraded");
    case HibernateOutcome::kSuperseded:
      return FailedPrecondition("workspace not hibernated: its status changed meanwhile");
    // Leaves the switch for the general error below; the detail was logged where the query failed.
    case HibernateOutcome::kFailed:
      break;
  }
  return Internal("hibernate failed");
}

}  // namespace tolvanix::registry
