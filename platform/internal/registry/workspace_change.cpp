// Workspace update and cascading removal.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "db/keys.h"
#include "models/models.h"
#include "provisioner/provisioner.h"
#include "registry/access.h"
#include "registry/lookup.h"
#include "registry/paths.h"
#include "registry/workspace.h"
#include "wsauth/tokens.h"

namespace tolvanix::registry {
namespace {

// Applies partial updates to a workspace row and marks a workspace together with its live subtree
// as removed. An update is driven by a table whose entries pair a body key with a statement and a
// value kind; the kind picks the check, and the values that pass are collected first and written
// afterwards in one transaction. A removal reads the direct children, may stop there to ask for
// confirmation, then walks the subtree and writes in one transaction. Containers, Redis keys and
// events are touched only once that transaction has succeeded, because they cannot be rolled back
// with it.
constexpr const char* kUpsertPositionSQL =
    "INSERT INTO canvas_layouts (workspace_id, x, y) VALUES ($1, $2, $3) "
    "ON CONFLICT (workspace_id) DO UPDATE SET x = EXCLUDED.x, y = EXCLUDED.y";

// One level only: the names are for the confirmation answer, and an empty result lets the removal
// skip the recursive walk.
constexpr const char* kLiveChildrenSQL =
    "SELECT id::text, name FROM workspaces WHERE parent_id = $1 AND status <> 'removed' "
    "ORDER BY created_at";
// Level by level below the workspace, never through a removed row. Each row
// has one parent, so the walk can only loop through the workspace itself
// (a parent_id pointing back into its subtree); excluding it ends the walk.
constexpr const char* kLiveDescendantsSQL =
    "WITH RECURSIVE tree (id, depth, created_at) AS ("
    "  SELECT id, 1, created_at FROM workspaces WHERE parent_id = $1 AND status <> 'removed'"
    "  UNION ALL"
    "  SELECT w.id, t.depth + 1, w.created_at FROM workspaces w JOIN tree t ON w.parent_id = t.id"
    "  WHERE w.status <> 'removed' AND w.id <> $1"
    ") SELECT id::text FROM tree ORDER BY depth, created_at";
// There is no status filter, so removing an already removed workspace succeeds again and refreshes
// updated_at. The row itself stays.
constexpr const char* kMarkRemovedSQL =
    "UPDATE workspaces SET status = 'removed', updated_at = now() WHERE id = ANY($1::uuid[])";
constexpr const char* kDeleteLayoutsSQL =
    "DELETE FROM canvas_layouts WHERE workspace_id = ANY($1::uuid[])";
// The revoked_at condition keeps the original time on tokens that were revoked earlier.
constexpr const char* kRevokeTokensSQL =
    "UPDATE workspace_auth_tokens SET revoked_at = now() "
    "WHERE workspace_id = ANY($1::uuid[]) AND revoked_at IS NULL";

// How a body value must look for its column.
enum class FieldKind { kText, kNullableText, kInteger, kWorkspaceID, kDirectory };

// One column a client may change. Every statement takes the workspace id as $1 and the new value
// as $2, so the write loop can run any entry the same way and no text from the body becomes part
// of the SQL.
struct UpdateField {
  // Serves as the body member to look up, the name in client messages and the step name in the
  // log.
  const char* key;
  const char* sql;
  FieldKind kind;
  bool sensitive;  // only the canvas may change it
};

// In the order the writes run.
constexpr UpdateField kUpdateFields[] = {
    {"name", "UPDATE workspaces SET name = $2, updated_at = now() WHERE id = $1", FieldKind::kText,
     false},
    {"role", "UPDATE workspaces SET role = $2, updated_at = now() WHERE id = $1",
     FieldKind::kNullableText, false},
    {"tier", "UPDATE workspaces SET tier = $2, updated_at = now() WHERE id = $1",
     FieldKind::kInteger, true},
    {"parent_id", "UPDATE workspaces SET parent_id = $2, updated_at = now() WHERE id = $1",
     FieldKind::kWorkspaceID, true},
    {"runtime", "UPDATE workspaces SET runtime = $2, updated_at = now() WHERE id = $1",
     FieldKind::kNullableText, true},
    {"workspace_dir", "UPDATE workspaces SET workspace_dir = $2, updated_at = now() WHERE id = $1",
     FieldKind::kDirectory, true},
};

// The statement parameter for a body value (nullopt is NULL), or the
// refusal the client sees.
Result<std::optional<std::string>> ColumnValue(const UpdateField& f, const jsonx::Json& v) {
  switch (f.kind) {
    case FieldKind::kText:
      if (v.is_string()) return v.get<std::string>();
      return InvalidArgument(fmt::format("{} must be a string", f.key));
    case FieldKind::kNullableText:
      // Only JSON null clears the column; an empty string is stored as an empty string, whereas
      // creation turns an empty role into NULL.
      if (v.is_null()) return std::nullopt;
      if (v.is_string()) return v.get<std::string>();
      return InvalidArgument(fmt::format("{} must be a string or null", f.key));
    case FieldKind::kInteger:
      // The range is compared as double before the conversion to int64_t: 18446744073709551615
      // would wrap to -1 if converted first and then pass. 2147483647 is accepted, 2147483648 is
      // refused, and so is 3.0, which is not an integer value in JSON terms here.
      if (v.is_number_integer() && v.get<double>() >= std::numeric_limits<int32_t>::min() &&
          v.get<double>() <= std::numeric_limits<int32_t>::max()) {
        return std::to_string(v.get<int64_t>());
      }
      return InvalidArgument(fmt::format("{} must be an integer", f.key));
    case FieldKind::kWorkspaceID:
      if (v.is_null()) return std::nullopt;
      if (v.is_string()) {
        // The canonical form is what gets stored, whatever form the client used. Whether such a
        // parent exists is left to the database when the write runs.
        if (auto id = validateWorkspaceID(v.get<std::string>()); id.has_value()) return *id;
      }
      return InvalidArgument(fmt::format("{} must be a workspace id or null", f.key));
    case FieldKind::kDirectory:
      // Null and the empty string both mean that the workspace names no directory, so both become
      // NULL and skip the path check.
      if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) {
        return std::nullopt;
      }
      if (!v.is_string()) return InvalidArgument(fmt::format("{} must be a string or null", f.key));
      RETURN_IF_ERROR(validateWorkspaceDir(v.get_ref<const std::string&>()));
      return v.get<std::string>();
  }
  // Each case above returns, so this is reached only with a value outside the enum.
  return Internal("unknown field kind");
}

std::string StringOrEmpty(const jsonx::Json& body, const char* key) {
  return jsonx::GetString(body, key);
}

// A Postgres array literal of canonical workspace ids (safe to spell out:
// each came from validateWorkspaceID or from the database).
std::string UUIDArray(const std::vector<std::string>& ids) {
  // Ids a and b give "{a,b}" and a single id gives "{a}", the text that the $1::uuid[] casts
  // parse. Nothing is quoted, which holds only for ids without commas, braces or quotes.
  std::string out = "{";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += ids[i];
  }
  return out + "}";
}

