/*
 * Writes timestamped lines to standard error and, while a Capture is alive, keeps a copy of each
 * text in memory. One mutex covers both, so lines from different threads do not mix and the copies
 * stand in the order written. Quote and Escape share one escaper and differ only in how they treat
 * quotes and backslashes.
 */
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "base/strings.h"
#include "base/utf8.h"

namespace tolvanix::logx {
namespace {

// Built on first use, so a static initialiser in another source file can log before this file's
// own globals are set up.
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::string>* captured = nullptr;  // guarded by Mu()
// Captures alive at the same time share one list; this count tells when to create and delete it.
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
  // write may take only part of the buffer, so the loop resumes at off. An error or a zero return
  // ends it, and the captured copy below is still made.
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

namespace {

// The escaped form of s appended to out; with `quoted`, quotes and
// backslashes are escaped too.
void AppendEscaped(std::string_view s, bool quoted, std::string& out) {
  static const char* kHex = "0123456789abcdef";
  auto hex_byte = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      if (quoted && (c == '"' || c == '\\')) out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    utf8::Rune r = utf8::Decode(s, i);
    // Only one byte is consumed, so decoding resumes at the very next one: a cut sequence E2 80
    // comes out as \xe2\x80.
    if (!r.valid) {
      hex_byte(c);
      ++i;
      continue;
    }
    std::string_view bytes = s.substr(i, r.len);
    i += r.len;
    // Quotes and backslashes are missing from this set because the printable ASCII branch above
    // has already dealt with them.
    if (auto esc = ShortEscape(r.cp, "\a\b\f\n\r\t\v"); !esc.empty()) {
      out += esc;
    } else if (r.cp < 0x20 || r.cp == 0x7f) {
      hex_byte(static_cast<unsigned char>(r.cp));
    } else if (r.cp == 0x85 || r.cp == 0x2028 || r.cp == 0x2029) {
      // NEL and the line and paragraph separators end a line for some readers.
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.cp));
    } else {
      out.append(bytes);
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(s, true, out);
  out += '"';
  return out;
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(s, false, out);
  return out;
}

Capture::Capture() {
  std::lock_guard lock(Mu());
  // A Capture opened inside another also sees the lines logged since the outer one began.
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
  // Returns a copy made under the lock, so callers such as Contains can walk it while other
  // threads go on logging.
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
