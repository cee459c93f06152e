// The one saved pan and zoom of the canvas:
//
//   GET /canvas/viewport  ViewportHandler::Get   (no authentication)
//   PUT /canvas/viewport  ViewportHandler::Save  (CanvasOrBearer)
#pragma once

#include "db/postgres.h"
#include "httpx/http.h"

namespace tolvanix::handlers {

class ViewportHandler {
 public:
  explicit ViewportHandler(db::Pool& pool) : pool_(pool) {}

  // 200 {"x", "y", "zoom"}: the saved values, or {"x":0,"y":0,"zoom":1} when
  // none are saved or the read fails.
  void Get(httpx::Request& req, httpx::Response& res) const;
  // Body {"x", "y", "zoom"}, each optional (0 when missing). 200
  // {"status":"saved"}; 400 for a body that does not decode; 500 "failed to
  // save viewport".
  void Save(httpx::Request& req, httpx::Response& res) const;

 private:
  db::Pool& pool_;
};

}  // namespace tolvanix::handlers
