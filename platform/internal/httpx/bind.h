// Declarative JSON body binding. The body must be a JSON object; keys not
// listed are ignored; each listed key is decoded into its target with a type
// check; a Required key must be present, not null and not the zero value
// ("" for text, 0 for numbers, false for booleans; an empty array or object
// counts as present). The first failure is returned as an InvalidArgument
// whose message the handler answers with 400 {"error": message}:
//
//   struct CreateBody { std::string name; int64_t tier = 1; jsonx::Json::object_t config; };
//   CreateBody b;
//   auto st = httpx::Bind(req, httpx::Required("name", &b.name), httpx::Optional("tier", &b.tier),
//                         httpx::Optional("config", &b.config));
//   if (!st.has_value()) return res.Error(400, st.error().message());
//
// Targets: std::string, bool, integers (a number with a fraction is refused),
// double, jsonx::Json (any value), std::optional<T>, std::vector<T>, and
// std::map<std::string, T> (jsonx::Json::object_t and array_t included).
// A null value leaves the target unchanged.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "httpx/http.h"

namespace tolvanix::httpx {

template <typename T>
struct BindField {
  std::string_view name;
  T* target;
  bool required;
};

template <typename T>
BindField<T> Required(std::string_view name, T* target) {
  return {name, target, true};
}
template <typename T>
BindField<T> Optional(std::string_view name, T* target) {
  return {name, target, false};
}

namespace bind_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

Status TypeError(std::string_view name, std::string_view want);

// Decodes v (not null) into *out; `name` is the key path for the error text.
template <typename T>
Status Decode(const jsonx::Json& v, T* out, std::string_view name) {
  if constexpr (std::is_same_v<T, jsonx::Json>) {
    *out = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return TypeError(name, "a string");
    *out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return TypeError(name, "a boolean");
    *out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) return TypeError(name, "an integer");
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return TypeError(name, "an integer in range");
      }
      *out = static_cast<T>(u);
    } else {
      auto i = v.get<int64_t>();
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 &&
           static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return TypeError(name, "an integer in range");
      }
      *out = static_cast<T>(i);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return TypeError(name, "a number");
    *out = v.get<T>();
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    RETURN_IF_ERROR(Decode(v, &inner, name));
    *out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return TypeError(name, "an array");
    T items;
    for (size_t i = 0; i < v.size(); ++i) {
      typename T::value_type item{};
      if (!v[i].is_null()) RETURN_IF_ERROR(Decode(v[i], &item, fmt::format("{}[{}]", name, i)));
      items.push_back(std::move(item));
    }
    *out = std::move(items);
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) return TypeError(name, "an object");
    T items;
    for (const auto& [k, item_json] : v.items()) {
      typename T::mapped_type item{};
      if (!item_json.is_null()) {
        RETURN_IF_ERROR(Decode(item_json, &item, fmt::format("{}.{}", name, k)));
      }
      items.emplace(k, std::move(item));
    }
    *out = std::move(items);
  } else {
    static_assert(sizeof(T) == 0, "httpx::Bind: unsupported target type");
  }
  return Ok();
}

Status BindOne(const jsonx::Json& obj, std::string_view name, bool required,
               const std::function<Status(const jsonx::Json&)>& decode);

}  // namespace bind_detail

// Parses the body as a JSON object.
Result<jsonx::Json> BodyObject(const Request& req);

template <typename... T>
Status BindJson(const jsonx::Json& obj, const BindField<T>&... fields) {
  Status st = Ok();
  // Stops at the first failure.
  ((st.has_value() ? (st = bind_detail::BindOne(obj, fields.name, fields.required,
                                                [&](const jsonx::Json& v) {
                                                  return bind_detail::Decode(v, fields.target,
                                                                             fields.name);
                                                }),
                      0)
                   : 0),
   ...);
  return st;
}

template <typename... T>
Status Bind(const Request& req, const BindField<T>&... fields) {
  ASSIGN_OR_RETURN(auto obj, BodyObject(req));
  return BindJson(obj, fields...);
}

}  // namespace tolvanix::httpx
