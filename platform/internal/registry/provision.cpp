// The provisioning runs: the Docker path and the control-plane path.
#include "registry/provision.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/log.h"
#include "db/keys.h"
#include "models/models.h"
#include "pkg/provisionhook/provisionhook.h"
#include "provisioner/cp_provisioner.h"
#include "registry/paths.h"
#include "wsauth/tokens.h"

namespace tolvanix::registry {
namespace {

// A removal made while provisioning ran is final: it is never turned into
// "failed", which would bring the workspace back into listings and restarts.
constexpr const char* kMarkFailedWithErrorSQL =
    "UPDATE workspaces SET status = 'failed', last_sample_error = $2, updated_at = now() "
    "WHERE id = $1 AND status <> 'removed'";
// Leaves last_sample_error as it was, and takes only the id, so each of the two statements must be
// run with its own number of arguments.
constexpr const char* kMarkFailedSQL =
    "UPDATE workspaces SET status = 'failed', updated_at = now() "
    "WHERE id = $1 AND status <> 'removed'";
// COALESCE turns a NULL column into an empty string, so the reader has one "not set" case to test
// instead of two.
constexpr const char* kAwarenessNamespaceSQL =
    "SELECT COALESCE(awareness_namespace, '') FROM workspaces WHERE id = $1";
// A NULL workspace_access already comes back as "none" here, while a NULL workspace_dir comes back
// empty and is left to the default directory.
constexpr const char* kWorkspaceMountSQL =
    "SELECT COALESCE(workspace_dir, ''), COALESCE(workspace_access, 'none') FROM workspaces "
    "WHERE id = $1";
constexpr const char* kStoreURLSQL = "UPDATE workspaces SET url = $2 WHERE id = $1";

// The one key under which the token sits in the file map. Both paths store it with this key and
// Redact looks it up with the same one, so the two uses have to stay in step.
std::string AuthTokenFile() { return std::string(provisioner::kAuthTokenFile); }

// Failure updates and announcements: their own short deadline, so that the
// expired deadline of a long run cannot swallow them.
Context FreshContext() { return Context::Detached(kFailureUpdateTimeout); }

// The result is dropped: a failed announcement neither stops the caller nor gets logged. The error
// text goes into the event unchanged, so callers must redact outside texts first.
void AnnounceFailed(const WorkspaceDeps& deps, const std::string& id, const std::string& error) {
  (void)deps.events.RecordAndBroadcast(FreshContext(), models::kEventWorkspaceProvisionFailed, id,
                                       {{"error", error}});
}

// Marks the row failed on a fresh context; a failed update is logged with
// the fixed text of the step ("{}" for the id, then "{}" for the error).
void MarkFailed(const WorkspaceDeps& deps, const std::string& id,
                std::optional<std::string_view> sample_error, std::string_view failure_log) {
  // An empty failure_log keeps a failed update silent. A text that is given is a runtime format
  // string, unchecked at compile time, and may use no more than the two arguments passed below.
  Status st = MarkWorkspaceFailed(FreshContext(), deps.pool, id, sample_error);
  if (!st.has_value() && !failure_log.empty()) {
    logx::Printf(fmt::runtime(failure_log), id, st.error().message());
  }
}

// Values shorter than this are left in texts: replacing them would shred
// an error message while hiding next to nothing.
constexpr size_t kMinRedactedLength = 6;
constexpr std::string_view kRedacted = "[redacted]";

// An error text from outside (the mutator chain, the engine, the control
// plane) with every environment value and the workspace token replaced, so
// that a peer that echoes its request cannot put a secret into the log or
// the row.
std::string Redact(std::string text, const std::map<std::string, std::string>& env,
                   const ConfigFiles& files = {}) {
  // The views point into env and files, which stay unchanged during the call. The text is an own
  // copy, so editing it cannot move the values being searched for.
  std::vector<std::string_view> values;
  for (const auto& [key, value] : env) values.push_back(value);
  // The token is covered only when the caller passes the files. PrepareEnv leaves them out because
  // no token has been issued at that point.
  if (auto it = files.find(AuthTokenFile()); it != files.end()) values.push_back(it->second);
  for (std::string_view v : values) {
    // The length is counted in bytes: a value "true" (4) stays in the text, one of 6 bytes or more
    // is replaced. This also skips empty values, which would match at every position.
    if (v.size() < kMinRedactedLength) continue;
    // The search resumes behind the inserted marker. With the value "redacted" and the same word
    // as text, the hit at 0 becomes "[redacted]" and pos moves to 10, the end. Searching again
    // from 0 would find the word inside the marker and grow the text forever.
    for (size_t pos = text.find(v); pos != std::string::npos; pos = text.find(v, pos)) {
      text.replace(pos, v.size(), kRedacted);
      pos += kRedacted.size();
    }
  }
  return text;
}

// Adds the default git identity where the secrets left it out, then runs
// the mutator chain; the chain's error text (redacted) when it refuses.
std::optional<std::string> PrepareEnv(const Context& ctx, const WorkspaceDeps& deps,
                                      const std::string& id, std::string_view workspace_name,
                                      std::map<std::string, std::string>* env) {
  // Runs before the chain, so the mutators see the identity and can still change it. Both steps
  // edit the caller's map in place.
  provisionhook::ApplyAgentGitIdentity(env, workspace_name);
  Status st = provisionhook::Run(deps.env_mutators, ctx, id, env);
  // The result is inverted: no value means the environment was accepted, and any text, even an
  // empty one, means the run must stop.
  if (st.has_value()) return std::nullopt;
  // Redacts with the map as the chain left it, so values that a mutator added before the refusal
  // are covered as well.
  return Redact(st.error().message(), *env);
}

}  // namespace

Status MarkWorkspaceFailed(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                           std::optional<std::string_view> sample_error) {
  // The choice goes by presence, not by content: an empty text that is given overwrites
  // last_sample_error, while nullopt keeps the old one.
  auto r = sample_error.has_value()
               ? pool.Exec(ctx, kMarkFailedWithErrorSQL, workspace_id, *sample_error)
               : pool.Exec(ctx, kMarkFailedSQL, workspace_id);
  // Only a query error counts as failure. The number of updated rows is not looked at, so a
  // workspace that was already removed still gives Ok.
  if (!r.has_value()) return Fail(r.error());
  return Ok();
}

LoadedSecrets loadWorkspaceSecrets(const Context& ctx, db::Pool& pool,
                                   std::string_view workspace_id) {
  MergedSecrets merged = LoadMergedSecrets(ctx, pool, workspace_id);
  // A failed query is logged but never put into out.error, so the callers carry on with whatever
  // the other table supplied.
  if (merged.global_error.has_value()) {
    logx::Printf("loadWorkspaceSecrets: global secrets query failed for {}: {} (proceeding)",
                 workspace_id, merged.global_error->message());
  }
  if (merged.workspace_error.has_value()) {
    logx::Printf("loadWorkspaceSecrets: workspace secrets query failed for {}: {} (proceeding)",
                 workspace_id, merged.workspace_error->message());
  }
  LoadedSecrets out;
  // A secret that cannot be opened is stricter than a failed query: the values merged so far are
  // withheld, so no agent starts with part of its secrets.
  if (!merged.failures.empty()) {
    const SecretOpenFailure& f = merged.failures.front();
    out.error = fmt::format("cannot decrypt {} secret {}: {}", ScopeName(f.scope), f.key,
                            f.error.message());
    // Copies the failure, because f refers into merged, which ends with this function. error and
    // failure are set together, so callers may test either one.
    out.failure = f;
    return out;
  }
  out.env = std::move(merged.values);
  return out;
}

std::string loadAwarenessNamespace(const Context& ctx, db::Pool& pool,
                                   std::string_view workspace_id) {
  // A failed query, a missing row and an empty column all end in the derived namespace, and none
  // of them is logged.
  auto rows = pool.Exec(ctx, kAwarenessNamespaceSQL, workspace_id);
  if (rows.has_value() && !rows->empty()) {
    std::string ns = (*rows)[0][0].as<std::string>();
    if (!ns.empty()) return ns;
  }
  return workspaceAwarenessNamespace(workspace_id);
}

provisioner::WorkspaceConfig buildProvisionerConfig(
    const Context& ctx, const WorkspaceDeps& deps, const std::string& workspace_id,
    const std::string& template_path, ConfigFiles files, const CreateWorkspacePayload& payload,
    std::map<std::string, std::string> env, std::string awareness_namespace,
    bool reset_claude_session) {
  provisioner::WorkspaceConfig cfg;
  cfg.workspace_id = workspace_id;
  cfg.template_path = template_path;
  cfg.config_files = std::move(files);
  cfg.workspace_path = payload.workspace_dir;
  cfg.tier = payload.tier;
  cfg.runtime = payload.runtime;
  cfg.env_vars = std::move(env);
  cfg.platform_url = deps.platform_url;
  cfg.awareness_url = deps.awareness_url;
  cfg.awareness_namespace = std::move(awareness_namespace);
  cfg.workspace_access = payload.workspace_access;
  cfg.reset_claude_session = reset_claude_session;

  // One missing field is enough to run the query, so each field is tested again before it is
  // filled. With "/srv/a" in the payload, no access mode there, and "/srv/b" with "rw" in the row,
  // the result is "/srv/a" with "rw".
  if (cfg.workspace_path.empty() || cfg.workspace_access.empty()) {
    // A failed lookup leaves both to the fallbacks below.
    auto rows = deps.pool.Exec(ctx, kWorkspaceMountSQL, workspace_id);
    if (rows.has_value() && !rows->empty()) {
      if (cfg.workspace_path.empty()) cfg.workspace_path = (*rows)[0][0].as<std::string>();
      if (cfg.workspace_access.empty()) cfg.workspace_access = (*rows)[0][1].as<std::string>();
    }
  }
  // The default directory may itself be empty, in which case the request carries an empty
  // workspace_path.
  if (cfg.workspace_path.empty()) cfg.workspace_path = deps.default_workspace_dir;
  if (cfg.workspace_access.empty()) cfg.workspace_access = "none";
  return cfg;
}

void issueAndInjectToken(const Context& ctx, wsauth::Tokens& tokens, std::string_view workspace_id,
                         provisioner::WorkspaceConfig* cfg) {
  // Revoking has to come before issuing, since it covers every token of the workspace and would
  // otherwise kill the new one too. When it fails, no new token is issued.
  if (auto st = tokens.RevokeAllForWorkspace(ctx, workspace_id); !st.has_value()) {
    logx::Printf(
        "Provisioner: failed to revoke existing tokens for {}: {} — skipping auth-token "
        "injection",
        workspace_id, st.error().message());
    return;
  }
  auto token = wsauth::IssueToken(ctx, tokens.pool(), workspace_id);
  if (!token.has_value()) {
    logx::Printf(
        "Provisioner: failed to issue auth token for {}: {} — skipping auth-token injection",
        workspace_id, token.error().message());
    return;
  }
  // Replaces an entry of the same name that came with the caller's files. Having the token in cfg
  // is also what lets Redact remove it from a later start error.
  cfg->config_files[AuthTokenFile()] = std::move(*token);
  logx::Printf("Provisioner: injected fresh auth token for workspace {} into config volume",
               workspace_id);
}

void provisionWorkspace(const WorkspaceDeps& deps, const std::string& workspace_id,
                        const std::string& template_path, ConfigFiles files,
                        CreateWorkspacePayload payload) {
  provisionWorkspaceOpts(deps, workspace_id, template_path, std::move(files), std::move(payload),
                         false);
}

void provisionWorkspaceOpts(const WorkspaceDeps& deps, const std::string& workspace_id,
                            const std::string& template_path, ConfigFiles files,
                            CreateWorkspacePayload payload, bool reset_claude_session) {
  const std::string& id = workspace_id;
  if (deps.provisioner == nullptr) {
    logx::Printf("Provisioner: no Docker provisioner to start workspace {}", id);
    return;
  }
  // One deadline covers all the steps below, so time spent on secrets, mutators and lookups is no
  // longer available to Start.
  Context ctx = Context::Detached(kProvisionTimeout);

  LoadedSecrets secrets = loadWorkspaceSecrets(ctx, deps.pool, id);
  if (secrets.failure.has_value()) {
    const SecretOpenFailure& f = *secrets.failure;
    // The scope changes only the wording of the log line; both kinds end the run in the same way.
    if (f.scope == SecretScope::kGlobal) {
      logx::Printf(
          "Provisioner: FATAL — failed to decrypt global secret {} (version={}): {} — aborting "
          "provision of workspace {}",
          f.key, f.version, f.error.message(), id);
    } else {
      logx::Printf(
          "Provisioner: FATAL — failed to decrypt workspace secret {} (version={}) for {}: {} — "
          "aborting provision",
          f.key, f.version, id, f.error.message());
    }
    AnnounceFailed(deps, id, secrets.error);
    // The reason travels in the event alone here: nullopt leaves last_sample_error untouched, and
    // the empty log text keeps a failed update silent.
    MarkFailed(deps, id, std::nullopt, "");
    return;
  }

  std::string awareness_namespace = loadAwarenessNamespace(ctx, deps.pool, id);
  std::map<std::string, std::string> env = std::move(secrets.env);
  if (auto refused = PrepareEnv(ctx, deps, id, payload.name, &env); refused.has_value()) {
    logx::Printf("Provisioner: env mutator chain failed for {}: {}", id, *refused);
    AnnounceFailed(deps, id, *refused);
    MarkFailed(deps, id, *refused,
               "Provisioner: failed to mark workspace {} as failed after mutator error: {}");
    return;
  }

  // files, env and the namespace are moved into cfg, so later steps, redaction included, must read
  // them from there.
  provisioner::WorkspaceConfig cfg =
      buildProvisionerConfig(ctx, deps, id, template_path, std::move(files), payload,
                             std::move(env), std::move(awareness_namespace), reset_claude_session);

  // Before the token goes in, so the token file never counts as a source.
  if (!provisioner::ValidateConfigSource(cfg.template_path, cfg.config_files).has_value()) {
    // The volume is asked only when the request brings no usable source. A config.yaml already in
    // it is enough to start, a missing one ends the run, and a failed probe proves neither, so the
    // run goes on.
    auto present = deps.provisioner->VolumeHasFile(ctx, id, "config.yaml");
    if (!present.has_value()) {
      logx::Printf("Provisioner: config.yaml preflight probe failed for {}: {} (proceeding)", id,
                   present.error().message());
    } else if (!*present) {
      std::string msg = fmt::format(
          "cannot start workspace {}: no config.yaml source and config volume is empty — delete "
          "the workspace or provide a template",
          id);
      logx::Printf("Provisioner: {}", msg);
      MarkFailed(deps, id, msg, "Provisioner: failed to mark workspace {} as failed: {}");
      AnnounceFailed(deps, id, msg);
      return;
    }
  }

  // Placed behind the preflight check, so a run that is refused there does not revoke the
  // workspace's existing tokens.
  issueAndInjectToken(ctx, deps.tokens, id, &cfg);

  auto url = deps.provisioner->Start(ctx, cfg);
  if (!url.has_value()) {
    std::string text = Redact(url.error().message(), cfg.env_vars, cfg.config_files);
    logx::Printf("Provisioner: failed to start workspace {}: {}", id, text);
    MarkFailed(deps, id, text, "Provisioner: failed to mark workspace {} as failed: {}");
    AnnounceFailed(deps, id, text);
    return;
  }
  // The row stays "provisioning" until the agent registers.
  if (url->empty()) return;
  // From here on the agent has been started, so a failed write is only logged. The three writes
  // are independent: one failing does not skip the next.
  if (auto r = deps.pool.Exec(ctx, kStoreURLSQL, id, *url); !r.has_value()) {
    logx::Printf("Provisioner: failed to store URL for {}: {}", id, r.error().message());
  }
  if (auto st = db::CacheURL(deps.redis, ctx, id, *url); !st.has_value()) {
    logx::Printf("Provisioner: failed to cache URL for {}: {}", id, st.error().message());
  }
  // This address is derived from the id, not from the URL that Start returned.
  if (auto st = db::CacheInternalURL(deps.redis, ctx, id, provisioner::InternalURL(id));
      !st.has_value()) {
    logx::Printf("Provisioner: failed to cache internal URL for {}: {}", id, st.error().message());
  }
}

void provisionWorkspaceCP(const WorkspaceDeps& deps, const std::string& workspace_id,
                          const std::string& /*template_path*/, ConfigFiles /*files*/,
                          CreateWorkspacePayload payload) {
  const std::string& id = workspace_id;
  if (deps.cp_prov == nullptr) {
    logx::Printf("CPProvisioner: no control-plane provisioner to start workspace {}", id);
    return;
  }
  Context ctx = Context::Detached(kProvisionTimeout);

  LoadedSecrets secrets = loadWorkspaceSecrets(ctx, deps.pool, id);
  if (!secrets.error.empty()) {
    logx::Printf("CPProvisioner: {} for {}", secrets.error, id);
    // Unlike the Docker path, this one writes the secret's failure text into last_sample_error.
    MarkFailed(deps, id, secrets.error, "");
    return;
  }
  std::map<std::string, std::string> env = std::move(secrets.env);
  if (auto refused = PrepareEnv(ctx, deps, id, payload.name, &env); refused.has_value()) {
    logx::Printf("CPProvisioner: env mutator failed for {}: {}", id, *refused);
    MarkFailed(deps, id, *refused, "");
    return;
  }

  // Filled by hand instead of through buildProvisionerConfig: mount, awareness and template fields
  // keep their defaults, and no volume is probed.
  provisioner::WorkspaceConfig cfg;
  cfg.workspace_id = id;
  cfg.tier = payload.tier;
  cfg.runtime = payload.runtime;
  cfg.env_vars = std::move(env);
  cfg.platform_url = deps.platform_url;
  // A machine has no configuration volume: the control-plane provisioner
  // sends the token file's content as WORKSPACE_AUTH_TOKEN. Older tokens stay
  // live, since a machine may still be using one.
  if (auto token = wsauth::IssueToken(ctx, deps.pool, id); !token.has_value()) {
    // Not fatal: the start goes ahead with no token file in cfg.
    logx::Printf("CPProvisioner: failed to issue token for {}: {}", id, token.error().message());
  } else {
    cfg.config_files[AuthTokenFile()] = std::move(*token);
    logx::Printf("CPProvisioner: issued auth token for workspace {}", id);
  }

  auto machine = deps.cp_prov->Start(ctx, cfg);
  if (!machine.has_value()) {
    // The token is in config_files by now, so passing both maps hides it along with the
    // environment values.
    std::string text = Redact(machine.error().message(), cfg.env_vars, cfg.config_files);
    logx::Printf("CPProvisioner: failed to start workspace {}: {}", id, text);
    AnnounceFailed(deps, id, text);
    MarkFailed(deps, id, text, "");
    return;
  }
  // Success writes nothing to the row; the machine's name appears only in this log line.
  logx::Printf("CPProvisioner: workspace {} started as machine {} via control plane", id, *machine);
}

}  // namespace tolvanix::registry
