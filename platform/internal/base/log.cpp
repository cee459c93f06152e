#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/strings.h"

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
  auto hex_byte = [](unsigned char c, std::string& out) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (auto esc = ShortEscape(c); !esc.empty()) {
      out += esc;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      hex_byte(c, out);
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
    if (!ok) {
      hex_byte(c, out);
      continue;
    }
    std::string_view seq = s.substr(i, len);
    i += len - 1;
    // NEL and the line and paragraph separators end a line for some readers.
    static constexpr std::pair<std::string_view, std::string_view> kLineEnds[] = {
        {"\xc2\x85", "\\u0085"}, {"\xe2\x80\xa8", "\\u2028"}, {"\xe2\x80\xa9", "\\u2029"}};
    auto end = std::find_if(std::begin(kLineEnds), std::end(kLineEnds),
                            [&](const auto& e) { return e.first == seq; });
    out.append(end != std::end(kLineEnds) ? end->second : seq);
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
