#include "wsauth/tokens.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <exception>

#include "base/strings.h"
#include "envx/envx.h"
#include "wsauth/internal.h"

namespace tolvanix::wsauth {

const Sentinel kErrInvalidToken{"invalid or revoked workspace token"};
const Sentinel kErrTokenLimit{"workspace token limit reached"};
const Sentinel kErrTokenScan{"wsauth: scan token"};

namespace {

// Statements on workspace_auth_tokens; a token is live while revoked_at is NULL.
constexpr const char* kInsertTokenSQL =
    "INSERT INTO workspace_auth_tokens (workspace_id, token_hash, prefix) VALUES ($1, $2, $3)";
constexpr const char* kLookupTokenSQL =
    "SELECT t.id, t.workspace_id FROM workspace_auth_tokens t "
    "JOIN workspaces w ON w.id = t.workspace_id "
    "WHERE t.token_hash = $1 AND t.revoked_at IS NULL AND w.status <> 'removed' LIMIT 1";
constexpr const char* kTouchTokenSQL =
    "UPDATE workspace_auth_tokens SET last_used_at = now() WHERE id = $1";
constexpr const char* kRevokeAllSQL =
    "UPDATE workspace_auth_tokens SET revoked_at = now() "
    "WHERE workspace_id = $1 AND revoked_at IS NULL";
constexpr const char* kRevokeOneSQL =
    "UPDATE workspace_auth_tokens SET revoked_at = now() "
    "WHERE id = $1 AND workspace_id = $2 AND revoked_at IS NULL";
constexpr const char* kHasLiveSQL =
    "SELECT EXISTS (SELECT 1 FROM workspace_auth_tokens "
    "WHERE workspace_id = $1 AND revoked_at IS NULL)";
constexpr const char* kHasLiveGlobalSQL =
    "SELECT EXISTS (SELECT 1 FROM workspace_auth_tokens WHERE revoked_at IS NULL)";
constexpr const char* kCountLiveSQL =
    "SELECT count(*) FROM workspace_auth_tokens WHERE workspace_id = $1 AND revoked_at IS NULL";
// Serialises count-then-insert per workspace. The two-key form keeps these
// locks apart from other advisory locks; a hash collision only serialises two
// workspaces' token creations.
constexpr int kTokenLockClass = 0x746b6e;  // "tkn"
constexpr const char* kLockWorkspaceTokensSQL =
    "SELECT pg_advisory_xact_lock($1::int, hashtext($2::text))";
// Times leave the database as microseconds since the epoch, so the text form
// does not depend on the session's DateStyle or TimeZone.
constexpr const char* kListLiveSQL =
    "SELECT id::text, prefix, "
    "(extract(epoch FROM created_at) * 1000000)::bigint, "
    "(extract(epoch FROM last_used_at) * 1000000)::bigint "
    "FROM workspace_auth_tokens WHERE workspace_id = $1 AND revoked_at IS NULL "
    "ORDER BY created_at DESC LIMIT $2 OFFSET $3";

pqxx::binarystring HashParam(std::string_view token) {
  auto h = internal::Sha256(token);
  return pqxx::binarystring(h.data(), h.size());
}

// Unpadded URL-safe Base64 of fresh random bytes: 43 characters for 32 bytes.
Result<std::string> NewTokenText() {
  std::array<unsigned char, kTokenPayloadBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Internal("random source failed");
  }
  std::string b64(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), raw.data(),
                          static_cast<int>(raw.size()));
  b64.resize(static_cast<size_t>(n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  std::replace(b64.begin(), b64.end(), '+', '-');
  std::replace(b64.begin(), b64.end(), '/', '_');
  return b64;
}

void InsertToken(pqxx::work& w, std::string_view workspace_id, std::string_view token) {
  w.exec_params(kInsertTokenSQL, std::string(workspace_id), HashParam(token),
                std::string(token.substr(0, kTokenPrefixLen)));
}

tl::unexpected<Error> InvalidToken() {
  return Fail(Error(kErrInvalidToken, Code::kUnauthenticated));
}

// Steps shared by both validators: look the live token up by hash, check the
// owner when one is expected, then record the use.
Status Validate(const Context& ctx, db::Pool& pool, std::optional<std::string_view> expected,
                std::string_view token) {
  if (token.empty() || (expected.has_value() && expected->empty())) return InvalidToken();
  auto rows = pool.Exec(ctx, kLookupTokenSQL, HashParam(token));
  if (!rows.has_value() || rows->empty()) return InvalidToken();
  std::string id = (*rows)[0][0].c_str();
  if (expected.has_value() && *expected != (*rows)[0][1].c_str()) return InvalidToken();
  (void)pool.Exec(ctx, kTouchTokenSQL, id);
  return Ok();
}

// The single boolean of an EXISTS query, or its failure as it came.
Result<bool> ExistsResult(const Result<pqxx::result>& rows) {
  if (!rows.has_value()) return Fail(rows.error());
  return (*rows)[0][0].as<bool>();
}

timefmt::SysTime FromMicros(int64_t us) { return timefmt::SysTime(std::chrono::microseconds(us)); }

}  // namespace

Result<std::string> IssueToken(const Context& ctx, db::Pool& pool, std::string_view workspace_id) {
  auto token = NewTokenText();
  if (!token.has_value()) return WrapErr("wsauth: generate token", token.error());
  auto st = pool.Tx(ctx, [&](pqxx::work& w) -> Status {
    InsertToken(w, workspace_id, *token);
    return Ok();
  });
  if (!st.has_value()) return WrapErr("wsauth: persist token", st.error());
  return *token;
}

Result<std::string> IssueTokenWithinLimit(const Context& ctx, db::Pool& pool,
                                          std::string_view workspace_id, int limit) {
  auto token = NewTokenText();
  if (!token.has_value()) return WrapErr("wsauth: generate token", token.error());
  auto st = pool.Tx(ctx, [&](pqxx::work& w) -> Status {
    w.exec_params(kLockWorkspaceTokensSQL, kTokenLockClass, std::string(workspace_id));
    auto count = w.exec_params(kCountLiveSQL, std::string(workspace_id))[0][0].as<int64_t>();
    if (count >= limit) return Fail(Error(kErrTokenLimit, Code::kFailedPrecondition));
    InsertToken(w, workspace_id, *token);
    return Ok();
  });
  if (!st.has_value()) {
    if (st.error().Is(kErrTokenLimit)) return Fail(st.error());
    return WrapErr("wsauth: persist token", st.error());
  }
  return *token;
}

Status ValidateToken(const Context& ctx, db::Pool& pool, std::string_view expected_workspace_id,
                     std::string_view token) {
  return Validate(ctx, pool, expected_workspace_id, token);
}

Status ValidateAnyToken(const Context& ctx, db::Pool& pool, std::string_view token) {
  return Validate(ctx, pool, std::nullopt, token);
}

Status RevokeAllForWorkspace(const Context& ctx, db::Pool& pool, std::string_view workspace_id) {
  auto r = pool.Exec(ctx, kRevokeAllSQL, workspace_id);
  if (!r.has_value()) return WrapErr("wsauth: revoke", r.error());
  return Ok();
}

Result<bool> HasAnyLiveToken(const Context& ctx, db::Pool& pool, std::string_view workspace_id) {
  return ExistsResult(pool.Exec(ctx, kHasLiveSQL, workspace_id));
}

Result<bool> HasAnyLiveTokenGlobal(const Context& ctx, db::Pool& pool) {
  return ExistsResult(pool.Exec(ctx, kHasLiveGlobalSQL));
}

std::string BearerTokenFromHeader(std::string_view header_value) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!header_value.starts_with(kPrefix)) return "";
  return std::string(TrimSpace(header_value.substr(kPrefix.size())));
}

