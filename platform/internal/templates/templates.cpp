#include "templates/templates.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "registry/paths.h"
#include "templates/confined.h"

namespace tolvanix::templates {
namespace {

namespace fs = std::filesystem;

// The text as the inside of a YAML double-quoted scalar on one line: the
// short escapes for backslash, quote, line feed, carriage return and tab,
// "\xNN" for every other control character (C1 included, so NEL cannot end
// the line) and "\uNNNN" for the Unicode line and paragraph separators.
std::string EscapeQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size();) {
    utf8::Rune r = utf8::Decode(s, i);
    const char32_t c = r.valid ? r.cp : U'\uFFFD';
    if (!r.valid) {
      out.append(utf8::kReplacement);
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c == 0x2028 || c == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

std::string Quoted(std::string_view s) { return "\"" + EscapeQuoted(s) + "\""; }

std::vector<std::string> Elements(const std::string& cleaned) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= cleaned.size()) {
    size_t next = cleaned.find('/', pos);
    if (next == std::string::npos) next = cleaned.size();
    parts.push_back(cleaned.substr(pos, next - pos));
    pos = next + 1;
  }
  return parts;
}

// A top-level file whose extension is exactly ".md".
bool IsPromptFile(std::string_view key) {
  const std::string c = registry::CleanPath(key);
  if (c.find('/') != std::string::npos || c == "." || c == "..") return false;
  size_t dot = c.rfind('.');
  return dot != std::string::npos && c.substr(dot) == ".md";
}

// "skills/<name>/SKILL.md" gives <name>.
std::optional<std::string> SkillName(std::string_view key) {
  std::vector<std::string> e = Elements(registry::CleanPath(key));
  if (e.size() == 3 && e[0] == "skills" && e[2] == "SKILL.md") return e[1];
  return std::nullopt;
}

// One key of a config as the catalogue reads it: a scalar into text (null
// gives ""), false on any other shape.
bool ScalarText(const YAML::Node& n, std::string* out) {
  if (!n || n.IsNull()) return true;
  if (!n.IsScalar()) return false;
  *out = n.Scalar();
  return true;
}

// The five catalogue keys of one config text; nullopt when the text is not
// YAML or a key has the wrong shape.
std::optional<TemplateSummary> DecodeConfig(const std::string& text) {
  try {
    YAML::Node doc = YAML::Load(text);
    TemplateSummary t;
    if (!doc || doc.IsNull()) return t;
    if (!doc.IsMap()) return std::nullopt;
    if (!ScalarText(doc["name"], &t.name) || !ScalarText(doc["description"], &t.description) ||
        !ScalarText(doc["model"], &t.model)) {
      return std::nullopt;
    }
    if (YAML::Node tier = doc["tier"]; tier && !tier.IsNull()) {
      if (!tier.IsScalar()) return std::nullopt;
      t.tier = tier.as<int64_t>();  // throws on "high" or "1.5"
    }
    if (YAML::Node skills = doc["skills"]; skills) {
      std::vector<std::string> list;
      if (!skills.IsNull()) {
        if (!skills.IsSequence()) return std::nullopt;
        for (const YAML::Node& s : skills) {
          std::string v;
          if (!ScalarText(s, &v)) return std::nullopt;
          list.push_back(std::move(v));
        }
        t.skills = std::move(list);
      }
    }
    return t;
  } catch (const std::exception&) {
    // Malformed YAML, a nesting past the library's depth guard, a bad number.
    return std::nullopt;
  }
}

}  // namespace

Status CheckFileCount(size_t n) {
  if (n <= kMaxUploadFiles) return Ok();
  return InvalidArgument(fmt::format("too many files ({}), max {}", n, kMaxUploadFiles));
}

std::string normalizeName(std::string_view display_name) {
  // Every character kept is ASCII and every byte of a multi-byte (or
  // invalid) sequence is >= 0x80, so a walk over bytes drops exactly the
  // characters a walk over decoded characters would.
  std::string out;
  for (char ch : display_name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '-') {
      out += '-';
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out += static_cast<char>(c);
    }
  }
  return out.empty() ? "unnamed" : out;
}

Status validateRelPath(std::string_view path) {
  const std::string c = registry::CleanPath(path);
  if (c.starts_with("/") || c.starts_with("..")) {
    return InvalidArgument(fmt::format("path traversal blocked: {}", path));
  }
  return Ok();
}

