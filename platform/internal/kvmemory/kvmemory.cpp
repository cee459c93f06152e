#include "kvmemory/kvmemory.h"

#include <exception>
#include <limits>
#include <utility>

#include "base/bind.h"
#include "base/log.h"

namespace tolvanix::kvmemory {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

// $4 is the expiry in microseconds since the epoch (NULL for none), split so
// that no digit goes through floating point.
constexpr char kExpirySQL[] =
    "(to_timestamp($4::bigint / 1000000) + ($4::bigint % 1000000) * interval '1 microsecond')";

const std::string kInsertSQL =
    std::string(
        "INSERT INTO workspace_memory "
        "(workspace_id, key, value, expires_at, version, updated_at) VALUES ($1, $2, $3::jsonb, ") +
    kExpirySQL + ", 1, now()) ON CONFLICT (workspace_id, key) ";

const std::string kUpsertSQL =
    kInsertSQL +
    "DO UPDATE SET value = EXCLUDED.value, expires_at = EXCLUDED.expires_at, "
    "updated_at = now(), version = workspace_memory.version + 1 RETURNING version";

// A row inserted meanwhile by another request returns nothing here.
const std::string kCreateOnlySQL = kInsertSQL + "DO NOTHING RETURNING version";

// Expired rows take part: the version, not the expiry, guards the write.
const std::string kConditionalUpdateSQL =
    std::string("UPDATE workspace_memory SET value = $3::jsonb, expires_at = ") + kExpirySQL +
    ", updated_at = now(), version = version + 1 "
    "WHERE workspace_id = $1 AND key = $2 AND version = $5 RETURNING version";

constexpr char kProbeSQL[] =
    "SELECT version FROM workspace_memory WHERE workspace_id = $1 AND key = $2";

// Times leave the database as UTC text with microseconds: expiries reach
// centuries past what a nanosecond clock holds.
constexpr char kLiveColumnsSQL[] =
    "SELECT key, value::text, version, "
    "to_char(expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US'), "
    "to_char(updated_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') "
    "FROM workspace_memory "
    "WHERE workspace_id = $1 AND (expires_at IS NULL OR expires_at > now())";

const std::string kListSQL = std::string(kLiveColumnsSQL) + " ORDER BY key";
const std::string kGetSQL = std::string(kLiveColumnsSQL) + " AND key = $2";

constexpr char kDeleteSQL[] = "DELETE FROM workspace_memory WHERE workspace_id = $1 AND key = $2";

// How many times a create-only write tries again when the row that beat it
// is gone before its version could be read.
constexpr int kCreateAttempts = 3;

// "2026-12-27T04:30:00.120000" as RFC 3339: trailing zeros of the fraction
// dropped, the dot with them when nothing is left, "Z" appended.
std::string RFC3339(std::string text) {
  size_t dot = text.rfind('.');
  if (dot != std::string::npos) {
    size_t end = text.find_last_not_of('0');
    text.erase(end == dot ? dot : end + 1);
  }
  return text + "Z";
}

// One entry; throws for a row that cannot be read.
jsonx::Json Entry(const pqxx::row& row) {
  jsonx::Json out = {{"key", row[0].as<std::string>()},
                     {"value", jsonx::ParseOrThrow(row[1].as<std::string>())},
                     {"version", row[2].as<int64_t>()}};
  if (!row[3].is_null()) out["expires_at"] = RFC3339(row[3].as<std::string>());
  out["updated_at"] = RFC3339(row[4].as<std::string>());
  return out;
}

Result<SetOutcome> WriteFailed(std::string_view log_format_prefix, const Error& e) {
  logx::Printf("{}: {}", log_format_prefix, e.message());
  return Internal("failed to set memory");
}

Result<std::optional<int64_t>> ProbeVersion(const Context& ctx, db::Pool& pool,
                                            std::string_view workspace_id, std::string_view key) {
  auto rows = pool.Exec(ctx, kProbeSQL, workspace_id, key);
  if (!rows.has_value()) {
    logx::Printf("Memory set probe error: {}", rows.error().message());
    return Internal("failed to probe current version");
  }
  if (rows->empty()) return std::optional<int64_t>();
  return std::optional<int64_t>((*rows)[0][0].as<int64_t>());
}

}  // namespace

