// Workspace and global secrets: the two tables, their writers and readers,
// and the merge rule that turns them into an agent's environment.
//
// Every writer stores the bytes crypto::Encrypt produced together with
// crypto::CurrentEncryptionVersion() taken at the same moment (SealSecret
// does both); every reader opens a value with crypto::DecryptVersioned and
// the row's version (OpenSecret). Values never appear in error texts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "db/postgres.h"

namespace tolvanix::registry {

// The workspace secret that names the model of the workspace's agent.
inline constexpr std::string_view kModelProviderKey = "MODEL_PROVIDER";

enum class SecretScope { kWorkspace, kGlobal };
// "workspace" or "global".
std::string_view ScopeName(SecretScope scope);

// A key becomes an environment variable name: an empty key, or one holding
// "=" or NUL, would set a different variable (or none), so it is refused
// (kInvalidArgument with a fixed text).
Status ValidateSecretKey(std::string_view key);

// A value as stored: Encrypt's output and the version in force for it.
struct SealedValue {
  std::string bytes;
  int version = 0;
};
// Encrypt's error is returned unchanged.
Result<SealedValue> SealSecret(std::string_view plain);

// A stored row as read back.
struct StoredSecret {
  std::string key;
  std::string stored;  // encrypted_value
  int version = 0;     // encryption_version
};
// DecryptVersioned of the row.
Result<std::string> OpenSecret(const StoredSecret& row);

// Upsert on (workspace_id, key): a new row, or the value and version
// replaced and updated_at set to now (created_at stays).
Status UpsertWorkspaceSecret(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                             std::string_view key, const SealedValue& value);
// The same statement inside a caller's transaction (workspace creation, org
// import); pqxx errors are thrown, so Pool::Tx rolls back and reports them.
void UpsertWorkspaceSecret(pqxx::transaction_base& tx, std::string_view workspace_id,
                           std::string_view key, const SealedValue& value);
// Upsert on key, as above.
Status UpsertGlobalSecret(const Context& ctx, db::Pool& pool, std::string_view key,
                          const SealedValue& value);

// Whether a row was deleted.
Result<bool> DeleteWorkspaceSecret(const Context& ctx, db::Pool& pool,
                                   std::string_view workspace_id, std::string_view key);
Result<bool> DeleteGlobalSecret(const Context& ctx, db::Pool& pool, std::string_view key);

// One listing entry: never a value.
struct SecretInfo {
  std::string key;
  SecretScope scope = SecretScope::kWorkspace;
  timefmt::SysTime created_at;
  timefmt::SysTime updated_at;
};

// Ordered by key; unreadable rows are skipped.
Result<std::vector<SecretInfo>> ListWorkspaceSecretInfo(const Context& ctx, db::Pool& pool,
                                                        std::string_view workspace_id);
Result<std::vector<SecretInfo>> ListGlobalSecretInfo(const Context& ctx, db::Pool& pool);

// The workspace's keys followed by the global keys it does not hide.
struct MergedListing {
  std::vector<SecretInfo> entries;
  // The global query failed: entries hold the workspace's keys only.
  std::optional<Error> global_error;
};
// Two queries. Fails only when the workspace query fails.
Result<MergedListing> ListMergedSecretInfo(const Context& ctx, db::Pool& pool,
                                           std::string_view workspace_id);

// All rows of a table (no order), unreadable rows skipped.
Result<std::vector<StoredSecret>> ReadGlobalSecrets(const Context& ctx, db::Pool& pool);
Result<std::vector<StoredSecret>> ReadWorkspaceSecrets(const Context& ctx, db::Pool& pool,
                                                       std::string_view workspace_id);
// One workspace row; nullopt when there is none.
Result<std::optional<StoredSecret>> ReadWorkspaceSecret(const Context& ctx, db::Pool& pool,
                                                        std::string_view workspace_id,
                                                        std::string_view key);

// A row whose value could not be opened.
struct SecretOpenFailure {
  SecretScope scope = SecretScope::kWorkspace;
  std::string key;
  int version = 0;
  Error error{Code::kInternal, ""};
  // "global:KEY" or "workspace:KEY".
  std::string Name() const;
};

// The merge rule: all global secrets first, then the workspace's own, a
// workspace key replacing a global key of the same name.
struct MergedSecrets {
  std::map<std::string, std::string> values;  // key -> plaintext
  // In reading order (globals first). A global that fails is listed even
  // when a workspace key replaces it.
  std::vector<SecretOpenFailure> failures;
  // A table that could not be read contributes nothing; its error is here.
  std::optional<Error> global_error;
  std::optional<Error> workspace_error;

  // Every row was read and opened.
  bool Complete() const {
    return failures.empty() && !global_error.has_value() && !workspace_error.has_value();
  }
};
// Two queries; never fails as a whole (see the error fields).
MergedSecrets LoadMergedSecrets(const Context& ctx, db::Pool& pool, std::string_view workspace_id);

// The workspaces a change of a global key reaches: not "removed" or
// "paused", runtime not "external" (NULL counts as not external), and no
// workspace secret of the same key hiding the global one.
Result<std::vector<std::string>> WorkspacesAffectedByGlobalKey(const Context& ctx, db::Pool& pool,
                                                               std::string_view key);

}  // namespace tolvanix::registry
