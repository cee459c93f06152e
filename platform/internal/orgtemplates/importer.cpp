/*
 * Turns an org template, read from a directory or sent inline, into workspace rows and the work
 * that starts them, and lists the templates on disk. Import decodes the request into an
 * OrgTemplate, then createWorkspaceTree walks it depth first, handing down the parent's new id,
 * the shared defaults and one results array. A node's env map is loaded once and feeds its
 * directory path, secrets and channel configuration. A parent's row must be stored before its
 * children are created, since they carry its id. Errors up to and including that insert stop the
 * import; later ones are logged and it goes on.
 */
#include "orgtemplates/importer.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/bind.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "channels/manager.h"
#include "channels/secret.h"
#include "crypto/uuid.h"
#include "cron/cron.h"
#include "models/models.h"
#include "orgtemplates/include.h"
#include "orgtemplates/prompts.h"
#include "plugins/name.h"
#include "provisioner/provisioner.h"
#include "registry/paths.h"
#include "registry/provision.h"
#include "registry/secrets.h"
#include "templates/confined.h"

namespace tolvanix::orgtemplates {
namespace {

namespace fs = std::filesystem;
using jsonx::Json;

// Each node starts as 'provisioning', external ones included; kExternalOnlineSQL moves those on
// afterwards. parent_id is NULL for a root workspace.
constexpr const char* kInsertWorkspaceSQL =
    "INSERT INTO workspaces (id, name, role, tier, runtime, awareness_namespace, status, "
    "parent_id, workspace_dir, workspace_access) "
    "VALUES ($1, $2, $3, $4, $5, $6, 'provisioning', $7, $8, $9)";
constexpr const char* kInsertCanvasSQL =
    "INSERT INTO canvas_layouts (workspace_id, x, y) VALUES ($1, $2, $3)";
constexpr const char* kExternalOnlineSQL =
    "UPDATE workspaces SET status = 'online', url = $2, updated_at = now() WHERE id = $1";
// The WHERE on the update leaves a row of the same name alone when its source is not 'template',
// so a schedule that came from elsewhere is not overwritten. next_run_at arrives as text, hence
// the cast.
constexpr const char* kUpsertScheduleSQL =
    "INSERT INTO workspace_schedules (workspace_id, name, cron_expr, timezone, prompt, enabled, "
    "next_run_at, source) VALUES ($1, $2, $3, $4, $5, $6, $7::timestamptz, 'template') "
    "ON CONFLICT (workspace_id, name) DO UPDATE SET cron_expr = EXCLUDED.cron_expr, "
    "timezone = EXCLUDED.timezone, prompt = EXCLUDED.prompt, enabled = EXCLUDED.enabled, "
    "next_run_at = EXCLUDED.next_run_at, updated_at = now() "
    "WHERE workspace_schedules.source = 'template'";
// A workspace holds one row per channel type, so a second entry of the same type in one node
// replaces the configuration written for the first.
constexpr const char* kUpsertChannelSQL =
    "INSERT INTO workspace_channels (workspace_id, channel_type, channel_config, enabled, "
    "allowed_users) VALUES ($1, $2, $3::jsonb, $4, $5::jsonb) "
    "ON CONFLICT (workspace_id, channel_type) DO UPDATE SET "
    "channel_config = EXCLUDED.channel_config, enabled = EXCLUDED.enabled, "
    "allowed_users = EXCLUDED.allowed_users, updated_at = now()";

// Rows are written on a context of their own, so a client that hangs up does
// not stop an import half-way; each statement is still bounded.
constexpr std::chrono::seconds kStatementTimeout{30};
// Slept on the calling thread after each child, the last one included: a node with three children
// adds at least 150 ms to the request, not counting pauses deeper down.
constexpr std::chrono::milliseconds kSiblingPause{50};
constexpr int kDefaultIdleInterval = 600;
constexpr int kPluginWalkDepth = 64;

// Call this anew for each statement. The 30 seconds run from the call, so one context shared
// across a large tree could expire half-way.
Context RowContext() { return Context::Background().WithTimeout(kStatementTimeout); }

// Lets an unset text be stored as SQL NULL instead of ''.
std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// lstat does not follow a final link, so a link that points to a directory gives false here, as
// does a path that is missing or cannot be examined.
bool IsRealDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory path with every link resolved, when it still lies inside
// root (resolved too); nullopt otherwise, so a link on the way cannot make a
// server directory a workspace's template.
std::optional<std::string> DirectoryInside(const std::string& root, const std::string& path) {
  // The error_code overloads keep a missing path from throwing; it ends as nullopt like a path
  // outside the root.
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_directory(real, ec)) return std::nullopt;
  const std::string r = real_root.string(), p = real.string();
  // The slash added to the root stops sibling names from matching: with root /srv/org,
  // /srv/org/dev passes and /srv/organic does not. A root of "/" already ends in one, and a second
  // slash would match nothing beneath it.
  if (p != r && !p.starts_with(r == "/" ? r : r + "/")) return std::nullopt;
  return p;
}

// The lines of a prompt as one literal block's body: trimmed, trailing blanks
// removed from each line, continuation lines indented by two spaces.
std::string PromptBlockText(std::string_view prompt) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = prompt.find_first_not_of(kSpace);
  // A prompt of blanks only gives "", which the callers take as no block to write.
  if (b == std::string_view::npos) return "";
  prompt = prompt.substr(b, prompt.find_last_not_of(kSpace) - b + 1);
  std::string out;
  size_t pos = 0;
  // The trimmed text never ends in a line break, so the last line sets pos to size + 1 and ends
  // the loop. "Hi \n\nthere" takes three passes, at pos 0, 4 and 5, and becomes "Hi\n  \n  there".
  while (pos <= prompt.size()) {
    size_t nl = prompt.find('\n', pos);
    if (nl == std::string_view::npos) nl = prompt.size();
    std::string_view line = prompt.substr(pos, nl - pos);
    size_t end = line.find_last_not_of(" \t");
    line = end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
    // The caller's format string indents the first line, so only later lines get their indent
    // here. A line without it would end the literal block and be read as YAML of its own.
    if (pos > 0) out += "\n  ";
    out += line;
    pos = nl + 1;
  }
  return out;
}

