// File access below a directory that never leaves it: every path is
// resolved by the kernel beneath an open descriptor of the root, so a
// symbolic link (or a "..") that would lead out of the root fails instead
// of being followed. Template directories are read and written only
// through these, since a link inside one may point anywhere on the server.
//
// Paths are relative and already cleaned (registry::CleanPath) by the
// callers; error texts name them as given, never the server's directories.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvanix::templates {

// The bytes of the regular file root/rel. kNotFound when it cannot be read:
// missing, not a regular file, unreadable, or outside root.
Result<std::string> ReadInside(const std::string& root, std::string_view rel);

// ReadInside for readers that answer a path leading out of root differently
// from a missing file: kPermissionDenied ("... escapes root") when the path
// or a link on it leads out of root or names something other than a regular
// file (a FIFO, a device), kNotFound when it is missing or unreadable, and
// kInvalidArgument when the file holds more than max_bytes (read no further).
Result<std::string> ReadInsideLimited(const std::string& root, std::string_view rel,
                                      size_t max_bytes);

// Creates root/rel's missing parent directories (0755) and writes data to
// root/rel (created 0600 or truncated). root itself must exist.
// Failures: "failed to create directory for %s: %w", "failed to write %s: %w"
// and, for a path that leads out of root, "path traversal blocked: %s", each
// with `name` filled in (kInvalidArgument).
Status WriteInside(const std::string& root, std::string_view rel, std::string_view data,
                   std::string_view name);

struct WalkEntry {
  std::string path;  // relative to the walk root, "/" separated
  int64_t size = 0;  // what the file system reports, directories included
  bool dir = false;
};

// The tree below root/rel in lexical order, depth first, without following
// links, to `depth` levels (1: the directory's own entries). Entries named
// in `skip` are left out and not descended into; what cannot be read is
// skipped. A walk root that is missing, not a directory, a link, or outside
// root gives no entries.
std::vector<WalkEntry> WalkInside(const std::string& root, std::string_view rel, int depth,
                                  const std::vector<std::string_view>& skip);

}  // namespace tolvanix::templates
