// The "local" source: a directory of the server's plugins directory.
#pragma once

#include <string>

#include "plugins/source.h"

namespace tolvanix::plugins {

// A local plugin name: 1 to 128 of a-z 0-9 . _ -, not starting with . _ -.
inline constexpr const char* kLocalNamePattern = "^[a-z0-9][a-z0-9._-]{0,127}$";

class LocalResolver : public SourceResolver {
 public:
  explicit LocalResolver(std::string base_dir) : base_dir_(std::move(base_dir)) {}

  // Copies base_dir/<name> into dst; name is what follows "local://". A
  // missing directory wraps kErrPluginNotFound; a symbolic link, even to a
  // directory, is "not a directory".
  Result<Fetched> Fetch(const Context& ctx, std::string_view spec,
                        const std::string& dst) const override;
  std::string Scheme() const override { return "local"; }

 private:
  const std::string base_dir_;
};

}  // namespace tolvanix::plugins
