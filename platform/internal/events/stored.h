// Reading back the stored structure events (the rows RecordAndBroadcast
// writes), for the operators' listings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "db/postgres.h"

namespace tolvanix::events {

struct StoredEvent {
  std::string id;
  std::string event_type;
  std::optional<std::string> workspace_id;  // nullopt: an event of no workspace
  jsonx::Json payload;
  timefmt::SysTime created_at;  // exact to the microsecond
};

// The rows read, newest first; a row that cannot be read is left out, and
// why goes to `unreadable`.
struct StoredEvents {
  std::vector<StoredEvent> events;
  std::vector<std::string> unreadable;
};

// The newest `limit` events of every workspace.
Result<StoredEvents> ListStoredEvents(const Context& ctx, db::Pool& pool, int64_t limit);
// The newest `limit` events of one workspace; an id that is not a uuid is
// the database's error.
Result<StoredEvents> ListWorkspaceStoredEvents(const Context& ctx, db::Pool& pool,
                                               std::string_view workspace_id, int64_t limit);

}  // namespace tolvanix::events
