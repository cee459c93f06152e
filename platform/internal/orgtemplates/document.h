// The org template document: an organisation's defaults and its tree of
// workspace nodes, decoded from a YAML node tree (after include expansion)
// or from the inline JSON template of an import request.
//
// Scalars keep their quoting until they are decoded: a quoted "01", "~" or
// "null" is a text, while a plain scalar goes through ResolvePlain to count
// as a number, a boolean or null. Every document is bounded before it is
// decoded (bytes per file, nesting depth, nodes after includes and aliases).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.h"
#include "base/json.h"

namespace tolvanix::orgtemplates {

inline constexpr size_t kMaxDocumentBytes = 1 << 20;  // per file and per inline template
inline constexpr int kMaxNestingDepth = 256;
inline constexpr int64_t kMaxNodes = 100'000;

using CategoryRouting = std::map<std::string, std::vector<std::string>>;

struct OrgDefaults {
  std::string Runtime;
  int Tier = 0;
  std::string Model;
  std::vector<std::string> Plugins;
  std::string InitialPrompt, InitialPromptFile;
  std::string IdlePrompt, IdlePromptFile;
  int IdleIntervalSeconds = 0;
  CategoryRouting Routing;
};

struct OrgSchedule {
  std::string Name, CronExpr, Timezone, Prompt, PromptFile;
  std::optional<bool> Enabled;
};

struct OrgChannel {
  std::string Type;
  std::map<std::string, std::string> Config;
  std::vector<std::string> AllowedUsers;
  std::optional<bool> Enabled;
};

struct OrgWorkspace {
  std::string Name, Role, Runtime;
  int Tier = 0;
  std::string Template, FilesDir, SystemPrompt, Model, WorkspaceDir, WorkspaceAccess;
  std::vector<std::string> Plugins;
  std::string InitialPrompt, InitialPromptFile, IdlePrompt, IdlePromptFile;
  int IdleIntervalSeconds = 0;
  CategoryRouting Routing;
  std::vector<OrgSchedule> Schedules;
  std::vector<OrgChannel> Channels;
  bool External = false;
  std::string URL;
  double CanvasX = 0, CanvasY = 0;
  std::vector<OrgWorkspace> Children;
};

struct OrgTemplate {
  std::string Name, Description;
  OrgDefaults Defaults;
  std::vector<OrgWorkspace> Workspaces;
};

// What a plain (unquoted, untagged) scalar means.
struct PlainScalar {
  enum Kind { kNull, kBool, kInt, kFloat, kText } kind = kText;
  bool b = false;
  int64_t i = 0;
  double f = 0;
};
// null: "", "~", "null", "Null", "NULL"; booleans: true/false in lower,
// capitalised or upper case; integers: decimal with a sign, "0x" hex, "0o"
// octal; floats: decimal with a fraction or exponent, ".inf", ".nan"; anything
// else (and integers out of range) is text.
PlainScalar ResolvePlain(std::string_view s);

// Parses one YAML document (the first of a stream); a text over
// kMaxDocumentBytes or a parser failure is an error ("yaml: line %d: ...").
Result<YAML::Node> ParseYAML(std::string_view text);

// Refuses a tree nested deeper than kMaxNestingDepth, or one that, with
// aliases counted at every place they appear, holds more than `budget`
// nodes. Returns the node count. Stops early, so aliases that would repeat
// a subtree exponentially (or a node that holds itself) cost little.
Result<int64_t> CheckBounds(const YAML::Node& root, int64_t budget = kMaxNodes);

// The document model of a YAML tree (checked with CheckBounds first). A
// value of the wrong shape is an error naming its key path and line.
Result<OrgTemplate> DecodeTemplate(const YAML::Node& root);
// The inline template of a request: the same model from a JSON value; its
// dumped size is bounded by kMaxDocumentBytes.
Result<OrgTemplate> DecodeTemplateJSON(const jsonx::Json& value);

// The number of nodes at every depth.
int countWorkspaces(const std::vector<OrgWorkspace>& nodes);

// path relative to root: "." for root itself; both absolute and clean, path
// at or below root.
std::string RelativeTo(std::string_view root, std::string_view path);

}  // namespace tolvanix::orgtemplates
