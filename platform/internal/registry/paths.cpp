/*
 * Turns names and paths from callers into cleaned paths, template directory names or errors,
 * keeping no state between calls. CleanPath underlies both path checks: resolveInsideRoot cleans
 * the root and the joined path before comparing prefixes, and validateWorkspaceDir cleans before
 * comparing with the system list. Template lookup runs from resolveOrgTemplate into
 * findTemplateByName, which tries the slug against the listed directories and then compares names
 * read by ConfigLineValue, using EqualFold.
 */
#include "registry/paths.h"

#include <fmt/format.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"

namespace tolvanix::registry {
namespace {

namespace fs = std::filesystem;

// Entries must be in CleanPath's form, without a trailing slash, because validateWorkspaceDir
// compares them with a cleaned path and appends the slash itself.
constexpr std::array<std::string_view, 10> kSystemPaths = {
    "/etc", "/var", "/proc", "/sys", "/dev", "/boot", "/sbin", "/bin", "/lib", "/usr"};

// Decodes UTF-8; each byte of an invalid sequence becomes U+FFFD.
std::vector<char32_t> DecodeUtf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::Decode(s, i);
    out.push_back(r.valid ? r.cp : U'\uFFFD');
    i += r.len;
  }
  return out;
}

// The locale is passed explicitly, so the mapping does not depend on the process's current locale.
char32_t Lower(char32_t c) {
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8::Locale()));
}
char32_t Upper(char32_t c) {
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8::Locale()));
}

std::string LowerUtf8(std::string_view s) {
  std::string out;
  for (char32_t c : DecodeUtf8(s)) utf8::Append(out, Lower(c));
  return out;
}

// Equality under case folding: letters match when their lower or upper
// forms agree (so the Kelvin sign matches "k").
bool EqualFold(std::string_view a, std::string_view b) {
  std::vector<char32_t> x = DecodeUtf8(a), y = DecodeUtf8(b);
  // Code points are compared one to one and the lengths must agree, so "ß" does not match "ss".
  // The upper forms are needed for letters such as the two small sigmas, which differ in lower
  // case but share a capital.
  return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](char32_t p, char32_t q) {
    return p == q || Lower(p) == Lower(q) || Upper(p) == Upper(q);
  });
}

}  // namespace

Result<std::optional<std::string>> ConfigLineValue(const std::string& file, std::string_view key) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Internal(fmt::format("open {}: {}", file, std::strerror(errno)));
  std::string line;
  while (std::getline(in, line)) {
    std::string_view t = TrimSpace(line);
    // The first match ends the scan even when nothing follows the key: a bare "name:" gives an
    // empty string, not nullopt. Indentation is trimmed first, so a nested key counts too.
    if (t.starts_with(key)) return std::string(TrimSpace(t.substr(key.size())));
  }
  return std::optional<std::string>();
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound includes path.size() because a trailing slash leaves pos there; substr then gives an
  // empty element, which is skipped, and pos moves past the end.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view elem = path.substr(pos, next - pos);
    pos = next + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." must not be popped, or "../.." would shrink to ".". For "a/../../b", "a" is
      // pushed and popped, the second ".." is kept and "b" follows, giving "../b". In a rooted
      // path the surplus ".." is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<std::string> resolveInsideRoot(std::string_view root, std::string_view user_path) {
  if (user_path.empty()) return InvalidArgument("path is empty");
  if (user_path.front() == '/') return InvalidArgument("absolute paths are not allowed");
  std::string abs_root(root);
  // A relative root is taken from the working directory, and an empty one becomes the working
  // directory itself.
  if (abs_root.empty() || abs_root.front() != '/') {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Internal(fmt::format("root abs: {}", ec.message()));
    abs_root = cwd.string() + "/" + abs_root;
  }
  abs_root = CleanPath(abs_root);
  // Joining before cleaning lets ".." elements climb out of the root where the prefix test can see
  // it: "/cfg" with "a/../../cfg2" becomes "/cfg2".
  std::string joined = CleanPath(abs_root + "/" + std::string(user_path));
  // The trailing slash keeps "/cfg2" from passing as inside "/cfg". The root "/" already ends in
  // one; a second would give "//", which no cleaned path starts with.
  std::string prefix = abs_root == "/" ? abs_root : abs_root + "/";
  if (joined == abs_root || joined.starts_with(prefix)) return joined;
  return InvalidArgument("path escapes root");
}

std::string findTemplateByName(const std::string& configs_dir, std::string_view workspace_name) {
  std::error_code ec;
  std::vector<std::string> dirs;
  // The error_code forms keep a missing or unreadable directory from throwing; the loop just ends
  // and the names gathered so far are used.
  for (fs::directory_iterator it(configs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    // Not followed: a link never makes an entry count as a template directory.
    if (fs::is_directory(it->symlink_status(st_ec))) dirs.push_back(it->path().filename().string());
  }
  // Directory iteration has no defined order, so sorting makes the choice between several matching
  // configs repeatable.
  std::sort(dirs.begin(), dirs.end());

  std::string slug(workspace_name);
  std::replace(slug.begin(), slug.end(), ' ', '-');
  slug = LowerUtf8(slug);
  // The slug is matched only against listed entry names, which hold no "/", so a workspace name
  // such as "../x" finds nothing here.
  if (std::find(dirs.begin(), dirs.end(), slug) != dirs.end()) return slug;

  for (const std::string& d : dirs) {
    if (d.starts_with("ws-")) continue;
    auto name = ConfigLineValue((fs::path(configs_dir) / d / "config.yaml").string(), "name:");
    // A config.yaml that is missing or cannot be opened counts as no match, and the search moves
    // on.
    if (name.has_value() && name->has_value() && EqualFold(**name, workspace_name)) return d;
  }
  return "";
}

OrgTemplate resolveOrgTemplate(const std::string& configs_dir, std::string_view workspace_name) {
  fs::path org_dir = fs::path(configs_dir) / "org-templates";
  std::string match = findTemplateByName(org_dir.string(), workspace_name);
  if (match.empty()) return {};
  std::error_code ec;
  if (!fs::exists(org_dir / match, ec)) return {};
  return {(org_dir / match).string(), "org-templates/" + match};
}

Status validateWorkspaceDir(std::string_view dir) {
  if (!dir.starts_with("/")) return InvalidArgument("workspace_dir must be an absolute path");
  // This must look at the raw text, since CleanPath would already have resolved the "..". It is a
  // substring test, so "/home/a..b" is refused as well.
  if (dir.find("..") != std::string_view::npos) {
    return InvalidArgument("workspace_dir must not contain '..'");
  }
  std::string cleaned = CleanPath(dir);
  for (std::string_view sys : kSystemPaths) {
    // The added slash limits the match to whole elements: "/usr/x" is refused while "/usr2" is
    // accepted.
    if (cleaned == sys || cleaned.starts_with(std::string(sys) + "/")) {
      return InvalidArgument(fmt::format("workspace_dir must not be a system path ({})", sys));
    }
  }
  return Ok();
}

std::string workspaceAwarenessNamespace(std::string_view workspace_id) {
  return "workspace:" + std::string(workspace_id);
}

}  // namespace tolvanix::registry
