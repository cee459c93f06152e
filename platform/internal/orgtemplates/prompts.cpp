/*
 * Chooses a prompt text: the inline text wins, otherwise the referenced file is read. The file's
 * path is first resolved by name, through files_dir if given, and then read relative to base_dir,
 * which catches links that lead outside.
 */
#include "orgtemplates/prompts.h"

#include <fmt/format.h>

#include "base/log.h"
#include "orgtemplates/document.h"
#include "registry/paths.h"
#include "templates/confined.h"

namespace tolvanix::orgtemplates {

Result<std::string> resolvePromptRef(const std::string& inline_text, const std::string& file_ref,
                                     const std::string& base_dir, const std::string& files_dir) {
  // Returns before file_ref is looked at, so a bad reference beside inline text raises no error.
  if (!inline_text.empty()) return inline_text;
  if (file_ref.empty()) return std::string();
  const std::string q = logx::Quote(file_ref);
  if (base_dir.empty()) {
    return InvalidArgument(fmt::format(
        "prompt_file {} requires a dir-based org template (no orgBaseDir in inline-template mode)",
        q));
  }
  std::string root = registry::CleanPath(base_dir);
  if (!files_dir.empty()) {
    ASSIGN_OR_RETURN(root, registry::resolveInsideRoot(root, files_dir),
                     fmt::format("invalid files_dir {}", logx::Quote(files_dir)));
  }
  // With base_dir "/t/org", files_dir "prompts" and file_ref "a.md", path is "/t/org/prompts/a.md"
  // and the read below asks for "prompts/a.md" under "/t/org".
  ASSIGN_OR_RETURN(std::string path, registry::resolveInsideRoot(root, file_ref),
                   fmt::format("invalid prompt_file {}", q));
  // Read beneath the template directory, so links inside it cannot reach out.
  auto text = templates::ReadInsideLimited(registry::CleanPath(base_dir),
                                           RelativeTo(registry::CleanPath(base_dir), path),
                                           kMaxDocumentBytes);
  // Reported like a path that escapes by name, instead of as a read failure.
  if (!text.has_value() && IsPermissionDenied(text.error())) {
    return InvalidArgument(fmt::format("invalid prompt_file {}: path escapes root", q));
  }
  if (!text.has_value()) return WrapErr(fmt::format("read prompt_file {}", q), text.error());
  return text;
}

}  // namespace tolvanix::orgtemplates
