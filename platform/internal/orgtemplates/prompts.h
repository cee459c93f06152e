// Prompt texts given inline or by a file of the template directory.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvanix::orgtemplates {

// The inline text when non-empty; else the file, relative to files_dir
// (inside base_dir) when that is set, else to base_dir, read whole. An empty
// reference gives "". Errors: "prompt_file %q requires a dir-based org
// template (no orgBaseDir in inline-template mode)", "invalid files_dir %q:
// %w", "invalid prompt_file %q: %w", "read prompt_file %q: %w"; a link that
// leads out of the template directory is "invalid prompt_file %q: path
// escapes root".
Result<std::string> resolvePromptRef(const std::string& inline_text, const std::string& file_ref,
                                     const std::string& base_dir, const std::string& files_dir);

}  // namespace tolvanix::orgtemplates
