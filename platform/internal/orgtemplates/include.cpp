/*
 * Replaces scalars tagged "!include" in a parsed YAML tree with the parsed content of the files
 * they name. resolveYAMLIncludes parses the top document and starts ExpandNode, which descends
 * through sequences and maps and hands tagged scalars to ResolveIncludeScalar. That function
 * confines the path, reads and parses the file, then calls ExpandNode again with the file's own
 * directory and a depth one higher. One Expansion passes through the whole recursion, carrying the
 * chain of open files and the running node count.
 */
#include "orgtemplates/include.h"

#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "orgtemplates/document.h"
#include "registry/paths.h"
#include "templates/confined.h"

namespace tolvanix::orgtemplates {
namespace {

constexpr std::string_view kIncludeTag = "!include";

// Holds references to locals and arguments of resolveYAMLIncludes, so it must not outlive that
// call.
struct Expansion {
  const std::string& root;  // absolute and clean
  const FileReader& read;
  std::set<std::string> visited;  // the chain of files being expanded
  int64_t nodes = 0;              // parsed so far, against kMaxNodes
};

// node is taken by value but is a yaml-cpp handle: copies share the underlying node, so an
// assignment further down changes the caller's tree.
Status ExpandNode(YAML::Node node, const std::string& dir, Expansion& x, int depth);

Status ResolveIncludeScalar(YAML::Node node, const std::string& dir, Expansion& x, int depth) {
  const std::string path = node.Scalar();
  // yaml-cpp counts lines from 0. The number refers to the file that contains the tag, not to the
  // included one.
  const int line = node.Mark().line + 1;
  const std::string q = logx::Quote(path);
  if (path.empty()) return InvalidArgument(fmt::format("!include at line {}: empty path", line));
  if (x.root.empty()) {
    return InvalidArgument(fmt::format(
        "!include {} at line {} requires a dir-based org template (no baseDir in "
        "inline-template mode)",
        q, line));
  }
  // Joined like any relative path: a leading "/" does not make it absolute.
  const std::string target = registry::CleanPath(dir + "/" + path);
  const std::string rel = RelativeTo(x.root, target);
  // The added "/" keeps siblings out: with root "/srv/tpl", "/srv/tpl-old/a.yaml" does not match.
  // Root "/" is its own case because "//" would match no clean path.
  const bool inside = target == x.root || target.starts_with(x.root == "/" ? "/" : x.root + "/");
  if (!inside || rel.starts_with("..")) {
    return InvalidArgument(fmt::format("!include {} at line {}: path escapes root", q, line));
  }
  if (x.visited.contains(target)) {
    return InvalidArgument(fmt::format("!include cycle detected at {} (line {})", q, line));
  }
  auto text = x.read(x.root, rel);
  if (!text.has_value()) {
    if (IsPermissionDenied(text.error())) {
      return InvalidArgument(fmt::format("!include {} at line {}: path escapes root", q, line));
    }
    return WrapErr(fmt::format("!include {} at line {}", q, line), text.error());
  }
  auto included = ParseYAML(*text);
  if (!included.has_value()) return WrapErr(fmt::format("!include {}: parse", q), included.error());
  // Each file is bounded before it is walked, and all of them together.
  auto count = CheckBounds(*included, kMaxNodes - x.nodes);
  if (!count.has_value()) return WrapErr(fmt::format("!include {}", q), count.error());
  x.nodes += *count;

  // Entered before the descent so that the file's own includes can find it, and erased before the
  // status is checked, so a later sibling may include the same file again.
  x.visited.insert(target);
  size_t slash = target.rfind('/');
  // Includes in the file resolve against its own directory: "/srv/tpl/people/lead.yaml" gives
  // "/srv/tpl/people". For "/a.yaml" the substring would be empty, hence "/".
  Status st = ExpandNode(*included, slash == 0 ? "/" : target.substr(0, slash), x, depth + 1);
  x.visited.erase(target);
  RETURN_IF_ERROR(st);
  // A file whose top node is a mapping or sequence tagged "!include" is not expanded and still has
  // the tag here.
  if (included->Tag() == kIncludeTag) included->SetTag("");
  node = *included;  // the tagged node's place now holds the included tree
  return Ok();
}

Status ExpandNode(YAML::Node node, const std::string& dir, Expansion& x, int depth) {
  if (!node.IsDefined()) return Ok();
  // depth counts nested files, not YAML levels: the top document is 0. The 17th file is read and
  // parsed before it is refused here.
  if (depth > kMaxIncludeDepth) {
    return InvalidArgument(
        fmt::format("!include: max depth {} exceeded (possible cycle)", kMaxIncludeDepth));
  }
  if (node.IsScalar() && node.Tag() == kIncludeTag) return ResolveIncludeScalar(node, dir, x, depth);
  if (node.IsSequence()) {
    for (auto it = node.begin(); it != node.end(); ++it) RETURN_IF_ERROR(ExpandNode(*it, dir, x, depth));
  } else if (node.IsMap()) {
    // Keys are expanded as well as values.
    for (auto it = node.begin(); it != node.end(); ++it) {
      RETURN_IF_ERROR(ExpandNode(it->first, dir, x, depth));
      RETURN_IF_ERROR(ExpandNode(it->second, dir, x, depth));
    }
  }
  return Ok();
}

}  // namespace

FileReader DiskReader() {
  return [](const std::string& root, const std::string& rel) {
    return templates::ReadInsideLimited(root, rel, kMaxDocumentBytes);
  };
}

Result<YAML::Node> resolveYAMLIncludes(std::string_view document, const std::string& root_dir,
                                       const FileReader& read) {
  ASSIGN_OR_RETURN(YAML::Node root, ParseYAML(document), "parse yaml");
  // Stays empty for an inline template, since ResolveIncludeScalar recognises that mode by an
  // empty root.
  std::string abs_root = root_dir.empty() ? "" : registry::CleanPath(root_dir);
  Expansion x{abs_root, read, {}, 0};
  // The top document's nodes open the count, leaving included files what remains of kMaxNodes.
  ASSIGN_OR_RETURN(x.nodes, CheckBounds(root), "parse yaml");
  RETURN_IF_ERROR(ExpandNode(root, abs_root, x, 0));
  return root;
}

}  // namespace tolvanix::orgtemplates
