// The token rule for calls that name their own workspace outside the
// "/workspaces/:id" group: registration, heartbeats and card updates,
// discovery, the workspace state, the secret values, the agent WebSocket and
// the relay's caller. A workspace that has held a token (live or revoked)
// must present a live token of its own; one that never held any predates
// tokens and is let through without one.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpx/http.h"
#include "wsauth/tokens.h"

namespace tolvanix::wsauth {

// No bearer from a workspace that has held a token (code kUnauthenticated).
extern const Sentinel kErrMissingToken;
// The workspace id is not a UUID (code kInvalidArgument); nothing was looked up.
extern const Sentinel kErrMalformedWorkspaceID;

// The rule's outcome for `bearer` (already taken from its header) on behalf
// of workspace_id: Ok to let the caller act; kErrMissingToken; kErrInvalidToken
// for a bearer that is not a live token of that workspace (exact text of the
// id); kErrMalformedWorkspaceID. Any other error is a failed lookup
// ("wsauth: ..."), never a verdict on the caller's credential.
Status CheckWorkspaceToken(const Context& ctx, Tokens& tokens, std::string_view workspace_id,
                           std::string_view bearer);

// What a route answers for each refusal, and the name its log line carries.
struct TokenRefusals {
  std::string_view site;          // "wsauth: <site>: token check for <id> failed: <error>"
  std::string_view missing;       // 401
  std::string_view invalid;       // 401
  std::string_view malformed_id;  // 400
};

// The texts of the calls that act for their own workspace.
constexpr TokenRefusals WorkspaceTokenRefusals(std::string_view site) {
  return {site, "missing workspace auth token", "invalid workspace auth token",
          "invalid workspace id"};
}
// The texts of a caller that names itself in X-Workspace-ID to reach another
// workspace.
constexpr TokenRefusals CallerTokenRefusals(std::string_view site) {
  return {site, "missing caller auth token", "invalid caller auth token",
          "invalid caller workspace id"};
}

// CheckWorkspaceToken with the bearer of the `authorization` header value,
// its refusal turned into the answer to give: kUnauthenticated (401) or
// kInvalidArgument (400) with the route's text, kInternal (500) "auth check
// failed" for a failed lookup, which is logged here.
Status RequireWorkspaceToken(const Context& ctx, Tokens& tokens, std::string_view workspace_id,
                             std::string_view authorization, const TokenRefusals& refusals);

// Without waiting: true when the bearer of `authorization` is known to be a
// live token of workspace_id from memory (Tokens::PeekToken); false when
// RequireWorkspaceToken must decide.
bool PeekWorkspaceToken(Tokens& tokens, std::string_view workspace_id,
                        std::string_view authorization);

// As above for a request: true when it may go on; otherwise the refusal has
// been answered on res.
bool RequireWorkspaceToken(const httpx::Request& req, httpx::Response& res, Tokens& tokens,
                           std::string_view workspace_id, const TokenRefusals& refusals);

}  // namespace tolvanix::wsauth
