/*
 * Creates child workspaces from the "sub_workspaces" list in a parent's template config, and
 * removes them again. Expand reads the parent's row, finds its template by name, parses the list,
 * then inserts a row and a layout per entry and leaves the start to a background task. Collapse
 * stops the children, marks their rows removed and deletes their layouts. Each statement is
 * executed on its own, with no transaction around a child or a team: a failure inside the loops is
 * logged and the work goes on, so the results list what succeeded.
 */
#include "team/team.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "crypto/uuid.h"
#include "models/models.h"
#include "provisioner/provisioner.h"
#include "registry/paths.h"
#include "registry/provision.h"
#include "templates/templates.h"
#include "wsauth/tokens.h"

namespace tolvanix::team {
namespace fs = std::filesystem;
namespace {

constexpr char kParentSQL[] = "SELECT name, tier FROM workspaces WHERE id = $1";
// An empty role is stored as NULL. The status set here is the one the failed-start update looks
// for, so the two must stay in step.
constexpr char kInsertChildSQL[] =
    "INSERT INTO workspaces (id, name, role, tier, status, parent_id) "
    "VALUES ($1, $2, NULLIF($3, ''), $4, 'provisioning', $5)";
constexpr char kInsertLayoutSQL[] =
    "INSERT INTO canvas_layouts (workspace_id, x, y) VALUES ($1, 0, 0)";
// Children already removed are left out, so collapsing the same team again finds nothing more to
// do.
constexpr char kChildrenSQL[] =
    "SELECT id::text, name FROM workspaces WHERE parent_id = $1 AND status != 'removed'";
constexpr char kRemoveSQL[] =
    "UPDATE workspaces SET status = 'removed', updated_at = now() WHERE id = $1";
constexpr char kDeleteLayoutSQL[] = "DELETE FROM canvas_layouts WHERE workspace_id = $1";
// Only a start that is still pending is marked: a child that registered or
// was removed meanwhile keeps its status.
constexpr char kStartFailedSQL[] =
    "UPDATE workspaces SET status = 'failed', last_sample_error = $2, updated_at = now() "
    "WHERE id = $1 AND status = 'provisioning'";

// Template files are the operator's; the cap only keeps a stray large file
// from being read whole.
constexpr std::uintmax_t kMaxConfigBytes = 1 << 20;

// A missing, oversized or unreadable file all give nullopt, so callers cannot tell them apart. A
// file of exactly 1 << 20 bytes is still read.
std::optional<std::string> ReadConfig(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec || size > kMaxConfigBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // Only the input stream is tested: copying an empty file sets the fail bit on `out`, yet should
  // give an empty string and not an error.
  if (in.bad()) return std::nullopt;
  return out.str();
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // The size check must come first, as this form of std::equal reads as many characters from b as
  // a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because tolower is undefined for negative values, which a plain
           // char can hold for non-ASCII bytes.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The config's declared name: JSON first (member names ignoring case, the
// last match winning as a case-insensitive decoder would), then YAML.
bool DeclaresName(const std::string& text, std::string_view name) {
  auto json = jsonx::Parse(text);
  if (json.has_value() && json->is_object()) {
    const jsonx::Json* found = nullptr;
    for (const auto& [key, value] : json->items()) {
      if (EqualFoldASCII(key, "name")) found = &value;
    }
    // The value itself is compared exactly, case included. Without a match the text still goes
    // through the YAML reading below, which accepts only the key spelled "name".
    if (found != nullptr && found->is_string() && found->get<std::string>() == name) return true;
  }
  // Text that YAML cannot parse counts as no match, so one broken template does not stop the
  // search through the others.
  try {
    YAML::Node doc = YAML::Load(text);
    if (doc.IsMap() && doc["name"] && doc["name"].IsScalar()) {
      return doc["name"].as<std::string>() == name;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// One item of the list; a missing or null field is an empty string. The config value is both the
// template's path and the child's name when none is given.
struct Entry {
  std::string config, name, role;
};

// The "sub_workspaces" list; an error for a document or list that does not
// have the expected shape.
Result<std::vector<Entry>> SubWorkspaces(const std::string& text) {
  std::vector<Entry> out;
  try {
    YAML::Node doc = YAML::Load(text);
    // An empty document loads as null and yields an empty list, not an error; Expand then reports
    // that no sub_workspaces are defined.
    if (!doc.IsMap() && !doc.IsNull()) return Internal("not a mapping");
    YAML::Node list = doc.IsMap() ? doc["sub_workspaces"] : YAML::Node();
    if (!list || list.IsNull()) return out;
    if (!list.IsSequence()) return Internal("sub_workspaces is not a list");
    for (const YAML::Node& item : list) {
      if (!item.IsMap() && !item.IsNull()) return Internal("entry is not a mapping");
      Entry e;
      auto text_of = [&item](const char* key) -> std::string {
        if (!item.IsMap() || !item[key] || item[key].IsNull()) return "";
        // Caught at the end of this function, so one field of the wrong kind fails the whole list
        // rather than just its entry.
        if (!item[key].IsScalar()) throw YAML::Exception(YAML::Mark(), "not a scalar");
        return item[key].as<std::string>();
      };
      e.config = text_of("config");
      e.name = text_of("name");
      e.role = text_of("role");
      out.push_back(std::move(e));
    }
  } catch (const std::exception& ex) {
    return Internal(ex.what());
  }
  return out;
}

// The child's template directory, when its entry names one that exists
// inside the configs directory.
std::optional<std::string> ChildTemplate(const std::string& configs_dir,
                                         const std::string& config) {
  if (config.empty()) return std::nullopt;
  auto path = registry::resolveInsideRoot(configs_dir, config);
  if (!path.has_value()) return std::nullopt;
  std::error_code ec;
  // With an error code the check does not throw, and a path that cannot be examined is treated as
  // absent.
  if (!fs::exists(*path, ec)) return std::nullopt;
  return *path;
}

// Hands the start to a background task, so Expand does not learn its outcome: a failure shows up
// in the log, in the child's row and as an event.
void StartChild(const registry::WorkspaceDeps& deps, const std::string& child_id,
                const std::string& template_path, const std::string& parent_id, int tier) {
  provisioner::WorkspaceConfig cfg;
  cfg.workspace_id = child_id;
  cfg.template_path = template_path;
  cfg.tier = tier;
  cfg.env_vars = {{"PARENT_ID", parent_id}};
  cfg.platform_url = deps.platform_url;
  // The task copies the provisioner pointer and cfg but refers to the pool and the event recorder,
  // so what these point to must outlive it. The strings passed in need not, as cfg holds copies.
  provisioner::Provisioner* prov = deps.provisioner;
  db::Pool& pool = deps.pool;
  events::EventRecorder& events = deps.events;
  registry::RunBackground(deps, "team-expand-start", [prov, &pool, &events, cfg]() {
    // Runs under a context of its own, so the end of the request that asked for the expansion does
    // not cut the start short.
    auto url = prov->Start(Context::Detached(registry::kProvisionTimeout), cfg);
    if (url.has_value()) return;
    const std::string reason = url.error().message();
    logx::Printf("Expand: provision failed for {}: {}", cfg.workspace_id, reason);
    // A fresh context, because the start may have failed by using up its own time, which would
    // leave none for recording the failure.
    Context ctx = Context::Detached(registry::kFailureUpdateTimeout);
    auto marked = pool.Exec(ctx, kStartFailedSQL, cfg.workspace_id, reason);
    if (!marked.has_value()) {
      logx::Printf("Expand: failed to mark {} failed: {}", cfg.workspace_id,
                   marked.error().message());
      return;
    }
    // No row matched, so the child was no longer 'provisioning'; announcing a failure would
    // contradict the status it has now.
    if (marked->affected_rows() == 0) return;
    (void)events.RecordAndBroadcast(ctx, models::kEventWorkspaceProvisionFailed, cfg.workspace_id,
                                    {{"error", reason}});
  });
}

}  // namespace

// Tries the directory called after the normalized name first and reads the other configs only when
// that one is absent. A directory found by its name wins without its declared name being checked.
std::optional<std::string> findTemplateDirByName(const std::string& configs_dir,
                                                 std::string_view name) {
  std::error_code ec;
  fs::path candidate = fs::path(configs_dir) / templates::normalizeName(name);
  if (fs::exists(fs::symlink_status(candidate / "config.yaml", ec))) return candidate.string();

  std::vector<fs::path> dirs;
  // The error-code forms keep the scan from throwing: a missing configs directory gives no
  // candidates, and an error midway ends the scan with those found so far.
  for (fs::directory_iterator it(configs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    // symlink_status does not follow links, so a symbolic link to a directory is skipped.
    if (fs::is_directory(it->symlink_status(st_ec))) dirs.push_back(it->path());
  }
  // Directory iteration has no set order; sorting makes the same template win each time when two
  // declare the same name.
  std::sort(dirs.begin(), dirs.end());
  for (const fs::path& dir : dirs) {
    auto text = ReadConfig(dir / "config.yaml");
    if (text.has_value() && DeclaresName(*text, name)) return dir.string();
  }
  return std::nullopt;
}

// Returns an error only before the first insert. After that the result holds the children whose
// rows were created, which may be fewer than the entries or none at all. Database and parser
// details go to the log, while the caller gets a fixed text.
Result<std::vector<Child>> Expand(const Context& ctx, const registry::WorkspaceDeps& deps,
                                  std::string_view parent_id) {
  auto parent = deps.pool.Exec(ctx, kParentSQL, parent_id);
  if (!parent.has_value()) {
    logx::Printf("Expand: parent lookup failed for {}: {}", parent_id, parent.error().message());
    return Internal("lookup failed");
  }
  if (parent->empty()) return NotFound("workspace not found");
  const std::string parent_name = (*parent)[0][0].as<std::string>();
  const int tier = (*parent)[0][1].as<int>();

  auto dir = findTemplateDirByName(deps.configs_dir, parent_name);
  if (!dir.has_value()) return InvalidArgument("no config found for workspace");
  auto text = ReadConfig(fs::path(*dir) / "config.yaml");
  if (!text.has_value()) return Internal("failed to read config");
  auto entries = SubWorkspaces(*text);
  if (!entries.has_value()) {
    logx::Printf("Expand: failed to parse config of {}: {}", parent_id, entries.error().message());
    return Internal("failed to parse config");
  }
  if (entries->empty()) return InvalidArgument("workspace has no sub_workspaces defined in config");

  const std::string parent_str(parent_id);
  std::vector<Child> children;
  for (const Entry& e : *entries) {
    // An entry with config "research" and no name becomes a child named "research". The tier is
    // always the parent's.
    Child child{crypto::NewUUIDv4(), e.name.empty() ? e.config : e.name, e.role};
    auto row =
        deps.pool.Exec(ctx, kInsertChildSQL, child.id, child.name, child.role, tier, parent_str);
    if (!row.has_value()) {
      logx::Printf("Expand: failed to create child {}: {}", child.name, row.error().message());
      // Without a row there is nothing for a layout, an event or a start to refer to, so the entry
      // is dropped from the result too.
      continue;
    }
    auto layout = deps.pool.Exec(ctx, kInsertLayoutSQL, child.id);
    // A child without a layout is still a created child, so it is announced, started and returned
    // like the rest.
    if (!layout.has_value()) {
      logx::Printf("Team expand: failed to insert layout for child {}: {}", child.id,
                   layout.error().message());
    }
    (void)deps.events.RecordAndBroadcast(
        ctx, models::kEventWorkspaceProvisioning, child.id,
        {{"name", child.name}, {"tier", tier}, {"parent_id", parent_str}});
    // The row has to exist before the start, since a failed start is recorded on it. With no
    // provisioner, or no template for the entry, the child is created but not started here.
    if (deps.provisioner != nullptr) {
      if (auto tmpl = ChildTemplate(deps.configs_dir, e.config); tmpl.has_value()) {
        StartChild(deps, child.id, *tmpl, parent_str, tier);
      }
    }
    // Moves the child away, so it must stay the last use in the loop body.
    children.push_back(std::move(child));
  }
  // The event about the whole team is sent even if every insert failed, and then carries an empty
  // list.
  jsonx::Json list = jsonx::Json::array();
  for (const Child& c : children) {
    list.push_back({{"id", c.id}, {"name", c.name}, {"role", c.role}});
  }
  (void)deps.events.RecordAndBroadcast(ctx, models::kEventWorkspaceExpanded, parent_id,
                                       {{"children", list}});
  return children;
}

// Works on direct children only and returns the names, not the ids, of those marked removed.
Result<std::vector<std::string>> Collapse(const Context& ctx, const registry::WorkspaceDeps& deps,
                                          std::string_view parent_id) {
  auto rows = deps.pool.Exec(ctx, kChildrenSQL, parent_id);
  if (!rows.has_value()) {
    logx::Printf("Team collapse: children query failed for {}: {}", parent_id,
                 rows.error().message());
    return Internal("failed to query children");
  }
  std::vector<std::string> removed;
  for (const auto& row : *rows) {
    if (row[0].is_null() || row[1].is_null()) continue;
    const std::string id = row[0].as<std::string>();
    const std::string name = row[1].as<std::string>();
    // The outcome of Stop does not decide the removal: the row is marked either way.
    if (deps.provisioner != nullptr) (void)deps.provisioner->Stop(ctx, id);
    auto st = deps.pool.Exec(ctx, kRemoveSQL, id);
    if (!st.has_value()) {
      logx::Printf("Team collapse: failed to remove workspace {}: {}", id, st.error().message());
      // The child keeps its status and layout and is not reported as removed, so a later Collapse
      // selects it again.
      continue;
    }
    auto layout = deps.pool.Exec(ctx, kDeleteLayoutSQL, id);
    if (!layout.has_value()) {
      logx::Printf("Team collapse: failed to delete layout for {}: {}", id,
                   layout.error().message());
    }
    (void)deps.events.RecordAndBroadcast(ctx, models::kEventWorkspaceRemoved, id,
                                         jsonx::Json::object());
    removed.push_back(name);
  }
  // Removed children's tokens stop validating now, not when a cache expires.
  if (!removed.empty()) deps.tokens.ForgetValidatedTokens();
  // Sent even when nothing was removed, with an empty list.
  jsonx::Json names = removed;
  (void)deps.events.RecordAndBroadcast(ctx, models::kEventWorkspaceCollapsed, parent_id,
                                       {{"removed_children", names}});
  return removed;
}

}  // namespace tolvanix::team
