#include "httpx/middleware.h"

#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/stacktrace.h"

namespace tolvanix::httpx {
namespace {

// A short line goes out in one write without a lock (files and pipes take a
// write of up to PIPE_BUF bytes whole); longer lines are written under the
// lock, so they cannot be interleaved with each other.
void WriteStdout(std::string_view line) {
  size_t off = 0;
  if (line.size() <= PIPE_BUF) {
    ssize_t n = ::write(1, line.data(), line.size());
    if (n <= 0 || static_cast<size_t>(n) == line.size()) return;
    off = static_cast<size_t>(n);
  }
  static std::mutex mu;
  std::lock_guard lock(mu);
  while (off < line.size()) {
    ssize_t n = ::write(1, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// The local time stamp of the current second, made once per second and
// thread (localtime_r takes a process-wide lock).
std::string_view Stamp() {
  thread_local time_t last = -1;
  thread_local char stamp[32];
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != last) {
    struct tm tm_buf;
    localtime_r(&now, &tm_buf);
    strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &tm_buf);
    last = now;
  }
  return stamp;
}

std::string FormatLatency(std::chrono::nanoseconds d) {
  double us = static_cast<double>(d.count()) / 1000.0;
  if (us < 1000) return fmt::format("{:.3f}µs", us);
  if (us < 1e6) return fmt::format("{:.3f}ms", us / 1000);
  return fmt::format("{:.3f}s", us / 1e6);
}

}  // namespace

Middleware RequestLogger(std::function<void(std::string_view)> out) {
  if (!out) out = WriteStdout;
  return [out = std::move(out)](Request& req, Response& res, const Handler& next) {
    auto start = std::chrono::steady_clock::now();
    next(req, res);
    std::string path = req.raw_path;
    if (!req.raw_query.empty()) path += "?" + req.raw_query;
    res.WhenAnswered([out, start, ip = req.ClientIP(), method = req.method,
                      path = std::move(path)](int status) {
      auto latency = std::chrono::steady_clock::now() - start;
      out(fmt::format("[HTTP] {} | {:3d} | {:>12} | {:>15} | {:<7} {}\n", Stamp(), status,
                      FormatLatency(latency), ip, method, logx::Quote(path)));
    });
  };
}

Middleware Recovery() {
  return [](Request& req, Response& res, const Handler& next) {
    try {
      next(req, res);
    } catch (...) {
      logx::Printf("[Recovery] panic recovered in {} {}: {}\n{}", req.method, logx::Quote(req.path),
                   CurrentExceptionText(), logx::Raw{StackTrace("\t")});
      if (res.Committed()) {
        res.Abort();
      } else {
        res.Empty(500);
      }
    }
  };
}

}  // namespace tolvanix::httpx
