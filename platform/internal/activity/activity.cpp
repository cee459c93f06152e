/*
 * Turns activity reports into rows of activity_logs, announces them as events, and lists them
 * again as JSON. A report from an agent passes through ParseReport, which checks it and yields
 * ActivityParams; LogActivity then makes one cleaned StoredRow of such params, inserts it and,
 * only if that worked, broadcasts it. Reading goes the other way: ParseListFilter interprets the
 * query texts, and List builds matching SQL and converts row by row. Notify stands apart: it
 * pushes an agent's message as an event and writes no row. The SQL texts, their placeholder
 * numbers and the column indexes used in the code depend on each other and must change together.
 */
#include "activity/activity.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "activity/row.h"
#include "activity/text.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "base/bind.h"
#include "base/utf8.h"
#include "models/models.h"

namespace tolvanix::activity {
namespace {

// $12 is the creation time in microseconds since the epoch, so 1,500,000 means 1.5 seconds after
// it. A NULL $12 makes the whole sum NULL, and COALESCE then falls back to the database's clock.
constexpr char kInsertSQL[] =
    "INSERT INTO activity_logs (workspace_id, activity_type, source_id, target_id, method, "
    "summary, request_body, response_body, duration_ms, status, error_detail, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8::jsonb, $9, $10, $11, "
    "COALESCE('epoch'::timestamptz + $12::bigint * interval '1 microsecond', now()))";

// created_at leaves the database as whole microseconds since the epoch.
constexpr char kListColumnsSQL[] =
    "SELECT id::text, workspace_id::text, activity_type, source_id, target_id, method, summary, "
    "request_body::text, response_body::text, duration_ms, status, error_detail, "
    "(extract(epoch FROM created_at) * 1000000)::bigint "
    "FROM activity_logs WHERE workspace_id = $1";

// A removed workspace yields no row, so Notify answers for it as for one that never existed.
constexpr char kLiveWorkspaceNameSQL[] =
    "SELECT name FROM workspaces WHERE id = $1 AND status <> 'removed'";

// kInvalidTypeMessage spells out the same names for the client; a type added here must be added
// there, and the array's size raised.
constexpr std::array<std::string_view, 7> kReportableTypes = {
    "a2a_send",        "a2a_receive",  "task_update", "agent_log",
    "skill_promotion", "memory_write", "error"};

constexpr char kInvalidTypeMessage[] =
    "invalid activity_type, must be one of: a2a_send, a2a_receive, task_update, agent_log, "
    "skill_promotion, memory_write, error";

// Absent stays absent and ends up as SQL NULL; a present text stays present even when it is empty.
std::optional<std::string> CleanOpt(const std::optional<std::string>& s) {
  if (!s.has_value()) return std::nullopt;
  return CleanText(*s);
}

// Why a raw body is not storable, for the log line.
std::string InvalidJsonReason(std::string_view raw) {
  if (raw.empty()) return "unexpected end of JSON input";
  // This parse only serves to obtain an error message. If it succeeds although StorableJson
  // refused the text, the generic wording is used.
  auto parsed = jsonx::Parse(utf8::Valid(raw));
  return parsed.has_value() ? "invalid JSON" : parsed.error().message();
}

// The text bound to a jsonb column: SQL NULL when absent, JSON null when the
// value cannot be encoded.
std::optional<std::string> BodyParam(const std::optional<JsonValue>& body, std::string_view column,
                                     std::string_view workspace_id) {
  if (!body.has_value()) return std::nullopt;
  // A value that is already parsed needs only encoding; raw text, handled below, must first prove
  // to be JSON, since the ::jsonb cast would otherwise fail the whole insert.
  if (const auto* value = std::get_if<jsonx::Json>(&*body)) return StorableJsonValue(*value);
  const std::string& raw = std::get<RawJson>(*body).text;
  if (auto text = StorableJson(raw)) return text;
  logx::Printf("LogActivity: failed to marshal {} for {}: {}", column, workspace_id,
               InvalidJsonReason(raw));
  // The row is still written, with JSON null in place of the body, so one bad body does not lose
  // the record of the activity.
  return "null";
}

jsonx::Json NullableText(const std::optional<std::string>& s) {
  return s.has_value() ? jsonx::Json(*s) : jsonx::Json(nullptr);
}

std::optional<std::string> OptText(const pqxx::field& f) {
  // pqxx throws when a NULL field is converted to a string, hence the check first.
  if (f.is_null()) return std::nullopt;
  return f.as<std::string>();
}

// The placeholders shift with the filter: with a type, it is $2 and the limit $3; without one, the
// limit is $2. The source condition takes no parameter. List must bind its arguments in the same
// way.
std::string ListSQL(bool with_type, std::optional<bool> from_agent) {
  std::string sql = kListColumnsSQL;
  if (with_type) sql += " AND activity_type = $2";
  if (from_agent.has_value()) {
    sql += *from_agent ? " AND source_id IS NOT NULL" : " AND source_id IS NULL";
  }
  sql += with_type ? " ORDER BY created_at DESC LIMIT $3" : " ORDER BY created_at DESC LIMIT $2";
  return sql;
}

// One listed row; throws for a row that cannot be read (a NULL status).
jsonx::Json ListedRow(const pqxx::row& row) {
  // The indexes here and below follow the column order of kListColumnsSQL: 10 is status, 12 the
  // creation time in microseconds.
  if (row[10].is_null()) throw std::runtime_error("status is NULL");
  auto nullable_int = [](const pqxx::field& f) {
    return f.is_null() ? jsonx::Json(nullptr) : jsonx::Json(f.as<int64_t>());
  };
  timefmt::SysTime created{std::chrono::microseconds(row[12].as<int64_t>())};
  jsonx::Json out = {{"id", row[0].as<std::string>()},
                     {"workspace_id", row[1].as<std::string>()},
                     {"activity_type", row[2].as<std::string>()},
                     {"source_id", NullableText(OptText(row[3]))},
                     {"target_id", NullableText(OptText(row[4]))},
                     {"method", NullableText(OptText(row[5]))},
                     {"summary", NullableText(OptText(row[6]))},
                     {"duration_ms", nullable_int(row[9])},
                     {"status", row[10].as<std::string>()},
                     {"error_detail", NullableText(OptText(row[11]))},
                     {"created_at", timefmt::RFC3339Nano(created)}};
  // A NULL body leaves its key out, whereas the other nullable columns appear as null. The text is
  // parsed again so that the body is nested as JSON and not as a quoted string; a parse failure
  // throws, and List then skips the row.
  if (!row[7].is_null()) out["request_body"] = jsonx::ParseOrThrow(row[7].as<std::string>());
  if (!row[8].is_null()) out["response_body"] = jsonx::ParseOrThrow(row[8].as<std::string>());
  return out;
}

// Lets a member that was sent empty be stored as NULL, just like one that was not sent.
std::optional<std::string> NonEmpty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A member of the object as a body value, moved out; absent when missing.
std::optional<JsonValue> Member(jsonx::Json& obj, std::string_view key) {
  // The value is moved out of obj, so a key should be taken only once. An explicit null counts as
  // present and is returned as a JSON null.
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return JsonValue(std::move(*it));
}

}  // namespace

namespace internal {

// Cleaning happens once, before both the insert and the event, so the two carry the same text.
// created_us is not set here and keeps its default.
StoredRow Storable(const ActivityParams& p) {
  return StoredRow{.workspace_id = p.workspace_id,
                   .activity_type = CleanText(p.activity_type),
                   .source_id = CleanOpt(p.source_id),
                   .target_id = CleanOpt(p.target_id),
                   .method = CleanOpt(p.method),
                   .summary = CleanOpt(p.summary),
                   .request_body = BodyParam(p.request_body, "request_body", p.workspace_id),
                   .response_body = BodyParam(p.response_body, "response_body", p.workspace_id),
                   .duration_ms = p.duration_ms,
                   .status = CleanText(p.status),
                   .error_detail = CleanOpt(p.error_detail)};
}

Status Insert(const Context& ctx, db::Pool& pool, const StoredRow& row) {
  // The arguments must stay in the order of $1 to $12 in kInsertSQL. An error goes back to the
  // caller unlogged.
  RETURN_IF_ERROR(pool.Exec(ctx, kInsertSQL, row.workspace_id, row.activity_type, row.source_id,
                            row.target_id, row.method, row.summary, row.request_body,
                            row.response_body, row.duration_ms, row.status, row.error_detail,
                            row.created_us));
  return Ok();
}

void Announce(events::Broadcaster* broadcaster, const StoredRow& row) {
  if (broadcaster == nullptr) return;
  // The event leaves out both bodies and error_detail; a client that needs them has to list the
  // rows.
  broadcaster->BroadcastOnly(
      row.workspace_id, models::kEventActivityLogged,
      {{"activity_type", row.activity_type},
       {"method", NullableText(row.method)},
       {"summary", NullableText(row.summary)},
       {"status", row.status},
       {"source_id", NullableText(row.source_id)},
       {"target_id", NullableText(row.target_id)},
       {"duration_ms",
        row.duration_ms.has_value() ? jsonx::Json(*row.duration_ms) : jsonx::Json(nullptr)}});
}

}  // namespace internal

void LogActivity(const Context& ctx, db::Pool& pool, events::Broadcaster* broadcaster,
                 const ActivityParams& p) {
  internal::StoredRow row = internal::Storable(p);
  // The insert comes first, and its failure ends the call, so no client is told of a row that was
  // not stored. The caller learns of the failure only through the log.
  Status inserted = internal::Insert(ctx, pool, row);
  if (!inserted.has_value()) {
    logx::Printf("LogActivity insert error: {}", inserted.error().message());
    return;
  }
  internal::Announce(broadcaster, row);
}

// An unknown source is refused, but an unusable limit is not an error: the filter simply keeps its
// default.
Result<ListFilter> ParseListFilter(std::string_view type, std::string_view source,
                                   std::string_view limit) {
  ListFilter f;
  f.type = std::string(type);
  // The canvas has no source id, so false selects rows whose source_id is NULL and true those that
  // have one. An empty source leaves the filter unset and lists both.
  if (source == "canvas") {
    f.from_agent = false;
  } else if (source == "agent") {
    f.from_agent = true;
  } else if (!source.empty()) {
    return InvalidArgument("source must be 'canvas' or 'agent'");
  }
  int64_t n = 0;
  // The number must fill the whole text: "20" gives 20, while "20x", "0", "-3" and an empty text
  // keep the default. A value that overflows int64_t leaves n unset, so it is recognised by its
  // error code below.
  auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
  if (ec == std::errc() && end == limit.data() + limit.size() && n > 0) {
    f.limit = std::min(n, kMaxListLimit);
  } else if (ec == std::errc::result_out_of_range && !limit.empty() && limit[0] != '-') {
    f.limit = kMaxListLimit;  // a huge positive number is still "above 500"
  }
  return f;
}

Result<jsonx::Json> List(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                         const ListFilter& filter) {
  std::string sql = ListSQL(!filter.type.empty(), filter.from_agent);
  auto rows = filter.type.empty() ? pool.Exec(ctx, sql, workspace_id, filter.limit)
                                  : pool.Exec(ctx, sql, workspace_id, filter.type, filter.limit);
  if (!rows.has_value()) return Fail(rows.error());
  jsonx::Json out = jsonx::Json::array();
  for (const auto& row : *rows) {
    // A row that cannot be converted is logged and skipped, so the others are still returned and
    // the list may be shorter than the limit.
    try {
      out.push_back(ListedRow(row));
    } catch (const std::exception& e) {
      logx::Printf("Activity scan error: {}", e.what());
    }
  }
  return out;
}

bool IsReportableType(std::string_view type) {
  for (std::string_view t : kReportableTypes) {
    if (t == type) return true;
  }
  return false;
}

Result<ActivityParams> ParseReport(std::string_view workspace_id, std::string_view remote,
                                   jsonx::Json body) {
  std::string type, method, summary, target, source, status, error_detail;
  std::optional<int32_t> duration;
  RETURN_IF_ERROR(jsonx::BindObject(
      body, jsonx::Required("activity_type", &type), jsonx::Optional("method", &method),
      jsonx::Optional("summary", &summary), jsonx::Optional("target_id", &target),
      jsonx::Optional("source_id", &source), jsonx::Optional("status", &status),
      jsonx::Optional("error_detail", &error_detail), jsonx::Optional("duration_ms", &duration)));
  if (!IsReportableType(type)) return InvalidArgument(kInvalidTypeMessage);

  // A missing or null request_body is replaced by "metadata": {"request_body": null, "metadata":
  // {"k": 1}} stores {"k": 1}. Without either, the column becomes SQL NULL. std::get cannot throw
  // here because Member always wraps a parsed value.
  std::optional<JsonValue> request_body = Member(body, "request_body");
  if (!request_body.has_value() || std::get<jsonx::Json>(*request_body).is_null()) {
    request_body = Member(body, "metadata");
  }
  // An agent may omit source_id or repeat its own id; naming another workspace is refused, so that
  // it cannot write rows in that one's name. The texts are quoted because they come from the
  // request.
  if (!source.empty() && source != workspace_id) {
    logx::Printf(
        "security: source_id spoof attempt — authed_workspace={} body_source_id={} remote={}",
        workspace_id, logx::Quote(source), logx::Quote(remote));
    return PermissionDenied("source_id must match authenticated workspace");
  }

  ActivityParams p;
  p.workspace_id = std::string(workspace_id);
  p.activity_type = std::move(type);
  // Taken from the authenticated id even when the body named none, so that a report is listed
  // under the "agent" source and not under "canvas".
  p.source_id = std::string(workspace_id);
  p.target_id = NonEmpty(std::move(target));
  p.method = NonEmpty(std::move(method));
  p.summary = NonEmpty(std::move(summary));
  p.error_detail = NonEmpty(std::move(error_detail));
  p.request_body = std::move(request_body);
  // Unlike request_body there is no fallback, and an explicit null is kept as a JSON null.
  p.response_body = Member(body, "response_body");
  if (duration.has_value()) p.duration_ms = *duration;
  p.status = status.empty() ? kStatusOK : std::move(status);
  return p;
}

Status Notify(const Context& ctx, db::Pool& pool, events::Broadcaster& broadcaster,
              std::string_view workspace_id, std::string_view body) {
  std::string message;
  auto parsed = jsonx::Parse(utf8::Valid(body));
  // Order matters: the result is dereferenced only after it is known to hold a value. Bad JSON, a
  // non-object and a missing message all get the same answer.
  if (!parsed.has_value() || !parsed->is_object() ||
      !jsonx::BindObject(std::move(*parsed), jsonx::Required("message", &message)).has_value()) {
    return InvalidArgument("message is required");
  }
  // The lookup both confirms that the workspace is live and supplies the name shown with the
  // message.
  auto rows = pool.Exec(ctx, kLiveWorkspaceNameSQL, workspace_id);
  if (!rows.has_value() || rows->empty()) return NotFound("workspace not found");
  // c_str() reads a NULL name as an empty text, where a conversion with as<std::string>() would
  // throw.
  broadcaster.BroadcastOnly(
      workspace_id, models::kEventAgentMessage,
      {{"message", message}, {"workspace_id", workspace_id}, {"name", (*rows)[0][0].c_str()}});
  return Ok();
}

}  // namespace tolvanix::activity
