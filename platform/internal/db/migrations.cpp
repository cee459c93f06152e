#include "db/migrations.h"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "db/postgres.h"

namespace tolvanix::db {
namespace {

// dir joined with "*.sql"; the directory part takes part in the match as well.
Result<std::vector<std::string>> GlobSQL(const std::string& dir) {
  std::string pattern = dir;
  while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += "*.sql";
  glob_t g{};
  // GLOB_PERIOD: "*" also matches a leading dot, so ".down.sql" is listed
  // (and then dropped below) like any other name.
  int rc = ::glob(pattern.c_str(), GLOB_PERIOD, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) out.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  globfree(&g);
  if (rc == GLOB_NOSPACE) return Internal("out of memory");
  // GLOB_NOMATCH and GLOB_ABORTED (unreadable or missing directory) mean no files.
  return out;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Internal(std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Internal(std::strerror(err));  // e.g. a directory named "x.sql"
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Status RunMigrations(Pool& pool, const std::string& dir) {
  auto files = GlobSQL(dir);
  if (!files.has_value()) return WrapErr("glob migrations", files.error());
  std::erase_if(*files, [](const std::string& p) { return BaseName(p).ends_with(".down.sql"); });
  std::sort(files->begin(), files->end());
  int applied = 0;
  for (const auto& path : *files) {
    std::string base(BaseName(path));
    logx::Printf("Applying migration: {}", base);
    auto text = ReadFile(path);
    if (!text.has_value()) return WrapErr("read " + path, text.error());
    if (auto st = pool.ExecBatch(*text); !st.has_value())
      return WrapErr("exec " + base, st.error());
    ++applied;
  }
  logx::Printf("Applied {} migrations", applied);
  return Ok();
}

}  // namespace tolvanix::db
