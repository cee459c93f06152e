#include "registry/access.h"

#include <cstdint>
#include <utility>

#include "base/log.h"
#include "db/keys.h"
#include "db/row_cache.h"
#include "provisioner/provisioner.h"
#include "registry/lookup.h"
#include "registry/workspace.h"

namespace tolvanix::registry {
namespace {

constexpr std::string_view kNoRow = "workspace not found";

// The whole rule in one statement ($1 caller, $2 target, $3 the walk
// bound); rows are looked up by id only, whatever their status. `ends` is
// always one row (null columns for an id without a row). Unless the two are
// related directly, `walk` climbs from the target's parent looking for the
// caller (side 't') and from the caller's parent looking for the target
// (side 'c'): row k of a side holds the parent found by its k-th lookup, and
// a side stops at its goal, at a root or after $3 lookups. The answer is one
// row per side that walked (one row with a null side when none did). Kept
// to few parts: planning, not execution, is most of its cost.
constexpr const char* kCanCommunicateSQL =
    "WITH RECURSIVE ends AS ("
    " SELECT c.id AS caller_id, c.parent_id AS caller_parent,"
    " t.id AS target_id, t.parent_id AS target_parent,"
    " (c.id IS NOT NULL AND t.id IS NOT NULL"
    " AND c.parent_id IS DISTINCT FROM t.parent_id"
    " AND t.parent_id IS DISTINCT FROM c.id AND c.parent_id IS DISTINCT FROM t.id) AS far"
    " FROM (SELECT $1::uuid AS caller, $2::uuid AS target) a"
    " LEFT JOIN workspaces c ON c.id = a.caller LEFT JOIN workspaces t ON t.id = a.target),"
    " walk (side, step, parent_id, goal) AS ("
    " SELECT 't', 1, w.parent_id, e.caller_id"
    " FROM ends e JOIN workspaces w ON w.id = e.target_parent WHERE e.far"
    " UNION ALL"
    " SELECT 'c', 1, w.parent_id, e.target_id"
    " FROM ends e JOIN workspaces w ON w.id = e.caller_parent WHERE e.far"
    " UNION ALL"
    " SELECT u.side, u.step + 1, w.parent_id, u.goal"
    " FROM walk u JOIN workspaces w ON w.id = u.parent_id"
    " WHERE u.step < $3 AND u.parent_id <> u.goal)"
    " SELECT e.caller_id::text, e.target_id::text, e.caller_parent::text, e.target_parent::text,"
    " s.side, s.steps, s.found, s.last_parent"
    " FROM ends e LEFT JOIN ("
    " SELECT side, count(*) AS steps, COALESCE(bool_or(parent_id = goal), false) AS found,"
    " (array_agg(parent_id::text ORDER BY step DESC))[1] AS last_parent"
    " FROM walk GROUP BY side) s ON true";

std::optional<std::string> OptText(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return f.as<std::string>();
}

struct Walk {
  int64_t steps = 0;
  bool found = false;
  std::optional<std::string> last_parent;
};

// The walk of one side ("t" or "c") in the rule's answer; zero steps when
// that side found no row to start from.
Walk ReadWalk(const pqxx::result& rows, std::string_view side) {
  for (const auto& row : rows) {
    if (row[4].is_null() || row[4].as<std::string>() != side) continue;
    return {row[5].as<int64_t>(), row[6].as<bool>(), OptText(row[7])};
  }
  return {};
}

// isAncestorOf's answer from the walk that started at `start`, with its log
// lines for a broken chain.
bool WalkFoundGoal(const Walk& walk, const std::string& start) {
  if (walk.found) return true;
  if (walk.steps == 0) {
    logx::Printf("isAncestorOf: walk lookup {}: {}", start, kNoRow);
    return false;
  }
  if (!walk.last_parent.has_value()) return false;  // the root was reached
  if (walk.steps >= kMaxAncestorWalk) {
    logx::Printf("isAncestorOf: walk exceeded maxAncestorWalk={} from {} — corrupt parent chain?",
                 kMaxAncestorWalk, start);
    return false;
  }
  // A parent id whose row is gone.
  logx::Printf("isAncestorOf: walk lookup {}: {}", *walk.last_parent, kNoRow);
  return false;
}

struct DiscoverRow {
  std::string name;
  std::string runtime;
  std::string url;
  std::string status;
};

constexpr const char* kDiscoverTargetSQL =
    "SELECT COALESCE(name, ''), COALESCE(runtime, 'langgraph'), COALESCE(url, ''), status "
    "FROM workspaces WHERE id = $1";

constexpr std::string_view kDockerHostName = "host.docker.internal";

std::optional<DiscoverRow> ReadDiscoverRow(const Context& ctx, db::Pool& pool,
                                           std::string_view id) {
  auto rows = pool.Exec(ctx, kDiscoverTargetSQL, id);
  if (!rows.has_value() || rows->empty()) return std::nullopt;
  const auto& r = (*rows)[0];
  return DiscoverRow{r[0].as<std::string>(), r[1].as<std::string>(), r[2].as<std::string>(),
                     r[3].is_null() ? "" : r[3].as<std::string>()};
}

void ReplaceFirst(std::string& text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// Peer listing: one group per query.

std::string PeerQuery(std::string_view condition) {
  return fmt::format(
      "SELECT id::text, name, role, tier, status, agent_card::text, url, parent_id::text, "
      "active_tasks FROM workspaces WHERE status <> 'removed' AND {}",
      condition);
}

// queryPeerMaps: appends each readable row of a group query's result to *out.
void AppendPeers(const Result<pqxx::result>& rows, jsonx::Json* out) {
  if (!rows.has_value()) {
    logx::Printf("queryPeerMaps error: {}", rows.error().message());
    return;
  }
  for (const auto& r : *rows) {
    if (r[1].is_null() || r[3].is_null() || r[8].is_null()) {
      logx::Printf("queryPeerMaps scan error: {}", "null name, tier or active_tasks");
      continue;
    }
    std::string role = r[2].is_null() ? "" : r[2].as<std::string>();
    jsonx::Json card = nullptr;
    if (!r[5].is_null()) card = jsonx::Parse(r[5].as<std::string>()).value_or(nullptr);
    out->push_back({
        {"id", r[0].as<std::string>()},
        {"name", r[1].as<std::string>()},
        {"role", role.empty() ? jsonx::Json(nullptr) : jsonx::Json(role)},
        {"tier", r[3].as<int64_t>()},
        {"status", r[4].is_null() ? "" : r[4].as<std::string>()},
        {"agent_card", card},
        {"url", r[6].is_null() ? "" : r[6].as<std::string>()},
        {"parent_id", r[7].is_null() ? jsonx::Json(nullptr) : jsonx::Json(r[7].as<std::string>())},
        {"active_tasks", r[8].as<int64_t>()},
    });
  }
}

// Only allowed pairs are kept, and every change to the hierarchy (a parent,
// a row added or deleted, by anyone) forgets them all.
constexpr std::chrono::seconds kAllowedPairTTL{60};
constexpr size_t kAllowedPairMax = 65536;

// The rule evaluated in the database for two well-formed ids.
bool EvaluateRule(const Context& ctx, db::Pool& pool, std::string_view caller_id,
                  std::string_view target_id, const std::string& caller_uuid,
                  const std::string& target_uuid) {
  // Never unbounded: the hub runs this for every agent client of an event.
  Context bounded = ctx.WithTimeout(kAccessLookupTimeout);
  auto rows = pool.Exec(bounded, kCanCommunicateSQL, caller_uuid, target_uuid, kMaxAncestorWalk);
  if (!rows.has_value()) {
    logx::Printf("CanCommunicate: lookup caller {}: {}", caller_id, rows.error().message());
    return false;
  }
  const pqxx::row ends = (*rows)[0];
  std::optional<std::string> caller_row = OptText(ends[0]);
  std::optional<std::string> target_row = OptText(ends[1]);
  if (!caller_row.has_value()) {
    logx::Printf("CanCommunicate: lookup caller {}: {}", caller_id, kNoRow);
    return false;
  }
  if (!target_row.has_value()) {
    logx::Printf("CanCommunicate: lookup target {}: {}", target_id, kNoRow);
    return false;
  }
  std::optional<std::string> caller_parent = OptText(ends[2]);
  std::optional<std::string> target_parent = OptText(ends[3]);
  if (caller_parent == target_parent) return true;  // siblings, or two roots
  if (target_parent == caller_row) return true;     // the caller is the target's parent
  if (caller_parent == target_row) return true;     // the target is the caller's parent
  if (target_parent.has_value() && WalkFoundGoal(ReadWalk(*rows, "t"), *target_parent)) {
    return true;
  }
  if (caller_parent.has_value()) return WalkFoundGoal(ReadWalk(*rows, "c"), *caller_parent);
  return false;
}

}  // namespace

namespace {

// Allowed pairs are kept under the ids' canonical forms.
std::string PairKey(std::string_view caller, std::string_view target) {
  std::string key;
  key.reserve(caller.size() + 1 + target.size());
  key.append(caller).append("/").append(target);
  return key;
}

}  // namespace

class AccessRule::Cache : public db::RowCache<bool> {
 public:
  Cache()
      : db::RowCache<bool>(kAllowedPairTTL, kAllowedPairMax,
                           [](db::RowCache<bool>& c, const db::Change& ch) {
                             if (ch.kind == db::Change::Kind::kTree) c.Clear();
                           }) {}
};

AccessRule::AccessRule(db::Pool& pool) : pool_(pool), allowed_(std::make_unique<Cache>()) {}

AccessRule::~AccessRule() = default;

void AccessRule::ForgetAccessAnswers() { allowed_->Clear(); }

bool AccessRule::CanCommunicate(const Context& ctx, std::string_view caller_id,
                                std::string_view target_id) {
  if (caller_id == target_id) return true;
  auto caller = validateWorkspaceID(caller_id);
  if (!caller.has_value()) {
    logx::Printf("CanCommunicate: lookup caller {}: {}", caller_id, kNoRow);
    return false;
  }
  auto target = validateWorkspaceID(target_id);
  if (!target.has_value()) {
    logx::Printf("CanCommunicate: lookup target {}: {}", target_id, kNoRow);
    return false;
  }
  std::string key = PairKey(*caller, *target);
  auto lookup = allowed_->Find(ctx, pool_, key);
  if (lookup.hit.has_value()) return true;
  if (!EvaluateRule(ctx, pool_, caller_id, target_id, *caller, *target)) return false;
  allowed_->Keep(lookup, key, true);
  return true;
}

bool AccessRule::PeekCanCommunicate(std::string_view caller_id, std::string_view target_id) {
  if (caller_id == target_id) return true;
  auto caller = validateWorkspaceID(caller_id);
  auto target = validateWorkspaceID(target_id);
  return caller.has_value() && target.has_value() &&
         allowed_->Peek(pool_, PairKey(*caller, *target)).has_value();
}

ws::AccessChecker AccessRule::HubAccessChecker() {
  return [this](const Context& ctx, const std::string& caller, const std::string& target) {
    return CanCommunicate(ctx, caller, target);
  };
}

std::string ContainerReachableURL(std::string url) {
  ReplaceFirst(url, "127.0.0.1", kDockerHostName);
  ReplaceFirst(url, "localhost", kDockerHostName);
  return url;
}

Discovery DiscoverWorkspacePeer(const Context& ctx, db::Pool& pool, db::Redis& redis,
                                std::string_view caller_id, std::string_view target_id) {
  Discovery out;
  out.id = std::string(target_id);
  std::optional<DiscoverRow> row = ReadDiscoverRow(ctx, pool, target_id);
  if (row.has_value()) out.name = row->name;

  // An external agent is reached at the URL it registered.
  if (row.has_value() && row->runtime == kExternalRuntime && !row->url.empty()) {
    auto caller = LookUpWorkspace(ctx, pool, caller_id);
    bool caller_external =
        caller.has_value() && caller->has_value() && (*caller)->runtime == kExternalRuntime;
    out.kind = Discovery::Kind::kFound;
    out.url = caller_external ? row->url : ContainerReachableURL(row->url);
    return out;
  }

  auto cached = db::GetCachedInternalURL(redis, ctx, target_id);
  if (cached.has_value() && !cached->empty()) {
    out.kind = Discovery::Kind::kFound;
    out.url = std::move(*cached);
    return out;
  }
  if (!row.has_value()) {
    out.kind = Discovery::Kind::kNotFound;
    return out;
  }
  if (row->status == "online" || row->status == "degraded") {
    out.kind = Discovery::Kind::kFound;
    out.url = provisioner::InternalURL(target_id);
    if (auto st = db::CacheInternalURL(redis, ctx, target_id, out.url); !st.has_value()) {
      logx::Printf("Discovery: failed to cache internal URL for {}: {}", target_id,
                   st.error().message());
    }
    return out;
  }
  out.kind = Discovery::Kind::kUnavailable;
  out.status = row->status;
  return out;
}

Result<jsonx::Json> ListPeers(const Context& ctx, db::Pool& pool, std::string_view workspace_id) {
  static const std::string kSiblingsSQL = PeerQuery("parent_id = $1 AND id <> $2");
  static const std::string kOtherRootsSQL = PeerQuery("parent_id IS NULL AND id <> $1");
  static const std::string kChildrenSQL = PeerQuery("parent_id = $1");
  static const std::string kParentSQL = PeerQuery("id = $1");

  auto ref = LookUpWorkspace(ctx, pool, workspace_id);
  if (!ref.has_value()) return Fail(ref.error().Wrap("peers: read parent"));
  if (!ref->has_value()) return NotFound(std::string(kNoRow));
  std::optional<std::string> parent = (*ref)->parent_id;

  jsonx::Json peers = jsonx::Json::array();
  if (parent.has_value()) {
    AppendPeers(pool.Exec(ctx, kSiblingsSQL, *parent, workspace_id), &peers);
  } else {
    AppendPeers(pool.Exec(ctx, kOtherRootsSQL, workspace_id), &peers);
  }
  AppendPeers(pool.Exec(ctx, kChildrenSQL, workspace_id), &peers);
  if (parent.has_value()) AppendPeers(pool.Exec(ctx, kParentSQL, *parent), &peers);
  return peers;
}

}  // namespace tolvanix::registry
