/*
 * Reads a workspace's files and supplies the lookups that the write operations build on. A read
 * checks its arguments, fetches the workspace's name from the database, and then runs a command in
 * the running container if there is one; the name leads to the template directory otherwise.
 * ListFiles and ReadFile also turn to the template when the exec itself fails, while SharedContext
 * settles on one source at the start and keeps to it. Listings come out of the container as text
 * lines, which ParseListing turns into entries.
 */
#include "wsfiles/wsfiles.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "docker/stream.h"
#include "provisioner/provisioner.h"
#include "registry/lookup.h"
#include "registry/paths.h"
#include "templates/confined.h"

namespace tolvanix::wsfiles {
namespace {

namespace fs = std::filesystem;

// Lists $1 to depth $2: one "d|0|rel" or "f|size|rel" line per entry, the
// entries inside .git, __pycache__ and node_modules and every .DS_Store left
// out. The directory and depth arrive only as positional parameters.
constexpr const char* kListScript = R"(dir=$1
depth=$2
find "$dir" -mindepth 1 -maxdepth "$depth" ! -path '*/.git/*' ! -path '*/__pycache__/*' \
  ! -path '*/node_modules/*' ! -name .DS_Store 2>/dev/null | while IFS= read -r p; do
  rel=${p#"$dir"/}
  if [ -d "$p" ] && [ ! -L "$p" ]; then
    printf 'd|0|%s\n' "$rel"
  else
    size=$(stat -c %s "$p" 2>/dev/null || stat -f %z "$p" 2>/dev/null || echo 0)
    printf 'f|%s|%s\n' "$size" "$rel"
  fi
done
)";

// Names the template walk leaves out, with everything below them.
const std::vector<std::string_view> kSkippedNames = {".git", ".DS_Store", "__pycache__",
                                                     "node_modules"};

// The code points Unicode counts as white space. The zero width space, 0x200B, is not one of them
// and lies just past the range below.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Without leading and trailing white space, Unicode spaces included.
std::string TrimUnicode(std::string_view s) {
  // Starting values for "nothing found": a text of white space only leaves begin past end, and the
  // result is empty.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::Decode(s, i);
    // A byte that is not valid UTF-8 counts as content and is kept. For "  spaced " begin settles
    // at 2 and end at 8, just after the "d".
    if (!(r.valid && IsUnicodeSpace(r.cp))) {
      begin = std::min(begin, i);
      end = i + r.len;
    }
    i += r.len;
  }
  return begin >= end ? std::string() : std::string(s.substr(begin, end - begin));
}

// The text spells the roots out by hand, so a change to kAllowedRoots needs the same change here.
tl::unexpected<Error> BadRoot() {
  return InvalidArgument("root must be one of: /configs, /workspace, /home, /plugins");
}

// The match is exact: "/configs/" and "/configs/sub" are refused, and a subdirectory has to come
// in as the path.
bool IsAllowedRoot(std::string_view root) {
  return std::find(std::begin(kAllowedRoots), std::end(kAllowedRoots), root) !=
         std::end(kAllowedRoots);
}

// The "shared_context" list of a config text; empty when it does not decode.
std::vector<std::string> SharedContextList(const std::string& text) {
  try {
    YAML::Node doc = YAML::Load(text);
    // An empty text loads as a null node and ends here, so a container without a config.yaml,
    // whose cat prints nothing, has no shared files.
    if (!doc.IsMap()) return {};
    YAML::Node list = doc["shared_context"];
    if (!list || !list.IsSequence()) return {};
    std::vector<std::string> out;
    for (const YAML::Node& n : list) {
      // A bare "-" in the list is kept as an empty string and does not void the other items.
      if (n.IsNull()) {
        out.emplace_back();
      } else if (n.IsScalar()) {
        // The scalar's text is taken as it stands, so an unquoted 12 stays "12".
        out.push_back(n.Scalar());
      } else {
        // One nested map or list voids the whole list, the items already collected included.
        return {};
      }
    }
    return out;
  } catch (const std::exception&) {
    return {};  // malformed, or deeper than the library's nesting guard
  }
}

}  // namespace

std::string_view SourceName(Source s) {
  switch (s) {
    case Source::kContainer:
      return "container";
    case Source::kVolume:
      return "volume";
    case Source::kTemplate:
      return "template";
  }
  // Reached only by a value outside the enumeration; without a default label the compiler can warn
  // about an enumerator left unhandled.
  return "";
}

