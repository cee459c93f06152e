// The program's log: lines on standard error as "YYYY/MM/DD HH:MM:SS text".
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace tolvanix::logx {

// Writes one log line (a trailing newline is added when missing). The text
// is written as given: callers pass fixed texts.
void Line(std::string_view text);

// The "%q" form: double-quoted, with quotes, backslashes, control bytes, NEL
// (\u0085), U+2028, U+2029 and bytes that are not UTF-8 escaped; other
// characters kept as they are, so a quoted text stays on one line.
std::string Quote(std::string_view s);

// s with control bytes, NEL, U+2028, U+2029 and bytes that are not UTF-8
// escaped as Quote escapes them, without the quotes and with quotes and
// backslashes kept: the "%s"/"%v" form of a text that may come from outside.
std::string Escape(std::string_view s);

// A text Printf writes as it is, line breaks included (a stack trace).
struct Raw {
  std::string_view text;
};

namespace detail {

// A text argument of Printf: written through Escape when it needs it.
struct Text {
  std::string_view text;
};

template <typename T>
decltype(auto) OneLine(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Text{std::string_view(v)};
  } else {
    return v;
  }
}

template <typename... Args>
std::string Format(fmt::string_view f, const Args&... args) {
  return fmt::vformat(f, fmt::make_format_args(args...));
}

}  // namespace detail

// One log line from a fixed format. Every text argument goes through Escape,
// so one call writes one line whatever the values hold; the format's own
// text is kept as written.
template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(detail::Format(fmt::string_view(f), detail::OneLine(args)...));
}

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

template <>
struct fmt::formatter<tolvanix::logx::detail::Text> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tolvanix::logx::detail::Text& t, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(tolvanix::logx::Escape(t.text), ctx);
  }
};

template <>
struct fmt::formatter<tolvanix::logx::Raw> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tolvanix::logx::Raw& r, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(r.text, ctx);
  }
};
