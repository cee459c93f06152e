/*
 * Answers which workspaces a caller may find and where to reach them. Discover and Peers first
 * check a workspace token, then look up the registry in the database; Discover also asks the
 * access rule and uses Redis. CheckAccess exposes the rule's verdict by itself, without a token.
 */
#include "handlers/discovery.h"

#include <string>

#include "base/log.h"
#include "httpx/bind.h"
#include "registry/access.h"
#include "wsauth/check.h"

namespace tolvanix::handlers {

void DiscoveryHandler::Discover(httpx::Request& req, httpx::Response& res) const {
  std::string target = req.Param("id");
  std::string caller = req.headers.Get("X-Workspace-ID");
  if (caller.empty()) return res.Error(400, "X-Workspace-ID header is required");
  // The header is merely the caller's claim, so it is backed by a token before the access rule
  // relies on it. When the check returns false it has already answered.
  if (!wsauth::RequireWorkspaceToken(req, res, tokens_, caller,
                                     wsauth::WorkspaceTokenRefusals("discovery"))) {
    return;
  }
  if (!access_.CanCommunicate(req.ctx, caller, target)) {
    return res.Error(403, "not authorized to discover this workspace");
  }

  registry::Discovery d = registry::DiscoverWorkspacePeer(req.ctx, pool(), redis(), caller, target);
  switch (d.kind) {
    case registry::Discovery::Kind::kFound:
      return res.Json(200, {{"id", d.id}, {"url", d.url}, {"name", d.name}});
    case registry::Discovery::Kind::kNotFound:
      return res.Error(404, "workspace not found");
    // Passes on the target's status, such as "paused", so the caller can tell why a known
    // workspace has no address.
    case registry::Discovery::Kind::kUnavailable:
      return res.Json(503, {{"error", "workspace not available"}, {"status", d.status}});
  }
}

void DiscoveryHandler::Peers(httpx::Request& req, httpx::Response& res) const {
  std::string id = req.Param("id");
  // The token must belong to the workspace in the path, so the peers are listed for that workspace
  // itself.
  if (!wsauth::RequireWorkspaceToken(req, res, tokens_, id,
                                     wsauth::WorkspaceTokenRefusals("discovery"))) {
    return;
  }
  auto peers = registry::ListPeers(req.ctx, pool(), id);
  if (!peers.has_value()) {
    // An unknown workspace is an ordinary answer and is not logged; other failures are logged and
    // reported without their cause.
    if (IsNotFound(peers.error())) return res.Error(404, "workspace not found");
    logx::Printf("Peers: lookup of {} failed: {}", id, peers.error().message());
    return res.Error(500, "lookup failed");
  }
  res.Json(200, *peers);
}

void DiscoveryHandler::CheckAccess(httpx::Request& req, httpx::Response& res) const {
  std::string caller;
  std::string target;
  // Both ids are required, so target is never passed to the rule unset.
  auto st = httpx::Bind(req, httpx::Required("caller_id", &caller),
                        httpx::Required("target_id", &target));
  if (!st.has_value()) return res.Error(400, st.error().message());
  res.Json(200, {{"allowed", access_.CanCommunicate(req.ctx, caller, target)}});
}

}  // namespace tolvanix::handlers