Result<std::vector<TokenListItem>> ListLiveTokens(const Context& ctx, db::Pool& pool,
                                                  std::string_view workspace_id, int64_t limit,
                                                  int64_t offset) {
  auto rows = pool.Exec(ctx, kListLiveSQL, workspace_id, limit, offset);
  if (!rows.has_value()) return WrapErr("wsauth: list tokens", rows.error());
  std::vector<TokenListItem> items;
  items.reserve(rows->size());
  try {
    for (const auto& row : *rows) {
      TokenListItem item{row[0].as<std::string>(), row[1].as<std::string>(),
                         FromMicros(row[2].as<int64_t>()), std::nullopt};
      if (!row[3].is_null()) item.last_used_at = FromMicros(row[3].as<int64_t>());
      items.push_back(std::move(item));
    }
  } catch (const std::exception& e) {
    return Fail(
        Error(Code::kInternal, std::string(kErrTokenScan.text) + ": " + e.what(), &kErrTokenScan));
  }
  return items;
}

Result<bool> RevokeToken(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                         std::string_view token_id) {
  auto r = pool.Exec(ctx, kRevokeOneSQL, token_id, workspace_id);
  if (!r.has_value()) return WrapErr("wsauth: revoke token", r.error());
  return r->affected_rows() == 1;
}

bool TestTokensEnabled() {
  if (envx::GetOr("TOLVANIX_ENABLE_TEST_TOKENS", "") == "1") return true;
  return !envx::IsProduction();
}

}  // namespace tolvanix::wsauth
