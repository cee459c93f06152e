/*
 * Answers the HTTP routes that list, reveal, set and delete the secrets of one workspace or the
 * global ones, and the route that reports a workspace's model. A handler checks its input, calls
 * the registry, and writes the answer; each failed step answers with its own error and returns.
 * Changes follow a fixed order: seal the value, store it, ask for restarts, answer 200, so a
 * restart is asked for only once the store has reported a change. The handler keeps references to
 * the pool and tokens and a plain pointer to the restarter, so all three must outlive it.
 */
#include "handlers/secrets.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "httpx/bind.h"
#include "registry/secrets.h"
#include "wsauth/check.h"

namespace tolvanix::handlers {
namespace {

// The affected-workspace query of a global change runs on a context of its
// own, so a client that hangs up does not stop the restarts.
constexpr std::chrono::seconds kAffectedQueryTimeout{30};

// The workspace id rule of the secrets routes: the canonical lower-case
// text form of a UUID. Upper-case hexadecimal is refused.
bool IsWorkspaceUUID(std::string_view s) {
  // With the length fixed at 36, the four dash positions leave groups of 8, 4, 4, 4 and 12 digits.
  // The version and variant digits are not looked at, so an id of zeros and dashes passes.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The :id of a workspace route, or nullopt after answering 400.
std::optional<std::string> WorkspaceID(const httpx::Request& req, httpx::Response& res) {
  // On nullopt the answer is already written, so a caller has to return at once without touching
  // res.
  std::string id = req.Param("id");
  if (!IsWorkspaceUUID(id)) {
    res.Error(400, "invalid workspace ID");
    return std::nullopt;
  }
  return id;
}

struct SecretBody {
  std::string key;
  std::string value;
};

// The body of both set routes, or nullopt after answering 400.
std::optional<SecretBody> BindSecretBody(const httpx::Request& req, httpx::Response& res) {
  SecretBody b;
  // The key rule runs only when binding succeeded, so st keeps the first failure and its message
  // becomes the 400 text.
  auto st = httpx::Bind(req, httpx::Required("key", &b.key), httpx::Required("value", &b.value));
  if (st.has_value()) st = registry::ValidateSecretKey(b.key);
  if (!st.has_value()) {
    res.Error(400, st.error().message());
    return std::nullopt;
  }
  return b;
}

// Works on metadata alone, without opening a value; has_value is constant because an entry stands
// for a stored row. Starting from an explicit array makes an empty listing "[]" rather than null.
jsonx::Json Listing(const std::vector<registry::SecretInfo>& entries) {
  jsonx::Json out = jsonx::Json::array();
  for (const auto& e : entries) {
    out.push_back({{"key", e.key},
                   {"has_value", true},
                   {"scope", registry::ScopeName(e.scope)},
                   {"created_at", timefmt::RFC3339Nano(e.created_at)},
                   {"updated_at", timefmt::RFC3339Nano(e.updated_at)}});
  }
  return out;
}

}  // namespace

SecretsHandler::SecretsHandler(db::Pool& pool, wsauth::Tokens& tokens,
                               registry::Restarter* restarter)
    : pool_(pool), tokens_(tokens), restarter_(restarter) {}

// Single changes and the fan-out of a global change both come through here, so both carry the
// automatic trigger.
void SecretsHandler::StartRestart(const std::string& workspace_id) const {
  if (restarter_ == nullptr) return;
  restarter_->RestartByID(workspace_id, registry::RestartTrigger::kAutomatic);
}

void SecretsHandler::List(httpx::Request& req, httpx::Response& res) const {
  auto id = WorkspaceID(req, res);
  if (!id.has_value()) return;
  auto listing = registry::ListMergedSecretInfo(req.ctx, pool_, *id);
  if (!listing.has_value()) {
    logx::Printf("List secrets error: {}", listing.error().message());
    return res.Error(500, "query failed");
  }
  // A partial failure: the entries still hold the workspace's own keys, so the listing is answered
  // with 200 and the error is only logged. Values refuses in the same situation.
  if (listing->global_error.has_value()) {
    logx::Printf("List global secrets (merged) error: {}", listing->global_error->message());
  }
  res.Json(200, Listing(listing->entries));
}

void SecretsHandler::Values(httpx::Request& req, httpx::Response& res) const {
  auto id = WorkspaceID(req, res);
  if (!id.has_value()) return;
  // Checked here as well as in the route group, because the group also
  // admits same-origin canvas requests without a token.
  if (!wsauth::RequireWorkspaceToken(req, res, tokens_, *id,
                                     wsauth::WorkspaceTokenRefusals("secrets.Values"))) {
    return;
  }

  // Failures come back beside the values that did open. Decrypt failures are looked at first, so
  // when a table error occurs as well, the answer names the failed keys.
  registry::MergedSecrets merged = registry::LoadMergedSecrets(req.ctx, pool_, *id);
  if (!merged.failures.empty()) {
    jsonx::Json failed = jsonx::Json::array();
    for (const auto& f : merged.failures) {
      logx::Printf("secrets.Values: decrypt {} {} failed (version={}): {}",
                   registry::ScopeName(f.scope), f.key, f.version, f.error.message());
      // The client gets scope and key, such as "global:BROKEN"; the version and the error text go
      // to the log only.
      failed.push_back(f.Name());
    }
    return res.Json(
        500, {{"error", "one or more secrets failed to decrypt; refusing to return partial bundle"},
              {"failed_keys", failed}});
  }
  // A table that could not be read would leave keys out of the bundle, and
  // the agent would take the partial bundle for the whole one.
  for (const auto* err : {&merged.global_error, &merged.workspace_error}) {
    if (err->has_value()) {
      logx::Printf("secrets.Values: load secrets of {} failed: {}", *id, (*err)->message());
    }
  }
  if (!merged.Complete()) return res.Error(500, "query failed");
  jsonx::Json out = jsonx::Json::object();
  for (auto& [key, value] : merged.values) out[key] = std::move(value);
  res.Json(200, out);
}

void SecretsHandler::Set(httpx::Request& req, httpx::Response& res) const {
  auto id = WorkspaceID(req, res);
  if (!id.has_value()) return;
  auto body = BindSecretBody(req, res);
  if (!body.has_value()) return;
  // Sealing comes before the write, so a failed encryption leaves the stored row as it was and
  // restarts nothing.
  auto sealed = registry::SealSecret(body->value);
  if (!sealed.has_value()) {
    logx::Printf("Encrypt secret error: {}", sealed.error().message());
    return res.Error(500, "failed to encrypt secret");
  }
  auto saved = registry::UpsertWorkspaceSecret(req.ctx, pool_, *id, body->key, *sealed);
  if (!saved.has_value()) {
    logx::Printf("Set secret error: {}", saved.error().message());
    return res.Error(500, "failed to save secret");
  }
  // Has to follow the save, or the container could come up with the old value.
  StartRestart(*id);
  res.Json(200, {{"status", "saved"}, {"key", body->key}});
}

void SecretsHandler::Delete(httpx::Request& req, httpx::Response& res) const {
  auto id = WorkspaceID(req, res);
  if (!id.has_value()) return;
  std::string key = req.Param("key");
  // The result has two levels: an error means the query failed (500), while false means no row
  // matched (404). Neither restarts anything.
  auto deleted = registry::DeleteWorkspaceSecret(req.ctx, pool_, *id, key);
  if (!deleted.has_value()) return res.Error(500, "failed to delete secret");
  if (!*deleted) return res.Error(404, "secret not found");
  StartRestart(*id);
  res.Json(200, {{"status", "deleted"}, {"key", key}});
}

void SecretsHandler::GetModel(httpx::Request& req, httpx::Response& res) const {
  // No id check here: an id the database cannot read fails the query.
  auto row =
      registry::ReadWorkspaceSecret(req.ctx, pool_, req.Param("id"), registry::kModelProviderKey);
  if (!row.has_value()) return res.Error(500, "query failed");
  // The outer level is the query, the inner one the row. Without a row of its own the workspace
  // gets an empty model and "default"; a global secret of the same key is not consulted.
  if (!row->has_value()) return res.Json(200, {{"model", ""}, {"source", "default"}});
  auto model = registry::OpenSecret(**row);
  if (!model.has_value()) return res.Error(500, "failed to decrypt");
  res.Json(200, {{"model", *model}, {"source", "workspace_secrets"}});
}

void SecretsHandler::ListGlobal(httpx::Request& req, httpx::Response& res) const {
  auto entries = registry::ListGlobalSecretInfo(req.ctx, pool_);
  if (!entries.has_value()) {
    logx::Printf("List global secrets error: {}", entries.error().message());
    return res.Error(500, "query failed");
  }
  res.Json(200, Listing(*entries));
}

void SecretsHandler::SetGlobal(httpx::Request& req, httpx::Response& res) const {
  auto body = BindSecretBody(req, res);
  if (!body.has_value()) return;
  auto sealed = registry::SealSecret(body->value);
  if (!sealed.has_value()) {
    logx::Printf("Encrypt global secret error: {}", sealed.error().message());
    return res.Error(500, "failed to encrypt");
  }
  auto saved = registry::UpsertGlobalSecret(req.ctx, pool_, body->key, *sealed);
  if (!saved.has_value()) {
    logx::Printf("Set global secret error: {}", saved.error().message());
    return res.Error(500, "failed to save");
  }
  // The secret is already stored, so a failure in here is logged and the answer stays 200. The
  // answer does wait for the affected-workspace query.
  restartAllAffectedByGlobalKey(body->key);
  res.Json(200, {{"status", "saved"}, {"key", body->key}, {"scope", "global"}});
}

void SecretsHandler::DeleteGlobal(httpx::Request& req, httpx::Response& res) const {
  std::string key = req.Param("key");
  auto deleted = registry::DeleteGlobalSecret(req.ctx, pool_, key);
  if (!deleted.has_value()) return res.Error(500, "failed to delete");
  if (!*deleted) return res.Error(404, "secret not found");
  // The row is gone by now; the key name alone is enough to find the workspaces.
  restartAllAffectedByGlobalKey(key);
  res.Json(200, {{"status", "deleted"}, {"key", key}, {"scope", "global"}});
}

void SecretsHandler::restartAllAffectedByGlobalKey(const std::string& key) const {
  if (restarter_ == nullptr) return;
  Context ctx = Context::Detached(kAffectedQueryTimeout);
  auto ids = registry::WorkspacesAffectedByGlobalKey(ctx, pool_, key);
  if (!ids.has_value()) {
    logx::Printf("Global secret {}: failed to list affected workspaces for auto-restart: {}", key,
                 ids.error().message());
    return;
  }
  // Leaves before the log line, which would otherwise report a restart of 0 workspaces.
  if (ids->empty()) return;
  logx::Printf("Global secret {} changed: auto-restarting {} workspace(s) to refresh env", key,
               ids->size());
  for (const auto& id : *ids) StartRestart(id);
}

}  // namespace tolvanix::handlers
