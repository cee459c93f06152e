/*
 * Builds a bundle from a workspace's database row, its configuration files and its live children.
 * ExportOne reads the row, then tries the running container and falls back to a template directory
 * on disk, and then calls itself for each child. Both loaders fill the same fields of the bundle:
 * the prompt, config.yaml and the skills. An error for the requested workspace reaches the caller,
 * while a child that fails is left out.
 */
#include "bundles/exporter.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "db/postgres.h"
#include "docker/client.h"
#include "docker/stream.h"
#include "provisioner/provisioner.h"

namespace tolvanix::bundles {
namespace {

namespace fs = std::filesystem;

// ExportOne reads these columns by position, so their order must match its row[0] to row[3]. The
// card is fetched as text for the JSON parser.
constexpr char kWorkspaceSQL[] =
    "SELECT name, COALESCE(role, ''), tier, agent_card::text FROM workspaces WHERE id = $1";
// The id breaks ties between equal creation times, so repeated exports list children in the same
// order.
constexpr char kChildrenSQL[] =
    "SELECT id::text FROM workspaces WHERE parent_id = $1 AND status != 'removed' "
    "ORDER BY created_at, id";
constexpr char kSkillsDir[] = "/configs/skills/";

// Only a regular file (through links) has contents: a directory would read
// as empty text and a fifo would block.
std::optional<std::string> ReadFile(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // An empty file only sets the failbit of out, so it still comes back as "" and not as nullopt.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// Directory iteration has no defined order, so sorting by name makes the export and the choice in
// findConfigDir repeatable. A missing or unreadable directory gives an empty list, because the
// error_code overloads do not throw.
std::vector<fs::directory_entry> SortedEntries(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

std::string DescriptionOf(const Skill& s) {
  auto it = s.files.find("SKILL.md");
  return it == s.files.end() ? "" : extractDescription(it->second);
}

Result<Bundle> ExportOne(const Context& ctx, db::Pool& pool, const std::string& id,
                         const std::string& configs_dir, docker::Client* docker,
                         std::set<std::string>& visited) {
  // The set is shared by the whole recursion, so a workspace is exported at most once and a loop
  // of parents ends: if A and B are each other's parent, exporting A includes B and then skips A.
  visited.insert(id);
  auto rows = pool.Exec(ctx, kWorkspaceSQL, id);
  if (!rows.has_value()) return Internal("failed to fetch workspace: " + rows.error().message());
  if (rows->empty()) return NotFound(fmt::format("workspace {} not found", id));
  const pqxx::row row = (*rows)[0];
  Bundle b;
  b.id = id;
  b.name = row[0].as<std::string>();
  b.description = row[1].as<std::string>();
  b.tier = row[2].as<int64_t>();
  // A card that does not parse becomes null and does not fail the export.
  if (!row[3].is_null()) b.agent_card = jsonx::Parse(row[3].as<std::string>()).value_or(nullptr);

  // loadFromContainer fails only before it changes b, so the directory fallback starts with the
  // prompt, prompts and skills still empty.
  bool loaded = docker != nullptr &&
                loadFromContainer(b, ctx, *docker, provisioner::ContainerName(id)).has_value();
  if (!loaded) {
    if (std::string dir = findConfigDir(configs_dir, b.name); !dir.empty()) {
      loadFromConfigDir(b, dir);
    }
  }

  auto children = pool.Exec(ctx, kChildrenSQL, id);
  // Without the list of children the workspace itself is still returned.
  if (!children.has_value()) return b;
  for (const auto& child : *children) {
    if (child[0].is_null()) continue;
    std::string child_id = child[0].as<std::string>();
    if (visited.contains(child_id)) continue;
    auto sub = ExportOne(ctx, pool, child_id, configs_dir, docker, visited);
    if (sub.has_value()) b.sub_workspaces.push_back(std::move(*sub));
  }
  return b;
}

}  // namespace

Result<Bundle> Export(const Context& ctx, db::Pool& pool, const std::string& workspace_id,
                      const std::string& configs_dir, docker::Client* docker) {
  std::set<std::string> visited;
  return ExportOne(ctx, pool, workspace_id, configs_dir, docker, visited);
}

// Returns standard output alone, trimmed at both ends. That applies to file texts read with cat as
// well as to listings.
Result<std::string> execInContainer(const Context& ctx, docker::Client& docker,
                                    const std::string& container,
                                    const std::vector<std::string>& cmd) {
  docker::ExecConfig cfg{.cmd = cmd, .attach_stdout = true, .attach_stderr = true};
  ASSIGN_OR_RETURN(docker::ExecResult r,
                   docker::RunExec(ctx, docker, container, cfg, kMaxExecOutput));
  return std::string(TrimSpace(r.stdout_data));
}

Status loadFromContainer(Bundle& b, const Context& ctx, docker::Client& docker,
                         const std::string& container) {
  auto info = docker.ContainerInspect(ctx, container);
  // The only failure reported. Once the container is known to run, a command that cannot be run
  // just leaves its part out.
  if (!info.has_value() || !info->running) return FailedPrecondition("container not running");
  auto run = [&](std::vector<std::string> cmd) {
    return execInContainer(ctx, docker, container, cmd);
  };
  if (auto prompt = run({"cat", "/configs/system-prompt.md"}); prompt.has_value()) {
    b.system_prompt = std::move(*prompt);
  }
  if (auto config = run({"cat", "/configs/config.yaml"}); config.has_value()) {
    b.prompts["config.yaml"] = std::move(*config);
  }
  // The shell is needed for the redirection and "|| true", which turn a missing skills directory
  // into an empty listing.
  auto listing = run({"sh", "-c", "ls -1 /configs/skills/ 2>/dev/null || true"});
  if (!listing.has_value()) return Ok();
  std::istringstream names(*listing);
  for (std::string line; std::getline(names, line);) {
    std::string name(TrimSpace(line));
    if (name.empty()) continue;
    const std::string root = kSkillsDir + name;
    // The path is an argument of its own and no shell is involved, so a name with spaces stays
    // whole.
    auto found = run({"find", root, "-type", "f"});
    if (!found.has_value()) continue;
    Skill skill{.id = name, .name = name, .description = "", .files = {}};
    std::istringstream paths(*found);
    for (std::string entry; std::getline(paths, entry);) {
      std::string path(TrimSpace(entry));
      if (path.empty()) continue;
      // Keys are relative to the skill: "/configs/skills/web/lib/a.py" becomes "lib/a.py".
      std::string rel = path.starts_with(root + "/") ? path.substr(root.size() + 1) : path;
      if (auto text = run({"cat", path}); text.has_value()) skill.files[rel] = std::move(*text);
    }
    // Has to follow the loop, since the description is taken from the SKILL.md just stored in
    // files.
    skill.description = DescriptionOf(skill);
    b.skills.push_back(std::move(skill));
  }
  return Ok();
}

// Missing files are no error here: the matching fields keep the values they had.
void loadFromConfigDir(Bundle& b, const std::string& dir) {
  const fs::path root(dir);
  if (auto prompt = ReadFile(root / "system-prompt.md")) b.system_prompt = std::move(*prompt);
  if (auto config = ReadFile(root / "config.yaml")) b.prompts["config.yaml"] = std::move(*config);
  for (const fs::directory_entry& entry : SortedEntries(root / "skills")) {
    std::error_code ec;
    if (!entry.is_directory(ec)) continue;
    const fs::path skill_dir = entry.path();
    Skill skill{.id = skill_dir.filename().string(),
                .name = skill_dir.filename().string(),
                .description = "",
                .files = {}};
    // Links are not followed: a template's files are the ones inside it.
    for (fs::recursive_directory_iterator it(skill_dir, fs::directory_options::skip_permission_denied,
                                             ec),
         end;
         !ec && it != end; it.increment(ec)) {
      // is_regular_file looks through links, so a link to a file would pass without the second
      // test.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      if (auto text = ReadFile(it->path())) {
        // generic_string uses "/" on every platform, which gives the same form of key as
        // loadFromContainer.
        skill.files[it->path().lexically_relative(skill_dir).generic_string()] = std::move(*text);
      }
    }
    skill.description = DescriptionOf(skill);
    b.skills.push_back(std::move(skill));
  }
}

// Takes the first directory, by name, whose config.yaml has the wanted top-level name. If none
// matches, it returns the first one with a readable config.yaml, and "" when there is none.
std::string findConfigDir(const std::string& configs_dir, std::string_view name) {
  std::string first;
  for (const fs::directory_entry& entry : SortedEntries(configs_dir)) {
    std::error_code ec;
    if (!entry.is_directory(ec)) continue;
    auto text = ReadFile(entry.path() / "config.yaml");
    if (!text.has_value()) continue;
    try {
      YAML::Node doc = YAML::Load(*text);
      // The checks run in this order because a document that is not a map, or a name that is not
      // plain text, cannot be compared.
      if (doc.IsMap() && doc["name"] && doc["name"].IsScalar() &&
          doc["name"].Scalar() == name) {
        return entry.path().string();
      }
    } catch (const std::exception&) {
      // Unparsable: it can still be the first one.
    }
    // Reached both by a config with another name and by one that failed to parse.
    if (first.empty()) first = entry.path().string();
  }
  return first;
}

}  // namespace tolvanix::bundles
