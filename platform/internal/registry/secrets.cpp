/*
 * Stores, lists and opens secrets kept in two tables, one for all workspaces and one per
 * workspace. A plain value is sealed into bytes plus an encryption version, both are written in
 * one upsert, and the same pair is read back to open it. Listings take a separate path that
 * selects only names and times. Where the scopes are combined, a workspace's own secret takes the
 * place of a global one with the same key. Database and decryption errors are returned or recorded
 * in the result, except in the transaction overload, which lets pqxx throw.
 */
#include "registry/secrets.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <utility>

#include "crypto/crypto.h"

namespace tolvanix::registry {
namespace {

// The conflict branch replaces the bytes and the version together, since the version tells how the
// bytes are to be opened. created_at is not in the update list, so it keeps the time of the first
// insert. Both overloads of UpsertWorkspaceSecret use this statement.
constexpr const char* kUpsertWorkspaceSecretSQL =
    "INSERT INTO workspace_secrets (workspace_id, key, encrypted_value, encryption_version) "
    "VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (workspace_id, key) DO UPDATE SET encrypted_value = EXCLUDED.encrypted_value, "
    "encryption_version = EXCLUDED.encryption_version, updated_at = now()";
constexpr const char* kUpsertGlobalSecretSQL =
    "INSERT INTO global_secrets (key, encrypted_value, encryption_version) VALUES ($1, $2, $3) "
    "ON CONFLICT (key) DO UPDATE SET encrypted_value = EXCLUDED.encrypted_value, "
    "encryption_version = EXCLUDED.encryption_version, updated_at = now()";
constexpr const char* kDeleteWorkspaceSecretSQL =
    "DELETE FROM workspace_secrets WHERE workspace_id = $1 AND key = $2";
constexpr const char* kDeleteGlobalSecretSQL = "DELETE FROM global_secrets WHERE key = $1";

// Times leave the database as microseconds since the epoch, so the text form
// does not depend on the session's DateStyle or TimeZone.
constexpr const char* kListWorkspaceSecretsSQL =
    "SELECT key, (extract(epoch FROM created_at) * 1000000)::bigint, "
    "(extract(epoch FROM updated_at) * 1000000)::bigint "
    "FROM workspace_secrets WHERE workspace_id = $1 ORDER BY key";
constexpr const char* kListGlobalSecretsSQL =
    "SELECT key, (extract(epoch FROM created_at) * 1000000)::bigint, "
    "(extract(epoch FROM updated_at) * 1000000)::bigint "
    "FROM global_secrets ORDER BY key";

// The three read statements return key, value and version in this order, and ToStored relies on
// those positions.
constexpr const char* kReadGlobalSecretsSQL =
    "SELECT key, encrypted_value, encryption_version FROM global_secrets";
constexpr const char* kReadWorkspaceSecretsSQL =
    "SELECT key, encrypted_value, encryption_version FROM workspace_secrets "
    "WHERE workspace_id = $1";
constexpr const char* kReadWorkspaceSecretSQL =
    "SELECT key, encrypted_value, encryption_version FROM workspace_secrets "
    "WHERE workspace_id = $1 AND key = $2";

// Finds the workspaces that really get their value from the global key: one with its own secret of
// that name is left out because its own value wins. COALESCE keeps rows whose runtime is NULL, as
// NULL <> 'external' is not true and would drop them.
constexpr const char* kAffectedByGlobalKeySQL =
    "SELECT w.id::text FROM workspaces w "
    "WHERE w.status NOT IN ('removed', 'paused') "
    "AND COALESCE(w.runtime, '') <> 'external' "
    "AND NOT EXISTS (SELECT 1 FROM workspace_secrets s WHERE s.workspace_id = w.id AND s.key = $1)";

// Binds the sealed bytes as bytea with an explicit length, so zero bytes and bytes that are not
// valid text are stored unchanged.
pqxx::binarystring Bytes(const std::string& s) { return pqxx::binarystring(s.data(), s.size()); }

timefmt::SysTime FromMicros(int64_t us) { return timefmt::SysTime(std::chrono::microseconds(us)); }

// as<T>() throws on a NULL field for the types used here, so rows are checked with this before
// they are converted.
bool AnyNull(const pqxx::row& row) {
  for (const auto& field : row) {
    if (field.is_null()) return true;
  }
  return false;
}

std::optional<StoredSecret> ToStored(const pqxx::row& row) {
  if (AnyNull(row)) return std::nullopt;
  // The binarystring constructor undoes the escaped text form in which bytea arrives; reading the
  // field as a string would give the escape text and not the stored bytes.
  return StoredSecret{row[0].as<std::string>(), pqxx::binarystring(row[1]).str(), row[2].as<int>()};
}

std::vector<StoredSecret> ToStoredList(const pqxx::result& rows) {
  std::vector<StoredSecret> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // A row with a NULL field is left out of the list without an error, in contrast to the single
    // read in ReadWorkspaceSecret.
    if (auto s = ToStored(row); s.has_value()) out.push_back(std::move(*s));
  }
  return out;
}

// Expects key, created and updated in that order, as both list statements return them. The scope
// comes from the caller because the rows do not carry it.
std::vector<SecretInfo> ToInfoList(const pqxx::result& rows, SecretScope scope) {
  std::vector<SecretInfo> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (AnyNull(row)) continue;
    out.push_back({row[0].as<std::string>(), scope, FromMicros(row[1].as<int64_t>()),
                   FromMicros(row[2].as<int64_t>())});
  }
  return out;
}