// Only the first two bars separate fields, so a path may hold more: "f|3|pipe|in|name" has size 3
// and the path "pipe|in|name".
std::vector<FileEntry> ParseListing(std::string_view output) {
  std::vector<FileEntry> out;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // The last line usually has no newline, as execInContainer trims the output, so the rest of
    // the text then counts as a line.
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    size_t a = line.find('|');
    if (a == std::string_view::npos) continue;
    size_t b = line.find('|', a + 1);
    if (b == std::string_view::npos || b + 1 == line.size()) continue;
    FileEntry e;
    std::string_view size = line.substr(a + 1, b - a - 1);
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), e.size);
    // The whole field must be a number. For "12x" from_chars has already stored 12, which is why
    // the size is set back to 0.
    if (ec != std::errc() || end != size.data() + size.size()) e.size = 0;
    e.dir = line.substr(0, a) == "d";
    e.path = std::string(line.substr(b + 1));
    out.push_back(std::move(e));
  }
  return out;
}

Files::Files(std::string configs_dir, std::shared_ptr<docker::Client> docker, db::Pool& pool)
    : configs_dir_(std::move(configs_dir)), docker_(std::move(docker)), pool_(pool) {}

Result<std::string> Files::WorkspaceName(const Context& ctx, std::string_view workspace_id) const {
  auto ref = registry::LookUpWorkspace(ctx, pool_, workspace_id);
  // The outer value is absent when the query failed, as for an id that is no UUID, the inner one
  // when there is no row.
  if (!ref.has_value() || !ref->has_value()) return NotFound("workspace not found");
  return std::move((*ref)->name);
}

std::optional<std::string> Files::findContainer(const Context& ctx,
                                                std::string_view workspace_id) const {
  if (docker_ == nullptr) return std::nullopt;
  std::vector<std::string> names = {provisioner::ContainerName(workspace_id)};
  // An id of at most 12 characters gives the same name twice, and it is then inspected once.
  if (std::string whole = "ws-" + std::string(workspace_id); whole != names[0]) {
    names.push_back(std::move(whole));
  }
  for (const std::string& name : names) {
    auto info = docker_->ContainerInspect(ctx, name);
    // A failed inspection counts like a stopped container: the next name is tried, and in the end
    // the caller uses its fallback.
    if (info.has_value() && info->running) return name;
  }
  return std::nullopt;
}

// A command that ran and failed is still a result here; callers that care must look at the exit
// code.
Result<ExecOutput> Files::execInContainer(const Context& ctx, std::string_view container,
                                          const std::vector<std::string>& args) const {
  if (docker_ == nullptr) return Internal("docker not available");
  docker::ExecConfig cfg{.cmd = args, .attach_stdout = true, .attach_stderr = true};
  ASSIGN_OR_RETURN(docker::ExecResult r,
                   docker::RunExec(ctx, *docker_, container, cfg, kMaxExecOutput));
  // An unreported status equals neither number, so a cut output passes on to the return below and
  // the dereference is reached only with a value.
  if (r.exit_code == 126 || r.exit_code == 127) {
    return Internal(fmt::format("exec {}: the command could not run (exit status {})",
                                args.empty() ? "" : args[0], *r.exit_code));
  }
  // The trimming applies to file contents too: "hello\n" read from a container is "hello", while
  // the template's copy keeps its newline.
  return ExecOutput{TrimUnicode(r.stdout_data), r.exit_code};
}

std::optional<std::string> Files::resolveTemplateDir(std::string_view workspace_name) const {
  fs::path candidate = fs::path(configs_dir_) / templates::normalizeName(workspace_name);
  std::error_code ec;
  // The overload with an error code does not throw, and a path that cannot be examined counts as
  // absent.
  if (fs::exists(candidate, ec)) return candidate.string();
  std::string found = registry::findTemplateByName(configs_dir_, workspace_name);
  if (!found.empty()) return (fs::path(configs_dir_) / found).string();
  return std::nullopt;
}

