// Workspace bearer tokens: issue, validate, revoke and list. Only the SHA-256
// of a token is stored (table workspace_auth_tokens); the text is handed to
// the caller once. Token texts never appear in log lines or error messages.
// Handlers that check a caller themselves use the rule of wsauth/check.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "db/postgres.h"

namespace tolvanix::wsauth {

inline constexpr size_t kTokenPayloadBytes = 32;
inline constexpr size_t kTokenPrefixLen = 8;
// Most live tokens per workspace that the create route allows.
inline constexpr int kMaxTokensPerWorkspace = 50;

// The one error of both validators: "invalid or revoked workspace token"
// (code kUnauthenticated).
extern const Sentinel kErrInvalidToken;
// IssueTokenWithinLimit: the workspace already holds the limit of live tokens
// (code kFailedPrecondition).
extern const Sentinel kErrTokenLimit;
// ListLiveTokens: a row could not be read (code kInternal).
extern const Sentinel kErrTokenScan;

// Creates a token for the workspace, stores its hash and prefix and returns
// the 43-character text. The workspace is not looked up; callers pass an
// existing id. Errors "wsauth: generate token: ...", "wsauth: persist token: ...".
Result<std::string> IssueToken(const Context& ctx, db::Pool& pool, std::string_view workspace_id);

// As IssueToken, but only while the workspace holds fewer than `limit` live
// tokens; kErrTokenLimit otherwise. Count and insert run in one transaction
// under a per-workspace lock, so concurrent callers never pass the limit.
Result<std::string> IssueTokenWithinLimit(const Context& ctx, db::Pool& pool,
                                          std::string_view workspace_id, int limit);

// Whether the workspace holds a live token (its status is not consulted).
// A database failure is returned as it came.
Result<bool> HasAnyLiveToken(const Context& ctx, db::Pool& pool, std::string_view workspace_id);
// Whether any live token exists in any workspace.
Result<bool> HasAnyLiveTokenGlobal(const Context& ctx, db::Pool& pool);

// The text after an exact "Bearer " prefix, trimmed of surrounding white
// space; "" for anything else.
std::string BearerTokenFromHeader(std::string_view header_value);

// One live token as the list route shows it.
struct TokenListItem {
  std::string id;
  std::string prefix;
  timefmt::SysTime created_at;
  std::optional<timefmt::SysTime> last_used_at;
};

// The token checks of one pool, with what they keep in memory: validations
// are remembered so that a stream of requests with one token costs one
// lookup, and the last_used_at writes are gathered and written in the
// background. Built once by main and handed to everything that validates,
// revokes or lists tokens; the pool outlives it.
class Tokens {
 public:
  explicit Tokens(db::Pool& pool);
  // Writes the uses still held, then stops the writer.
  ~Tokens();
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;

  db::Pool& pool() const { return pool_; }

  // Ok when the token is live, its workspace is not "removed" and that
  // workspace is expected_workspace_id (exact text); then last_used_at is set
  // to the time of this validation (a failure of that write is ignored).
  // A token that does not pass is kErrInvalidToken. A failed lookup comes back
  // as its own error ("wsauth: look up token: ..."), so that a server failure
  // is never answered as a refused credential.
  //
  // The last_used_at writes are gathered in memory and written in the
  // background (one statement within half a second, and at once before
  // ListLiveTokens reads), so that requests carrying the same token do not
  // queue on its row.
  Status ValidateToken(const Context& ctx, std::string_view expected_workspace_id,
                       std::string_view token);

  // ValidateToken from what is kept in memory, without waiting: true (the
  // use recorded) when a validation of this token for that workspace is kept
  // and exact right now; false when ValidateToken would have to look, or
  // would refuse.
  bool PeekToken(std::string_view expected_workspace_id, std::string_view token);

  // As ValidateToken for a token of any workspace.
  Status ValidateAnyToken(const Context& ctx, std::string_view token);

  // Writes the last_used_at values still held in memory; for the shutdown
  // sequence, after the server stopped taking requests. Failures are
  // ignored, as for the write itself.
  void FlushTokenUse();

  // Validations are used only while the database's change feed has caught
  // up with every committed change (db::RowCache): a revocation or a removal
  // by anyone is seen by the next validation. Revocations here also forget
  // them at once, for checks made in the same scope as the change; code that
  // revokes tokens or removes workspaces with statements of its own may call
  // this after its change is committed for the same reason.
  void ForgetValidatedTokens();

  // Revokes every live token of the workspace. Error "wsauth: revoke: ...".
  Status RevokeAllForWorkspace(const Context& ctx, std::string_view workspace_id);

  // The workspace's live tokens, newest first, with every use validated so
  // far. A failed query comes back as "wsauth: list tokens: ..."; an
  // unreadable row as kErrTokenScan.
  Result<std::vector<TokenListItem>> ListLiveTokens(const Context& ctx,
                                                    std::string_view workspace_id, int64_t limit,
                                                    int64_t offset);

  // Revokes one live token of the workspace; false when no such live token
  // exists (unknown id, another workspace's token, already revoked). Error
  // "wsauth: revoke token: ..." (for instance a token id that is not a uuid).
  Result<bool> RevokeToken(const Context& ctx, std::string_view workspace_id,
                           std::string_view token_id);

 private:
  struct LiveToken;
  class UseRecorder;
  class Cache;

  Result<LiveToken> LookUpLiveToken(const Context& ctx, std::string_view token);
  Status Validate(const Context& ctx, std::optional<std::string_view> expected,
                  std::string_view token);

  db::Pool& pool_;
  std::unique_ptr<Cache> validated_;
  std::unique_ptr<UseRecorder> uses_;  // last: its writer stops first
};

// Whether the test-token route mints tokens (start-up reads it once): true when
// TOLVANIX_ENABLE_TEST_TOKENS is exactly "1", else true outside production
// (TOLVANIX_ENV trimmed and lower-cased is neither "prod" nor "production").
bool TestTokensEnabled();

}  // namespace tolvanix::wsauth
