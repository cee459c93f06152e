/*
 * Collects ".env" pairs into a map and uses that map to replace "$" references in template values.
 * Loading applies the base file first and the node's file second, so the order of the two reads
 * decides which value wins. Expansion is a single left-to-right pass that asks one helper for the
 * name and its width and another for the value. A separate check then compares the raw and
 * expanded text to tell whether a reference was left without a value.
 */
#include "orgtemplates/env.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "orgtemplates/document.h"
#include "registry/paths.h"
#include "templates/confined.h"

namespace tolvanix::orgtemplates {
namespace {

// Returns a view into s, not a copy. "\r" counts as space, so lines ending in "\r\n" parse like
// the others.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool IsShellSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' ||
         (c >= '0' && c <= '9');
}

bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a "$" and how many bytes it took. An empty name with a
// width is bad syntax whose bytes are dropped; an empty name with width 0 is
// a "$" that starts nothing.
std::pair<std::string_view, size_t> ShellName(std::string_view s) {
  // Needs a non-empty s, which expandWithEnv ensures by skipping a "$" at the end. Whatever stands
  // between the braces is the name, with no operators: "{A:-x}" gives the name "A:-x" and width 6.
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // Only the brace is consumed, so the text after it survives: "a${b" becomes "ab".
    return {{}, 1};
  }
  // Takes a single character, so "$12" is the name "1" followed by a literal "2".
  if (IsShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

std::string Lookup(std::string_view name, const EnvMap& env) {
  if (auto it = env.find(name); it != env.end()) return it->second;
  // Must come after the map lookup and before getenv: a template may define such a name itself,
  // but the process value must not be returned.
  if (std::find(kWithheldNames.begin(), kWithheldNames.end(), name) != kWithheldNames.end()) {
    return "";
  }
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

const RE2& EnvVarRefPattern() {
  // Both braces are optional, so "${A:-x}" already matches at "${A". Names start with a letter or
  // underscore, which leaves "$1" out.
  static const RE2 re(R"(\$\{?[A-Za-z_][A-Za-z0-9_]*\}?)");
  return re;
}

}  // namespace

void parseEnvText(std::string_view text, EnvMap& env) {
  size_t pos = 0;
  // "<=" lets an empty last line through, which is skipped below; pos then becomes size + 1 and
  // ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = Trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    // The length check keeps a lone quote from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Runs after unquoting, so '' is skipped too. A skipped pair leaves an earlier value of that
    // name in place.
    if (name.empty() || value.empty()) continue;
    env.insert_or_assign(std::string(name), std::string(value));
  }
}

void parseEnvFile(const std::string& root, std::string_view rel, EnvMap& env) {
  auto text = templates::ReadInsideLimited(root, rel, kMaxDocumentBytes);
  if (text.has_value()) parseEnvText(*text, env);
}

EnvMap loadWorkspaceEnv(const std::string& base_dir, const std::string& files_dir) {
  EnvMap env;
  if (base_dir.empty()) return env;
  parseEnvFile(base_dir, ".env", env);
  if (files_dir.empty()) return env;
  auto dir = registry::resolveInsideRoot(base_dir, files_dir);
  if (!dir.has_value()) return env;
  // The reader takes a path relative to base_dir, so the resolved directory is made relative
  // again.
  parseEnvFile(base_dir, RelativeTo(base_dir, *dir) + "/.env", env);
  return env;
}

std::string expandWithEnv(std::string_view s, const EnvMap& env) {
  std::string out;
  size_t copied = 0;  // s[copied, j) is still to be copied
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(copied, j - copied));
    auto [name, width] = ShellName(s.substr(j + 1));
    if (name.empty() && width == 0) {
      out += '$';
    } else if (!name.empty()) {
      out += Lookup(name, env);
    }
    // Skips the reference. The inserted value is not scanned again, so a "$" inside it stays as it
    // is.
    j += width;
    copied = j + 1;
  }
  if (copied < s.size()) out.append(s.substr(copied));
  return out;
}

bool hasUnresolvedVarRef(std::string_view raw, std::string_view expanded) {
  // Text without a reference is not unresolved, even if its expansion is empty.
  if (!RE2::PartialMatch(raw, EnvVarRefPattern())) return false;
  return expanded.empty() || RE2::PartialMatch(expanded, EnvVarRefPattern());
}

}  // namespace tolvanix::orgtemplates
