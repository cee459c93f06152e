/*
 * Holds the parts of binding that do not depend on the target type, so the templates share them.
 */
#include "base/bind.h"

namespace tolvanix::jsonx {
namespace bind_detail {

Status TypeError(std::string_view name, std::string_view want) {
  return InvalidArgument(fmt::format("field \"{}\" must be {}", name, want));
}

Status Missing(std::string_view name) {
  return InvalidArgument(fmt::format("field \"{}\" is required", name));
}

// Null, arrays and objects fall through to false; BindOne has already refused null for a required
// field.
bool IsZero(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  // Compared as a double, so 0, 0.0 and -0.0 all count.
  if (v.is_number()) return v.get<double>() == 0;
  return false;
}

}  // namespace bind_detail

Result<Json> ParseObject(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return InvalidArgument("request body is empty");
  }
  ASSIGN_OR_RETURN(auto obj, Parse(text));
  if (!obj.is_object()) return InvalidArgument("request body must be a JSON object");
  return obj;
}

}  // namespace tolvanix::jsonx
