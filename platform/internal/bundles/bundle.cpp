/*
 * Converts bundles between JSON and structs and derives the files and runtime of an imported
 * workspace from them. An import body goes through Decode, which bounds and parses it and then
 * fills the tree level by level. CheckSkills is a separate step that Decode does not run, and it
 * has to pass before buildBundleConfigFiles, which joins skill ids and paths without looking at
 * them. ToJson is the way back out and recurses over the same tree.
 */
#include "bundles/bundle.h"

#include <fmt/format.h>

#include <utility>

#include "base/bind.h"
#include "base/log.h"
#include "base/strings.h"
#include "plugins/name.h"

namespace tolvanix::bundles {
namespace {

using OJson = nlohmann::ordered_json;

// A value of the unordered kind, copied with its members in their order.
OJson Ordered(const jsonx::Json& v) { return OJson::parse(jsonx::Dump(v)); }

Status DecodeSkill(jsonx::Json& v, Skill* out) {
  if (!v.is_object()) return InvalidArgument("skill must be an object");
  return jsonx::BindObject(std::move(v), jsonx::Optional("id", &out->id),
                           jsonx::Optional("name", &out->name),
                           jsonx::Optional("description", &out->description),
                           jsonx::Optional("files", &out->files));
}

// The config goes through an object_t, so out->config ends up a JSON object even when the member
// is absent.
Status DecodeTool(jsonx::Json& v, Tool* out) {
  if (!v.is_object()) return InvalidArgument("tool must be an object");
  jsonx::Json::object_t config;
  RETURN_IF_ERROR(jsonx::BindObject(std::move(v), jsonx::Optional("id", &out->id),
                                    jsonx::Optional("config", &config)));
  out->config = std::move(config);
  return Ok();
}

// Recurses once per sub-workspace level; the parse bounded the depth.
Status DecodeBundle(jsonx::Json& v, Bundle* out) {
  if (!v.is_object()) return InvalidArgument("bundle must be a JSON object");
  // Nested lists are first taken as raw JSON, because their elements need decoders of their own.
  std::vector<jsonx::Json> skills, tools, subs;
  RETURN_IF_ERROR(jsonx::BindObject(
      std::move(v), jsonx::Optional("schema", &out->schema), jsonx::Optional("id", &out->id),
      jsonx::Optional("name", &out->name), jsonx::Optional("description", &out->description),
      jsonx::Optional("tier", &out->tier), jsonx::Optional("model", &out->model),
      jsonx::Optional("system_prompt", &out->system_prompt), jsonx::Optional("skills", &skills),
      jsonx::Optional("tools", &tools), jsonx::Optional("prompts", &out->prompts),
      jsonx::Optional("sub_workspaces", &subs), jsonx::Optional("agent_card", &out->agent_card),
      jsonx::Optional("author", &out->author), jsonx::Optional("version", &out->version)));
  // Each element is added before it is decoded. A failure can leave a half-filled one behind,
  // which does no harm because Decode then returns the error and drops the whole bundle.
  for (jsonx::Json& s : skills) RETURN_IF_ERROR(DecodeSkill(s, &out->skills.emplace_back()));
  for (jsonx::Json& t : tools) RETURN_IF_ERROR(DecodeTool(t, &out->tools.emplace_back()));
  for (jsonx::Json& s : subs) {
    RETURN_IF_ERROR(DecodeBundle(s, &out->sub_workspaces.emplace_back()));
  }
  return Ok();
}

// A path below the skill's directory: relative, and no segment empty, "."
// or "..".
bool SafeSkillPath(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? path.npos
                                                                              : slash - start);
    // A leading, doubled or trailing slash shows up here as an empty segment: "dir/" splits into
    // "dir" and "". Only whole segments are compared, so "..hidden" passes.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

OJson ToJson(const Bundle& b) {
  // Starting from array() or object() makes an empty list or map come out as [] or {}, where a
  // default value would be null.
  OJson skills = OJson::array();
  for (const Skill& s : b.skills) {
    OJson files = OJson::object();
    for (const auto& [path, text] : s.files) files[path] = text;
    skills.push_back(
        {{"id", s.id}, {"name", s.name}, {"description", s.description}, {"files", files}});
  }
  OJson tools = OJson::array();
  for (const Tool& t : b.tools) tools.push_back({{"id", t.id}, {"config", Ordered(t.config)}});
  OJson prompts = OJson::object();
  for (const auto& [key, text] : b.prompts) prompts[key] = text;
  OJson subs = OJson::array();
  for (const Bundle& child : b.sub_workspaces) subs.push_back(ToJson(child));
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // document.
  OJson out;
  out["schema"] = b.schema;
  out["id"] = b.id;
  out["name"] = b.name;
  out["description"] = b.description;
  out["tier"] = b.tier;
  out["model"] = b.model;
  out["system_prompt"] = b.system_prompt;
  out["skills"] = std::move(skills);
  out["tools"] = std::move(tools);
  out["prompts"] = std::move(prompts);
  out["sub_workspaces"] = std::move(subs);
  out["agent_card"] = Ordered(b.agent_card);
  out["author"] = b.author;
  out["version"] = b.version;
  return out;
}

Result<Bundle> Decode(std::string_view body) {
  // Checked before parsing, so an oversized body costs no parse.
  if (body.size() > kMaxImportBytes) {
    return InvalidArgument(fmt::format("bundle is larger than {} bytes", kMaxImportBytes));
  }
  // Each level of sub-workspaces takes two JSON levels, an array and an object, so this limit also
  // holds the recursion in DecodeBundle to about half as many levels.
  ASSIGN_OR_RETURN(jsonx::Json doc, jsonx::Parse(body, kMaxImportDepth));
  Bundle b;
  RETURN_IF_ERROR(DecodeBundle(doc, &b));
  return b;
}

// Depth-first, the bundle's own skills before its children's, stopping at the first refusal.
Status CheckSkills(const Bundle& b) {
  for (const Skill& s : b.skills) {
    if (auto st = plugins::validatePluginName(s.id); !st.has_value()) {
      return InvalidArgument(fmt::format("skill {}: {}", logx::Quote(s.id), st.error().message()));
    }
    for (const auto& [path, text] : s.files) {
      if (!SafeSkillPath(path)) {
        return InvalidArgument(fmt::format(
            "skill {}: file path {} must be relative, without empty, \".\" or \"..\" segments",
            logx::Quote(s.id), logx::Quote(path)));
      }
    }
  }
  for (const Bundle& child : b.sub_workspaces) RETURN_IF_ERROR(CheckSkills(child));
  return Ok();
}

std::map<std::string, std::string> buildBundleConfigFiles(const Bundle& b) {
  std::map<std::string, std::string> files;
  if (!b.system_prompt.empty()) files["system-prompt.md"] = b.system_prompt;
  // Other prompts are not written. The test is for presence, not content, so an empty config.yaml
  // still becomes a file.
  if (auto it = b.prompts.find("config.yaml"); it != b.prompts.end()) {
    files["config.yaml"] = it->second;
  }
  for (const Skill& s : b.skills) {
    // Skills that share an id share a directory, and for the same path the later one wins.
    for (const auto& [path, text] : s.files) files[fmt::format("skills/{}/{}", s.id, path)] = text;
  }
  return files;
}

std::string RuntimeOf(const Bundle& b) {
  auto it = b.prompts.find("config.yaml");
  if (it == b.prompts.end()) return kDefaultRuntime;
  std::string_view text = it->second;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    // The match is on text, not on YAML structure: "  runtime:   claude-code  " gives
    // "claude-code" even though it is indented. 8 is the length of "runtime:".
    if (line.starts_with("runtime:")) return std::string(TrimSpace(line.substr(8)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return kDefaultRuntime;
}

std::string extractDescription(std::string_view content) {
  bool front_matter = false;
  while (true) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // Compared untrimmed, so only an exact "---" toggles. Front matter that is never closed hides
    // the rest of the text, and the result is "".
    if (line == "---") {
      front_matter = !front_matter;
    } else if (!front_matter && !line.empty() && !line.starts_with("#")) {
      return std::string(line);
    }
    if (nl == std::string_view::npos) return "";
    content.remove_prefix(nl + 1);
  }
}

}  // namespace tolvanix::bundles