// The node's prompt, else the defaults'; failures are logged under `what`.
std::string ResolvePrompt(const std::string& what, const OrgWorkspace& node,
                          const std::string& inline_text, const std::string& file,
                          const std::string& default_text, const std::string& default_file,
                          const std::string& base_dir) {
  std::string prompt;
  // An error and an empty result both fall through to the defaults, so a node whose prompt file
  // cannot be read still gets the default prompt. The node's FilesDir applies to its own reference
  // only; the defaults are resolved with "" in its place.
  if (auto p = resolvePromptRef(inline_text, file, base_dir, node.FilesDir); p.has_value()) {
    prompt = std::move(*p);
  } else {
    logx::Printf("Org import: failed to resolve {} for {}: {}", what, node.Name,
                 p.error().message());
  }
  if (!prompt.empty()) return prompt;
  if (auto p = resolvePromptRef(default_text, default_file, base_dir, ""); p.has_value()) {
    return std::move(*p);
  } else {
    logx::Printf("Org import: failed to resolve defaults.{} for {}: {}", what, node.Name,
                 p.error().message());
  }
  return "";
}

Json SkippedEntry(const OrgWorkspace& node, const OrgChannel& ch, std::string reason) {
  return {{"workspace", node.Name}, {"type", ch.Type}, {"reason", std::move(reason)}};
}

// "%v" of a list of texts: the items separated by blanks in brackets.
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

std::vector<std::string> mergePlugins(const std::vector<std::string>& defaults,
                                      const std::vector<std::string>& node) {
  std::vector<std::string> out;
  auto has = [&out](const std::string& n) { return std::find(out.begin(), out.end(), n) != out.end(); };
  for (const std::string& d : defaults) {
    // Defaults are taken literally: a leading '!' or '-' does not remove anything here.
    if (!d.empty() && !has(d)) out.push_back(d);
  }
  for (const std::string& n : node) {
    if (n.empty()) continue;
    if (n.front() == '!' || n.front() == '-') {
      // Every leading mark is stripped, so "!!-a" removes a. For a lone "-" the search gives npos,
      // which min turns into n.size(); substr would throw on npos, but this way name is "" and
      // nothing is removed.
      std::string name = n.substr(std::min(n.find_first_not_of("!-"), n.size()));
      // Only names already in the list can go, so order matters: "c", "!c" ends without c, while
      // "!c", "c" keeps it.
      if (!name.empty()) std::erase(out, name);
    } else if (!has(n)) {
      out.push_back(n);
    }
  }
  return out;
}