Result<std::vector<FileEntry>> Files::ListFiles(const Context& ctx, std::string_view workspace_id,
                                                std::string_view root, std::string_view path,
                                                std::string_view depth_text) const {
  if (!IsAllowedRoot(root)) return BadRoot();
  if (!path.empty()) RETURN_IF_ERROR(templates::validateRelPath(path));
  int depth = 1;
  if (!depth_text.empty()) {
    auto [end, ec] = std::from_chars(depth_text.data(), depth_text.data() + depth_text.size(), depth);
    // The number must fill the text: "1 " fails on the space left over, "two" on the conversion,
    // "0" and "6" on the range.
    if (ec != std::errc() || end != depth_text.data() + depth_text.size() || depth < 1 ||
        depth > 5) {
      return InvalidArgument("depth must be 1-5");
    }
  }
  const std::string rel = path.empty() ? "." : registry::CleanPath(path);
  // The root is passed without a trailing "/." because the script cuts "$dir/" off each result:
  // below /configs, "/configs/sub/b.txt" becomes "sub/b.txt".
  const std::string dir = rel == "." ? std::string(root) : std::string(root) + "/" + rel;
  ASSIGN_OR_RETURN(const std::string name, WorkspaceName(ctx, workspace_id));

  if (auto container = findContainer(ctx, workspace_id)) {
    // The second "sh" fills $0, which makes the directory $1 and the depth $2.
    auto out = execInContainer(ctx, *container,
                               {"sh", "-c", kListScript, "sh", dir, std::to_string(depth)});
    // A directory that does not exist also ends here, as an empty list, since the script discards
    // what find complains about.
    if (out.has_value()) return ParseListing(out->output);
    logx::Printf("Container file list failed, falling back to host: {}", out.error().message());
  }
  std::vector<FileEntry> entries;
  std::optional<std::string> tmpl = resolveTemplateDir(name);
  if (!tmpl.has_value()) return entries;
  // The root has no part in this: a template has a single tree, so "/workspace" lists the same
  // files as "/configs".
  for (auto& e : templates::WalkInside(*tmpl, rel, depth, kSkippedNames)) {
    entries.push_back({std::move(e.path), e.size, e.dir});
  }
  return entries;
}

Result<std::string> Files::ReadFile(const Context& ctx, std::string_view workspace_id,
                                    std::string_view root, std::string_view path) const {
  RETURN_IF_ERROR(templates::validateRelPath(path));
  if (!IsAllowedRoot(root)) return BadRoot();
  ASSIGN_OR_RETURN(const std::string name, WorkspaceName(ctx, workspace_id));
  if (auto container = findContainer(ctx, workspace_id)) {
    // Whatever cat's exit status: a missing file reads as empty.
    auto out = execInContainer(ctx, *container, {"cat", std::string(root) + "/" + std::string(path)});
    if (out.has_value()) return std::move(out->output);
  }
  std::optional<std::string> tmpl = resolveTemplateDir(name);
  if (!tmpl.has_value()) return NotFound("file not found (container offline, no template)");
  auto data = templates::ReadInside(*tmpl, registry::CleanPath(path));
  if (!data.has_value()) return NotFound("file not found");
  return data;
}

// Reads from the source the caller chose. A failed exec gives nullopt with no turn to the
// template, and a config.yaml absent from the container gives an empty text.
std::optional<std::string> Files::ConfigText(const Context& ctx,
                                             const std::optional<std::string>& container,
                                             const std::optional<std::string>& tmpl) const {
  if (container.has_value()) {
    auto out = execInContainer(ctx, *container, {"cat", "/configs/config.yaml"});
    if (!out.has_value()) return std::nullopt;
    return std::move(out->output);
  }
  if (!tmpl.has_value()) return std::nullopt;
  auto data = templates::ReadInside(*tmpl, templates::kConfigFile);
  if (!data.has_value()) return std::nullopt;
  return std::move(*data);
}

Result<std::vector<ContextFile>> Files::SharedContext(const Context& ctx,
                                                      std::string_view workspace_id) const {
  ASSIGN_OR_RETURN(const std::string name, WorkspaceName(ctx, workspace_id));
  const std::optional<std::string> container = findContainer(ctx, workspace_id);
  // Looked up only when no container runs, so at most one of the two is set. In the loop below,
  // having no container therefore means tmpl has a value, as the configuration was read from it.
  const std::optional<std::string> tmpl =
      container.has_value() ? std::nullopt : resolveTemplateDir(name);
  std::vector<ContextFile> out;
  std::optional<std::string> config = ConfigText(ctx, container, tmpl);
  if (!config.has_value()) return out;
  for (const std::string& path : SharedContextList(*config)) {
    if (!templates::validateRelPath(path).has_value()) continue;
    if (container.has_value()) {
      auto text = execInContainer(ctx, *container, {"cat", "/configs/" + path});
      // A listed file that the container lacks stays in the result with empty content; the
      // template branch leaves such a file out.
      if (text.has_value()) out.push_back({path, std::move(text->output)});
    } else if (auto data = templates::ReadInside(*tmpl, registry::CleanPath(path))) {
      out.push_back({path, std::move(*data)});
    }
  }
  return out;
}

}  // namespace tolvanix::wsfiles
