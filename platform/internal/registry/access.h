// The access rule between workspaces and the discovery built on it.
//
// CanCommunicate decides whether one workspace may reach another: the same
// workspace, siblings, two roots, parent and child, or ancestor and
// descendant at most 33 generations apart. The status of neither workspace
// is consulted, so removed, paused or failed workspaces keep their place in
// the hierarchy. Every lookup failure refuses.
//
// The rule is evaluated on every event to an agent client, so it is answered
// with one recursive query whatever the depth, and always under a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"
#include "db/redis.h"
#include "ws/hub.h"

namespace tolvanix::registry {

// The most parent lookups of one ancestor walk.
inline constexpr int kMaxAncestorWalk = 32;
// The bound on one evaluation of the rule when the caller's context has no
// earlier deadline.
inline constexpr std::chrono::seconds kAccessLookupTimeout{5};

// The rule over one pool, with the allowed pairs it remembers (refusals and
// failures never): the proxy and the hub ask about the same pairs over and
// over. Built once by main and handed to everything that asks; the pool
// outlives it.
class AccessRule {
 public:
  explicit AccessRule(db::Pool& pool);
  ~AccessRule();
  AccessRule(const AccessRule&) = delete;
  AccessRule& operator=(const AccessRule&) = delete;

  db::Pool& pool() const { return pool_; }

  // Ids equal as texts are allowed without a lookup. Failures are logged
  // ("CanCommunicate: lookup caller %s: %v", "...target...",
  // "isAncestorOf: ...") and answer false.
  bool CanCommunicate(const Context& ctx, std::string_view caller_id, std::string_view target_id);
  // Without waiting or logging: true when CanCommunicate would allow the
  // pair from what is kept in memory right now; false when it would have to
  // look (a refusal is never kept, so it is always a lookup).
  bool PeekCanCommunicate(std::string_view caller_id, std::string_view target_id);

  // Allowed pairs are used only while the database's change feed has caught
  // up with every committed change (db::RowCache), so a change to the
  // hierarchy by anyone is seen by the next lookup. Code that changes the
  // hierarchy may also call this once its change is committed, for lookups
  // made in the same scope as the change.
  void ForgetAccessAnswers();

  // The hub's filter: CanCommunicate over this rule, which outlives the hub.
  ws::AccessChecker HubAccessChecker();

 private:
  class Cache;
  db::Pool& pool_;
  std::unique_ptr<Cache> allowed_;
};

// What discovery of one workspace found for an allowed caller.
struct Discovery {
  enum class Kind {
    kFound,        // id, url, name
    kNotFound,     // the target's row cannot be read
    kUnavailable,  // no URL and the status is not "online"/"degraded"; status set
  };
  Kind kind = Kind::kNotFound;
  std::string id;
  std::string url;
  std::string name;
  std::string status;
};

// The URL the caller should use for the target. An
// external target's stored URL is answered (rewritten for a caller inside a
// container); otherwise the cached container-network URL; otherwise, for an
// "online" or "degraded" target, provisioner::InternalURL, which is then
// cached.
// Removed targets are not excluded.
Discovery DiscoverWorkspacePeer(const Context& ctx, db::Pool& pool, db::Redis& redis,
                                std::string_view caller_id, std::string_view target_id);

// For use from inside a container: the first "127.0.0.1" and then the first
// "localhost" of the URL text replaced by "host.docker.internal".
std::string ContainerReachableURL(std::string url);

// The peers answer of a workspace: siblings (or, for a root, the other
// roots), then its children, then its parent; never itself, never removed
// workspaces. Each record: "id", "name", "role" (null when empty), "tier",
// "status", "agent_card" (null when none), "url" ("" when none),
// "parent_id" (null for a root), "active_tasks". kNotFound when the
// workspace has no row; another error when its row cannot be read. A group
// whose query fails is logged ("queryPeerMaps error: %v") and left out.
Result<jsonx::Json> ListPeers(const Context& ctx, db::Pool& pool, std::string_view workspace_id);

}  // namespace tolvanix::registry