CategoryRouting mergeCategoryRouting(const CategoryRouting& defaults, const CategoryRouting& node) {
  CategoryRouting out;
  for (const auto& [k, roles] : defaults) {
    // An empty role list removes a key only when it comes from the node; in the defaults it is
    // just dropped, so the result never holds a key without roles.
    if (!k.empty() && !roles.empty()) out[k] = roles;
  }
  for (const auto& [k, roles] : node) {
    if (k.empty()) continue;
    if (roles.empty()) {
      out.erase(k);
    } else {
      out[k] = roles;
    }
  }
  return out;
}

Result<std::string> renderCategoryRoutingYAML(const CategoryRouting& routing) {
  if (routing.empty()) return std::string();
  // Line by line: the writer's block mapping pads short keys to its indent,
  // while each key and each flow list still goes through it for quoting.
  std::string out = "category_routing:\n";
  for (const auto& [k, roles] : routing) {  // std::map: ascending byte order
    if (k.empty()) continue;
    // Fresh emitters for each entry keep one key's output and error state apart from the next.
    YAML::Emitter key, list;
    key << k;
    list << YAML::Flow << YAML::BeginSeq;
    for (const std::string& r : roles) list << r;
    list << YAML::EndSeq;
    if (!key.good()) return Internal(key.GetLastError());
    if (!list.good()) return Internal(list.GetLastError());
    out += fmt::format("    {}: {}\n", key.c_str(), list.c_str());
  }
  return out;
}

std::string appendYAMLBlock(std::string existing, std::string_view block) {
  // Without the break, "a: 1" and "b: 2" would run together as "a: 1b: 2". An empty text gets no
  // blank line in front.
  if (!existing.empty() && existing.back() != '\n') existing += '\n';
  existing += block;
  return existing;
}

Importer::Importer(ImporterDeps deps) : deps_(std::move(deps)) {
  std::error_code ec;
  // Made absolute once, so later lookups do not depend on the working directory. PluginFiles uses
  // the result as the root of its reads.
  fs::path p = fs::absolute(fs::path(deps_.workspace.configs_dir) / ".." / "plugins", ec);
  plugins_dir_ = registry::CleanPath(p.string());
}