// Existence of a row in any status: NotFound, or Internal when the lookup failed.
Status RequireWorkspace(const Context& ctx, db::Pool& pool, const std::string& id,
                        std::string_view op) {
  auto exists = WorkspaceExists(ctx, pool, id);
  if (!exists.has_value()) {
    logx::Printf("{}: lookup error for {}: {}", op, id, exists.error().message());
    return Internal("query failed");
  }
  if (!*exists) return NotFound("workspace not found");
  return Ok();
}

// Removes the container and its volumes (with the Docker provisioner),
// clears the Redis keys and announces the removal of one workspace.
void AnnounceRemoved(const Context& ctx, const WorkspaceDeps& deps, const std::string& id,
                     bool descendant, const jsonx::Json& payload) {
  // The removal is already committed when this runs, so no step here can fail it. Stop goes first
  // because Docker refuses to remove a volume that a container still uses; its result is dropped
  // so that the volume removal is tried either way.
  if (deps.provisioner != nullptr) {
    (void)deps.provisioner->Stop(ctx, id);
    if (auto st = deps.provisioner->RemoveVolume(ctx, id); !st.has_value()) {
      logx::Printf("Delete {}{} volume removal warning: {}", descendant ? "descendant " : "", id,
                   st.error().message());
    }
  }
  db::ClearWorkspaceKeys(deps.redis, ctx, id);
  (void)deps.events.RecordAndBroadcast(ctx, models::kEventWorkspaceRemoved, id, payload);
}

}  // namespace