// Tells apart a failed statement (an error) and a delete that matched no row (false), so deleting
// an absent secret is not an error.
Result<bool> Deleted(const Result<pqxx::result>& r) {
  if (!r.has_value()) return Fail(r.error());
  return r->affected_rows() > 0;
}

// Opens each row into values, recording the ones that fail.
void MergeInto(MergedSecrets& out, const std::vector<StoredSecret>& rows, SecretScope scope) {
  // A row that does not open is recorded with its scope, key and version, and the loop goes on, so
  // one bad row does not hide the others. It leaves values untouched.
  for (const auto& row : rows) {
    auto plain = OpenSecret(row);
    if (!plain.has_value()) {
      out.failures.push_back({scope, row.key, row.version, plain.error()});
      continue;
    }
    // Assignment overwrites an entry of the same key, so the scope merged last wins.
    // LoadMergedSecrets depends on this.
    out.values[row.key] = std::move(*plain);
  }
}

}  // namespace

std::string_view ScopeName(SecretScope scope) {
  return scope == SecretScope::kGlobal ? "global" : "workspace";
}

// In an environment entry "=" ends the name and NUL ends the whole string, so "A=B" could not be
// passed on as a name. The upserts below do not call this check; it is up to their callers.
Status ValidateSecretKey(std::string_view key) {
  if (key.empty()) return InvalidArgument("secret key must not be empty");
  if (key.find('=') != std::string_view::npos || key.find('\0') != std::string_view::npos) {
    return InvalidArgument("secret key must not contain \"=\" or NUL");
  }
  return Ok();
}

Result<SealedValue> SealSecret(std::string_view plain) {
  // Version and bytes are taken together so a row never pairs one key state
  // with the other's bytes.
  int version = crypto::CurrentEncryptionVersion();
  ASSIGN_OR_RETURN(std::string bytes, crypto::Encrypt(plain));
  return SealedValue{std::move(bytes), version};
}

// The version comes from the row and not from the current setting, so values sealed under an
// earlier version are opened by their own rule.
Result<std::string> OpenSecret(const StoredSecret& row) {
  return crypto::DecryptVersioned(row.stored, row.version);
}

Status UpsertWorkspaceSecret(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                             std::string_view key, const SealedValue& value) {
  auto r = pool.Exec(ctx, kUpsertWorkspaceSecretSQL, workspace_id, key, Bytes(value.bytes),
                     value.version);
  if (!r.has_value()) return Fail(r.error());
  return Ok();
}

// Writes inside a transaction the caller already holds, so the secret can be stored together with
// other changes. Committing is left to the caller, and a failed statement arrives as a pqxx
// exception, not as a Status.
void UpsertWorkspaceSecret(pqxx::transaction_base& tx, std::string_view workspace_id,
                           std::string_view key, const SealedValue& value) {
  tx.exec_params(kUpsertWorkspaceSecretSQL, std::string(workspace_id), std::string(key),
                 Bytes(value.bytes), value.version);
}

Status UpsertGlobalSecret(const Context& ctx, db::Pool& pool, std::string_view key,
                          const SealedValue& value) {
  auto r = pool.Exec(ctx, kUpsertGlobalSecretSQL, key, Bytes(value.bytes), value.version);
  if (!r.has_value()) return Fail(r.error());
  return Ok();
}

Result<bool> DeleteWorkspaceSecret(const Context& ctx, db::Pool& pool,
                                   std::string_view workspace_id, std::string_view key) {
  return Deleted(pool.Exec(ctx, kDeleteWorkspaceSecretSQL, workspace_id, key));
}

Result<bool> DeleteGlobalSecret(const Context& ctx, db::Pool& pool, std::string_view key) {
  return Deleted(pool.Exec(ctx, kDeleteGlobalSecretSQL, key));
}

