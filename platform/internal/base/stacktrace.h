// What a panic report needs: the current stack and the exception being handled.
#pragma once

#include <string>
#include <string_view>

namespace tolvanix {

// The stack of the calling thread, one frame per line (symbols demangled), each
// line starting with line_prefix. Taken in a catch block it shows the frames
// from the catcher outwards: the throwing frames are already unwound.
std::string StackTrace(std::string_view line_prefix = "");
// Text of the exception being handled; call only inside a catch block.
std::string CurrentExceptionText();

}  // namespace tolvanix
