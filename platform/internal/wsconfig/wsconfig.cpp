/*
 * Reads and merges one JSON document per workspace. Database and parse errors are logged here in
 * detail, while the caller gets a fixed message.
 */
#include "wsconfig/wsconfig.h"

#include "base/log.h"

namespace tolvanix::wsconfig {
namespace {

constexpr char kGetSQL[] = "SELECT data::text FROM workspace_config WHERE workspace_id = $1";
// The || operator merges top-level keys only: {"a":{"x":1}} patched with {"a":{"y":2}} becomes
// {"a":{"y":2}}. A null value is stored, not treated as a deletion.
constexpr char kPatchSQL[] =
    "INSERT INTO workspace_config (workspace_id, data, updated_at) VALUES ($1, $2::jsonb, now()) "
    "ON CONFLICT (workspace_id) DO UPDATE SET data = workspace_config.data || EXCLUDED.data, "
    "updated_at = now()";

}  // namespace

Result<jsonx::Json> Get(const Context& ctx, db::Pool& pool, std::string_view workspace_id) {
  auto rows = pool.Exec(ctx, kGetSQL, workspace_id);
  if (!rows.has_value()) {
    logx::Printf("Config get error: {}", rows.error().message());
    return Internal("query failed");
  }
  if (rows->empty()) return jsonx::Json::object();
  auto doc = jsonx::Parse((*rows)[0][0].as<std::string>());
  if (!doc.has_value()) {
    logx::Printf("Config get error: {}", doc.error().message());
    return Internal("query failed");
  }
  return std::move(*doc);
}

Status Patch(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
             std::string_view body) {
  // Checked first so that malformed input is reported as the caller's mistake, not as a failed
  // update.
  if (!jsonx::IsValid(body)) return InvalidArgument("invalid JSON");
  auto r = pool.Exec(ctx, kPatchSQL, workspace_id, body);
  if (!r.has_value()) {
    logx::Printf("Config patch error: {}", r.error().message());
    return Internal("failed to update config");
  }
  return Ok();
}

}  // namespace tolvanix::wsconfig