Result<UpdateOutcome> UpdateWorkspace(const Context& ctx, const WorkspaceDeps& deps,
                                      std::string_view id, const jsonx::Json& body,
                                      bool from_agent) {
  db::Pool& pool = deps.pool;
  ASSIGN_OR_RETURN(std::string wid, validateWorkspaceID(id));
  // Text limits are checked before the database is asked. The model is passed as empty because an
  // update has no such field, and empty values pass.
  RETURN_IF_ERROR(validateWorkspaceFields(StringOrEmpty(body, "name"), StringOrEmpty(body, "role"),
                                          "", StringOrEmpty(body, "runtime")));
  RETURN_IF_ERROR(RequireWorkspace(ctx, pool, wid, "Update"));

  // The pointer refers to an entry of kUpdateFields, which lives as long as the program, so
  // collected writes stay valid into the transaction.
  struct Write {
    const UpdateField* field;
    std::optional<std::string> value;
  };
  std::vector<Write> writes;
  for (const UpdateField& f : kUpdateFields) {
    auto it = body.find(f.key);
    // A missing key leaves its column alone, while a key with null may clear it: {} keeps the
    // role, {"role": null} sets it to NULL. Keys outside the table and the position are ignored.
    if (it == body.end()) continue;
    // Checked before the value is looked at, and it refuses the whole request: {"name": "a",
    // "tier": 2} from an agent changes neither field.
    if (f.sensitive && from_agent) {
      return PermissionDenied(fmt::format("{} can only be changed from the canvas", f.key));
    }
    ASSIGN_OR_RETURN(auto value, ColumnValue(f, *it));
    writes.push_back({&f, std::move(value)});
  }
  std::optional<CanvasPosition> position;
  // A lone coordinate is ignored, so {"x": 10} leaves the position as it was. Testing for both
  // keys first also matters because reading a missing key from a const JSON object is undefined.
  if (body.contains("x") && body.contains("y")) {
    if (!body["x"].is_number() || !body["y"].is_number()) {
      return InvalidArgument("x and y must be numbers");
    }
    position = CanvasPosition{body["x"].get<double>(), body["y"].get<double>()};
  }

  // Names the write in progress, so that a failure can be traced to a field: if the database
  // refuses the parent, this holds "parent_id" and the client reads "invalid parent_id". It still
  // says "begin" when the callback never ran.
  std::string step = "begin";
  Status st = pool.Tx(ctx, [&](pqxx::work& w) -> Status {
    for (const Write& wr : writes) {
      step = wr.field->key;
      w.exec_params(wr.field->sql, wid, wr.value);
    }
    // The write is an upsert because the layout row may be missing: creation only tries to insert
    // it, and removal deletes it.
    if (position.has_value()) {
      step = "position";
      w.exec_params(kUpsertPositionSQL, wid, position->x, position->y);
    }
    step = "commit";
    return Ok();
  });
  // Access answers depend on the hierarchy, so only a parent change drops them. This runs on
  // failure too, since an error during commit can leave open whether the change took effect.
  if (std::any_of(writes.begin(), writes.end(),
                  [](const Write& wr) { return std::string_view(wr.field->key) == "parent_id"; })) {
    deps.access.ForgetAccessAnswers();
  }
  if (!st.has_value()) {
    logx::Printf("Update {} error for {}: {}", step, wid, st.error().message());
    // A value the column refuses (an unknown parent, say) is the caller's fault.
    if (IsInvalidArgument(st.error()) && step != "begin" && step != "commit") {
      return InvalidArgument(fmt::format("invalid {}", step));
    }
    return Internal("failed to update workspace");
  }
  // Any value counts, null or the directory already stored included; nothing compares old and new.
  return UpdateOutcome{body.contains("workspace_dir")};
}

