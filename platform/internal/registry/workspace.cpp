// Validators, the workspace object, listing, reading and the status probe.
#include "registry/workspace.h"

#include <fmt/format.h>

#include <exception>

#include "base/log.h"
#include "httpx/bind.h"
#include "registry/registration.h"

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

constexpr const char* kListWorkspacesSQL = "WHERE w.status <> 'removed' ORDER BY w.created_at";
constexpr const char* kGetWorkspaceSQL = "WHERE w.id = $1";
constexpr const char* kWorkspaceStatusSQL = "SELECT status FROM workspaces WHERE id = $1";

constexpr std::string_view kFieldNames[] = {"name", "role", "model", "runtime"};
constexpr std::string_view kInvalidChars = "{}[]|>*&!";

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char LowerHex(char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

jsonx::Json NullableText(const pqxx::field& f) {
  return f.is_null() ? jsonx::Json(nullptr) : jsonx::Json(f.as<std::string>());
}

}  // namespace

Result<CreateWorkspacePayload> CreateWorkspacePayloadFromJson(const jsonx::Json& body) {
  CreateWorkspacePayload p;
  jsonx::Json canvas;
  RETURN_IF_ERROR(httpx::BindJson(
      body, httpx::Required("name", &p.name), httpx::Optional("role", &p.role),
      httpx::Optional("template", &p.template_name), httpx::Optional("tier", &p.tier),
      httpx::Optional("model", &p.model), httpx::Optional("runtime", &p.runtime),
      httpx::Optional("external", &p.external), httpx::Optional("url", &p.url),
      httpx::Optional("workspace_dir", &p.workspace_dir),
      httpx::Optional("workspace_access", &p.workspace_access),
      httpx::Optional("parent_id", &p.parent_id), httpx::Optional("budget_limit", &p.budget_limit),
      httpx::Optional("secrets", &p.secrets), httpx::Optional("canvas", &canvas)));
  if (!canvas.is_null()) {
    if (!canvas.is_object()) return InvalidArgument("field \"canvas\" must be an object");
    RETURN_IF_ERROR(httpx::BindJson(canvas, httpx::Optional("x", &p.canvas.x),
                                    httpx::Optional("y", &p.canvas.y)));
  }
  return p;
}

Status validateWorkspaceFields(std::string_view name, std::string_view role, std::string_view model,
                               std::string_view runtime) {
  const std::string_view values[] = {name, role, model, runtime};
  for (size_t i = 0; i < std::size(values); ++i) {
    if (values[i].find_first_of("\r\n") != std::string_view::npos) {
      return InvalidArgument(fmt::format("{} must not contain newline characters", kFieldNames[i]));
    }
  }
  for (size_t i = 0; i < 2; ++i) {
    if (values[i].find_first_of(kInvalidChars) != std::string_view::npos) {
      return InvalidArgument(fmt::format("{} contains invalid characters", kFieldNames[i]));
    }
  }
  const size_t limits[] = {255, 1000, 100, 100};
  for (size_t i = 0; i < std::size(values); ++i) {
    if (values[i].size() > limits[i]) {
      return InvalidArgument(
          fmt::format("{} must be at most {} characters", kFieldNames[i], limits[i]));
    }
  }
  return Ok();
}

Result<std::string> validateWorkspaceID(std::string_view id) {
  const auto invalid = [] { return InvalidArgument("invalid workspace id"); };
  bool urn = id.size() > 9 && EqualFoldASCII(id.substr(0, 9), "urn:uuid:");
  if (urn) {
    id.remove_prefix(9);
  } else if (!id.empty() && id.front() == '{') {
    if (id.size() < 2 || id.back() != '}') return invalid();
    id = id.substr(1, id.size() - 2);
  }
  // 32 hex digits; a single hyphen may follow any group of four.
  std::string out;
  out.reserve(36);
  size_t digits = 0;
  bool after_hyphen = false;
  for (char c : id) {
    if (c == '-') {
      if (digits == 0 || digits % 4 != 0 || digits == 32 || after_hyphen) return invalid();
      after_hyphen = true;
      continue;
    }
    if (!IsHex(c) || digits == 32) return invalid();
    if (digits == 8 || digits == 12 || digits == 16 || digits == 20) out.push_back('-');
    out.push_back(LowerHex(c));
    ++digits;
    after_hyphen = false;
  }
  if (digits != 32) return invalid();
  return out;
}

jsonx::Json nilIfEmpty(std::string_view s) {
  return s.empty() ? jsonx::Json(nullptr) : jsonx::Json(std::string(s));
}

Result<jsonx::Json> scanWorkspaceRow(const pqxx::row& row) {
  try {
    jsonx::Json card = nullptr;
    if (!row[5].is_null()) {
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
    return Internal(e.what());
  }
}

Result<jsonx::Json> ListWorkspaces(const Context& ctx, db::Pool& pool) {
  auto rows = pool.Exec(ctx, std::string(kWorkspaceSelect) + kListWorkspacesSQL);
  if (!rows.has_value()) {
    logx::Printf("List workspaces error: {}", rows.error().message());
    return Internal("query failed");
  }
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
  ws->erase("budget_limit");
  ws->erase("monthly_spend");
  return ws;
}

Result<WorkspaceState> GetWorkspaceState(const Context& ctx, db::Pool& pool, std::string_view id,
                                         std::string_view authorization) {
  // Refused before the token lookup, which could only fail on it.
  ASSIGN_OR_RETURN(std::string wid, validateWorkspaceID(id));
  RETURN_IF_ERROR(CheckWorkspaceToken(ctx, pool, wid, authorization));
  auto rows = pool.Exec(ctx, kWorkspaceStatusSQL, wid);
  if (!rows.has_value()) {
    logx::Printf("workspace.State query error for {}: {}", wid, rows.error().message());
    return Internal("query failed");
  }
  if (rows->empty()) return WorkspaceState{};
  return WorkspaceState{true, (*rows)[0][0].as<std::string>()};
}

}  // namespace tolvanix::registry
