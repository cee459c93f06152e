/*
 * Builds the text of a crash report: the calling thread's stack, and a description of the
 * exception in flight. Both turn mangled C++ names into readable ones through Demangle, which
 * gives back the name unchanged when it cannot be decoded.
 */
#include "base/stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace tolvanix {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// One frame from backtrace_symbols ("binary(mangled+0x1f) [0xaddr]") with the
// symbol demangled when there is one.
std::string FormatFrame(std::string frame) {
  size_t open = frame.find('(');
  size_t plus = frame.find('+', open);
  // A frame without a symbol, such as "binary(+0x1f)", has nothing between the bracket and the
  // plus and is returned as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  std::string symbol = frame.substr(open + 1, plus - open - 1);
  return frame.substr(0, open + 1) + Demangle(symbol.c_str()) + frame.substr(plus);
}

}  // namespace

std::string StackTrace(std::string_view line_prefix) {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The pointers and their strings share one malloc block, so a single free releases them all. The
  // result is null when memory runs out, and each frame then prints as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += line_prefix;
    out += symbols ? FormatFrame(symbols.get()[i]) : "?";
    out += '\n';
  }
  return out;
}

std::string CurrentExceptionText() {
  try {
    // Rethrows the current exception to learn its type; with none being handled this would call
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Reached for types outside std::exception: throw 42 gives "exception of type int".
    std::type_info* type = abi::__cxa_current_exception_type();
    return type ? "exception of type " + Demangle(type->name()) : "unknown exception";
  }
}

}  // namespace tolvanix