Result<SetRequest> ParseSet(std::string_view body) {
  SetRequest req;
  ASSIGN_OR_RETURN(jsonx::Json obj, jsonx::ParseObject(body));
  if (auto it = obj.find("value"); it != obj.end()) req.value = jsonx::Dump(*it);
  RETURN_IF_ERROR(jsonx::BindObject(std::move(obj), jsonx::Optional("key", &req.key),
                                    jsonx::Optional("ttl_seconds", &req.ttl_seconds),
                                    jsonx::Optional("if_match_version", &req.if_match_version)));
  if (req.key.empty()) return InvalidArgument("key is required");
  return req;
}

int64_t ExpiryMicros(system_clock::time_point now, int64_t ttl_seconds) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t ttl_nanos = ttl_seconds > kMax / kNanosPerSecond   ? kMax
                      : ttl_seconds < kMin / kNanosPerSecond ? kMin
                                                             : ttl_seconds * kNanosPerSecond;
  // Microseconds since the epoch leave room for the whole span on either side
  // of any date within a million years.
  int64_t now_micros = std::chrono::duration_cast<microseconds>(now.time_since_epoch()).count();
  return now_micros + ttl_nanos / 1000;
}

Result<SetOutcome> Set(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                       const SetRequest& req, system_clock::time_point now) {
  std::optional<int64_t> expiry;
  if (req.ttl_seconds.has_value()) expiry = ExpiryMicros(now, *req.ttl_seconds);

  if (!req.if_match_version.has_value()) {
    auto rows = pool.Exec(ctx, kUpsertSQL, workspace_id, req.key, req.value, expiry);
    if (!rows.has_value()) return WriteFailed("Memory set error", rows.error());
    return Written{(*rows)[0][0].as<int64_t>()};
  }

  const int64_t expected = *req.if_match_version;
  auto updated =
      pool.Exec(ctx, kConditionalUpdateSQL, workspace_id, req.key, req.value, expiry, expected);
  if (!updated.has_value()) {
    return WriteFailed("Memory set conditional update error", updated.error());
  }
  if (!updated->empty()) return Written{(*updated)[0][0].as<int64_t>()};

  ASSIGN_OR_RETURN(std::optional<int64_t> current, ProbeVersion(ctx, pool, workspace_id, req.key));
  if (current.has_value() || expected != 0) return Conflict{expected, current};

  // Create-only: a concurrent creator that wins makes this a conflict with
  // its version. Should its row be deleted before the version is read, the
  // key is free again and the create is tried once more.
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    auto created = pool.Exec(ctx, kCreateOnlySQL, workspace_id, req.key, req.value, expiry);
    if (!created.has_value())
      return WriteFailed("Memory set error (create-only path)", created.error());
    if (!created->empty()) return Written{(*created)[0][0].as<int64_t>()};
    ASSIGN_OR_RETURN(current, ProbeVersion(ctx, pool, workspace_id, req.key));
    if (current.has_value()) return Conflict{expected, current};
  }
  logx::Printf("Memory set error (create-only path): key kept changing under the write");
  return Internal("failed to set memory");
}

Result<jsonx::Json> List(const Context& ctx, db::Pool& pool, std::string_view workspace_id) {
  auto rows = pool.Exec(ctx, kListSQL, workspace_id);
  if (!rows.has_value()) {
    logx::Printf("Memory list error: {}", rows.error().message());
    return Internal("query failed");
  }
  jsonx::Json out = jsonx::Json::array();
  for (const auto& row : *rows) {
    try {
      out.push_back(Entry(row));
    } catch (const std::exception& e) {
      logx::Printf("Memory list scan error: {}", e.what());
    }
  }
  return out;
}

Result<jsonx::Json> Get(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                        std::string_view key) {
  auto rows = pool.Exec(ctx, kGetSQL, workspace_id, key);
  if (!rows.has_value()) {
    logx::Printf("Memory get error: {}", rows.error().message());
    return Internal("query failed");
  }
  if (rows->empty()) return NotFound("key not found");
  try {
    return Entry((*rows)[0]);
  } catch (const std::exception& e) {
    logx::Printf("Memory get error: {}", e.what());
    return Internal("query failed");
  }
}

Status Delete(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
              std::string_view key) {
  auto r = pool.Exec(ctx, kDeleteSQL, workspace_id, key);
  if (!r.has_value()) {
    logx::Printf("Memory delete error: {}", r.error().message());
    return Internal("failed to delete");
  }
  return Ok();
}

}  // namespace tolvanix::kvmemory
