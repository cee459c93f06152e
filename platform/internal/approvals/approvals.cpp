/*
 * Stores approval requests and takes each from 'pending' to 'approved' or 'denied' at most once.
 * Create inserts a request and announces it to its workspace and, where there is one, to the
 * parent; Decide settles it with one conditional UPDATE. List returns a workspace's requests in
 * any status, while ListAll first denies overdue ones and then returns the pending ones of all
 * workspaces. Nothing is kept in memory between calls, so the status column is what coordinates
 * concurrent ones. Database errors are logged in detail and answered with short fixed texts.
 */
#include "approvals/approvals.h"

#include <exception>
#include <optional>
#include <utility>

#include "base/bind.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "base/uuid.h"
#include "models/models.h"
#include "registry/lookup.h"

namespace tolvanix::approvals {
namespace {

// The status is left to the column default; a new request must start as 'pending' for kDecideSQL,
// kSweepSQL and kListAllSQL to find it.
constexpr char kInsertSQL[] =
    "INSERT INTO approval_requests (workspace_id, task_id, action, reason, context) "
    "VALUES ($1, $2, $3, $4, $5::jsonb) RETURNING id::text";

// Times leave the database as whole microseconds since the epoch.
constexpr char kListSQL[] =
    "SELECT id::text, task_id, action, reason, status, decided_by, "
    "(extract(epoch FROM decided_at) * 1000000)::bigint, "
    "(extract(epoch FROM created_at) * 1000000)::bigint "
    "FROM approval_requests WHERE workspace_id = $1 ORDER BY created_at DESC LIMIT $2";

// The test for 'pending' and the change are one statement, so of two simultaneous decisions one
// updates the row and the other affects 0 rows. The workspace_id condition keeps a workspace from
// deciding another one's request by its id.
constexpr char kDecideSQL[] =
    "UPDATE approval_requests SET status = $3, decided_by = $4, decided_at = now() "
    "WHERE id = $1 AND workspace_id = $2 AND status = 'pending'";

// Covers all workspaces and compares strictly: a request created at 12:00:00 is still pending at
// exactly 12:10:00 and is denied by a sweep after that. Decide looks at the status and not at the
// age, so an older request can still be decided until a sweep has reached it.
constexpr char kSweepSQL[] =
    "UPDATE approval_requests SET status = 'denied', decided_by = 'auto-expired', "
    "decided_at = now() "
    "WHERE status = 'pending' AND created_at < now() - interval '10 minutes'";

// The inner join supplies the workspace's name and leaves out a request whose workspace row is
// gone.
constexpr char kListAllSQL[] =
    "SELECT a.id::text, a.workspace_id::text, w.name, a.action, a.reason, a.status, "
    "(extract(epoch FROM a.created_at) * 1000000)::bigint "
    "FROM approval_requests a JOIN workspaces w ON w.id = a.workspace_id "
    "WHERE a.status = 'pending' ORDER BY a.created_at DESC LIMIT $1";

constexpr char kStatusApproved[] = "approved";
constexpr char kStatusDenied[] = "denied";
constexpr char kDefaultDecider[] = "human";

// Keeps SQL NULL apart from an empty string: the first becomes JSON null, the second stays "".
jsonx::Json Text(const pqxx::field& f) {
  return f.is_null() ? jsonx::Json(nullptr) : jsonx::Json(f.as<std::string>());
}

// Takes the microseconds the listing queries compute, so 1500000 is 1.5 seconds after the epoch.
// NULL, as decided_at is before a decision, becomes JSON null.
jsonx::Json Time(const pqxx::field& f) {
  if (f.is_null()) return nullptr;
  return timefmt::RFC3339Nano(timefmt::SysTime(std::chrono::microseconds(f.as<int64_t>())));
}

// The workspace's parent, or nullopt when it has none or the lookup failed.
std::optional<std::string> ParentOf(const Context& ctx, db::Pool& pool,
                                    std::string_view workspace_id) {
  auto ws = registry::LookUpWorkspace(ctx, pool, workspace_id);
  if (!ws.has_value() || !ws->has_value()) return std::nullopt;
  return (*ws)->parent_id;
}

// Both listings skip a row they cannot read.
template <typename F>
jsonx::Json Rows(const pqxx::result& rows, std::string_view what, F&& read) {
  // Starts as an array so that no rows give [] and not null.
  jsonx::Json out = jsonx::Json::array();
  for (const auto& row : rows) {
    try {
      // A NULL in a column read with as<std::string>() throws. The object is built in full before
      // push_back, so a failing row adds nothing and the rows after it are still read.
      out.push_back(read(row));
    } catch (const std::exception& e) {
      logx::Printf("{} scan error: {}", what, e.what());
    }
  }
  return out;
}

}  // namespace

Result<std::string> Create(const Context& ctx, db::Pool& pool, events::EventRecorder& events,
                           std::string_view workspace_id, std::string_view body) {
  std::string task_id, action, reason;
  // Bound as an object type, so that absence can be told from an empty object and a context of
  // another JSON type is not stored.
  std::optional<jsonx::Json::object_t> context;
  RETURN_IF_ERROR(
      jsonx::Bind(body, jsonx::Optional("task_id", &task_id), jsonx::Required("action", &action),
                  jsonx::Optional("reason", &reason), jsonx::Optional("context", &context)));
  // An omitted context is stored as an empty object, which keeps the column from being NULL.
  std::string context_text = context.has_value() ? jsonx::Dump(jsonx::Json(*context)) : "{}";

  auto rows = pool.Exec(ctx, kInsertSQL, workspace_id, task_id, action, reason, context_text);
  if (!rows.has_value()) {
    logx::Printf("Create approval error: {}", rows.error().message());
    return Internal("failed to create approval");
  }
  std::string id = (*rows)[0][0].as<std::string>();

  // Best effort: the request stands whether or not it was announced.
  (void)events.RecordAndBroadcast(
      ctx, models::kEventApprovalRequested, workspace_id,
      {{"approval_id", id}, {"action", action}, {"reason", reason}, {"task_id", task_id}});
  // Tells the direct parent only, not workspaces further up. A failed lookup looks the same as
  // having no parent: the escalation is skipped and the caller still gets the id.
  if (auto parent = ParentOf(ctx, pool, workspace_id)) {
    (void)events.RecordAndBroadcast(ctx, models::kEventApprovalEscalated, *parent,
                                    {{"approval_id", id},
                                     {"from_workspace_id", workspace_id},
                                     {"action", action},
                                     {"reason", reason}});
  }
  return id;
}

Result<jsonx::Json> List(const Context& ctx, db::Pool& pool, std::string_view workspace_id) {
  auto rows = pool.Exec(ctx, kListSQL, workspace_id, kListLimit);
  if (!rows.has_value()) {
    logx::Printf("List approvals error: {}", rows.error().message());
    return Internal("query failed");
  }
  return Rows(*rows, "List approvals", [](const pqxx::row& row) {
    // Columns are read by position, so this list and the SELECT order in kListSQL have to change
    // together.
    return jsonx::Json{{"id", row[0].as<std::string>()},     {"task_id", Text(row[1])},
                       {"action", row[2].as<std::string>()}, {"reason", Text(row[3])},
                       {"status", row[4].as<std::string>()}, {"decided_by", Text(row[5])},
                       {"decided_at", Time(row[6])},         {"created_at", Time(row[7])}};
  });
}

Result<std::string> Decide(const Context& ctx, db::Pool& pool, events::EventRecorder& events,
                           std::string_view workspace_id, std::string_view approval_id,
                           std::string_view body) {
  std::string decision, decided_by;
  RETURN_IF_ERROR(jsonx::Bind(body, jsonx::Required("decision", &decision),
                              jsonx::Optional("decided_by", &decided_by)));
  // The comparison is exact, so "Approved" is refused. The accepted word is written to the status
  // column as it is, and the choice of event below relies on there being just these two values.
  if (decision != kStatusApproved && decision != kStatusDenied) {
    return InvalidArgument("decision must be 'approved' or 'denied'");
  }
  // Applies to an omitted name and to one sent as an empty string.
  if (decided_by.empty()) decided_by = kDefaultDecider;

  // An id that is not a UUID names no row; the database would refuse it.
  std::optional<std::string> id = CanonicalUUID(approval_id);
  if (!id.has_value()) return NotFound("approval not found or already decided");
  auto updated = pool.Exec(ctx, kDecideSQL, *id, workspace_id, decision, decided_by);
  if (!updated.has_value()) {
    logx::Printf("Decide approval error: {}", updated.error().message());
    return Internal("failed to update");
  }
  // No row matched: the id is unknown, belongs to another workspace, or was already decided or
  // expired. One answer serves all of these, and no event is sent.
  if (updated->affected_rows() == 0) return NotFound("approval not found or already decided");

  (void)events.RecordAndBroadcast(
      ctx,
      decision == kStatusDenied ? models::kEventApprovalDenied : models::kEventApprovalApproved,
      workspace_id, {{"approval_id", *id}, {"decision", decision}, {"decided_by", decided_by}});
  return decision;
}

Result<jsonx::Json> ListAll(const Context& ctx, db::Pool& pool) {
  // The sweep comes before the listing so that requests it has just denied no longer show up as
  // pending. It announces nothing for them.
  if (auto swept = pool.Exec(ctx, kSweepSQL); !swept.has_value()) {
    // The listing goes on: what could not be expired now is expired next time.
    logx::Printf("Approvals expiry sweep error: {}", swept.error().message());
  }
  // Newest first with a limit, so when more than kListLimit are pending the oldest are the ones
  // left out.
  auto rows = pool.Exec(ctx, kListAllSQL, kListLimit);
  if (!rows.has_value()) {
    logx::Printf("List pending approvals error: {}", rows.error().message());
    return Internal("query failed");
  }
  return Rows(*rows, "List pending approvals", [](const pqxx::row& row) {
    return jsonx::Json{{"id", row[0].as<std::string>()},
                       {"workspace_id", row[1].as<std::string>()},
                       {"workspace_name", row[2].as<std::string>()},
                       {"action", row[3].as<std::string>()},
                       {"reason", Text(row[4])},
                       {"status", row[5].as<std::string>()},
                       {"created_at", Time(row[6])}};
  });
}

}  // namespace tolvanix::approvals
