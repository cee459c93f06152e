#include "handlers/viewport.h"

#include <cmath>
#include <cstdint>

#include "base/json.h"
#include "base/log.h"
#include "httpx/bind.h"

namespace tolvanix::handlers {
namespace {

constexpr char kGetViewportSQL[] =
    "SELECT x, y, zoom FROM canvas_viewport ORDER BY saved_at DESC LIMIT 1";
// The table holds one row under a fixed id; every save overwrites it.
constexpr char kSaveViewportSQL[] =
    "INSERT INTO canvas_viewport (id, x, y, zoom, saved_at) "
    "VALUES ('00000000-0000-0000-0000-000000000001', $1, $2, $3, now()) "
    "ON CONFLICT (id) DO UPDATE SET x = EXCLUDED.x, y = EXCLUDED.y, zoom = EXCLUDED.zoom, "
    "saved_at = now()";

// Whole values go out without a fraction ("1", not "1.0").
jsonx::Json Number(double v) {
  if (std::trunc(v) == v && std::fabs(v) < 9007199254740992.0) {
    return static_cast<int64_t>(v);
  }
  return v;
}

}  // namespace

void ViewportHandler::Get(httpx::Request& req, httpx::Response& res) const {
  auto rows = pool_.Exec(req.ctx, kGetViewportSQL);
  if (rows.has_value() && !rows->empty()) {
    const auto& row = (*rows)[0];
    res.Json(200, {{"x", Number(row[0].as<double>())},
                   {"y", Number(row[1].as<double>())},
                   {"zoom", Number(row[2].as<double>())}});
    return;
  }
  res.Json(200, {{"x", 0}, {"y", 0}, {"zoom", 1}});
}

void ViewportHandler::Save(httpx::Request& req, httpx::Response& res) const {
  double x = 0, y = 0, zoom = 0;
  auto bound = httpx::Bind(req, httpx::Optional("x", &x), httpx::Optional("y", &y),
                           httpx::Optional("zoom", &zoom));
  if (!bound.has_value()) {
    res.Error(400, bound.error().message());
    return;
  }
  auto saved = pool_.Exec(req.ctx, kSaveViewportSQL, x, y, zoom);
  if (!saved.has_value()) {
    logx::Printf("Save viewport error: {}", saved.error().message());
    res.Error(500, "failed to save viewport");
    return;
  }
  res.Json(200, {{"status", "saved"}});
}

}  // namespace tolvanix::handlers
