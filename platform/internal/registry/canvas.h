// The canvas's one saved pan and zoom (canvas_viewport; the positions of the
// workspaces on it live beside them in canvas_layouts).
#pragma once

#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "db/postgres.h"

namespace tolvanix::registry {

struct Viewport {
  double x = 0;
  double y = 0;
  double zoom = 1;
};

// The saved viewport; nullopt when none was ever saved.
Result<std::optional<Viewport>> LoadViewport(const Context& ctx, db::Pool& pool);
// Overwrites the saved viewport.
Status SaveViewport(const Context& ctx, db::Pool& pool, const Viewport& v);

}  // namespace tolvanix::registry
