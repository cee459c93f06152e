#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

namespace tolvanix::logx {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>* captured = nullptr;  // guarded by Mu()
int capture_depth = 0;                         // guarded by Mu()

}  // namespace

void Line(std::string_view text) {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm_buf;
  localtime_r(&now, &tm_buf);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm_buf);
  std::string line(stamp);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(Mu());
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  if (captured) {
    std::string_view t = text;
    if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    captured->emplace_back(t);
  }
}

std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Keep a well-formed UTF-8 sequence; escape a stray byte.
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    bool ok = len > 0 && c < 0xf5 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len - 1;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += '"';
  return out;
}

Capture::Capture() {
  std::lock_guard lock(Mu());
  if (capture_depth++ == 0) captured = new std::vector<std::string>();
}

Capture::~Capture() {
  std::lock_guard lock(Mu());
  if (--capture_depth == 0) {
    delete captured;
    captured = nullptr;
  }
}

std::vector<std::string> Capture::Lines() const {
  std::lock_guard lock(Mu());
  return captured ? *captured : std::vector<std::string>{};
}

bool Capture::Contains(std::string_view needle) const {
  for (const auto& l : Lines()) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tolvanix::logx
