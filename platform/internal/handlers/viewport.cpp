/*
 * Reads and writes the canvas viewport through the registry. Get answers 200 in every case,
 * falling back to defaults, while Save reports its failures.
 */
#include "handlers/viewport.h"

#include <cmath>
#include <cstdint>

#include "base/json.h"
#include "base/log.h"
#include "httpx/bind.h"
#include "registry/canvas.h"

namespace tolvanix::handlers {
namespace {

// Whole values go out without a fraction ("1", not "1.0").
jsonx::Json Number(double v) {
  // The bound is 2^53; below it a whole double converts to int64_t exactly. Infinity passes the
  // trunc test but fails the bound, and NaN fails the first test, so neither reaches the cast.
  if (std::trunc(v) == v && std::fabs(v) < 9007199254740992.0) {
    return static_cast<int64_t>(v);
  }
  return v;
}

}  // namespace

void ViewportHandler::Get(httpx::Request& req, httpx::Response& res) const {
  auto saved = registry::LoadViewport(req.ctx, pool_);
  // The outer result is the read, the inner optional the saved row; missing either one leads to
  // the defaults below.
  if (saved.has_value() && saved->has_value()) {
    const registry::Viewport& v = **saved;
    res.Json(200, {{"x", Number(v.x)}, {"y", Number(v.y)}, {"zoom", Number(v.zoom)}});
    return;
  }
  res.Json(200, {{"x", 0}, {"y", 0}, {"zoom", 1}});
}

void ViewportHandler::Save(httpx::Request& req, httpx::Response& res) const {
  // A missing field is stored as 0, so a body of {} saves zoom 0 and not the default 1 that Get
  // uses.
  double x = 0, y = 0, zoom = 0;
  auto bound = httpx::Bind(req, httpx::Optional("x", &x), httpx::Optional("y", &y),
                           httpx::Optional("zoom", &zoom));
  if (!bound.has_value()) {
    res.Error(400, bound.error().message());
    return;
  }
  Status saved = registry::SaveViewport(req.ctx, pool_, {.x = x, .y = y, .zoom = zoom});
  if (!saved.has_value()) {
    logx::Printf("Save viewport error: {}", saved.error().message());
    res.Error(500, "failed to save viewport");
    return;
  }
  res.Json(200, {{"status", "saved"}});
}

}  // namespace tolvanix::handlers
