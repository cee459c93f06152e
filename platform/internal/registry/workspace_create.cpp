// Workspace creation.
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "crypto/uuid.h"
#include "db/keys.h"
#include "models/models.h"
#include "provisioner/provisioner.h"
#include "registry/paths.h"
#include "registry/provision.h"
#include "registry/secrets.h"
#include "registry/workspace.h"

namespace tolvanix::registry {
namespace {

// Creates a workspace in two phases. The first can still refuse: it checks the payload, settles
// tier, runtime and access, seals the secrets and inserts the row with them in one transaction.
// Once that has committed the call succeeds, and later trouble shows only in the log or in the
// returned status. The second phase then takes one of three ways: an external workspace is marked
// online, a provisioner gets a task through RunBackground, or, with neither, the configuration is
// saved and the row marked failed.
constexpr const char* kInsertWorkspaceSQL =
    "INSERT INTO workspaces (id, name, role, tier, runtime, awareness_namespace, status, "
    "parent_id, workspace_dir, workspace_access, budget_limit) "
    "VALUES ($1, $2, $3, $4, $5, $6, 'provisioning', $7, $8, $9, $10)";
// A plain insert is enough because the id has just been generated.
constexpr const char* kInsertCanvasSQL =
    "INSERT INTO canvas_layouts (workspace_id, x, y) VALUES ($1, $2, $3)";
constexpr const char* kExternalOnlineWithURLSQL =
    "UPDATE workspaces SET url = $2, status = 'online', updated_at = now() WHERE id = $1";
// Used when no URL was given; it leaves the url column untouched instead of writing an empty
// string.
constexpr const char* kExternalOnlineSQL =
    "UPDATE workspaces SET status = 'online', updated_at = now() WHERE id = $1";
constexpr const char* kUpsertConfigSQL =
    "INSERT INTO workspace_config (workspace_id, data) VALUES ($1, $2::jsonb) "
    "ON CONFLICT (workspace_id) DO UPDATE SET data = EXCLUDED.data";

// This longer text goes to the row through MarkWorkspaceFailed, while the shorter one below goes
// out with the event.
constexpr const char* kNoDockerSampleError =
    "Docker not available — workspace containers require a Docker daemon or external "
    "provisioning.";
constexpr const char* kNoDockerEventError = "Docker not available on this platform instance";

constexpr const char* kFailedToCreate = "failed to create workspace";

// Lets optional columns hold NULL for "not given" rather than an empty string.
std::optional<std::string> NullIfEmpty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// The runtime a template's config.yaml names: the rest of the first line
// that, trimmed, begins with "runtime:", taken verbatim; "" when there is none
// or the file cannot be read.
std::string TemplateRuntime(const std::string& template_path, const std::string& template_name) {
  // Two layers: the outer result fails when the file cannot be read, and the inner optional is
  // empty when no line matches.
  auto value = ConfigLineValue(template_path + "/config.yaml", "runtime:");
  if (!value.has_value()) {
    logx::Printf("Create: could not read config.yaml for template {}: {}",
                 logx::Quote(template_name), value.error().message());
    // An unreadable template does not stop creation; the empty text makes CreateWorkspace fall
    // back to kDefaultRuntime.
    return "";
  }
  return value->value_or("");
}

bool IsDirectory(const std::string& path) {
  // The error_code overload turns a missing or inaccessible path into false instead of an
  // exception.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// What provisioning starts from: the named template's directory, else the
// runtime's "-default" directory, else generated files.
struct ProvisionSource {
  // Empty when the generated files are used; when it is set, files is empty.
  std::string template_path;
  ConfigFiles files;
};
ProvisionSource ChooseSource(const WorkspaceDeps& deps, const std::string& id,
                             const CreateWorkspacePayload& p, const std::string& template_path) {
  // Without a named template the generated files are used directly; the runtime's default
  // directory is tried only in place of a named template that is missing.
  if (!template_path.empty()) {
    if (IsDirectory(template_path)) return {template_path, {}};
    logx::Printf("Create: template {} not found, falling back for {}", logx::Quote(p.template_name),
                 p.name);
    // The runtime may be client text and becomes part of a path, hence the sanitizing. A sanitized
    // "langgraph" leads to langgraph-default under configs_dir.
    std::string fallback =
        (std::filesystem::path(deps.configs_dir) / (sanitizeRuntime(p.runtime) + "-default"))
            .string();
    if (IsDirectory(fallback)) return {fallback, {}};
  }
  return {"", ensureDefaultConfig(id, p)};
}

// Runs the provisioning path of the provisioner in use in the background,
// on copies of everything it needs.
void StartProvisioning(const WorkspaceDeps& deps, const std::string& id,
                       const std::string& template_path, const CreateWorkspacePayload& p) {
  // Chosen before the task is handed over, so the directory checks are done by the time creation
  // answers.
  ProvisionSource src = ChooseSource(deps, id, p, template_path);
  // Everything is captured by value because the caller's objects may be gone when the task runs;
  // the copied deps still refer to the same pool, Redis client and caches. It is mutable because
  // the body moves its captures out, so a given copy of the task can run only once.
  auto task = [deps, id, src = std::move(src), p]() mutable {
    if (deps.cp_prov != nullptr) {
      provisionWorkspaceCP(deps, id, src.template_path, std::move(src.files), std::move(p));
    } else {
      provisionWorkspace(deps, id, src.template_path, std::move(src.files), std::move(p));
    }
  };
  RunBackground(deps, "provision " + id, std::move(task));
}

// Where the insert transaction was when it failed.
enum class TxStep { kBegin, kInsert, kSecret, kCommit };

// A secret after encryption. Sealing is finished before the transaction opens, so a failed
// encryption leaves no row behind.
struct SealedSecret {
  std::string key;
  SealedValue value;
};

Status InsertWorkspace(const Context& ctx, db::Pool& pool, const std::string& id,
                       const CreateWorkspacePayload& p, const std::vector<SealedSecret>& secrets) {
  // Advanced inside the callback just before each stage, so that after a failure the switch below
  // can tell where it happened and choose the log line and the client text.
  TxStep step = TxStep::kBegin;
  // Points into the caller's vector, which outlives this call; it stays null when there are no
  // secrets.
  const std::string* secret_key = nullptr;
  Status st = pool.Tx(ctx, [&](pqxx::work& w) -> Status {
    step = TxStep::kInsert;
    w.exec_params(kInsertWorkspaceSQL, id, p.name, NullIfEmpty(p.role), p.tier, p.runtime,
                  workspaceAwarenessNamespace(id), p.parent_id, NullIfEmpty(p.workspace_dir),
                  p.workspace_access, p.budget_limit);
    step = TxStep::kSecret;
    for (const auto& s : secrets) {
      secret_key = &s.key;
      UpsertWorkspaceSecret(w, id, s.key, s.value);
    }
    // The commit itself happens after the callback has returned, so the step has to be set here
    // for a commit failure to be recognised.
    step = TxStep::kCommit;
    return Ok();
  });
  if (st.has_value()) return Ok();
  const std::string& msg = st.error().message();
  switch (step) {
    case TxStep::kBegin:
      logx::Printf("Create workspace: begin tx error: {}", msg);
      return Internal(kFailedToCreate);
    case TxStep::kInsert:
      logx::Printf("Create workspace error: {}", msg);
      return Internal(kFailedToCreate);
    case TxStep::kSecret:
      logx::Printf("Create workspace {}: failed to persist secret {}: {}", id,
                   logx::Quote(*secret_key), msg);
      // The pointer is set whenever this case is reached, because the secret stage can fail only
      // inside the loop. The client learns the key, while the database's message stays in the log.
      return Internal("failed to save secret: " + *secret_key);
    case TxStep::kCommit:
      break;
  }
  logx::Printf("Create workspace {}: transaction commit failed: {}", id, msg);
  return Internal(kFailedToCreate);
}

// An external workspace goes online at once; its status afterwards.
std::string MarkExternalOnline(const Context& ctx, const WorkspaceDeps& deps, const std::string& id,
                               const CreateWorkspacePayload& p) {
  auto updated = p.url.empty() ? deps.pool.Exec(ctx, kExternalOnlineSQL, id)
                               : deps.pool.Exec(ctx, kExternalOnlineWithURLSQL, id, p.url);
  if (!updated.has_value()) {
    // The row stays "provisioning", so nothing announces it online.
    logx::Printf("External workspace: failed to mark {} online: {}", id, updated.error().message());
    // Returned as a status and not as an error, because the row exists and the client should see
    // the state it is in.
    return "provisioning";
  }
  // The cache is filled only after the row holds the URL, and a cache failure leaves the workspace
  // online.
  if (!p.url.empty()) {
    if (auto c = db::CacheURL(deps.redis, ctx, id, p.url); !c.has_value()) {
      logx::Printf("External workspace: failed to cache URL for {}: {}", id, c.error().message());
    }
  }
  (void)deps.events.RecordAndBroadcast(ctx, models::kEventWorkspaceOnline, id,
                                       {{"name", p.name}, {"external", true}});
  logx::Printf("Created external workspace {} ({}) at {}", p.name, id, p.url);
  return "online";
}

// Without any provisioner the configuration is kept for a later start and
// the workspace is marked failed; its status afterwards.
std::string MarkNoProvisioner(const Context& ctx, const WorkspaceDeps& deps, const std::string& id,
                              const CreateWorkspacePayload& p) {
  jsonx::Json config = {
      {"name", p.name}, {"runtime", p.runtime}, {"tier", p.tier}, {"template", p.template_name}};
  // Kept for a later start when it can be; the workspace is marked failed either way.
  (void)deps.pool.Exec(ctx, kUpsertConfigSQL, id, jsonx::Dump(config));
  // If even this write fails, the row keeps the status it was inserted with, which is why the
  // function answers "provisioning" in that case.
  Status failed = MarkWorkspaceFailed(ctx, deps.pool, id, kNoDockerSampleError);
  (void)deps.events.RecordAndBroadcast(ctx, models::kEventWorkspaceProvisionFailed, id,
                                       {{"error", kNoDockerEventError}});
  logx::Printf("Create: no Docker daemon — workspace {} config persisted, marked failed", id);
  return failed.has_value() ? "failed" : "provisioning";
}

}  // namespace

void RunBackground(const WorkspaceDeps& deps, std::string name, std::function<void()> task) {
  if (deps.run_background) {
    deps.run_background(std::move(name), std::move(task));
  } else {
    // With no runner the caller waits for the task, so creation answers only after provisioning
    // has returned.
    task();
  }
}

Result<CreatedWorkspace> CreateWorkspace(const Context& ctx, const WorkspaceDeps& deps,
                                         CreateWorkspacePayload p) {
  // Everything up to the insert may return an error freely, since nothing has been stored yet.
  RETURN_IF_ERROR(validateWorkspaceFields(p.name, p.role, p.model, p.runtime));
  // A key becomes an environment variable of the agent.
  for (const auto& [key, value] : p.secrets) RETURN_IF_ERROR(ValidateSecretKey(key));

  // Generated here and not by the database, because log lines, secrets, the awareness namespace
  // and the generated config need it too.
  const std::string id = crypto::NewUUIDv4();
  // Only 0, the value of an omitted tier, is replaced; other numbers pass through.
  if (p.tier == 0) p.tier = 1;

  std::string template_path;
  if (!p.template_name.empty()) {
    // The name comes from the client, so it must resolve to a place inside configs_dir. The reason
    // for a refusal is logged and the client gets a general text.
    auto confined = resolveInsideRoot(deps.configs_dir, p.template_name);
    if (!confined.has_value()) {
      logx::Printf("Create: invalid template path {}: {}", logx::Quote(p.template_name),
                   confined.error().message());
      return InvalidArgument("invalid template");
    }
    template_path = std::move(*confined);
  }
  // An external workspace is recognised by its runtime everywhere else (the
  // health sweep would otherwise try to start a container for it).
  if (p.external) {
    // Overrides whatever runtime the client asked for.
    p.runtime = kExternalRuntime;
  } else if (p.runtime.empty() && !template_path.empty()) {
    p.runtime = TemplateRuntime(template_path, p.template_name);
  }
  // The order is the requested runtime, then the template's, then the default. If the template
  // directory is missing and no runtime was given, this yields "langgraph", and ChooseSource then
  // looks for langgraph-default before generating files.
  if (p.runtime.empty()) p.runtime = kDefaultRuntime;

  if (!p.workspace_dir.empty()) RETURN_IF_ERROR(validateWorkspaceDir(p.workspace_dir));
  // Has to precede the check below, which judges the access mode together with the directory, and
  // the insert, which stores the mode.
  if (p.workspace_access.empty()) p.workspace_access = "none";
  RETURN_IF_ERROR(provisioner::ValidateWorkspaceAccess(p.workspace_access, p.workspace_dir));

  std::vector<SealedSecret> sealed;
  sealed.reserve(p.secrets.size());
  for (const auto& [key, value] : p.secrets) {
    auto s = SealSecret(value);
    if (!s.has_value()) {
      logx::Printf("Create workspace {}: failed to encrypt secret {}: {}", id, logx::Quote(key),
                   s.error().message());
      // Returning at the first failure drops the secrets sealed so far; none of them has been
      // written.
      return Internal("failed to encrypt secret: " + key);
    }
    sealed.push_back({key, std::move(*s)});
  }
  // The payload must be final here: the row stores the tier, runtime and access mode settled
  // above, and provisioning later gets the same values.
  RETURN_IF_ERROR(InsertWorkspace(ctx, deps.pool, id, p, sealed));

  // From here on the workspace exists; every step is best effort.
  if (auto c = deps.pool.Exec(ctx, kInsertCanvasSQL, id, p.canvas.x, p.canvas.y); !c.has_value()) {
    // The missing layout row is made good by the upsert in UpdateWorkspace the first time the
    // workspace is moved.
    logx::Printf("Create: canvas layout insert failed for {} (workspace will appear at 0,0): {}",
                 id, c.error().message());
  }
  (void)deps.events.RecordAndBroadcast(ctx, models::kEventWorkspaceProvisioning, id,
                                       {{"name", p.name}, {"tier", p.tier}});

  // Starts with the status the insert wrote; the external and no-provisioner branches replace it
  // with what they achieved.
  CreatedWorkspace out{id, "provisioning", p.external, workspaceAwarenessNamespace(id),
                       p.workspace_access};
  // Tested first, so an external workspace never gets a container, even when a provisioner is
  // configured.
  if (p.external) {
    out.status = MarkExternalOnline(ctx, deps, id, p);
  } else if (deps.cp_prov != nullptr || deps.provisioner != nullptr) {
    // Must come after the commit, because the background task may start at once and the row has to
    // be visible to other connections by then.
    StartProvisioning(deps, id, template_path, p);
  } else {
    out.status = MarkNoProvisioner(ctx, deps, id, p);
  }
  return out;
}

}  // namespace tolvanix::registry
