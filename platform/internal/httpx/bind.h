// Request-body binding: jsonx's binder over Request::body, for handlers.
#pragma once

#include "base/bind.h"
#include "httpx/http.h"

namespace tolvanix::httpx {

using jsonx::BindField;
using jsonx::Optional;
using jsonx::Required;
using jsonx::RequiredKey;

// The body as a JSON object (jsonx::ParseObject).
inline Result<jsonx::Json> BodyObject(const Request& req) { return jsonx::ParseObject(req.body); }

template <typename... T>
Status Bind(const Request& req, const BindField<T>&... fields) {
  return jsonx::Bind(req.body, fields...);
}

}  // namespace tolvanix::httpx
