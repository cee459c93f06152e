#include "wsauth/tokens.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/strings.h"
#include "db/row_cache.h"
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
// The uses gathered since the last write, as parallel arrays of token ids and
// times; a time never moves last_used_at back.
constexpr const char* kTouchTokensSQL =
    "UPDATE workspace_auth_tokens AS t SET last_used_at = GREATEST(t.last_used_at, u.at) "
    "FROM unnest($1::uuid[], $2::timestamptz[]) AS u(id, at) WHERE t.id = u.id";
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

// The single boolean of an EXISTS query, or its failure as it came.
Result<bool> ExistsResult(const Result<pqxx::result>& rows) {
  if (!rows.has_value()) return Fail(rows.error());
  return (*rows)[0][0].as<bool>();
}

timefmt::SysTime FromMicros(int64_t us) { return timefmt::SysTime(std::chrono::microseconds(us)); }

// How long uses gather before they are written, and the bound on one write.
constexpr std::chrono::milliseconds kUseFlushPeriod{500};
constexpr std::chrono::seconds kUseWriteTimeout{5};

// Validated tokens are kept by hash; only successes are kept, so a new token
// changes nothing.
constexpr std::chrono::seconds kValidatedTokenTTL{60};
constexpr size_t kValidatedTokenMax = 65536;

}  // namespace

// A live token found by its hash: the token's id and its workspace.
struct Tokens::LiveToken {
  std::string id;
  std::string workspace_id;
};

// Tokens that validated, by hash, so that an agent's stream of requests does
// not cost a lookup each. Answers are used only while the database's change
// feed has caught up (db::RowCache): a revocation, a status change or a
// removal, made here, by another server or by hand, is seen by the next
// lookup.
class Tokens::Cache : public db::RowCache<LiveToken> {
 public:
  Cache()
      : db::RowCache<LiveToken>(kValidatedTokenTTL, kValidatedTokenMax,
                                [](db::RowCache<LiveToken>& c, const db::Change& ch) {
                                  // Keyed by hash: forget them all (such changes are rare).
                                  if (ch.kind != db::Change::Kind::kRow) c.Clear();
                                }) {}
};

// Successful validations record the token's use here; a background thread
// writes what gathered in one statement. ListLiveTokens writes the uses
// before it reads, so the list shows every validation.
class Tokens::UseRecorder {
 public:
  explicit UseRecorder(db::Pool& pool)
      : pool_(pool), thread_([this](std::stop_token stop) { Loop(stop); }) {}
  // The writer stops first; what it had not written yet is written here.
  ~UseRecorder() {
    thread_.request_stop();
    thread_.join();
    Flush(Context::Detached(kUseWriteTimeout));
  }

  void Record(std::string token_id, timefmt::SysTime at) {
    std::lock_guard lock(mu_);
    auto [it, added] = pending_.try_emplace(std::move(token_id), at);
    if (!added && it->second < at) it->second = at;
    // The writer is only asleep while nothing is pending.
    if (added && pending_.size() == 1) wake_.notify_one();
  }

  // Writes what is pending; a reader that calls it waits for a write under way.
  void Flush(const Context& ctx) {
    std::lock_guard write(write_mu_);
    std::map<std::string, timefmt::SysTime> uses;
    {
      std::lock_guard lock(mu_);
      uses.swap(pending_);
    }
    if (uses.empty()) return;
    // Array texts of uuids and RFC 3339 times, bound as parameters.
    std::string ids = "{", times = "{";
    for (const auto& [id, at] : uses) {
      if (ids.size() > 1) {
        ids += ',';
        times += ',';
      }
      ids += id;
      times += timefmt::RFC3339Nano(at);
    }
    ids += '}';
    times += '}';
    // Last-use times are advisory: a lost batch only leaves older times behind.
    (void)pool_.Exec(ctx, kTouchTokensSQL, ids, times);
  }

 private:
  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      wake_.wait(lock, stop, [&] { return !pending_.empty(); });
      // Let the uses of the next moments join this write.
      wake_.wait_for(lock, stop, kUseFlushPeriod, [] { return false; });
      if (stop.stop_requested()) return;  // the destructor writes the rest
      lock.unlock();
      Flush(Context::Detached(kUseWriteTimeout));
      lock.lock();
    }
  }

  db::Pool& pool_;
  std::mutex write_mu_;  // held while writing
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::map<std::string, timefmt::SysTime> pending_;  // token id -> last use; guarded by mu_
  std::jthread thread_;  // last: starts once the members above exist
};

