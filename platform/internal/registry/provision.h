// Provisioning: turns a workspace row that its caller has already set to
// "provisioning" (and announced) into a starting agent, through the Docker
// provisioner or the control plane; and the rules that decide what a
// workspace's configuration volume receives (the known-runtime check and the
// generated config.yaml; the template lookups are in paths.h).
//
// The provisioning routines block for up to kProvisionTimeout, so callers
// run them as background tasks after answering (WorkspaceDeps::
// run_background). Their outcome reaches clients only through the row's
// status, last_sample_error and "WORKSPACE_PROVISION_FAILED". Every failure
// update and announcement runs on a fresh context of its own, so an expired
// provisioning deadline cannot leave a workspace stuck in "provisioning".
// Decrypted secrets and tokens never appear in a log line, an event or
// last_sample_error.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/postgres.h"
#include "provisioner/provisioner.h"
#include "registry/secrets.h"
#include "registry/workspace.h"
#include "wsauth/tokens.h"

namespace tolvanix::registry {

// Relative path inside /configs -> bytes.
using ConfigFiles = std::map<std::string, std::string>;

// The deadline of one provisioning run, on a context no request cancels.
inline constexpr std::chrono::seconds kProvisionTimeout = provisioner::kProvisionTimeout;
// The bound of each failure update and announcement.
inline constexpr std::chrono::seconds kFailureUpdateTimeout{10};

// The runtimes sanitizeRuntime keeps (not the image table of the Docker
// provisioner: "codex" is here, "gemini-cli" is not).
inline constexpr std::array<std::string_view, 8> kKnownRuntimes = {
    "langgraph", "claude-code", "openclaw", "crewai", "autogen", "deepagents", "hermes", "codex"};

// The Docker path. Needs deps.provisioner. Secrets, git identity and the
// environment mutators make the environment; the configuration source is
// checked (an empty configuration volume without template or config.yaml
// fails the workspace); a fresh workspace token goes into the files as
// ".auth_token"; then Start, and the agent's URL is stored and cached. The
// row stays "provisioning" on success until the agent registers.
// Of the payload, name, tier, runtime, workspace_dir and workspace_access
// are read.
void provisionWorkspaceOpts(const WorkspaceDeps& deps, const std::string& workspace_id,
                            const std::string& template_path, ConfigFiles files,
                            CreateWorkspacePayload payload, bool reset_claude_session);
// provisionWorkspaceOpts without a session reset.
void provisionWorkspace(const WorkspaceDeps& deps, const std::string& workspace_id,
                        const std::string& template_path, ConfigFiles files,
                        CreateWorkspacePayload payload);
// The control-plane path. Needs deps.cp_prov. The template and files are
// accepted and ignored: only the id, tier, runtime, environment and platform
// URL reach the control plane, plus a workspace token issued before the
// start (older tokens stay live) and sent as WORKSPACE_AUTH_TOKEN.
void provisionWorkspaceCP(const WorkspaceDeps& deps, const std::string& workspace_id,
                          const std::string& template_path, ConfigFiles files,
                          CreateWorkspacePayload payload);

// A workspace's secrets as environment variables by the merge rule (all
// global secrets, then the workspace's own over them). A table that cannot
// be queried contributes nothing (logged); unreadable rows are skipped.
struct LoadedSecrets {
  std::map<std::string, std::string> env;
  // "" on success; else "cannot decrypt global secret %s: %v" or "cannot
  // decrypt workspace secret %s: %v" for the first row (globals first) that
  // failed to open, and env is empty.
  std::string error;
  std::optional<SecretOpenFailure> failure;  // that row
};
LoadedSecrets loadWorkspaceSecrets(const Context& ctx, db::Pool& pool,
                                   std::string_view workspace_id);

// The row's awareness_namespace, or workspaceAwarenessNamespace(id) when it
// is NULL or empty or cannot be read.
std::string loadAwarenessNamespace(const Context& ctx, db::Pool& pool,
                                   std::string_view workspace_id);

// The Docker start request. The host directory and access mode come from
// the payload, else from the row (read only when the payload lacks one of
// them), else deps.default_workspace_dir and "none".
provisioner::WorkspaceConfig buildProvisionerConfig(
    const Context& ctx, const WorkspaceDeps& deps, const std::string& workspace_id,
    const std::string& template_path, ConfigFiles files, const CreateWorkspacePayload& payload,
    std::map<std::string, std::string> env, std::string awareness_namespace,
    bool reset_claude_session);

// Revokes the workspace's live tokens and issues a new one into
// cfg->config_files[".auth_token"]. A failure is logged and leaves the files
// without a token; it never stops provisioning.
void issueAndInjectToken(const Context& ctx, wsauth::Tokens& tokens, std::string_view workspace_id,
                         provisioner::WorkspaceConfig* cfg);

// The trimmed runtime when it is one of kKnownRuntimes; else "langgraph"
// (an unknown one is logged, an empty one is not).
std::string sanitizeRuntime(std::string_view raw);

// The text as one double-quoted YAML scalar on one line: line feeds become
// blanks, carriage returns go, and the rest is quoted as "%q" does, with
// non-printable characters and invalid bytes escaped.
std::string yamlQuote(std::string_view s);

// The generated configuration of a workspace without a template: exactly
// "config.yaml" with name, description (the role), version, tier, runtime
// (sanitized), model (the payload's, else the runtime's default) and the
// runtime's block. The text ends with a line end, so callers may append
// further top-level keys.
ConfigFiles ensureDefaultConfig(std::string_view workspace_id,
                                const CreateWorkspacePayload& payload);

// Sets status "failed" and updated_at, and last_sample_error when a text is
// given (else it is left as it was), unless the workspace was removed.
Status MarkWorkspaceFailed(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                           std::optional<std::string_view> sample_error);

}  // namespace tolvanix::registry
