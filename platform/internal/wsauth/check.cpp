#include "wsauth/check.h"

#include <string>

#include "base/log.h"
#include "base/uuid.h"
#include "wsauth/tokens.h"

namespace tolvanix::wsauth {

const Sentinel kErrMissingToken{"missing workspace token"};
const Sentinel kErrMalformedWorkspaceID{"workspace id is not a uuid"};

namespace {

// Revoked rows count: a workspace whose tokens were all revoked (removed,
// or re-provisioned and not yet registered) is not one from before tokens.
constexpr const char* kHasHeldTokenSQL =
    "SELECT EXISTS (SELECT 1 FROM workspace_auth_tokens WHERE workspace_id = $1)";

}  // namespace

Status CheckWorkspaceToken(const Context& ctx, Tokens& tokens, std::string_view workspace_id,
                           std::string_view bearer) {
  if (!CanonicalUUID(workspace_id).has_value()) {
    return Fail(Error(kErrMalformedWorkspaceID, Code::kInvalidArgument));
  }
  // A valid bearer settles it with one lookup (the common case).
  if (!bearer.empty()) {
    Status valid = tokens.ValidateToken(ctx, workspace_id, bearer);
    if (valid.has_value() || !valid.error().Is(kErrInvalidToken)) return valid;
  }
  auto held = tokens.pool().Exec(ctx, kHasHeldTokenSQL, workspace_id);
  if (!held.has_value()) return WrapErr("wsauth: token history", held.error());
  if (!(*held)[0][0].as<bool>()) return Ok();  // from before tokens
  if (bearer.empty()) return Fail(Error(kErrMissingToken, Code::kUnauthenticated));
  return Fail(Error(kErrInvalidToken, Code::kUnauthenticated));
}

Status RequireWorkspaceToken(const Context& ctx, Tokens& tokens, std::string_view workspace_id,
                             std::string_view authorization, const TokenRefusals& refusals) {
  Status st = CheckWorkspaceToken(ctx, tokens, workspace_id, BearerTokenFromHeader(authorization));
  if (st.has_value()) return st;
  const Error& e = st.error();
  if (e.Is(kErrMissingToken)) return Unauthenticated(std::string(refusals.missing));
  if (e.Is(kErrInvalidToken)) return Unauthenticated(std::string(refusals.invalid));
  if (e.Is(kErrMalformedWorkspaceID)) return InvalidArgument(std::string(refusals.malformed_id));
  // The id is a UUID by now, so it cannot forge a log line.
  logx::Printf("wsauth: {}: token check for {} failed: {}", refusals.site, workspace_id,
               e.message());
  return Internal("auth check failed");
}

bool PeekWorkspaceToken(Tokens& tokens, std::string_view workspace_id,
                        std::string_view authorization) {
  return tokens.PeekToken(workspace_id, BearerTokenFromHeader(authorization));
}

bool RequireWorkspaceToken(const httpx::Request& req, httpx::Response& res, Tokens& tokens,
                           std::string_view workspace_id, const TokenRefusals& refusals) {
  Status st = RequireWorkspaceToken(req.ctx, tokens, workspace_id, req.headers.Get("Authorization"),
                                    refusals);
  if (st.has_value()) return true;
  res.Error(httpx::HTTPStatus(st.error()), st.error().message());
  return false;
}

}  // namespace tolvanix::wsauth
