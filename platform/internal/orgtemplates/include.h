// Expansion of "!include" in org template documents: a scalar tagged
// "!include" is replaced in the node tree by the document of the file it
// names, relative to the including file's directory and never outside the
// template directory. Included files may nest 16 deep; a file may appear
// side by side any number of times but never inside itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "base/error.h"

namespace tolvanix::orgtemplates {

inline constexpr int kMaxIncludeDepth = 16;

// Reads root/rel (rel clean and relative, "." never): the bytes, or
// kPermissionDenied when the file lies outside root once links are followed
// (or is no regular file), kInvalidArgument when it is too large, another
// error when it cannot be read. The error text names rel only.
using FileReader = std::function<Result<std::string>(const std::string& root, const std::string& rel)>;

// The reader of the file system (templates::ReadInsideLimited at the
// document bound).
FileReader DiskReader();

// Parses the document and expands every "!include" below it. root_dir is
// the template directory (absolute), or "" for an inline template, in which
// any "!include" fails. The error texts are the client's.
Result<YAML::Node> resolveYAMLIncludes(std::string_view document, const std::string& root_dir,
                                       const FileReader& read = DiskReader());

}  // namespace tolvanix::orgtemplates
