// The program's log: lines on standard error as "YYYY/MM/DD HH:MM:SS text".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tolvanix::logx {

// Writes one log line (a trailing newline is added when missing).
void Line(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// The "%q" form: double-quoted, with quotes, backslashes, control bytes, NEL
// (\u0085), U+2028, U+2029 and bytes that are not UTF-8 escaped; other
// characters kept as they are, so a quoted text stays on one line.
std::string Quote(std::string_view s);

// While alive, log lines are also collected here (for tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> Lines() const;  // texts without timestamp prefix
  bool Contains(std::string_view needle) const;
};

}  // namespace tolvanix::logx
