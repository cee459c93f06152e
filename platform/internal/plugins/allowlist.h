// The per-organisation plugin allowlist (table org_plugin_allowlist). An
// organisation is a workspace id; a workspace's organisation is its parent,
// or itself when it has none (one level up, not the root). No entries: every
// plugin is allowed.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/postgres.h"
#include "plugins/answer.h"

namespace tolvanix::plugins {

// The workspace's parent, or the workspace itself at a root; "" when it has
// no row.
Result<std::string> resolveOrgID(const Context& ctx, db::Pool& pool, std::string_view workspace_id);

struct AllowlistDecision {
  bool blocked = false;
  int status = 200;
  std::string reason{};
};
// Whether installing plugin_name into the workspace is refused: 403 when the
// organisation's list is not empty and lacks the name, 500 when the database
// fails. A workspace without a row is never blocked.
AllowlistDecision checkOrgPluginAllowlist(const Context& ctx, db::Pool& pool,
                                          std::string_view workspace_id,
                                          std::string_view plugin_name);

// 200 {"org_id", "plugins": [{"plugin_name", "enabled_by", "enabled_at"}]
// by name, "allow_all"}; 404 "org not found"; 500.
Answer<jsonx::Json> GetAllowlist(const Context& ctx, db::Pool& pool, const std::string& org_id);
// Body {"plugins"?, "enabled_by"}: replaces the list in one transaction and
// answers {"org_id", "plugins" as sent, "allow_all"}; 400 for a bad body or
// name, 404, 500.
Answer<jsonx::Json> PutAllowlist(const Context& ctx, db::Pool& pool, const std::string& org_id,
                                 std::string_view body);

}  // namespace tolvanix::plugins