Tokens::Tokens(db::Pool& pool)
    : pool_(pool),
      validated_(std::make_unique<Cache>()),
      uses_(std::make_unique<UseRecorder>(pool)) {}

Tokens::~Tokens() = default;

namespace {

// Validations are kept under the token's hash.
std::string TokenKey(const internal::Digest& hash) {
  return std::string(reinterpret_cast<const char*>(hash.data()), hash.size());
}

}  // namespace

bool Tokens::PeekToken(std::string_view expected_workspace_id, std::string_view token) {
  if (token.empty() || expected_workspace_id.empty()) return false;
  auto live = validated_->Peek(pool_, TokenKey(internal::Sha256(token)));
  if (!live.has_value() || live->workspace_id != expected_workspace_id) return false;
  uses_->Record(std::move(live->id), std::chrono::system_clock::now());
  return true;
}

Result<Tokens::LiveToken> Tokens::LookUpLiveToken(const Context& ctx, std::string_view token) {
  auto hash = internal::Sha256(token);
  std::string key = TokenKey(hash);
  auto lookup = validated_->Find(ctx, pool_, key);
  if (lookup.hit.has_value()) return std::move(*lookup.hit);
  auto rows = pool_.Exec(ctx, kLookupTokenSQL, pqxx::binarystring(hash.data(), hash.size()));
  if (!rows.has_value()) return WrapErr("wsauth: look up token", rows.error());
  if (rows->empty()) return InvalidToken();
  LiveToken live{(*rows)[0][0].c_str(), (*rows)[0][1].c_str()};
  validated_->Keep(lookup, key, live);
  return live;
}

// Steps shared by both validators: look the live token up by hash, check the
// owner when one is expected, then record the use.
Status Tokens::Validate(const Context& ctx, std::optional<std::string_view> expected,
                        std::string_view token) {
  if (token.empty() || (expected.has_value() && expected->empty())) return InvalidToken();
  auto live = LookUpLiveToken(ctx, token);
  if (!live.has_value()) return Fail(live.error());
  if (expected.has_value() && *expected != live->workspace_id) return InvalidToken();
  uses_->Record(std::move(live->id), std::chrono::system_clock::now());
  return Ok();
}

Status Tokens::ValidateToken(const Context& ctx, std::string_view expected_workspace_id,
                             std::string_view token) {
  return Validate(ctx, expected_workspace_id, token);
}

Status Tokens::ValidateAnyToken(const Context& ctx, std::string_view token) {
  return Validate(ctx, std::nullopt, token);
}

void Tokens::FlushTokenUse() { uses_->Flush(Context::Detached(kUseWriteTimeout)); }

void Tokens::ForgetValidatedTokens() { validated_->Clear(); }

Status Tokens::RevokeAllForWorkspace(const Context& ctx, std::string_view workspace_id) {
  auto r = pool_.Exec(ctx, kRevokeAllSQL, workspace_id);
  ForgetValidatedTokens();
  if (!r.has_value()) return WrapErr("wsauth: revoke", r.error());
  return Ok();
}

Result<std::vector<TokenListItem>> Tokens::ListLiveTokens(const Context& ctx,
                                                          std::string_view workspace_id,
                                                          int64_t limit, int64_t offset) {
  uses_->Flush(ctx);
  auto rows = pool_.Exec(ctx, kListLiveSQL, workspace_id, limit, offset);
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

Result<bool> Tokens::RevokeToken(const Context& ctx, std::string_view workspace_id,
                                 std::string_view token_id) {
  auto r = pool_.Exec(ctx, kRevokeOneSQL, token_id, workspace_id);
  ForgetValidatedTokens();
  if (!r.has_value()) return WrapErr("wsauth: revoke token", r.error());
  return r->affected_rows() == 1;
}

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

bool TestTokensEnabled() {
  if (envx::GetOr("TOLVANIX_ENABLE_TEST_TOKENS", "") == "1") return true;
  return !envx::IsProduction();
}

}  // namespace tolvanix::wsauth
