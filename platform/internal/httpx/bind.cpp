/*
 * Turns a request body into a JSON object or an error, and checks one field of such an object
 * before handing it to its decoder.
 */
#include "httpx/bind.h"

namespace tolvanix::httpx {
namespace bind_detail {
namespace {

bool IsZero(const jsonx::Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  return false;
}

}  // namespace

Status TypeError(std::string_view name, std::string_view want) {
  return InvalidArgument(fmt::format("field \"{}\" must be {}", name, want));
}

// A null value counts as absent. A required field also fails on "", false or 0, while an optional
// 0 still reaches decode; an empty array or object passes as present.
Status BindOne(const jsonx::Json& obj, std::string_view name, bool required,
               const std::function<Status(const jsonx::Json&)>& decode) {
  auto it = obj.find(name);
  bool absent = it == obj.end() || it->is_null();
  if (required && (absent || IsZero(*it))) {
    return InvalidArgument(fmt::format("field \"{}\" is required", name));
  }
  if (absent) return Ok();
  return decode(*it);
}

}  // namespace bind_detail

Result<jsonx::Json> BodyObject(const Request& req) {
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) {
    return InvalidArgument("request body is empty");
  }
  ASSIGN_OR_RETURN(auto obj, jsonx::Parse(req.body));
  if (!obj.is_object()) return InvalidArgument("request body must be a JSON object");
  return obj;
}

}  // namespace tolvanix::httpx
