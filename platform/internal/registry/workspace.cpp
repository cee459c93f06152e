// Validators, the workspace object, listing, reading and the status probe.
#include "registry/workspace.h"

#include <fmt/format.h>

#include <exception>

#include "base/bind.h"
#include "base/log.h"
#include "base/uuid.h"
#include "registry/lookup.h"
#include "registry/registration.h"
#include "wsauth/check.h"

namespace tolvanix::registry {
namespace {

// The twenty columns scanWorkspaceRow reads, with NULLs already mapped where
// the object has a fixed fallback.
constexpr const char* kWorkspaceSelect =
    "SELECT w.id::text, w.name, COALESCE(w.role, ''), w.tier, w.status, w.agent_card::text, "
    "COALESCE(w.url, ''), w.parent_id::text, w.active_tasks, w.last_error_rate, "
    "COALESCE(w.last_sample_error, ''), w.uptime_seconds, COALESCE(w.current_task, ''), "
    "COALESCE(w.runtime, 'langgraph'), COALESCE(w.workspace_dir, ''), COALESCE(cl.x, 0), "
    "COALESCE(cl.y, 0), COALESCE(cl.collapsed, false), w.budget_limit, "
    "COALESCE(w.monthly_spend, 0) "
    "FROM workspaces w LEFT JOIN canvas_layouts cl ON cl.workspace_id = w.id ";

// Appended directly to kWorkspaceSelect, whose trailing space separates the two.
constexpr const char* kListWorkspacesSQL = "WHERE w.status <> 'removed' ORDER BY w.created_at";
// Has no status filter, unlike the list: a removed workspace can still be read by id.
constexpr const char* kGetWorkspaceSQL = "WHERE w.id = $1";

// Indexed in step with values and limits in validateWorkspaceFields; the first two must stay name
// and role, the only fields checked against kInvalidChars.
constexpr std::string_view kFieldNames[] = {"name", "role", "model", "runtime"};
constexpr std::string_view kInvalidChars = "{}[]|>*&!";

jsonx::Json NullableText(const pqxx::field& f) {
  return f.is_null() ? jsonx::Json(nullptr) : jsonx::Json(f.as<std::string>());
}

}  // namespace

// Binds the flat fields first, then handles parent_id and canvas, which need more than a type
// check. The first problem found is returned and no partial payload escapes.
Result<CreateWorkspacePayload> CreateWorkspacePayloadFromJson(const jsonx::Json& body) {
  CreateWorkspacePayload p;
  RETURN_IF_ERROR(jsonx::BindObject(
      body, jsonx::Required("name", &p.name), jsonx::Optional("role", &p.role),
      jsonx::Optional("template", &p.template_name), jsonx::Optional("tier", &p.tier),
      jsonx::Optional("model", &p.model), jsonx::Optional("runtime", &p.runtime),
      jsonx::Optional("external", &p.external), jsonx::Optional("url", &p.url),
      jsonx::Optional("workspace_dir", &p.workspace_dir),
      jsonx::Optional("workspace_access", &p.workspace_access),
      jsonx::Optional("parent_id", &p.parent_id), jsonx::Optional("budget_limit", &p.budget_limit),
      jsonx::Optional("secrets", &p.secrets)));
  if (p.parent_id.has_value()) {
    // Checked here rather than by the insert, so that a bad id is the caller's error.
    auto parent = validateWorkspaceID(*p.parent_id);
    if (!parent.has_value()) return InvalidArgument("parent_id must be a workspace id or null");
    // The canonical spelling replaces the caller's, so later code sees one form of the id.
    p.parent_id = std::move(*parent);
  }
  // An absent or null canvas keeps the payload's default position; any other non-object is an
  // error.
  if (auto canvas = body.find("canvas"); canvas != body.end() && !canvas->is_null()) {
    if (!canvas->is_object()) return InvalidArgument("field \"canvas\" must be an object");
    RETURN_IF_ERROR(jsonx::BindObject(*canvas, jsonx::Optional("x", &p.canvas.x),
                                      jsonx::Optional("y", &p.canvas.y)));
  }
  return p;
}

// Runs three passes over the fields, so the kind of fault decides which error is reported, not the
// field order: with a 300-byte name and a newline in role, the caller hears about role's newline.
Status validateWorkspaceFields(std::string_view name, std::string_view role, std::string_view model,
                               std::string_view runtime) {
  const std::string_view values[] = {name, role, model, runtime};
  for (size_t i = 0; i < std::size(values); ++i) {
    if (values[i].find_first_of("\r\n") != std::string_view::npos) {
      return InvalidArgument(fmt::format("{} must not contain newline characters", kFieldNames[i]));
    }
  }
  // Stops after name and role; model and runtime may contain these characters.
  for (size_t i = 0; i < 2; ++i) {
    if (values[i].find_first_of(kInvalidChars) != std::string_view::npos) {
      return InvalidArgument(fmt::format("{} contains invalid characters", kFieldNames[i]));
    }
  }
  // In the order of values. The limit itself is allowed: a name of size 255 passes and one of 256
  // is refused.
  const size_t limits[] = {255, 1000, 100, 100};
  for (size_t i = 0; i < std::size(values); ++i) {
    if (values[i].size() > limits[i]) {
      return InvalidArgument(
          fmt::format("{} must be at most {} characters", kFieldNames[i], limits[i]));
    }
  }
  return Ok();
}

// Callers should go on with the returned string, not their input, since it is the canonical form.
Result<std::string> validateWorkspaceID(std::string_view id) {
  auto canonical = CanonicalUUID(id);
  if (!canonical.has_value()) return InvalidArgument("invalid workspace id");
  return std::move(*canonical);
}

// Undoes the select's COALESCE to '' for role and workspace_dir, so a NULL and an empty column
// both appear as JSON null.
jsonx::Json nilIfEmpty(std::string_view s) {
  return s.empty() ? jsonx::Json(nullptr) : jsonx::Json(std::string(s));
}

// Reads columns by position, so the indexes must follow the order in kWorkspaceSelect; a column
// inserted in the middle shifts all those after it. A NULL or badly typed value makes as<> throw,
// which becomes an Internal error.
Result<jsonx::Json> scanWorkspaceRow(const pqxx::row& row) {
  try {
    jsonx::Json card = nullptr;
    if (!row[5].is_null()) {
      // Parsed so that the card is embedded as JSON, not as a quoted string. Text that does not
      // parse fails the whole row.
      ASSIGN_OR_RETURN(card, jsonx::Parse(row[5].c_str()));
    }
    std::string dir = row[14].as<std::string>();
    return jsonx::Json{
        {"id", row[0].as<std::string>()},
        {"name", row[1].as<std::string>()},
        {"role", nilIfEmpty(row[2].as<std::string>())},
        {"tier", row[3].as<int64_t>()},
        {"status", row[4].as<std::string>()},
        {"agent_card", card},
        {"url", row[6].as<std::string>()},
        {"parent_id", NullableText(row[7])},
        {"active_tasks", row[8].as<int64_t>()},
        {"last_error_rate", row[9].as<double>()},
        {"last_sample_error", row[10].as<std::string>()},
        {"uptime_seconds", row[11].as<int64_t>()},
        {"current_task", row[12].as<std::string>()},
        {"runtime", row[13].as<std::string>()},
        {"workspace_dir", nilIfEmpty(dir)},
        {"x", row[15].as<double>()},
        {"y", row[16].as<double>()},
        {"collapsed", row[17].as<bool>()},
        {"budget_limit",
         row[18].is_null() ? jsonx::Json(nullptr) : jsonx::Json(row[18].as<int64_t>())},
        {"monthly_spend", row[19].as<int64_t>()},
    };
  } catch (const std::exception& e) {
    // This text is for the log: the callers below log it and then skip the row or answer "query
    // failed".
    return Internal(e.what());
  }
}

// A failed query fails the call, but a row that cannot be scanned is logged and left out, so one
// bad row does not hide the rest.
Result<jsonx::Json> ListWorkspaces(const Context& ctx, db::Pool& pool) {
  auto rows = pool.Exec(ctx, std::string(kWorkspaceSelect) + kListWorkspacesSQL);
  if (!rows.has_value()) {
    logx::Printf("List workspaces error: {}", rows.error().message());
    return Internal("query failed");
  }
  // Made an array up front so that an empty result is [] and not null.
  jsonx::Json out = jsonx::Json::array();
  for (const auto& row : *rows) {
    auto ws = scanWorkspaceRow(row);
    if (!ws.has_value()) {
      logx::Printf("List scan error: {}", ws.error().message());
      continue;
    }
    out.push_back(std::move(*ws));
  }
  return out;
}

Result<jsonx::Json> GetWorkspace(const Context& ctx, db::Pool& pool, std::string_view id) {
  ASSIGN_OR_RETURN(std::string wid, validateWorkspaceID(id));
  auto rows = pool.Exec(ctx, std::string(kWorkspaceSelect) + kGetWorkspaceSQL, wid);
  if (!rows.has_value()) {
    logx::Printf("Get workspace error: {}", rows.error().message());
    return Internal("query failed");
  }
  if (rows->empty()) return NotFound("workspace not found");
  auto ws = scanWorkspaceRow((*rows)[0]);
  if (!ws.has_value()) {
    logx::Printf("Get workspace error: {}", ws.error().message());
    return Internal("query failed");
  }
  // Removed after the scan because both reads share one select and one row builder; ListWorkspaces
  // still returns these two fields.
  ws->erase("budget_limit");
  ws->erase("monthly_spend");
  return ws;
}

// Checks the id, then the token, and only then reads the workspace, so a caller refused by the
// token check learns nothing about its status.
Result<WorkspaceState> GetWorkspaceState(const Context& ctx, wsauth::Tokens& tokens,
                                         std::string_view id, std::string_view authorization) {
  // Refused before the token lookup, which could only fail on it.
  ASSIGN_OR_RETURN(std::string wid, validateWorkspaceID(id));
  RETURN_IF_ERROR(wsauth::RequireWorkspaceToken(ctx, tokens, wid, authorization,
                                                wsauth::WorkspaceTokenRefusals("workspace.State")));
  // Two layers: the outer result fails when the query does, and the inner optional is empty when
  // there is no such workspace.
  auto ref = LookUpWorkspace(ctx, tokens.pool(), wid);
  if (!ref.has_value()) {
    logx::Printf("workspace.State query error for {}: {}", wid, ref.error().message());
    return Internal("query failed");
  }
  // A missing workspace is a successful answer here, given as a default WorkspaceState, where
  // GetWorkspace returns NotFound.
  if (!ref->has_value()) return WorkspaceState{};
  return WorkspaceState{true, (*ref)->status};
}

}  // namespace tolvanix::registry
