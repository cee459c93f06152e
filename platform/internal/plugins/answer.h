// The failure of a plugin route step: the HTTP status and the JSON body the
// route answers, exactly.
#pragma once

#include <string>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "base/json.h"

namespace tolvanix::plugins {

struct HttpErr {
  int status = 500;
  jsonx::Json body;
  // "%d: %v" of status and body, for logs only.
  std::string Text() const { return fmt::format("{}: {}", status, jsonx::Dump(body)); }
};

template <typename T = void>
using Answer = tl::expected<T, HttpErr>;

inline tl::unexpected<HttpErr> Refuse(int status, jsonx::Json body) {
  return tl::unexpected<HttpErr>(HttpErr{status, std::move(body)});
}
inline tl::unexpected<HttpErr> Refuse(int status, const std::string& error) {
  return Refuse(status, jsonx::Json{{"error", error}});
}
inline tl::unexpected<HttpErr> Refuse(int status, const char* error) {
  return Refuse(status, std::string(error));
}

}  // namespace tolvanix::plugins
