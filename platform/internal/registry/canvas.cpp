/*
 * Loads and saves the one canvas viewport. Both functions go through a single database row, so the
 * last save wins and a load returns x, y and zoom as that save left them.
 */
#include "registry/canvas.h"

namespace tolvanix::registry {
namespace {

constexpr char kGetViewportSQL[] =
    "SELECT x, y, zoom FROM canvas_viewport ORDER BY saved_at DESC LIMIT 1";
// The table holds one row under a fixed id; every save overwrites it.
constexpr char kSaveViewportSQL[] =
    "INSERT INTO canvas_viewport (id, x, y, zoom, saved_at) "
    "VALUES ('00000000-0000-0000-0000-000000000001', $1, $2, $3, now()) "
    "ON CONFLICT (id) DO UPDATE SET x = EXCLUDED.x, y = EXCLUDED.y, zoom = EXCLUDED.zoom, "
    "saved_at = now()";

}  // namespace

Result<std::optional<Viewport>> LoadViewport(const Context& ctx, db::Pool& pool) {
  // A failed query returns its error here, which keeps it apart from the empty optional for a
  // viewport that was not saved yet.
  ASSIGN_OR_RETURN(auto rows, pool.Exec(ctx, kGetViewportSQL));
  if (rows.empty()) return std::optional<Viewport>();
  const auto& row = rows[0];
  return std::optional<Viewport>(
      Viewport{row[0].as<double>(), row[1].as<double>(), row[2].as<double>()});
}

Status SaveViewport(const Context& ctx, db::Pool& pool, const Viewport& v) {
  RETURN_IF_ERROR(pool.Exec(ctx, kSaveViewportSQL, v.x, v.y, v.zoom));
  return Ok();
}

}  // namespace tolvanix::registry
