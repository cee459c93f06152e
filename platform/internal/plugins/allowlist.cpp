/*
 * Decides whether a plugin may be installed in a workspace, and reads or replaces the list behind
 * that decision. An install check maps the workspace to its organisation with resolveOrgID, then
 * queries that organisation's entries. The two route functions take the organisation id directly
 * and confirm it through CheckOrg before touching the list. Database errors are logged with their
 * detail, while the answer carries a short fixed text.
 */
#include "plugins/allowlist.h"

#include <optional>
#include <vector>

#include "base/bind.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "plugins/name.h"

namespace tolvanix::plugins {

namespace {

// COALESCE turns a NULL parent into '', because reading NULL as a std::string throws. An empty
// result set remains distinct: it means there is no such workspace.
constexpr const char* kParentSQL = "SELECT COALESCE(parent_id::text, '') FROM workspaces WHERE id = $1";
constexpr const char* kEntryExistsSQL =
    "SELECT EXISTS (SELECT 1 FROM org_plugin_allowlist WHERE org_id = $1 AND plugin_name = $2)";
constexpr const char* kCountSQL = "SELECT count(*) FROM org_plugin_allowlist WHERE org_id = $1";
constexpr const char* kOrgExistsSQL = "SELECT EXISTS (SELECT 1 FROM workspaces WHERE id = $1)";
// The time travels as whole microseconds since the epoch, which GetAllowlist turns back into a
// time point without parsing a date text.
constexpr const char* kListSQL =
    "SELECT plugin_name, enabled_by, (extract(epoch FROM enabled_at) * 1000000)::bigint "
    "FROM org_plugin_allowlist WHERE org_id = $1 ORDER BY plugin_name ASC";
constexpr const char* kDeleteSQL = "DELETE FROM org_plugin_allowlist WHERE org_id = $1";
// A name repeated in one request becomes a single row; without the conflict clause the second
// insert would fail and undo the whole replacement.
constexpr const char* kInsertSQL =
    "INSERT INTO org_plugin_allowlist (org_id, plugin_name, enabled_by) VALUES ($1, $2, $3) "
    "ON CONFLICT (org_id, plugin_name) DO NOTHING";

// Step 1 of both routes: the :id names a workspace row, of any status.
Answer<void> CheckOrg(const Context& ctx, db::Pool& pool, const std::string& org_id) {
  auto r = pool.Exec(ctx, kOrgExistsSQL, org_id);
  if (!r.has_value()) {
    logx::Printf("allowlist: org check failed for {}: {}", org_id, r.error().message());
    return Refuse(500, "failed to verify org");
  }
  // SELECT EXISTS yields one row whether or not the workspace is there, so the first cell can be
  // read without a size check.
  if (!(*r)[0][0].as<bool>()) return Refuse(404, "org not found");
  return {};
}

}  // namespace

Result<std::string> resolveOrgID(const Context& ctx, db::Pool& pool, std::string_view workspace_id) {
  ASSIGN_OR_RETURN(pqxx::result r, pool.Exec(ctx, kParentSQL, workspace_id));
  if (r.empty()) return std::string();
  std::string parent = r[0][0].as<std::string>();
  // Goes up a single level: for root > child > grandchild, the grandchild yields child, not root.
  return parent.empty() ? std::string(workspace_id) : parent;
}

// Asks for the name first and counts the entries just when it is missing, since a missing name
// blocks only if the list has entries at all. A failed query blocks the install with 500, so a
// database outage does not lift the allowlist.
AllowlistDecision checkOrgPluginAllowlist(const Context& ctx, db::Pool& pool,
                                          std::string_view workspace_id,
                                          std::string_view plugin_name) {
  auto org = resolveOrgID(ctx, pool, workspace_id);
  if (!org.has_value()) {
    logx::Printf("allowlist: resolveOrgID({}) failed: {}", workspace_id, org.error().message());
    return {true, 500, "failed to verify org"};
  }
  if (org->empty()) return {};
  auto exists = pool.Exec(ctx, kEntryExistsSQL, *org, plugin_name);
  if (!exists.has_value()) {
    logx::Printf("allowlist: existence check failed (org={} plugin={}): {}", *org, plugin_name,
                 exists.error().message());
    return {true, 500, "failed to fetch allowlist"};
  }
  if ((*exists)[0][0].as<bool>()) return {};
  auto count = pool.Exec(ctx, kCountSQL, *org);
  if (!count.has_value()) {
    logx::Printf("allowlist: count check failed (org={}): {}", *org, count.error().message());
    return {true, 500, "failed to fetch allowlist"};
  }
  if ((*count)[0][0].as<int64_t>() == 0) return {};
  return {true, 403,
          fmt::format("plugin {} is not in the org allowlist", logx::Quote(plugin_name))};
}

Answer<jsonx::Json> GetAllowlist(const Context& ctx, db::Pool& pool, const std::string& org_id) {
  // Without this check an unknown id would answer with an empty list and allow_all true.
  if (auto org = CheckOrg(ctx, pool, org_id); !org.has_value()) return tl::unexpected(org.error());
  auto rows = pool.Exec(ctx, kListSQL, org_id);
  if (!rows.has_value()) {
    logx::Printf("allowlist: query failed for org {}: {}", org_id, rows.error().message());
    return Refuse(500, "failed to fetch allowlist");
  }
  jsonx::Json entries = jsonx::Json::array();
  // as<>() throws when a cell is NULL or does not convert; the catch turns that into a 500 and
  // drops the entries gathered so far.
  try {
    for (const auto& row : *rows) {
      timefmt::SysTime at{std::chrono::microseconds(row[2].as<int64_t>())};
      entries.push_back({{"plugin_name", row[0].as<std::string>()},
                         {"enabled_by", row[1].as<std::string>()},
                         {"enabled_at", timefmt::RFC3339Nano(at)}});
    }
  } catch (const std::exception& e) {
    logx::Printf("allowlist: scan error for org {}: {}", org_id, e.what());
    return Refuse(500, "failed to read allowlist");
  }
  // Taken before the return statement moves entries away.
  const bool allow_all = entries.empty();
  return jsonx::Json{{"org_id", org_id}, {"plugins", std::move(entries)}, {"allow_all", allow_all}};
}

Answer<jsonx::Json> PutAllowlist(const Context& ctx, db::Pool& pool, const std::string& org_id,
                                 std::string_view body) {
  // The optional tells an absent "plugins" from an empty one. Both clear the list, but the answer
  // echoes null for the first and [] for the second.
  std::optional<std::vector<std::string>> plugins;
  std::string enabled_by;
  if (Status st = jsonx::Bind(body, jsonx::Optional("plugins", &plugins),
                              jsonx::Optional("enabled_by", &enabled_by));
      !st.has_value()) {
    return Refuse(400, st.error().message());
  }
  if (enabled_by.empty()) return Refuse(400, "enabled_by is required");
  // All names are validated before the database is used, so one bad name rejects the request with
  // nothing written. A bad body also gets its 400 ahead of the 404 for an unknown organisation.
  for (const std::string& name : plugins.value_or(std::vector<std::string>{})) {
    if (Status st = validatePluginName(name); !st.has_value()) {
      return Refuse(400, jsonx::Json{{"error", "invalid plugin name"},
                                     {"plugin_name", name},
                                     {"detail", st.error().message()}});
    }
  }
  if (auto org = CheckOrg(ctx, pool, org_id); !org.has_value()) return tl::unexpected(org.error());

  // Which step failed decides the answer; the transaction rolls back on all.
  enum class Step { kBegin, kDelete, kInsert, kCommit } step = Step::kBegin;
  std::string inserting;
  Status st = pool.Tx(ctx, [&](pqxx::work& w) -> Status {
    step = Step::kDelete;
    // Clearing first means that a name kept from the old list is inserted anew and takes the
    // enabled_by of this request.
    w.exec_params(kDeleteSQL, org_id);
    step = Step::kInsert;
    for (const std::string& name : plugins.value_or(std::vector<std::string>{})) {
      inserting = name;
      w.exec_params(kInsertSQL, org_id, name, enabled_by);
    }
    // The commit follows once the lambda has returned, so this is the last point at which it can
    // be marked.
    step = Step::kCommit;
    return Ok();
  });
  if (!st.has_value()) {
    const std::string& why = st.error().message();
    // Delete and insert failures share one answer text; the log tells them apart and names the
    // plugin being inserted.
    switch (step) {
      case Step::kBegin:
        logx::Printf("allowlist: begin tx failed for org {}: {}", org_id, why);
        return Refuse(500, "failed to start transaction");
      case Step::kDelete:
        logx::Printf("allowlist: delete failed for org {}: {}", org_id, why);
        return Refuse(500, "failed to update allowlist");
      case Step::kInsert:
        logx::Printf("allowlist: insert {} failed for org {}: {}", logx::Quote(inserting), org_id,
                     why);
        return Refuse(500, "failed to update allowlist");
      case Step::kCommit:
        logx::Printf("allowlist: commit failed for org {}: {}", org_id, why);
        return Refuse(500, "failed to commit allowlist update");
    }
  }
  // Judged from the request, like the echoed list: ["b", "a", "b"] comes back with three names
  // although two rows are stored.
  const bool allow_all = !plugins.has_value() || plugins->empty();
  return jsonx::Json{{"org_id", org_id},
                     {"plugins", plugins.has_value() ? jsonx::Json(*plugins) : jsonx::Json(nullptr)},
                     {"allow_all", allow_all}};
}

}  // namespace tolvanix::plugins
