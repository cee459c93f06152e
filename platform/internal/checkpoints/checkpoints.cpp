/*
 * Keeps workflow checkpoints in one Postgres table, with a single SQL statement per call and no
 * state held between calls. Writing binds the JSON body before it touches the database; reading
 * turns each row into a JSON object by column position. The workspace id comes from the caller and
 * not from the body, and each statement uses it, so a body cannot name another workspace's rows.
 * When a statement fails, the detail is logged and the caller gets a short fixed text.
 */
#include "checkpoints/checkpoints.h"

#include <chrono>
#include <exception>
#include <utility>

#include "base/bind.h"
#include "base/log.h"
#include "base/timefmt.h"

namespace tolvanix::checkpoints {
namespace {

// ON CONFLICT needs a unique index on exactly these three columns, or Postgres rejects the
// statement. RETURNING gives a row for an insert and for an update alike.
constexpr char kUpsertSQL[] =
    "INSERT INTO workflow_checkpoints (workspace_id, workflow_id, step_name, step_index, payload) "
    "VALUES ($1, $2, $3, $4, $5::jsonb) "
    "ON CONFLICT (workspace_id, workflow_id, step_name) DO UPDATE SET "
    "step_index = EXCLUDED.step_index, payload = EXCLUDED.payload, completed_at = now() "
    "RETURNING id::text";

// completed_at leaves the database as whole microseconds since the epoch.
constexpr char kListSQL[] =
    "SELECT id::text, workspace_id::text, workflow_id, step_name, step_index, "
    "(extract(epoch FROM completed_at) * 1000000)::bigint, payload::text "
    "FROM workflow_checkpoints WHERE workspace_id = $1 AND workflow_id = $2 "
    "ORDER BY step_index DESC";

constexpr char kDeleteSQL[] =
    "DELETE FROM workflow_checkpoints WHERE workspace_id = $1 AND workflow_id = $2";

// Shared, so that listing and deleting report an absent workflow in the same words.
constexpr char kNoCheckpoints[] = "no checkpoints found for workflow";

// One checkpoint; throws for a row that cannot be read.
jsonx::Json Entry(const pqxx::row& row) {
  // The column numbers here follow the select list of kListSQL; change both together. A value of
  // 1500000 is 1.5 seconds after the epoch.
  timefmt::SysTime completed{std::chrono::microseconds(row[5].as<int64_t>())};
  jsonx::Json out = {
      {"id", row[0].as<std::string>()},          {"workspace_id", row[1].as<std::string>()},
      {"workflow_id", row[2].as<std::string>()}, {"step_name", row[3].as<std::string>()},
      {"step_index", row[4].as<int64_t>()},      {"completed_at", timefmt::RFC3339Nano(completed)}};
  // SQL NULL leaves the key out, while a stored JSON null comes back as "payload": null.
  if (!row[6].is_null()) out["payload"] = jsonx::ParseOrThrow(row[6].as<std::string>());
  return out;
}

}  // namespace

Result<Recorded> Upsert(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                        std::string_view body) {
  Recorded rec;
  int32_t step_index = 0;
  jsonx::Json payload;  // null unless the body has one
  RETURN_IF_ERROR(jsonx::Bind(body, jsonx::Required("workflow_id", &rec.workflow_id),
                              jsonx::Required("step_name", &rec.step_name),
                              jsonx::Optional("step_index", &step_index),
                              jsonx::Optional("payload", &payload)));
  // A body without a payload dumps as the text null, which the cast stores as JSON null and not as
  // SQL NULL.
  auto rows = pool.Exec(ctx, kUpsertSQL, workspace_id, rec.workflow_id, rec.step_name, step_index,
                        jsonx::Dump(payload));
  if (!rows.has_value()) {
    logx::Printf("Upsert checkpoint error workspace={} wf={} step={}: {}", workspace_id,
                 rec.workflow_id, rec.step_name, rows.error().message());
    return Internal("failed to upsert checkpoint");
  }
  rec.id = (*rows)[0][0].as<std::string>();
  return rec;
}

Result<jsonx::Json> List(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                         std::string_view workflow_id) {
  auto rows = pool.Exec(ctx, kListSQL, workspace_id, workflow_id);
  if (!rows.has_value()) {
    logx::Printf("List checkpoints error workspace={} wf={}: {}", workspace_id, workflow_id,
                 rows.error().message());
    return Internal("failed to list checkpoints");
  }
  jsonx::Json out = jsonx::Json::array();
  for (const auto& row : *rows) {
    // The try sits inside the loop, so an unreadable row costs only itself.
    try {
      out.push_back(Entry(row));
    } catch (const std::exception& e) {
      logx::Printf("List checkpoints scan error workspace={} wf={}: {}", workspace_id, workflow_id,
                   e.what());
    }
  }
  if (out.empty()) return NotFound(kNoCheckpoints);
  return out;
}

Result<int64_t> Delete(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                       std::string_view workflow_id) {
  auto r = pool.Exec(ctx, kDeleteSQL, workspace_id, workflow_id);
  if (!r.has_value()) {
    logx::Printf("Delete checkpoints error workspace={} wf={}: {}", workspace_id, workflow_id,
                 r.error().message());
    return Internal("failed to delete checkpoints");
  }
  // Deleting the same workflow twice therefore gives NotFound the second time, unless a step was
  // recorded in between.
  if (r->affected_rows() == 0) return NotFound(kNoCheckpoints);
  return static_cast<int64_t>(r->affected_rows());
}

}  // namespace tolvanix::checkpoints
