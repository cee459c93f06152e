// A workspace's free-form configuration document (table workspace_config):
// any JSON value, merged by the database's jsonb concatenation, so that two
// objects merge shallowly and concurrent patches each apply whole in one
// statement. The workspace is not looked up; documents outlive removal.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"

namespace tolvanix::wsconfig {

// The stored document, {} when there is none. Internal "query failed".
Result<jsonx::Json> Get(const Context& ctx, db::Pool& pool, std::string_view workspace_id);

// Stores the body, or concatenates it onto the stored document. InvalidArgument
// "invalid JSON" for a body that is not one JSON value (an empty one
// included); Internal "failed to update config".
Status Patch(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
             std::string_view body);

}  // namespace tolvanix::wsconfig
