#include "registry/paths.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "base/log.h"

namespace tolvanix::registry {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 10> kSystemPaths = {
    "/etc", "/var", "/proc", "/sys", "/dev", "/boot", "/sbin", "/bin", "/lib", "/usr"};

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kWhiteSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kWhiteSpace);
  return s.substr(b, e - b + 1);
}

// Unicode case mappings come from the C.UTF-8 locale, whatever the process's
// own locale is.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Decodes UTF-8; each byte of an invalid sequence becomes U+FFFD.
std::vector<char32_t> DecodeUtf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c >> 6) == 0x2;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    out.push_back(ok ? cp : U'\uFFFD');
    i += ok ? len : 1;
  }
  return out;
}

void AppendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t Lower(char32_t c) {
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), Utf8Locale()));
}
char32_t Upper(char32_t c) {
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), Utf8Locale()));
}

std::string LowerUtf8(std::string_view s) {
  std::string out;
  for (char32_t c : DecodeUtf8(s)) AppendUtf8(&out, Lower(c));
  return out;
}

// Equality under case folding: letters match when their lower or upper
// forms agree (so the Kelvin sign matches "k").
bool EqualFold(std::string_view a, std::string_view b) {
  std::vector<char32_t> x = DecodeUtf8(a), y = DecodeUtf8(b);
  return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](char32_t p, char32_t q) {
    return p == q || Lower(p) == Lower(q) || Upper(p) == Upper(q);
  });
}

// The value of the first line of config.yaml that, trimmed, begins with
// "name:"; nullopt when the file cannot be read or has no such line.
std::optional<std::string> ConfigName(const fs::path& dir) {
  std::ifstream in(dir / "config.yaml", std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view t = Trim(line);
    if (t.starts_with("name:")) return std::string(Trim(t.substr(5)));
  }
  return std::nullopt;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view elem = path.substr(pos, next - pos);
    pos = next + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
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
  if (abs_root.empty() || abs_root.front() != '/') {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Internal(fmt::format("root abs: {}", ec.message()));
    abs_root = cwd.string() + "/" + abs_root;
  }
  abs_root = CleanPath(abs_root);
  std::string joined = CleanPath(abs_root + "/" + std::string(user_path));
  std::string prefix = abs_root == "/" ? abs_root : abs_root + "/";
  if (joined == abs_root || joined.starts_with(prefix)) return joined;
  return InvalidArgument("path escapes root");
}

std::string findTemplateByName(const std::string& configs_dir, std::string_view workspace_name) {
  std::error_code ec;
  std::vector<std::string> dirs;
  for (fs::directory_iterator it(configs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    // Not followed: a link never makes an entry count as a template directory.
    if (fs::is_directory(it->symlink_status(st_ec))) dirs.push_back(it->path().filename().string());
  }
  std::sort(dirs.begin(), dirs.end());

  std::string slug(workspace_name);
  std::replace(slug.begin(), slug.end(), ' ', '-');
  slug = LowerUtf8(slug);
  if (std::find(dirs.begin(), dirs.end(), slug) != dirs.end()) return slug;

  for (const std::string& d : dirs) {
    if (d.starts_with("ws-")) continue;
    std::optional<std::string> name = ConfigName(fs::path(configs_dir) / d);
    if (name.has_value() && EqualFold(*name, workspace_name)) return d;
  }
  return "";
}

Status validateWorkspaceDir(std::string_view dir) {
  if (!dir.starts_with("/")) return InvalidArgument("workspace_dir must be an absolute path");
  if (dir.find("..") != std::string_view::npos) {
    return InvalidArgument("workspace_dir must not contain '..'");
  }
  std::string cleaned = CleanPath(dir);
  for (std::string_view sys : kSystemPaths) {
    if (cleaned == sys || cleaned.starts_with(std::string(sys) + "/")) {
      return InvalidArgument(fmt::format("workspace_dir must not be a system path ({})", sys));
    }
  }
  return Ok();
}

Status ValidateWorkspaceAccess(std::string_view access, std::string_view workspace_dir) {
  if (access.empty() || access == "none") return Ok();
  if (access == "read_only" || access == "read_write") {
    if (!workspace_dir.empty()) return Ok();
    return InvalidArgument(
        fmt::format("workspace_access={} requires workspace_dir to be set", logx::Quote(access)));
  }
  return InvalidArgument(fmt::format(
      "workspace_access={} — must be 'none', 'read_only', or 'read_write'", logx::Quote(access)));
}

std::string workspaceAwarenessNamespace(std::string_view workspace_id) {
  return "workspace:" + std::string(workspace_id);
}

}  // namespace tolvanix::registry
