// The key-value memory of a workspace: JSON values under text keys in
// workspace_memory, private to the workspace that wrote them. Every write of
// a key adds one to its version, so an agent can make a write depend on the
// version it read (optimistic concurrency); an entry may carry an expiry
// after which reads no longer see it. Expired rows stay in the table, keep
// their version and take part in conditional writes until a write replaces
// them or a delete removes them.
//
// Nothing is locked in the server: the database's uniqueness constraint and
// single-statement writes order concurrent writers.
//
// Errors carry the client's text and the code of its HTTP status
// (kInvalidArgument 400, kNotFound 404, kInternal 500); the detail of a
// database failure goes to the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"

namespace tolvanix::kvmemory {

// A write as the request asks for it.
struct SetRequest {
  std::string key = "";
  // The "value" member as JSON text; empty when the body has none, which the
  // database refuses as JSON (500).
  std::string value = "";
  std::optional<int64_t> ttl_seconds = std::nullopt;
  // 0: create only when the key does not exist.
  std::optional<int64_t> if_match_version = std::nullopt;
};

// Binds the body: InvalidArgument with the binder's text, or "key is
// required" for an empty or missing key. A null "ttl_seconds" or
// "if_match_version" counts as absent.
Result<SetRequest> ParseSet(std::string_view body);

// The expiry of an entry written at `now` with this many seconds to live, in
// microseconds since the epoch. The time to live is clamped to the span of a
// signed 64-bit count of nanoseconds (about 292 years either way), so no
// value overflows.
int64_t ExpiryMicros(std::chrono::system_clock::time_point now, int64_t ttl_seconds);

// The write happened; the entry's version after it.
struct Written {
  int64_t version = 0;
};
// A conditional write found another version: current is nullopt when the key
// does not exist.
struct Conflict {
  int64_t expected = 0;
  std::optional<int64_t> current;
};
using SetOutcome = std::variant<Written, Conflict>;

// Writes the entry with the expiry of its "ttl_seconds" counted from `now`
// (none without it, which makes an earlier expiry go). Unconditional writes
// insert at version 1 or add one. A conditional write updates only the row
// of the expected version, live or expired; with 0 it creates the key, and a
// concurrent creator that wins the race makes it a Conflict with the
// winner's version. Internal "failed to set memory" or "failed to probe
// current version" when a statement fails (logged).
Result<SetOutcome> Set(
    const Context& ctx, db::Pool& pool, std::string_view workspace_id, const SetRequest& req,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The live entries ordered by key: each {"key", "value", "version",
// "expires_at" (only when set), "updated_at"}, times in RFC 3339 (UTC). An
// unreadable row is logged and left out. Internal "query failed".
Result<jsonx::Json> List(const Context& ctx, db::Pool& pool, std::string_view workspace_id);

// One live entry as List has it; NotFound "key not found" when the key is
// absent or expired. Internal "query failed".
Result<jsonx::Json> Get(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                        std::string_view key);

// Removes the entry, live or expired; Ok whether or not it existed.
// Internal "failed to delete".
Status Delete(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
              std::string_view key);

}  // namespace tolvanix::kvmemory
