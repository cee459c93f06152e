// Workspace templates: directories directly inside the configs directory,
// each with a "config.yaml" and the files copied into a workspace's
// configuration volume. The catalogue lists them, an import creates one from
// posted files, and the rules for caller-supplied relative paths live here
// for every route that takes one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvanix::templates {

// The most files one request may carry.
inline constexpr size_t kMaxUploadFiles = 200;
inline constexpr std::string_view kConfigFile = "config.yaml";

// A relative path -> content map as requests post it.
using FileMap = std::map<std::string, std::string>;

// "too many files (%d), max %d" past kMaxUploadFiles (kInvalidArgument).
Status CheckFileCount(size_t n);

// The template directory name of a display name: blanks and "-" become "-",
// ASCII capitals are lowered, ASCII letters, digits and "_" are kept, every
// other character is dropped; "unnamed" when nothing is left. Never holds a
// separator or a dot.
std::string normalizeName(std::string_view display_name);

// Refuses ("path traversal blocked: %s", the path as given) a path whose
// lexically cleaned form is absolute or begins with "..". "" and "." pass:
// reads and listings take them as the root itself.
Status validateRelPath(std::string_view path);

// validateRelPath, and also refuses ("invalid file path: %s") a path that is
// empty or cleans to ".": a write or delete must name something below the
// root, never the root itself.
Status validateWritePath(std::string_view path);

// The key names the configuration file once cleaned ("./config.yaml" too).
bool IsConfigKey(std::string_view key);

// Writes each file below dest (created when the map is not empty), parent
// directories 0755 and files 0600, in the map's order; the first failure
// ends it and nothing written is removed. Refused keys as validateWritePath
// says; a path that leads out of dest through a link: "path traversal
// blocked: %s"; else "failed to create directory for %s: %w" or "failed to
// write %s: %w". Every error is kInvalidArgument.
Status writeFiles(const std::string& dest, const FileMap& files);

// The default "config.yaml" of an imported template, naming the display name
// as posted, the top-level ".md" files as prompt files and the skills found
// at "skills/<name>/SKILL.md".
std::string generateDefaultConfig(std::string_view display_name, const FileMap& files);

// One entry of the catalogue.
struct TemplateSummary {
  std::string id;  // the directory name
  std::string name;
  std::string description;
  int64_t tier = 0;
  std::string model;
  std::optional<std::vector<std::string>> skills;  // nullopt: no "skills" key
};

// The templates of configs_dir in name order: each directory (not a link)
// whose "config.yaml" reads and decodes; the others are left out. An
// unreadable configs directory lists nothing.
std::vector<TemplateSummary> ListTemplates(const std::string& configs_dir);

// The catalogue's JSON array, each object's keys in the order "id", "name",
// "description", "tier", "model", "skills", "skill_count".
std::string CatalogueJson(const std::vector<TemplateSummary>& templates);

// Creates the template normalizeName(display_name) from files and answers
// its id. Errors: too many files, refused keys and file failures
// (kInvalidArgument, 400), "template already exists" (kFailedPrecondition,
// 409; the id is normalizeName's), "failed to write config.yaml"
// (kInternal). A failure leaves what was written.
Result<std::string> ImportTemplate(const std::string& configs_dir, std::string_view display_name,
                                   const FileMap& files);

}  // namespace tolvanix::templates
