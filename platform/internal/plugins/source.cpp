/*
 * Splits source texts into scheme and spec, maps schemes to resolvers, and copies plugin trees on
 * disk. A text goes through ParseSource, and the resulting Source is looked up in the Registry for
 * the resolver that fetches it. Tree copies recurse through CopyDir, which takes its order from
 * SortedDirEntries and hands regular files to copyFile. The first failure ends a copy and leaves
 * what was already written in the destination, so the caller has to discard it.
 */
#include "plugins/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/log.h"
#include "base/strings.h"

namespace tolvanix::plugins {

namespace fs = std::filesystem;

const Sentinel kErrPluginNotFound{"plugin not found"};

namespace {

const RE2& SchemeRE() {
  static const RE2 re("^([a-zA-Z][a-zA-Z0-9+\\-.]*)://(.*)$");
  return re;
}

Error ErrnoError(std::string_view what, const std::string& path, int err) {
  return Error(Code::kInternal, fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// Closes a descriptor on every way out.
struct Fd {
  // A failed open stores -1, which the destructor skips.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<Source> ParseSource(std::string_view input) {
  std::string_view trimmed = TrimSpace(input);
  if (trimmed.empty()) return InvalidArgument("empty source spec");
  std::string scheme, rest;
  if (!RE2::FullMatch(trimmed, SchemeRE(), &scheme, &rest)) {
    return Source{"local", std::string(trimmed)};
  }
  std::string spec(TrimSpace(rest));
  if (spec.empty()) {
    return InvalidArgument(fmt::format("source {} has empty spec after {} scheme",
                                       logx::Quote(trimmed), logx::Quote(scheme)));
  }
  return Source{std::move(scheme), std::move(spec)};
}

void Registry::Register(std::shared_ptr<const SourceResolver> resolver) {
  std::unique_lock lock(mu_);
  // The key is read before the pointer is moved into the map; afterwards resolver is empty.
  std::string scheme = resolver->Scheme();
  by_scheme_[std::move(scheme)] = std::move(resolver);
}

// Returns a shared pointer, so the resolver stays alive after the lock is released, even if a
// later Register replaces it.
Result<std::shared_ptr<const SourceResolver>> Registry::Resolve(const Source& src) const {
  std::shared_lock lock(mu_);
  auto it = by_scheme_.find(src.scheme);
  if (it == by_scheme_.end()) {
    return InvalidArgument(
        fmt::format("no resolver registered for scheme {}", logx::Quote(src.scheme)));
  }
  return it->second;
}

std::vector<std::string> Registry::Schemes() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [scheme, _] : by_scheme_) out.push_back(scheme);
  return out;  // std::map keeps byte order
}

Result<std::vector<std::string>> SortedDirEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A failed step sets ec and ends the loop; the check below then discards the partial list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Internal(fmt::format("read dir {}: {}", dir, ec.message()));
  std::sort(names.begin(), names.end());
  return names;
}

// O_NOFOLLOW makes either open fail when the path's last component is a symbolic link. perm counts
// only when dst is created; an existing file keeps its mode.
Status copyFile(const std::string& src, const std::string& dst, unsigned perm) {
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (in.fd < 0) return Fail(ErrnoError("open", src, errno));
  Fd out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm)};
  if (out.fd < 0) return Fail(ErrnoError("open", dst, errno));
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", src, errno));
    if (n == 0) return Ok();
    // write may accept fewer bytes than asked, so off advances until the whole block is out. An
    // interrupted call is repeated from the same offset.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(ErrnoError("write", dst, errno));
      off += w;
    }
  }
}

namespace {

Status CopyDir(const Context& ctx, const fs::path& src, const fs::path& dst, unsigned perm) {
  RETURN_IF_ERROR(ctx.Err());
  std::error_code ec;
  fs::create_directories(dst, ec);
  if (ec) return Internal(fmt::format("mkdir {}: {}", dst.string(), ec.message()));
  // Creation is subject to the umask and leaves an existing directory's mode alone, so the
  // source's bits are set explicitly.
  fs::permissions(dst, static_cast<fs::perms>(perm), ec);
  if (ec) return Internal(fmt::format("chmod {}: {}", dst.string(), ec.message()));

  ASSIGN_OR_RETURN(std::vector<std::string> names, SortedDirEntries(src.string()));
  for (const std::string& name : names) {
    RETURN_IF_ERROR(ctx.Err());
    const fs::path from = src / name;
    struct stat st{};
    // lstat describes a link itself and not its target, which lets the tests below skip links.
    if (::lstat(from.c_str(), &st) != 0) return Fail(ErrnoError("lstat", from.string(), errno));
    // Keeps the nine rwx bits and drops setuid, setgid and sticky.
    const unsigned bits = st.st_mode & 0777;
    if (S_ISDIR(st.st_mode)) {
      RETURN_IF_ERROR(CopyDir(ctx, from, dst / name, bits));
    } else if (S_ISREG(st.st_mode)) {
      RETURN_IF_ERROR(copyFile(from.string(), (dst / name).string(), bits));
    }
    // Symbolic links, devices, sockets: never copied, never followed.
  }
  return Ok();
}

}  // namespace

Status copyTree(const Context& ctx, const std::string& src, const std::string& dst) {
  RETURN_IF_ERROR(ctx.Err());
  struct stat st{};
  if (::lstat(src.c_str(), &st) != 0) return Fail(ErrnoError("lstat", src, errno));
  // A source that is not a directory, a link to one included, copies nothing and still succeeds; a
  // caller that needs an error must check beforehand.
  if (!S_ISDIR(st.st_mode)) return Ok();
  return CopyDir(ctx, src, dst, st.st_mode & 0777);
}

}  // namespace tolvanix::plugins
