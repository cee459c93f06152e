// Plugin sources: "scheme://spec" texts, the resolvers that fetch a plugin's
// tree into a directory the caller owns, and the registry that maps a scheme
// to its resolver.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvanix::plugins {

// Wrapped by a resolver when the named plugin does not exist.
extern const Sentinel kErrPluginNotFound;  // "plugin not found"

struct Source {
  std::string scheme;
  std::string spec;
  // scheme + "://" + spec.
  std::string Raw() const { return scheme + "://" + spec; }
};

// Trims the input; "scheme://spec" gives that scheme (as written) and the
// trimmed spec, anything else is a "local" spec. Errors: "empty source spec",
// "source %q has empty spec after %q scheme". Neither part is checked further.
Result<Source> ParseSource(std::string_view input);

// What a fetch answers. branch is the branch the fetched tree was checked out
// from when the source can tell ("" for a tag, a commit or a local copy), so
// that callers can refuse a ref that moves.
struct Fetched {
  std::string name;
  std::string branch{};
};

class SourceResolver {
 public:
  virtual ~SourceResolver() = default;
  // Writes the plugin's tree into dst (which exists) and answers its name.
  // Stops with the context's error when ctx ends.
  virtual Result<Fetched> Fetch(const Context& ctx, std::string_view spec,
                                const std::string& dst) const = 0;
  virtual std::string Scheme() const = 0;
};

// Scheme -> resolver; filled at start-up and read concurrently afterwards.
class Registry {
 public:
  // Stores the resolver under its Scheme(), replacing an earlier one.
  void Register(std::shared_ptr<const SourceResolver> resolver);
  // The resolver of the source's scheme, compared exactly; else
  // "no resolver registered for scheme %q".
  Result<std::shared_ptr<const SourceResolver>> Resolve(const Source& src) const;
  // Every scheme in ascending byte order.
  std::vector<std::string> Schemes() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const SourceResolver>> by_scheme_;  // guarded by mu_
};

// Copies the tree at src into dst in lexical order: directories (with their
// permission bits) and regular files; symbolic links and other entries are
// skipped, never followed. Checks ctx before every entry.
Status copyTree(const Context& ctx, const std::string& src, const std::string& dst);
// The names of dir's entries in ascending byte order: the order every walk
// of a plugin tree takes.
Result<std::vector<std::string>> SortedDirEntries(const std::string& dir);
// Copies one regular file, creating or truncating dst with perm (umask applies).
Status copyFile(const std::string& src, const std::string& dst, unsigned perm);

}  // namespace tolvanix::plugins
