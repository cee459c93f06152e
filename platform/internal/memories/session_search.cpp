/*
 * Searches a workspace's activity rows and memories as one list, newest first.
 * ParseSessionSearchParams turns the raw query strings into a trimmed text and a bounded limit;
 * SessionSearch then picks the statement with or without the text filter and converts each row
 * through Item. Both tables are brought to the same columns by a UNION ALL, so the column order
 * there, in the outer SELECT and in Item must change together.
 */
#include "memories/session_search.h"

#include <charconv>
#include <chrono>
#include <exception>

#include "base/log.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace tolvanix::memories {
namespace {

constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 200;

// created_at leaves the database as whole microseconds since the epoch.
constexpr char kItemsSQL[] =
    "SELECT kind, id, workspace_id, label, content, method, status, request_body, "
    "response_body, (extract(epoch FROM created_at) * 1000000)::bigint FROM ("
    "SELECT 'activity' AS kind, id::text AS id, workspace_id::text AS workspace_id, "
    "activity_type AS label, COALESCE(summary, '') AS content, COALESCE(method, '') AS method, "
    "COALESCE(status, '') AS status, request_body::text AS request_body, "
    "response_body::text AS response_body, created_at "
    "FROM activity_logs WHERE workspace_id = $1 "
    "UNION ALL "
    "SELECT 'memory', id::text, workspace_id::text, scope, content, '', '', NULL::text, "
    "NULL::text, created_at FROM agent_memories WHERE workspace_id = $1) items";

// One parameter serves all six comparisons. The bodies are NULL for memories and may be for
// activities, so COALESCE turns them into text that can be compared.
constexpr char kTextFilterSQL[] =
    " WHERE content ILIKE $2 OR label ILIKE $2 OR method ILIKE $2 OR status ILIKE $2 "
    "OR COALESCE(request_body, '') ILIKE $2 OR COALESCE(response_body, '') ILIKE $2";

// The limit is $2 here but $3 in the filtered statement, where the search text takes $2;
// SessionSearch passes its arguments to match.
const std::string kAllSQL = std::string(kItemsSQL) + " ORDER BY created_at DESC LIMIT $2";
const std::string kFilteredSQL =
    std::string(kItemsSQL) + kTextFilterSQL + " ORDER BY created_at DESC LIMIT $3";

// One item; throws for one that cannot be read.
jsonx::Json Item(const pqxx::row& row) {
  timefmt::SysTime created{std::chrono::microseconds(row[9].as<int64_t>())};
  jsonx::Json out = {{"kind", row[0].as<std::string>()},
                     {"id", row[1].as<std::string>()},
                     {"workspace_id", row[2].as<std::string>()},
                     {"label", row[3].as<std::string>()},
                     {"content", row[4].as<std::string>()},
                     {"method", row[5].as<std::string>()},
                     {"status", row[6].as<std::string>()},
                     {"created_at", timefmt::RFC3339Nano(created)}};
  // The body arrives as JSON text and is parsed again so that it nests as a value instead of a
  // quoted string. A NULL body leaves the key out.
  if (!row[7].is_null()) out["request_body"] = jsonx::ParseOrThrow(row[7].as<std::string>());
  if (!row[8].is_null()) out["response_body"] = jsonx::ParseOrThrow(row[8].as<std::string>());
  return out;
}

}  // namespace

SessionSearchParams ParseSessionSearchParams(std::string_view q, std::string_view limit) {
  SessionSearchParams p{.text = std::string(TrimSpace(q))};
  int n = 0;
  // Accepts a minus sign but neither a plus sign nor leading spaces, so "+5" ends up at the
  // default of 50.
  auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
  // The whole text must be a number: "7abc" gives 50, not 7. For a number too large for int, end
  // still lies past its last digit, so this holds in the overflow case below.
  const bool whole = !limit.empty() && end == limit.data() + limit.size();
  if (whole && ec == std::errc::result_out_of_range) {
    // An overflowing number is treated by its sign like any other: a huge positive one is capped
    // at 200, a huge negative one gets 50.
    p.limit = limit[0] == '-' ? kDefaultLimit : kMaxLimit;
  } else if (whole && ec == std::errc() && n > 0) {
    p.limit = n > kMaxLimit ? kMaxLimit : n;
  } else {
    p.limit = kDefaultLimit;
  }
  return p;
}

Result<jsonx::Json> SessionSearch(const Context& ctx, db::Pool& pool,
                                  std::string_view workspace_id, const SessionSearchParams& p) {
  auto rows = p.text.empty()
                  ? pool.Exec(ctx, kAllSQL, workspace_id, p.limit)
                  : pool.Exec(ctx, kFilteredSQL, workspace_id, "%" + p.text + "%", p.limit);
  if (!rows.has_value()) {
    logx::Printf("Session search query error: {}", rows.error().message());
    return Internal("session search failed");
  }
  jsonx::Json out = jsonx::Json::array();
  for (const pqxx::row& row : *rows) {
    try {
      // Item throws before anything is appended, so an unreadable row is logged and left out whole
      // while the rest are still returned.
      out.push_back(Item(row));
    } catch (const std::exception& e) {
      logx::Printf("Session search scan error: {}", e.what());
    }
  }
  return out;
}

}  // namespace tolvanix::memories
