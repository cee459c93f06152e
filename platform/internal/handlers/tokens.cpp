/*
 * Turns HTTP requests on a workspace's tokens into calls on the token store, and each outcome into
 * a status and a JSON body. The store calls hand back a result holding either a value or an error,
 * so a handler looks at the error before it touches the value. Unexpected errors are logged with
 * their detail while the client gets a fixed text. A plain token appears in the answer that issues
 * it; a listing carries its prefix instead.
 */
#include "handlers/tokens.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "db/postgres.h"
#include "registry/lookup.h"
#include "wsauth/tokens.h"

namespace tolvanix::handlers {
namespace {

constexpr int64_t kDefaultListLimit = 50;
constexpr int64_t kMaxListLimit = 200;

// A query parameter as a whole decimal number; nullopt when absent or not one.
std::optional<int64_t> QueryInt(const httpx::Request& req, std::string_view key) {
  std::string v = req.Query(key);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character that does not fit, so "2.5" parses as 2 but leaves end
  // short of the string's end and is refused. A number too large for int64_t sets ec. A leading
  // minus is accepted, which is why List checks the range itself.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

jsonx::Json TokenJson(const wsauth::TokenListItem& t) {
  return {{"id", t.id},
          {"prefix", t.prefix},
          {"created_at", timefmt::RFC3339Nano(t.created_at)},
          {"last_used_at", t.last_used_at.has_value()
                               ? jsonx::Json(timefmt::RFC3339Nano(*t.last_used_at))
                               : jsonx::Json(nullptr)}};
}

}  // namespace

void TokenHandler::List(httpx::Request& req, httpx::Response& res) const {
  std::string workspace_id = req.Param("id");
  int64_t limit = QueryInt(req, "limit").value_or(kDefaultListLimit);
  // An out-of-range limit falls back to the default and is not clamped: 201 gives 50, not 200.
  if (limit < 1 || limit > kMaxListLimit) limit = kDefaultListLimit;
  int64_t offset = QueryInt(req, "offset").value_or(0);
  if (offset < 0) offset = 0;

  auto tokens = tokens_.ListLiveTokens(req.ctx, workspace_id, limit, offset);
  if (!tokens.has_value()) {
    logx::Printf("tokens: list failed for {}: {}", logx::Quote(workspace_id),
                 tokens.error().message());
    bool scan = tokens.error().Is(wsauth::kErrTokenScan);
    return res.Error(500, scan ? "failed to scan token" : "failed to list tokens");
  }
  // Starting from an array makes an empty page go out as [].
  jsonx::Json items = jsonx::Json::array();
  for (const auto& t : *tokens) items.push_back(TokenJson(t));
  // count is the size of this page, not the total of live tokens.
  res.Json(200, {{"tokens", items}, {"count", tokens->size()}});
}

void TokenHandler::Create(httpx::Request& req, httpx::Response& res) const {
  std::string workspace_id = req.Param("id");
  // The limit travels with the issuing call, so this handler has no gap between a count of its own
  // and the insert.
  auto token =
      wsauth::IssueTokenWithinLimit(req.ctx, tokens_.pool(), workspace_id,
                                    wsauth::kMaxTokensPerWorkspace);
  if (!token.has_value()) {
    // Reaching the limit is an expected outcome, so it gets a 429 and no log line.
    if (token.error().Is(wsauth::kErrTokenLimit)) {
      return res.Error(429, fmt::format("maximum {} active tokens per workspace",
                                        wsauth::kMaxTokensPerWorkspace));
    }
    logx::Printf("tokens: issue failed for {}: {}", workspace_id, token.error().message());
    return res.Error(500, "failed to create token");
  }
  logx::Printf("tokens: issued new token for workspace {}", workspace_id);
  res.Json(201, {{"auth_token", *token},
                 {"workspace_id", workspace_id},
                 {"message", "Save this token now — it cannot be retrieved again."}});
}

void TokenHandler::Revoke(httpx::Request& req, httpx::Response& res) const {
  std::string workspace_id = req.Param("id");
  std::string token_id = req.Param("tokenId");
  auto revoked = tokens_.RevokeToken(req.ctx, workspace_id, token_id);
  if (!revoked.has_value()) {
    logx::Printf("tokens: revoke failed for {}: {}", logx::Quote(workspace_id),
                 revoked.error().message());
    return res.Error(500, "failed to revoke token");
  }
  // The outer result says whether the store call worked, the inner bool whether a live token was
  // revoked. Unknown, already revoked and other workspaces' ids share this answer, so it does not
  // tell them apart.
  if (!*revoked) return res.Error(404, "token not found or already revoked");
  logx::Printf("tokens: revoked token {} for workspace {}", token_id, workspace_id);
  res.Json(200, {{"status", "revoked"}});
}

void AdminTestTokenHandler::GetTestToken(httpx::Request& req, httpx::Response& res) const {
  std::string workspace_id = req.Param("id");
  // This comes before the first database call, so a disabled route answers alike for existing and
  // unknown workspaces.
  if (!enabled_ || workspace_id.empty()) return res.Error(404, "not found");
  auto exists = registry::WorkspaceExists(req.ctx, pool_, workspace_id);
  if (!exists.has_value()) {
    logx::Printf("admin: test token lookup failed for {}: {}", logx::Quote(workspace_id),
                 exists.error().message());
    return res.Error(500, "lookup failed");
  }
  if (!*exists) return res.Error(404, "workspace not found");
  // No limit is passed here, so unlike Create this route has no 429 answer.
  auto token = wsauth::IssueToken(req.ctx, pool_, workspace_id);
  if (!token.has_value()) {
    logx::Printf("admin: test token issue failed for {}: {}", logx::Quote(workspace_id),
                 token.error().message());
    return res.Error(500, "token issue failed");
  }
  logx::Printf("admin: issued test token for workspace {}", workspace_id);
  res.Json(200, {{"auth_token", *token}, {"workspace_id", workspace_id}});
}

}  // namespace tolvanix::handlers
