/*
 * Runs one of two SELECTs over structure_events and turns each row into a StoredEvent. Both
 * listings go through ReadRows, so they differ only in their SQL and its parameters. A failed
 * query fails the whole call, while a row that throws during conversion costs only itself.
 */
#include "events/stored.h"

#include <chrono>
#include <exception>

namespace tolvanix::events {
namespace {

// created_at as whole microseconds since the epoch: exact, no text parsing.
constexpr char kListEventsSQL[] =
    "SELECT id::text, event_type, workspace_id::text, payload::text, "
    "(extract(epoch FROM created_at) * 1000000)::bigint "
    "FROM structure_events ORDER BY created_at DESC LIMIT $1";
constexpr char kListWorkspaceEventsSQL[] =
    "SELECT id::text, event_type, workspace_id::text, payload::text, "
    "(extract(epoch FROM created_at) * 1000000)::bigint "
    "FROM structure_events WHERE workspace_id = $1 ORDER BY created_at DESC LIMIT $2";

// Fields are read by index, so the column order of both SELECT lists must match the positions
// here. A null in a column other than workspace_id makes as<> throw, which ReadRows catches.
StoredEvent ReadRow(const pqxx::row& row) {
  StoredEvent e;
  e.id = row[0].as<std::string>();
  e.event_type = row[1].as<std::string>();
  if (!row[2].is_null()) e.workspace_id = row[2].as<std::string>();
  e.payload = jsonx::ParseOrThrow(row[3].as<std::string>());
  e.created_at = timefmt::SysTime{std::chrono::microseconds(row[4].as<int64_t>())};
  return e;
}

Result<StoredEvents> ReadRows(Result<pqxx::result> rows) {
  if (!rows.has_value()) return Fail(rows.error());
  StoredEvents out;
  for (const auto& row : *rows) {
    try {
      out.events.push_back(ReadRow(row));
    } catch (const std::exception& e) {
      // The SQL limit counts fetched rows, not readable ones: with a limit of 50 and 2 bad rows,
      // events holds 48.
      out.unreadable.emplace_back(e.what());
    }
  }
  return out;
}

}  // namespace

Result<StoredEvents> ListStoredEvents(const Context& ctx, db::Pool& pool, int64_t limit) {
  return ReadRows(pool.Exec(ctx, kListEventsSQL, limit));
}

Result<StoredEvents> ListWorkspaceStoredEvents(const Context& ctx, db::Pool& pool,
                                               std::string_view workspace_id, int64_t limit) {
  return ReadRows(pool.Exec(ctx, kListWorkspaceEventsSQL, workspace_id, limit));
}

}  // namespace tolvanix::events
