// Bundles: a workspace and its live descendants as one JSON document with
// their prompts, configuration and skills, exported from a running container
// or a workspace template, and imported again as new workspaces that are
// provisioned in the background.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tolvanix::bundles {

inline constexpr const char* kSchema = "1.0";
inline constexpr const char* kVersion = "1.0.0";
inline constexpr const char* kDefaultRuntime = "langgraph";
// Output read per command run in a container; the rest is ignored.
inline constexpr size_t kMaxExecOutput = 5 << 20;
// Import bodies: bytes and JSON nesting, so no bundle can exhaust the server
// by its size or depth.
inline constexpr size_t kMaxImportBytes = 10 << 20;
inline constexpr int kMaxImportDepth = 64;

struct Skill {
  std::string id;    // the skill's directory name
  std::string name;  // the same name
  std::string description;
  std::map<std::string, std::string> files;  // path relative to the skill directory -> text
};

struct Tool {
  std::string id;
  jsonx::Json config = jsonx::Json::object();
};

struct Bundle {
  std::string schema = kSchema;
  std::string id;
  std::string name;
  std::string description;
  int64_t tier = 0;
  std::string model;
  std::string system_prompt;
  std::vector<Skill> skills;
  std::vector<Tool> tools;
  std::map<std::string, std::string> prompts;  // at most "config.yaml" on export
  std::vector<Bundle> sub_workspaces;
  jsonx::Json agent_card;  // any value; null when none
  std::string author;
  std::string version = kVersion;
};

// The document with its keys in the fixed order: schema, id, name,
// description, tier, model, system_prompt, skills, tools, prompts,
// sub_workspaces, agent_card, author, version.
nlohmann::ordered_json ToJson(const Bundle& b);

// An import body: at most kMaxImportBytes and kMaxImportDepth levels of
// nesting, a JSON object whose known members have their types (unknown ones
// are ignored). kInvalidArgument with the reason otherwise.
Result<Bundle> Decode(std::string_view body);

// Every skill of the tree, before anything is created: an id that passes the
// plugin-name rule, and file paths that are relative with no empty, "." or
// ".." segment (they are written below "/configs/skills/<id>/"). The error
// names the skill.
Status CheckSkills(const Bundle& b);

// The configuration files of an imported workspace: "system-prompt.md" when
// the prompt is not empty, "config.yaml" whenever the bundle has one (empty
// too), and "skills/<id>/<path>" for every skill file.
std::map<std::string, std::string> buildBundleConfigFiles(const Bundle& b);

// The runtime named by the first line of "config.yaml" that begins with
// "runtime:" once trimmed (the rest, trimmed, possibly empty); "langgraph"
// without such a line or file.
std::string RuntimeOf(const Bundle& b);

// The first line outside front matter ("---" lines toggle it) that is not
// empty and does not begin with "#", unchanged; "" when there is none.
std::string extractDescription(std::string_view content);

}  // namespace tolvanix::bundles
