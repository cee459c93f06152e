/*
 * Reads, writes and lists files below a root directory through descriptors instead of joined path
 * strings. Each public function opens the root first and then resolves the relative path from that
 * descriptor with openat2, which refuses to leave it. A failed open is reported through errno,
 * which callers must read before another system call replaces it; EXDEV there means the path led
 * out. Writing creates the missing ancestors one level at a time before it opens the file, while
 * walking recurses from one directory descriptor to the next.
 */
#include "templates/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace tolvanix::templates {
namespace {

// Owns one descriptor and closes it on destruction; -1 means none. Declaring the moves removes the
// copies, so two objects cannot close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // The descriptor held before passes to o and is closed when o is destroyed.
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// rel beneath dir: links are followed only while they stay below it, and
// "/" or ".." that would climb out fail with EXDEV.
Fd OpenBeneath(int dir, const std::string& rel, uint64_t flags, uint64_t mode = 0) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  // openat2 refuses a non-zero mode unless the flags create a file, hence the default of 0.
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  // The kernel answers EAGAIN when a rename or mount raced with a ".." and it could not prove the
  // path stayed beneath; trying again is the expected reply.
  do {
    fd = ::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return Fd(static_cast<int>(fd));
}

Fd OpenRoot(const std::string& root) {
  // O_PATH gives a descriptor that serves only as a starting point for lookups, so the root need
  // not be readable.
  return Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Empty pieces are dropped: "a//b/" gives "a" and "b", and "" gives nothing.
std::vector<std::string> Split(std::string_view rel) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t next = rel.find('/', pos);
    if (next == std::string_view::npos) next = rel.size();
    if (next > pos) parts.emplace_back(rel.substr(pos, next - pos));
    pos = next + 1;
  }
  return parts;
}

// The first n parts as a path. For n = 0 it is ".", the root itself, which MakeDirs needs as the
// parent of the first level.
std::string Join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

tl::unexpected<Error> Blocked(std::string_view name) {
  return InvalidArgument(fmt::format("path traversal blocked: {}", name));
}

// The directory rel below root, made with its missing ancestors.
Status MakeDirs(int root, const std::vector<std::string>& parts, size_t n, std::string_view name) {
  // For "a/b" this tries "a" and then "a/b", each resolved again from the root, so a link at any
  // level is checked.
  for (size_t i = 1; i <= n; ++i) {
    const std::string prefix = Join(parts, i);
    if (OpenBeneath(root, prefix, O_PATH | O_DIRECTORY).ok()) continue;
    int err = errno;
    if (err == ENOENT) {
      // The parent is opened beneath the root and mkdirat gets a single name, so the new directory
      // cannot land behind a link that leads out.
      Fd parent = OpenBeneath(root, Join(parts, i - 1), O_PATH | O_DIRECTORY);
      bool made = parent.ok() &&
                  (::mkdirat(parent.get(), parts[i - 1].c_str(), 0755) == 0 || errno == EEXIST);
      // EEXIST counts as made because another writer may have been faster. Opening again decides:
      // a dangling link also gives EEXIST but fails here.
      if (made && OpenBeneath(root, prefix, O_PATH | O_DIRECTORY).ok()) continue;
      err = errno;
    }
    if (err == EXDEV) return Blocked(name);
    return InvalidArgument(fmt::format("failed to create directory for {}: mkdir {}: {}", name,
                                       prefix, std::strerror(err)));
  }
  return Ok();
}

// level is 1 for the walk root's own entries, and prefix is the path so far relative to that root.
// dir stays the caller's to close.
void Walk(int dir, const std::string& prefix, int level, int depth,
          const std::vector<std::string_view>& skip, std::vector<WalkEntry>& out) {
  // closedir closes the descriptor its stream was given, and dir is still needed below for fstatat
  // and openat.
  Fd own(::dup(dir));
  if (!own.ok()) return;
  DIR* d = ::fdopendir(own.get());
  if (d == nullptr) return;
  (void)own.release();  // the stream owns the descriptor now
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting the names of each directory makes the result repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Compared with the bare name, so an entry is skipped at every level.
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    // Added before its contents, so a directory comes ahead of what it holds.
    out.push_back({rel, static_cast<int64_t>(st.st_size), S_ISDIR(st.st_mode)});
    if (S_ISDIR(st.st_mode) && level < depth) {
      // O_NOFOLLOW matters even after the check above: the entry may have been replaced by a link
      // since.
      Fd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.ok()) Walk(child.get(), rel, level + 1, depth, skip, out);
    }
  }
}

}  // namespace