Json Importer::ListTemplates() const {
  Json out = Json::array();
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable org_dir sets ec and gives an empty list, not an error. Iteration order
  // is unspecified, hence the sort below.
  for (fs::directory_iterator it(deps_.org_dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string dir = (fs::path(deps_.org_dir) / name).string();
    if (!IsRealDirectory(dir)) continue;  // files, and directories reached through links
    // A failure from here on leaves out just this template, so one broken document does not hide
    // the others.
    auto text = templates::ReadInsideLimited(dir, "org.yaml", kMaxDocumentBytes);
    if (!text.has_value()) text = templates::ReadInsideLimited(dir, "org.yml", kMaxDocumentBytes);
    if (!text.has_value()) continue;
    auto tree = resolveYAMLIncludes(*text, registry::CleanPath(fs::absolute(dir, ec).string()));
    if (!tree.has_value()) tree = ParseYAML(*text);  // shown as written
    if (!tree.has_value()) continue;
    auto doc = DecodeTemplate(*tree);
    if (!doc.has_value()) continue;
    out.push_back({{"dir", name},
                   {"name", doc->Name},
                   {"description", doc->Description},
                   {"workspaces", countWorkspaces(doc->Workspaces)}});
  }
  return out;
}

ImportAnswer Importer::Import(std::string_view body) const {
  std::string dir;
  Json inline_json;
  Status bound = jsonx::Bind(body, jsonx::Optional("dir", &dir),
                             jsonx::Optional("template", &inline_json));
  if (!bound.has_value()) return {400, {{"error", bound.error().message()}}};
  std::optional<OrgTemplate> inline_tmpl;
  // An inline template is decoded even when dir is also given, so a malformed one is refused with
  // 400 although dir would then take precedence.
  if (!inline_json.is_null()) {
    auto t = DecodeTemplateJSON(inline_json);
    if (!t.has_value()) return {400, {{"error", "template: " + t.error().message()}}};
    inline_tmpl = std::move(*t);
  }

  OrgTemplate tmpl;
  // Stays empty for an inline template, which has no directory of its own; createWorkspaceTree
  // then skips its FilesDir step.
  std::string base_dir;
  if (!dir.empty()) {
    auto resolved = registry::resolveInsideRoot(deps_.org_dir, dir);
    if (!resolved.has_value()) {
      return {400, {{"error", "invalid dir: " + resolved.error().message()}}};
    }
    // Read beneath the org-templates directory, so a linked template
    // directory cannot lead elsewhere.
    std::string org_root = registry::CleanPath(*registry::resolveInsideRoot(deps_.org_dir, "."));
    // For dir "dev" the file read is "dev/org.yaml" beneath the root. When dir names the root
    // itself, rel is "." and the file is plain "org.yaml".
    std::string rel = RelativeTo(org_root, *resolved);
    auto text = templates::ReadInsideLimited(org_root, rel == "." ? "org.yaml" : rel + "/org.yaml",
                                             kMaxDocumentBytes);
    if (!text.has_value()) {
      // The size limit is told apart from other read failures by its error kind; the rest are
      // answered as not found.
      if (IsInvalidArgument(text.error())) {
        return {400, {{"error", "invalid YAML: document is larger than 1048576 bytes"}}};
      }
      return {404, {{"error", "org template not found: " + dir}}};
    }
    auto tree = resolveYAMLIncludes(*text, *resolved);
    if (!tree.has_value()) {
      return {400, {{"error", "!include expansion failed: " + tree.error().message()}}};
    }
    auto doc = DecodeTemplate(*tree);
    if (!doc.has_value()) return {400, {{"error", "invalid YAML: " + doc.error().message()}}};
    tmpl = std::move(*doc);
    base_dir = *resolved;
  } else {
    // Reached only without a dir. An inline template must carry a name, while one read from a
    // directory is not checked for it here.
    if (!inline_tmpl.has_value() || inline_tmpl->Name.empty()) {
      return {400, {{"error", "provide 'dir' or 'template'"}}};
    }
    tmpl = std::move(*inline_tmpl);
  }

  Json results = Json::array();
  // Roots run in order and the first error ends the loop. Nothing is rolled back: if the second of
  // three roots fails at its own row, the answer is 207, the count covers the first root's tree
  // and the third root is not tried.
  Status created = Ok();
  for (const OrgWorkspace& root : tmpl.Workspaces) {
    created = createWorkspaceTree(root, std::nullopt, tmpl.Defaults, base_dir, results);
    if (!created.has_value()) break;
  }
  // One reload serves the whole tree, also after a partial failure. Result entries carry
  // "channels" only when a channel was stored, so an import without any skips the reload.
  if (deps_.channels != nullptr &&
      std::any_of(results.begin(), results.end(), [](const Json& r) { return r.contains("channels"); })) {
    deps_.channels->Reload(Context::Background());
  }
  logx::Printf("Org import: {} \u2014 {} workspaces created", tmpl.Name, results.size());
  ImportAnswer answer{201, {{"org", tmpl.Name}, {"count", results.size()}, {"workspaces", results}}};
  if (!created.has_value()) {
    answer.status = 207;
    answer.body["error"] = created.error().message();
  }
  return answer;
}

Status Importer::createWorkspaceTree(const OrgWorkspace& node,
                                     const std::optional<std::string>& parent_id,
                                     const OrgDefaults& defaults, const std::string& base_dir,
                                     Json& results) const {
  const registry::WorkspaceDeps& wd = deps_.workspace;
  const std::string runtime =
      !node.Runtime.empty() ? node.Runtime : !defaults.Runtime.empty() ? defaults.Runtime : "langgraph";
  // The last fallback depends on the runtime settled above, so runtime must be chosen first. A
  // model in the defaults wins over that fallback even when the node picks a runtime of its own.
  const std::string model = !node.Model.empty()      ? node.Model
                            : !defaults.Model.empty() ? defaults.Model
                            : runtime == "claude-code" ? "sonnet"
                                                       : "anthropic:claude-opus-4-7";
  // 0 stands for unset: node 0 with defaults 3 gives 3, and 0 in both gives 2.
  int tier = node.Tier != 0 ? node.Tier : defaults.Tier;
  if (tier == 0) tier = 2;
  const std::string id = crypto::NewUUIDv4();
  const std::string access = node.WorkspaceAccess.empty() ? "none" : node.WorkspaceAccess;
  // Read once: the workspace directory, the secrets and the channels use it.
  const EnvMap env = loadWorkspaceEnv(base_dir, node.FilesDir);

  std::string workspace_dir;
  if (!node.WorkspaceDir.empty()) {
    // Expanded first so that the checks judge the path that will be stored. Both checks come
    // before the insert, so a node they refuse leaves no row behind.
    workspace_dir = expandWithEnv(node.WorkspaceDir, env);
    RETURN_IF_ERROR(registry::validateWorkspaceDir(workspace_dir), "workspace " + node.Name);
  }
  RETURN_IF_ERROR(provisioner::ValidateWorkspaceAccess(access, workspace_dir),
                  "workspace " + node.Name);

  // An external agent is never taken for a container workspace.
  const std::string stored_runtime = node.External ? std::string(registry::kExternalRuntime) : runtime;
  auto inserted = wd.pool.Exec(RowContext(), kInsertWorkspaceSQL, id, node.Name,
                               NullIfEmpty(node.Role), tier, stored_runtime,
                               registry::workspaceAwarenessNamespace(id), parent_id,
                               NullIfEmpty(workspace_dir), access);
  if (!inserted.has_value()) {
    logx::Printf("Org import: failed to create {}: {}", node.Name, inserted.error().message());
    // The error travels up through the enclosing calls and ends the import; going on would create
    // children whose parent id has no row.
    return WrapErr("failed to create " + node.Name, inserted.error());
  }
  // From here on the row exists, so failures are logged and not returned: callers read an error as
  // meaning that the failing node has no row.
  if (auto c = wd.pool.Exec(RowContext(), kInsertCanvasSQL, id, node.CanvasX, node.CanvasY);
      !c.has_value()) {
    logx::Printf("Org import: canvas layout insert failed for {}: {}", node.Name,
                 c.error().message());
  }
  (void)wd.events.RecordAndBroadcast(RowContext(), models::kEventWorkspaceProvisioning, id,
                                     {{"name", node.Name}, {"tier", tier}});

  // An external node gets no configuration files, stored secrets or provisioning task; its env
  // values still serve the channels below.
  if (node.External) {
    if (auto u = wd.pool.Exec(RowContext(), kExternalOnlineSQL, id, node.URL); !u.has_value()) {
      logx::Printf("Org import: external workspace status update failed for {}: {}", node.Name,
                   u.error().message());
    }
    (void)wd.events.RecordAndBroadcast(RowContext(), models::kEventWorkspaceOnline, id,
                                       {{"name", node.Name}, {"external", true}});
  } else if (wd.provisioner != nullptr) {
    registry::CreateWorkspacePayload payload;
    payload.name = node.Name;
    payload.tier = tier;
    payload.runtime = runtime;
    payload.model = model;
    payload.workspace_dir = workspace_dir;
    payload.workspace_access = access;

    // The node's own template is tried first, then "<runtime>-default" in the configs directory. A
    // usable FilesDir, looked at last, replaces either. With none of them the path stays empty and
    // the generated files stand alone.
    std::string template_path;
    if (!node.Template.empty()) {
      auto t = registry::resolveInsideRoot(wd.configs_dir, node.Template);
      std::error_code ec;
      if (t.has_value() && fs::exists(*t, ec)) template_path = *t;
    }
    if (template_path.empty()) {
      fs::path d = fs::path(wd.configs_dir) / (registry::sanitizeRuntime(runtime) + "-default");
      std::error_code ec;
      if (fs::exists(d, ec)) template_path = d.string();
    }
    registry::ConfigFiles files = registry::ensureDefaultConfig(id, payload);
    if (!node.FilesDir.empty() && !base_dir.empty()) {
      auto f = registry::resolveInsideRoot(base_dir, node.FilesDir);
      if (f.has_value()) {
        // When the directory is missing or leads out of base_dir, the template chosen above stays
        // in force.
        if (auto dir = DirectoryInside(base_dir, *f)) template_path = *dir;
      }
    }
    files.merge(PluginFiles(mergePlugins(defaults.Plugins, node.Plugins)));

    // A reference into files, so each edit lands in the map that provisioning receives.
    // appendYAMLBlock is given the moved-out text and the assignment puts the longer one back; the
    // entry is created empty if it was absent.
    std::string& config = files["config.yaml"];
    CategoryRouting routing = mergeCategoryRouting(defaults.Routing, node.Routing);
    if (!routing.empty()) {
      if (auto block = renderCategoryRoutingYAML(routing); block.has_value()) {
        config = appendYAMLBlock(std::move(config), *block);
      } else {
        logx::Printf("Org import: failed to render category_routing for {}: {}", node.Name,
                     block.error().message());
      }
    }
    std::string initial = ResolvePrompt("initial_prompt", node, node.InitialPrompt,
                                        node.InitialPromptFile, defaults.InitialPrompt,
                                        defaults.InitialPromptFile, base_dir);
    // A prompt "Hi\nthere" adds "initial_prompt: |\n  Hi\n  there\n". The size logged is that of
    // the block's text, added indentation included.
    if (std::string text = PromptBlockText(initial); !text.empty()) {
      config = appendYAMLBlock(std::move(config), fmt::format("initial_prompt: |\n  {}\n", text));
      logx::Printf("Org import: injected initial_prompt ({} chars) into config.yaml for {}",
                   text.size(), node.Name);
    }
    std::string idle = ResolvePrompt("idle_prompt", node, node.IdlePrompt, node.IdlePromptFile,
                                     defaults.IdlePrompt, defaults.IdlePromptFile, base_dir);
    if (std::string text = PromptBlockText(idle); !text.empty()) {
      // Only 0 counts as unset: node 0 with defaults 120 gives 120. A negative node value does not
      // reach the defaults but is below 1, so it becomes 600, as does 0 in both.
      int interval =
          node.IdleIntervalSeconds != 0 ? node.IdleIntervalSeconds : defaults.IdleIntervalSeconds;
      if (interval < 1) interval = kDefaultIdleInterval;
      config = appendYAMLBlock(
          std::move(config),
          fmt::format("idle_interval_seconds: {}\nidle_prompt: |\n  {}\n", interval, text));
      logx::Printf(
          "Org import: injected idle_prompt ({} chars, interval={}s) into config.yaml for {}",
          text.size(), interval, node.Name);
    }
    if (!node.SystemPrompt.empty()) files["system-prompt.md"] = node.SystemPrompt;

    // Secrets are stored before the task is started, so their rows are not still being written
    // while it runs.
    WriteSecrets(id, node, env);
    // The task may outlive this call, so the lambda holds its own copies, wd included, although wd
    // is a reference here. It is mutable because files and payload are moved on into
    // provisionWorkspace; files must not be used after this point.
    registry::RunBackground(wd, "org-provision " + id,
                            [wd, id, template_path, files = std::move(files),
                             payload = std::move(payload)]() mutable {
                              registry::provisionWorkspace(wd, id, template_path, std::move(files),
                                                           std::move(payload));
                            });
  }

  WriteSchedules(id, node, base_dir);
  Json skipped = Json::array();
  std::vector<std::string> written = WriteChannels(id, node, env, &skipped);

  Json entry = {{"id", id}, {"name", node.Name}, {"tier", tier}};
  // The key is left out when nothing was written; Import looks for its presence to decide on the
  // channel reload.
  if (!written.empty()) entry["channels"] = written;
  if (!skipped.empty()) entry["channels_skipped"] = std::move(skipped);
  // Added before the children are visited, which puts a parent ahead of its subtree and keeps it
  // in the answer when a child fails.
  results.push_back(std::move(entry));

  for (const OrgWorkspace& child : node.Children) {
    // A child's error returns at once, so its later siblings are not attempted.
    RETURN_IF_ERROR(createWorkspaceTree(child, id, defaults, base_dir, results));
    // Spaces out the starts of sibling subtrees.
    std::this_thread::sleep_for(kSiblingPause);
  }
  return Ok();
}

registry::ConfigFiles Importer::PluginFiles(const std::vector<std::string>& names) const {
  registry::ConfigFiles files;
  for (const std::string& name : names) {
    // "." would copy the whole plugins directory into the workspace.
    std::string path = plugins_dir_ + "/" + name;
    auto source = plugins::validatePluginName(name).has_value()
                      ? registry::resolveInsideRoot(plugins_dir_, name)
                      : Result<std::string>(InvalidArgument("invalid plugin name"));
    // Until here path is only the plain joined name, kept for the log line when the name is
    // refused.
    if (source.has_value()) path = *source;
    if (!source.has_value() || !IsRealDirectory(path)) {
      logx::Printf("Org import: plugin {} not found at {}, skipping", name, path);
      continue;
    }
    // Reads are rooted at the plugins directory, not at the single plugin, so rel has to be put in
    // front of each entry's path.
    const std::string rel = RelativeTo(plugins_dir_, path);
    for (const templates::WalkEntry& e : templates::WalkInside(plugins_dir_, rel, kPluginWalkDepth, {})) {
      if (e.dir) continue;
      // Links are read only while they stay inside the plugins directory.
      auto data = templates::ReadInside(plugins_dir_, rel + "/" + e.path);
      // A file that cannot be read is left out and the rest of the plugin is still copied. The key
      // uses the plugin's listed name, so files land under "plugins/<name>/".
      if (data.has_value()) files["plugins/" + name + "/" + e.path] = std::move(*data);
    }
  }
  return files;
}

// Stores each entry of the env map, also those that only serve a channel or the directory path.
// Entries are independent: one that cannot be sealed or stored is logged and the next is tried.
void Importer::WriteSecrets(const std::string& id, const OrgWorkspace& node,
                            const EnvMap& env) const {
  for (const auto& [key, value] : env) {
    auto sealed = registry::SealSecret(value);
    if (!sealed.has_value()) {
      logx::Printf("Org import: failed to encrypt secret {} for {}: {}", key, node.Name,
                   sealed.error().message());
      continue;
    }
    if (auto st = registry::UpsertWorkspaceSecret(RowContext(), deps_.workspace.pool, id, key, *sealed);
        !st.has_value()) {
      logx::Printf("Org import: failed to insert secret {} for {}: {}", key, node.Name,
                   st.error().message());
    }
  }
}

void Importer::WriteSchedules(const std::string& id, const OrgWorkspace& node,
                              const std::string& base_dir) const {
  // Each schedule stands alone: one with an unusable prompt or cron expression is logged and
  // passed over, and the workspace keeps the others.
  for (const OrgSchedule& s : node.Schedules) {
    auto prompt = resolvePromptRef(s.Prompt, s.PromptFile, base_dir, node.FilesDir);
    if (!prompt.has_value()) {
      logx::Printf(
          "Org import: failed to resolve prompt for schedule '{}' on {}: {} \u2014 skipping insert",
          s.Name, node.Name, prompt.error().message());
      continue;
    }
    // Unlike the workspace prompts, a schedule's prompt has no default to fall back on, so an
    // empty one means there is nothing to run.
    if (prompt->empty()) {
      logx::Printf(
          "Org import: schedule '{}' on {} has empty prompt (neither prompt nor prompt_file set) "
          "\u2014 skipping insert",
          s.Name, node.Name);
      continue;
    }
    const std::string tz = s.Timezone.empty() ? "UTC" : s.Timezone;
    // Doubles as the check of the cron expression: without a next run there is no next_run_at to
    // store. It is computed in the schedule's own timezone, UTC when unset.
    auto next = cron::ComputeNextRun(s.CronExpr, tz, std::chrono::system_clock::now());
    if (!next.has_value()) {
      logx::Printf(
          "Org import: invalid cron expression for schedule '{}' on {}: {} \u2014 skipping insert",
          s.Name, node.Name, next.error().message());
      continue;
    }
    // An unset Enabled counts as true; only an explicit false stores the schedule switched off.
    auto st = deps_.workspace.pool.Exec(RowContext(), kUpsertScheduleSQL, id, s.Name, s.CronExpr,
                                        tz, *prompt, s.Enabled.value_or(true),
                                        timefmt::RFC3339Nano(*next));
    if (!st.has_value()) {
      logx::Printf("Org import: failed to upsert schedule '{}' for {}: {}", s.Name, node.Name,
                   st.error().message());
      continue;
    }
    logx::Printf("Org import: schedule '{}' ({}, {} chars) upserted for {} (source=template)",
                 s.Name, s.CronExpr, prompt->size(), node.Name);
  }
}

// Entries go through adapter lookup, variable expansion, validation and sealing before the insert.
// Refusals up to validation are added to *skipped and so reach the client; sealing and insert
// errors go to the log.
std::vector<std::string> Importer::WriteChannels(const std::string& id, const OrgWorkspace& node,
                                                 const EnvMap& env, Json* skipped) const {
  std::vector<std::string> written;
  for (const OrgChannel& ch : node.Channels) {
    if (ch.Type.empty()) {
      skipped->push_back(SkippedEntry(node, ch, "empty type"));
      logx::Printf("Org import: skipping channel with empty type for {}", node.Name);
      continue;
    }
    // Without a channel manager no adapter can be found, so each typed channel is reported as
    // "unknown adapter".
    const channels::ChannelAdapter* adapter =
        deps_.channels != nullptr ? deps_.channels->registry().GetAdapter(ch.Type) : nullptr;
    if (adapter == nullptr) {
      skipped->push_back(SkippedEntry(node, ch, "unknown adapter"));
      logx::Printf("Org import: skipping {} channel for {} \u2014 no adapter registered", ch.Type,
                   node.Name);
      continue;
    }
    Json config = Json::object();
    std::vector<std::string> missing;
    for (const auto& [key, raw] : ch.Config) {
      std::string value = expandWithEnv(raw, env);
      // Compares raw with its expansion, so it must run before value is moved into config. The raw
      // text is what gets reported. The loop goes on after a miss, so one message names all the
      // entries that lack a variable.
      if (hasUnresolvedVarRef(raw, value)) missing.push_back(raw);
      config[key] = std::move(value);
    }
    if (!missing.empty()) {
      skipped->push_back(SkippedEntry(node, ch, "missing env: " + ListText(missing)));
      logx::Printf("Org import: skipping {} channel for {} \u2014 env vars not set: {}", ch.Type,
                   node.Name, ListText(missing));
      continue;
    }
    // The adapter judges the expanded values, so this has to come before the sensitive fields are
    // encrypted.
    if (auto v = adapter->ValidateConfig(config); !v.has_value()) {
      skipped->push_back(SkippedEntry(node, ch, v.error().message()));
      logx::Printf("Org import: skipping {} channel for {} \u2014 invalid config: {}", ch.Type,
                   node.Name, v.error().message());
      continue;
    }
    // Works on config in place; the dump below stores what it leaves. On failure the channel is
    // not written, which keeps unsealed values out of the table.
    if (auto e = channels::EncryptSensitiveFields(config); !e.has_value()) {
      logx::Printf("Org import: failed to create {} channel for {}: {}", ch.Type, node.Name,
                   e.error().message());
      continue;
    }
    // No allowed users is stored as JSON null, not as an empty array and not as SQL NULL, since
    // the text "null" is cast to jsonb.
    Json users = ch.AllowedUsers.empty() ? Json(nullptr) : Json(ch.AllowedUsers);
    auto st = deps_.workspace.pool.Exec(RowContext(), kUpsertChannelSQL, id, ch.Type,
                                        jsonx::Dump(config), ch.Enabled.value_or(true),
                                        jsonx::Dump(users));
    if (!st.has_value()) {
      logx::Printf("Org import: failed to create {} channel for {}: {}", ch.Type, node.Name,
                   st.error().message());
      continue;
    }
    // Reached only after the row is stored, so the returned types name channels that exist.
    written.push_back(ch.Type);
    logx::Printf("Org import: {} channel created for {}", ch.Type, node.Name);
  }
  return written;
}

}  // namespace tolvanix::orgtemplates