Result<RemoveOutcome> RemoveWorkspace(const Context& ctx, const WorkspaceDeps& deps,
                                      std::string_view id, bool confirm) {
  ASSIGN_OR_RETURN(std::string wid, validateWorkspaceID(id));
  RETURN_IF_ERROR(RequireWorkspace(ctx, deps.pool, wid, "Delete"));

  auto child_rows = deps.pool.Exec(ctx, kLiveChildrenSQL, wid);
  if (!child_rows.has_value()) {
    logx::Printf("Delete: child rows error: {}", child_rows.error().message());
    return Internal("failed to check children");
  }
  RemoveOutcome out;
  // These are direct children only, while the later count covers all levels.
  for (const auto& row : *child_rows) {
    if (row[0].is_null() || row[1].is_null()) continue;
    out.children.push_back({row[0].as<std::string>(), row[1].as<std::string>()});
  }
  // Nothing has been written yet, so the caller can show the names and repeat the call with
  // confirm set.
  if (!out.children.empty() && !confirm) {
    out.needs_confirmation = true;
    return out;
  }

  // The walk and the three writes are one transaction: a removal either
  // takes the whole live subtree or changes nothing.
  std::vector<std::string> descendants;
  // Set before each statement to the log format that fits it, each taking the id and the error
  // text. Null after a failure means the transaction never began.
  const char* failed_log = nullptr;
  Status st = deps.pool.Tx(ctx, [&](pqxx::work& w) -> Status {
    // Without live children there is nothing to walk. With A over B over C, removing A collects B,
    // then C.
    if (!out.children.empty()) {
      failed_log = "Delete: descendant query error for {}: {}";
      for (const auto& row : w.exec_params(kLiveDescendantsSQL, wid)) {
        if (!row[0].is_null()) descendants.push_back(row[0].as<std::string>());
      }
    }
    // The workspace itself joins the list only for the writes; descendants stays separate because
    // it feeds the count and the events.
    std::vector<std::string> ids = {wid};
    ids.insert(ids.end(), descendants.begin(), descendants.end());
    std::string array = UUIDArray(ids);
    failed_log = "Delete status update error for {}: {}";
    w.exec_params(kMarkRemovedSQL, array);
    failed_log = "Delete canvas_layouts error for {}: {}";
    w.exec_params(kDeleteLayoutsSQL, array);
    failed_log = "Delete token revocation error for {}: {}";
    w.exec_params(kRevokeTokensSQL, array);
    failed_log = "Delete commit error for {}: {}";
    return Ok();
  });
  // Removed workspaces' tokens and places in the hierarchy are gone.
  deps.tokens.ForgetValidatedTokens();
  // Both caches are dropped after the transaction has ended, since a request running alongside
  // could otherwise refill them from the old rows, and before the error check, since a failed
  // commit may still have taken effect.
  deps.access.ForgetAccessAnswers();
  if (!st.has_value()) {
    logx::Printf(
        fmt::runtime(failed_log != nullptr ? failed_log : "Delete: begin tx error for {}: {}"), wid,
        st.error().message());
    return Internal("failed to remove workspace");
  }

  out.cascade_deleted = static_cast<int>(descendants.size());
  // Goes level by level from the nearest descendants down, with the workspace itself last.
  // Descendants get an empty payload; only the final event carries the count, 2 in the case of A
  // over B over C.
  for (const std::string& d : descendants) {
    AnnounceRemoved(ctx, deps, d, true, jsonx::Json::object());
  }
  AnnounceRemoved(ctx, deps, wid, false, {{"cascade_deleted", out.cascade_deleted}});
  return out;
}

}  // namespace tolvanix::registry
