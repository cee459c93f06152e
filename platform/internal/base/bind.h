// Declarative binding of JSON objects from outside text. The text must be a
// JSON object; keys not listed are ignored; each listed key is decoded into
// its target with a type check. A Required key must be present, not null and
// not the zero value ("" for text, 0 for numbers, false for booleans; an
// empty array or object counts as present); a RequiredKey must be present,
// null included. The first failure is returned as an InvalidArgument whose
// message a handler answers with 400 {"error": message}:
//
//   struct CreateBody { std::string name; int64_t tier = 1; jsonx::Json::object_t config; };
//   CreateBody b;
//   auto st = jsonx::Bind(text, jsonx::Required("name", &b.name),
//                         jsonx::Optional("tier", &b.tier), jsonx::Optional("config", &b.config));
//   if (!st.has_value()) return res.Error(400, st.error().message());
//
// Targets: std::string, bool, integers (a number with a fraction is refused),
// double, jsonx::Json (any value), std::optional<T>, std::vector<T>, and
// std::map<std::string, T> (jsonx::Json::object_t and array_t included).
// A null value leaves the target unchanged. Binding from an rvalue object
// moves the values out of it instead of copying them.
#pragma once

#include <fmt/format.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tolvanix::jsonx {

enum class Presence { kOptional, kRequired, kKey };

template <typename T>
struct BindField {
  std::string_view name;
  T* target;
  Presence presence;
};

template <typename T>
BindField<T> Required(std::string_view name, T* target) {
  return {name, target, Presence::kRequired};
}
template <typename T>
BindField<T> Optional(std::string_view name, T* target) {
  return {name, target, Presence::kOptional};
}
// The key must be present; any value, null included, is stored.
inline BindField<Json> RequiredKey(std::string_view name, Json* target) {
  return {name, target, Presence::kKey};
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
Status Missing(std::string_view name);
bool IsZero(const Json& v);

// Moves from v when J is non-const, copies otherwise.
template <typename J>
decltype(auto) Take(J& v) {
  if constexpr (std::is_const_v<J>) {
    return static_cast<const Json&>(v);
  } else {
    return static_cast<Json&&>(v);
  }
}

// Decodes v (not null; J is Json or const Json) into *out; `name` is the key
// path for the error text.
template <typename J, typename T>
Status Decode(J& v, T* out, std::string_view name) {
  if constexpr (std::is_same_v<T, Json>) {
    *out = Take(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return TypeError(name, "a string");
    if constexpr (std::is_const_v<J>) {
      *out = v.template get_ref<const std::string&>();
    } else {
      *out = std::move(v.template get_ref<std::string&>());
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return TypeError(name, "a boolean");
    *out = v.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) return TypeError(name, "an integer");
    if (v.is_number_unsigned()) {
      auto u = v.template get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return TypeError(name, "an integer in range");
      }
      *out = static_cast<T>(u);
    } else {
      auto i = v.template get<int64_t>();
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 &&
           static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return TypeError(name, "an integer in range");
      }
      *out = static_cast<T>(i);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return TypeError(name, "a number");
    *out = v.template get<T>();
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    RETURN_IF_ERROR(Decode(v, &inner, name));
    *out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return TypeError(name, "an array");
    T items;
    items.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      typename T::value_type item{};
      J& element = v[i];
      if (!element.is_null()) RETURN_IF_ERROR(Decode(element, &item, fmt::format("{}[{}]", name, i)));
      items.push_back(std::move(item));
    }
    *out = std::move(items);
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) return TypeError(name, "an object");
    T items;
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type item{};
      J& element = *it;
      if (!element.is_null()) {
        RETURN_IF_ERROR(Decode(element, &item, fmt::format("{}.{}", name, it.key())));
      }
      items.emplace(it.key(), std::move(item));
    }
    *out = std::move(items);
  } else {
    static_assert(sizeof(T) == 0, "jsonx::Bind: unsupported target type");
  }
  return Ok();
}

template <typename J, typename T>
Status BindOne(J& obj, const BindField<T>& field) {
  auto it = obj.find(field.name);
  if constexpr (std::is_same_v<T, Json>) {
    if (field.presence == Presence::kKey) {
      if (it == obj.end()) return Missing(field.name);
      *field.target = Take(*it);
      return Ok();
    }
  }
  bool absent = it == obj.end() || it->is_null();
  if (field.presence == Presence::kRequired && (absent || IsZero(*it))) return Missing(field.name);
  if (absent) return Ok();
  return Decode(*it, field.target, field.name);
}

template <typename J, typename... T>
Status BindAll(J& obj, const BindField<T>&... fields) {
  Status st = Ok();
  // Stops at the first failure.
  (void)(((st = BindOne(obj, fields)).has_value()) && ...);
  return st;
}

}  // namespace bind_detail

// Parses text as a JSON object: "request body is empty" for blank text,
// "request body must be a JSON object" for any other value.
Result<Json> ParseObject(std::string_view text);

// Binds the fields of a JSON object (any other value binds nothing); the
// values are copied.
template <typename... T>
Status BindObject(const Json& obj, const BindField<T>&... fields) {
  return bind_detail::BindAll(obj, fields...);
}
// The same, moving the bound values out of obj.
template <typename... T>
Status BindObject(Json&& obj, const BindField<T>&... fields) {
  return bind_detail::BindAll(obj, fields...);
}

// ParseObject, then BindObject.
template <typename... T>
Status Bind(std::string_view text, const BindField<T>&... fields) {
  ASSIGN_OR_RETURN(auto obj, ParseObject(text));
  return BindObject(std::move(obj), fields...);
}

}  // namespace tolvanix::jsonx