Result<std::string> ReadInsideLimited(const std::string& root, std::string_view rel,
                                      size_t max_bytes) {
  Fd r = OpenRoot(root);
  if (!r.ok()) return NotFound(fmt::format("open {}: {}", rel, std::strerror(errno)));
  // Non-blocking, so a fifo cannot hang the read; only regular files count.
  Fd f = OpenBeneath(r.get(), std::string(rel), O_RDONLY | O_NONBLOCK);
  if (!f.ok()) {
    if (errno == EXDEV) return PermissionDenied(fmt::format("open {}: escapes root", rel));
    return NotFound(fmt::format("open {}: {}", rel, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) {
    return NotFound(fmt::format("read {}: {}", rel, std::strerror(errno)));
  }
  // Checked on the open descriptor, so the file examined is the very one read. A directory opens
  // without error and is refused here.
  if (!S_ISREG(st.st_mode)) {
    return PermissionDenied(fmt::format("read {}: not a regular file, escapes root", rel));
  }
  std::string data;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NotFound(fmt::format("read {}: {}", rel, std::strerror(errno)));
    if (n == 0) return data;
    // Tested before appending, so data never exceeds the limit. With a limit of 10, a file of 10
    // bytes is returned and one of 11 is refused.
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      return InvalidArgument(fmt::format("read {}: larger than {} bytes", rel, max_bytes));
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadInside(const std::string& root, std::string_view rel) {
  auto data = ReadInsideLimited(root, rel, std::numeric_limits<size_t>::max());
  // Folds every failure into kNotFound but keeps its text.
  if (!data.has_value() && !IsNotFound(data.error())) {
    return NotFound(data.error().message());
  }
  return data;
}

Status WriteInside(const std::string& root, std::string_view rel, std::string_view data,
                   std::string_view name) {
  Fd r = OpenRoot(root);
  if (!r.ok()) {
    return InvalidArgument(fmt::format("failed to create directory for {}: open .: {}", name,
                                       std::strerror(errno)));
  }
  const std::vector<std::string> parts = Split(rel);
  if (parts.empty()) return InvalidArgument(fmt::format("invalid file path: {}", name));
  // The last part is the file itself: "a/b/c.txt" makes "a" and "a/b".
  RETURN_IF_ERROR(MakeDirs(r.get(), parts, parts.size() - 1, name));
  // The mode applies only to a file created here; an existing one keeps its own. Truncation comes
  // first, so a write that fails later leaves a partial file.
  Fd f = OpenBeneath(r.get(), std::string(rel), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f.ok()) {
    if (errno == EXDEV) return Blocked(name);
    return InvalidArgument(
        fmt::format("failed to write {}: open {}: {}", name, rel, std::strerror(errno)));
  }
  // write may take fewer bytes than offered, so the rest is offered again. Empty data leaves an
  // empty file.
  while (!data.empty()) {
    ssize_t n = ::write(f.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return InvalidArgument(
          fmt::format("failed to write {}: write {}: {}", name, rel, std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::vector<WalkEntry> WalkInside(const std::string& root, std::string_view rel, int depth,
                                  const std::vector<std::string_view>& skip) {
  std::vector<WalkEntry> out;
  Fd r = OpenRoot(root);
  if (!r.ok()) return out;
  // O_NOFOLLOW concerns only the last component; links earlier in rel are still followed while
  // they stay beneath the root.
  Fd top = OpenBeneath(r.get(), std::string(rel), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!top.ok()) return out;
  Walk(top.get(), "", 1, depth, skip, out);
  return out;
}

}  // namespace tolvanix::templates