Status validateWritePath(std::string_view path) {
  RETURN_IF_ERROR(validateRelPath(path));
  if (registry::CleanPath(path) == ".") {
    return InvalidArgument(fmt::format("invalid file path: {}", path));
  }
  return Ok();
}

bool IsConfigKey(std::string_view key) { return registry::CleanPath(key) == kConfigFile; }

Status writeFiles(const std::string& dest, const FileMap& files) {
  bool made = false;
  for (const auto& [key, content] : files) {
    RETURN_IF_ERROR(validateWritePath(key));
    if (!made) {
      std::error_code ec;
      fs::create_directories(dest, ec);
      if (ec) {
        return InvalidArgument(
            fmt::format("failed to create directory for {}: {}", key, ec.message()));
      }
      made = true;
    }
    RETURN_IF_ERROR(WriteInside(dest, registry::CleanPath(key), content, key));
  }
  return Ok();
}

std::string generateDefaultConfig(std::string_view display_name, const FileMap& files) {
  std::string out = "name: " + Quoted(display_name) + "\n";
  out +=
      "description: Imported agent\n"
      "version: 1.0.0\n"
      "tier: 1\n"
      "model: anthropic:claude-haiku-4-5-20251001\n"
      "\n"
      "prompt_files:\n";
  std::string prompts;
  std::set<std::string> skills;
  for (const auto& [key, content] : files) {
    if (IsPromptFile(key)) prompts += "  - " + Quoted(key) + "\n";
    if (auto s = SkillName(key)) skills.insert(*s);
  }
  out += prompts.empty() ? "  - system-prompt.md\n" : prompts;
  out += "\nskills:\n";
  if (skills.empty()) out += "  []\n";
  for (const std::string& s : skills) out += "  - " + Quoted(s) + "\n";
  out +=
      "\n"
      "tools: []\n"
      "\n"
      "a2a:\n"
      "  port: 8000\n"
      "  streaming: true\n"
      "  push_notifications: true\n"
      "\n"
      "env:\n"
      "  required:\n"
      "    - ANTHROPIC_API_KEY\n"
      "  optional: []\n";
  return out;
}

std::vector<TemplateSummary> ListTemplates(const std::string& configs_dir) {
  std::vector<std::string> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(configs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    if (fs::is_directory(it->symlink_status(st_ec))) dirs.push_back(it->path().filename().string());
  }
  std::sort(dirs.begin(), dirs.end());
  std::vector<TemplateSummary> out;
  for (const std::string& d : dirs) {
    auto text = ReadInside((fs::path(configs_dir) / d).string(), kConfigFile);
    if (!text.has_value()) continue;
    std::optional<TemplateSummary> t = DecodeConfig(*text);
    if (!t.has_value()) continue;
    t->id = d;
    out.push_back(std::move(*t));
  }
  return out;
}

std::string CatalogueJson(const std::vector<TemplateSummary>& templates) {
  std::string out = "[";
  for (const TemplateSummary& t : templates) {
    if (out.size() > 1) out += ',';
    const jsonx::Json skills = t.skills.has_value() ? jsonx::Json(*t.skills) : jsonx::Json();
    out += fmt::format(
        R"({{"id":{},"name":{},"description":{},"tier":{},"model":{},"skills":{},"skill_count":{}}})",
        jsonx::Dump(t.id), jsonx::Dump(t.name), jsonx::Dump(t.description), t.tier,
        jsonx::Dump(t.model), jsonx::Dump(skills), t.skills.has_value() ? t.skills->size() : 0);
  }
  return out + "]";
}

Result<std::string> ImportTemplate(const std::string& configs_dir, std::string_view display_name,
                                   const FileMap& files) {
  RETURN_IF_ERROR(CheckFileCount(files.size()));
  const std::string id = normalizeName(display_name);
  const fs::path dir = fs::path(configs_dir) / id;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) return FailedPrecondition("template already exists");
  RETURN_IF_ERROR(writeFiles(dir.string(), files));
  bool has_config = false;
  for (const auto& [key, content] : files) has_config = has_config || IsConfigKey(key);
  if (!has_config) {
    // Not made here when no file was written: an import of nothing fails.
    auto st = WriteInside(dir.string(), kConfigFile, generateDefaultConfig(display_name, files),
                          kConfigFile);
    if (!st.has_value()) return Internal("failed to write config.yaml");
  }
  return id;
}

}  // namespace tolvanix::templates