Result<std::vector<SecretInfo>> ListWorkspaceSecretInfo(const Context& ctx, db::Pool& pool,
                                                        std::string_view workspace_id) {
  ASSIGN_OR_RETURN(auto rows, pool.Exec(ctx, kListWorkspaceSecretsSQL, workspace_id));
  return ToInfoList(rows, SecretScope::kWorkspace);
}

Result<std::vector<SecretInfo>> ListGlobalSecretInfo(const Context& ctx, db::Pool& pool) {
  ASSIGN_OR_RETURN(auto rows, pool.Exec(ctx, kListGlobalSecretsSQL));
  return ToInfoList(rows, SecretScope::kGlobal);
}

// The workspace's own entries come first and the remaining global ones follow, each group sorted
// by key. With own keys A and B and global keys B and C the result is A, B, C, where B has
// workspace scope.
Result<MergedListing> ListMergedSecretInfo(const Context& ctx, db::Pool& pool,
                                           std::string_view workspace_id) {
  MergedListing out;
  ASSIGN_OR_RETURN(out.entries, ListWorkspaceSecretInfo(ctx, pool, workspace_id));
  auto globals = ListGlobalSecretInfo(ctx, pool);
  // Only the global half is optional: its failure is kept in global_error beside the workspace's
  // entries, while a failed workspace read above fails the whole call.
  if (!globals.has_value()) {
    out.global_error = globals.error();
    return out;
  }
  std::set<std::string, std::less<>> own;
  for (const auto& e : out.entries) own.insert(e.key);
  for (auto& g : *globals) {
    // The entry is moved only when it is taken, and own is complete before the list starts to
    // grow.
    if (!own.contains(g.key)) out.entries.push_back(std::move(g));
  }
  return out;
}

Result<std::vector<StoredSecret>> ReadGlobalSecrets(const Context& ctx, db::Pool& pool) {
  ASSIGN_OR_RETURN(auto rows, pool.Exec(ctx, kReadGlobalSecretsSQL));
  return ToStoredList(rows);
}

Result<std::vector<StoredSecret>> ReadWorkspaceSecrets(const Context& ctx, db::Pool& pool,
                                                       std::string_view workspace_id) {
  ASSIGN_OR_RETURN(auto rows, pool.Exec(ctx, kReadWorkspaceSecretsSQL, workspace_id));
  return ToStoredList(rows);
}

Result<std::optional<StoredSecret>> ReadWorkspaceSecret(const Context& ctx, db::Pool& pool,
                                                        std::string_view workspace_id,
                                                        std::string_view key) {
  ASSIGN_OR_RETURN(auto rows, pool.Exec(ctx, kReadWorkspaceSecretSQL, workspace_id, key));
  // No row is a normal answer, an empty optional. A row with a NULL field is an error instead, so
  // a caller does not mistake a damaged secret for an absent one.
  if (rows.empty()) return std::optional<StoredSecret>();
  auto row = ToStored(rows[0]);
  if (!row.has_value()) return Internal("unreadable secret row");
  return row;
}

// Puts the scope in front, as in "global:API_KEY", which keeps failures of the same key in both
// scopes apart.
std::string SecretOpenFailure::Name() const {
  std::string name(ScopeName(scope));
  name += ':';
  name += key;
  return name;
}

// Merges global secrets first and the workspace's own second, so own values overwrite global ones;
// swapping the two blocks would reverse that. Each read can fail without stopping the other, and
// the call itself reports no error, so callers have to look at global_error, workspace_error and
// failures before they treat values as complete.
MergedSecrets LoadMergedSecrets(const Context& ctx, db::Pool& pool, std::string_view workspace_id) {
  MergedSecrets out;
  auto globals = ReadGlobalSecrets(ctx, pool);
  if (globals.has_value()) {
    MergeInto(out, *globals, SecretScope::kGlobal);
  } else {
    out.global_error = globals.error();
  }
  auto own = ReadWorkspaceSecrets(ctx, pool, workspace_id);
  if (own.has_value()) {
    MergeInto(out, *own, SecretScope::kWorkspace);
  } else {
    out.workspace_error = own.error();
  }
  return out;
}

Result<std::vector<std::string>> WorkspacesAffectedByGlobalKey(const Context& ctx, db::Pool& pool,
                                                               std::string_view key) {
  ASSIGN_OR_RETURN(auto rows, pool.Exec(ctx, kAffectedByGlobalKeySQL, key));
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) {
    if (!row[0].is_null()) ids.push_back(row[0].as<std::string>());
  }
  return ids;
}

}  // namespace tolvanix::registry
