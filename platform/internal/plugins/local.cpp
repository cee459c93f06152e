/*
 * Resolves a plugin name to the directory of that name directly under base_dir_ and copies its
 * tree to the destination, after checking the name and the kind of file found there.
 */
#include "plugins/local.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/log.h"
#include "base/strings.h"

namespace tolvanix::plugins {

Result<Fetched> LocalResolver::Fetch(const Context& ctx, std::string_view spec,
                                     const std::string& dst) const {
  static const RE2 kLocalNameRE(kLocalNamePattern);
  const std::string name(TrimSpace(spec));
  if (name.empty()) return InvalidArgument("local resolver: empty plugin name");
  // Checked before the pattern so that path-like names get their own message; a name that passes
  // is a single path component and cannot leave base_dir_.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos) {
    return InvalidArgument(fmt::format("local resolver: invalid plugin name {}", logx::Quote(name)));
  }
  if (!RE2::FullMatch(name, kLocalNameRE)) {
    return InvalidArgument(fmt::format("local resolver: plugin name {} must match {}",
                                       logx::Quote(name), kLocalNamePattern));
  }
  const std::string path = (std::filesystem::path(base_dir_) / name).string();
  struct stat st{};
  // lstat does not follow links, so a symbolic link in the plugin's place fails the directory
  // check below, even when it points to a directory.
  if (::lstat(path.c_str(), &st) != 0) {
    // Saved at once, because building the message may change errno.
    const int err = errno;
    if (err == ENOENT) {
      return Fail(Error(Code::kNotFound,
                        fmt::format("local resolver: plugin {}: {}", logx::Quote(name),
                                    kErrPluginNotFound.text),
                        &kErrPluginNotFound));
    }
    return Internal(fmt::format("local resolver: stat {}: {}", path, std::strerror(err)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return FailedPrecondition(
        fmt::format("local resolver: {} is not a directory", logx::Quote(path)));
  }
  if (Status st_copy = copyTree(ctx, path, dst); !st_copy.has_value()) {
    return WrapErr("local resolver: copy failed", st_copy.error());
  }
  return Fetched{name};
}

}  // namespace tolvanix::plugins
