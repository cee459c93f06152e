/*
 * Answers a fixed ok and a report of how long ago each supervised subsystem last ticked.
 */
#include "handlers/health.h"

#include <chrono>

#include "base/timefmt.h"
#include "supervised/supervised.h"

namespace tolvanix::handlers {

void Health(httpx::Request&, httpx::Response& res) { res.Json(200, {{"status", "ok"}}); }

void Liveness(httpx::Request&, httpx::Response& res) {
  auto ticks = supervised::Snapshot();
  // Read after the snapshot, so a tick already in it does not lie ahead of this time.
  auto now = std::chrono::system_clock::now();
  jsonx::Json subsystems = jsonx::Json::object();
  for (const auto& [name, at] : ticks) {
    auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
    subsystems[name] = {{"last_tick_at", timefmt::RFC3339NanoLocal(at)}, {"seconds_ago", ago}};
  }
  res.Json(200, {{"subsystems", subsystems}});
}

}  // namespace tolvanix::handlers
