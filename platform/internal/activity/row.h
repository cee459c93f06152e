// The values of one activity_logs row as they are bound to a statement,
// shared by LogActivity and the batch writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "activity/activity.h"
#include "base/context.h"
#include "base/error.h"
#include "db/postgres.h"
#include "events/broadcaster.h"

namespace tolvanix::activity::internal {

struct StoredRow {
  std::string workspace_id;
  std::string activity_type;
  std::optional<std::string> source_id;
  std::optional<std::string> target_id;
  std::optional<std::string> method;
  std::optional<std::string> summary;
  std::optional<std::string> request_body;  // storable JSON text
  std::optional<std::string> response_body;
  std::optional<int64_t> duration_ms;
  std::string status;
  std::optional<std::string> error_detail;
  // When the activity happened, in microseconds since the epoch; unset: the
  // moment of the insert. Rows written later than they were handed over
  // (in a batch, or after the database came back) keep their own time.
  std::optional<int64_t> created_us = std::nullopt;
};

// The row for p: texts cleaned of what PostgreSQL refuses, bodies encoded
// (a body that cannot be encoded is logged and becomes JSON null).
StoredRow Storable(const ActivityParams& p);

// Inserts the one row on ctx.
Status Insert(const Context& ctx, db::Pool& pool, const StoredRow& row);

// "ACTIVITY_LOGGED" for a stored row, when there is a broadcaster.
void Announce(events::Broadcaster* broadcaster, const StoredRow& row);

}  // namespace tolvanix::activity::internal
