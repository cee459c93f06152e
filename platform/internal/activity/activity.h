// The activity log: the per-workspace journal in activity_logs. LogActivity
// is the one writer that announces its rows ("ACTIVITY_LOGGED"); it serves
// the A2A proxy and agent reports. The listing, the report and the
// notification of the "/workspaces/:id" group are built here and answered by
// handlers/activity.
//
// source_id and target_id are text: they hold system caller ids such as
// "webhook:github" as well as workspace ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"
#include "events/broadcaster.h"

namespace tolvanix::activity {

inline constexpr char kTypeA2AReceive[] = "a2a_receive";
inline constexpr char kStatusOK[] = "ok";
inline constexpr char kStatusError[] = "error";

// A JSON text handed over as it is (an agent's answer, a request body).
struct RawJson {
  std::string text;
};
// A body column's value: a raw JSON text or a value to encode.
using JsonValue = std::variant<RawJson, jsonx::Json>;

// The row LogActivity writes. An absent optional is stored as NULL; a
// present text is stored as given, an empty one included.
struct ActivityParams {
  std::string workspace_id = "";
  std::string activity_type = "";
  std::optional<std::string> source_id = std::nullopt;
  std::optional<std::string> target_id = std::nullopt;
  std::optional<std::string> method = std::nullopt;
  std::optional<std::string> summary = std::nullopt;
  std::optional<JsonValue> request_body = std::nullopt;
  std::optional<JsonValue> response_body = std::nullopt;
  std::optional<int64_t> duration_ms = std::nullopt;
  std::string status = "";
  std::optional<std::string> error_detail = std::nullopt;
};

// Stores one row and, when a broadcaster is given and the row was stored,
// pushes "ACTIVITY_LOGGED" for the workspace (without the bodies). A body
// that is not valid JSON is logged and stored as JSON null; texts and bodies
// are cleaned of what PostgreSQL refuses (NUL, invalid UTF-8). Failures are
// only logged. Runs in the caller's task, on ctx.
void LogActivity(const Context& ctx, db::Pool& pool, events::Broadcaster* broadcaster,
                 const ActivityParams& p);

// The listing's query parameters.
inline constexpr int64_t kDefaultListLimit = 100;
inline constexpr int64_t kMaxListLimit = 500;

struct ListFilter {
  std::string type;                // exact activity_type; "" for any
  std::optional<bool> from_agent;  // true: source_id set; false: source_id NULL
  int64_t limit = kDefaultListLimit;
};

// From the "type", "source" and "limit" query values. A source other than
// "", "canvas" and "agent" is InvalidArgument "source must be 'canvas' or
// 'agent'". A limit that is absent, not a decimal integer or not above 0 is
// 100; above 500 it is 500.
Result<ListFilter> ParseListFilter(std::string_view type, std::string_view source,
                                   std::string_view limit);

// The workspace's rows, newest first, as the listing answers them: "id",
// "workspace_id", "activity_type", "source_id", "target_id", "method",
// "summary", "duration_ms", "status", "error_detail" (null when NULL),
// "created_at" (RFC 3339), and "request_body" / "response_body" only when
// the column is not NULL. An unreadable row is logged and left out. A failed
// query is returned as it came.
Result<jsonx::Json> List(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                         const ListFilter& filter);

// The activity types an agent may report.
bool IsReportableType(std::string_view type);

// The row an agent's report (a JSON object) asks for, for the workspace that
// sent it. InvalidArgument (400) for a body that does not bind or a type
// outside the list; PermissionDenied (403) for a "source_id" of another
// workspace, which is logged as a spoof attempt with the client address.
Result<ActivityParams> ParseReport(std::string_view workspace_id, std::string_view remote,
                                   const jsonx::Json& body);

// Pushes "AGENT_MESSAGE" {"message", "workspace_id", "name"} for a workspace
// that exists and is not removed; nothing is stored. InvalidArgument
// "message is required" for a body without a non-empty "message" (any text
// that is not such a JSON object included); NotFound "workspace not found"
// when no such workspace can be read.
Status Notify(const Context& ctx, db::Pool& pool, events::Broadcaster& broadcaster,
              std::string_view workspace_id, std::string_view body);

}  // namespace tolvanix::activity
