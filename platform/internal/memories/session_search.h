// Session search: one list of a workspace's own activity rows and its own
// memories, newest first, optionally filtered by a case-insensitive substring
// of their texts. Memories of other workspaces, whatever their scope, never
// appear.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"

namespace tolvanix::memories {

struct SessionSearchParams {
  std::string text;  // trimmed; empty: no filter
  int limit = 50;
};

// "q" trimmed of white space; "limit" as a decimal integer, 50 when absent,
// not a number or not above 0, at most 200.
SessionSearchParams ParseSessionSearchParams(std::string_view q, std::string_view limit);

// The items: {"kind", "id", "workspace_id", "label", "content", "method",
// "status", "created_at"} plus "request_body" and "response_body" when
// stored (never for memories). The text is an ILIKE pattern between two "%",
// nothing escaped. Internal "session search failed"; an unreadable item is
// logged and left out.
Result<jsonx::Json> SessionSearch(const Context& ctx, db::Pool& pool,
                                  std::string_view workspace_id, const SessionSearchParams& p);

}  // namespace tolvanix::memories
