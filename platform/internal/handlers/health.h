// The server's own small routes: the health answer and the admin liveness
// report, and the placeholder for operations that are not built yet.
#pragma once

#include "httpx/http.h"

namespace tolvanix::handlers {

// 200 {"status": "ok"}; touches neither store.
void Health(httpx::Request& req, httpx::Response& res);
// 200 {"subsystems": {name: {"last_tick_at", "seconds_ago"}}} from the
// supervisor's heartbeat table.
void Liveness(httpx::Request& req, httpx::Response& res);

}  // namespace tolvanix::handlers
