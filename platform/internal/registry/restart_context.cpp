/*
 * Captures what a restarted workspace should be told, turns it into text and a JSON-RPC body, and
 * delivers it once the workspace is online. Control runs in two phases: loadRestartContextData
 * takes a snapshot at restart time, and sendRestartContext later waits, builds the body from that
 * snapshot and calls the supplied send function. The snapshot is passed by value, so the phases
 * share no state besides the database. Read failures shrink the message and delivery failures end
 * in a log line.
 */
#include "registry/restart_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "crypto/uuid.h"
#include "registry/lookup.h"
#include "registry/workspace.h"

namespace tolvanix::registry {
namespace {

using std::chrono::system_clock;

// Microseconds as a bigint match the resolution of a Postgres timestamp and avoid parsing a text
// form that depends on session settings.
constexpr const char* kLastHeartbeatSQL =
    "SELECT (extract(epoch FROM last_heartbeat_at) * 1000000)::bigint FROM workspaces "
    "WHERE id = $1";
constexpr const char* kGlobalSecretKeysSQL = "SELECT key FROM global_secrets";
constexpr const char* kWorkspaceSecretKeysSQL =
    "SELECT key FROM workspace_secrets WHERE workspace_id = $1";

// Adds the first column of every readable row; a failed query adds nothing.
template <typename... Args>
void CollectKeys(const Context& ctx, db::Pool& pool, std::set<std::string>* keys,
                 std::string_view sql, Args&&... args) {
  // The result type depends on Args, which is why the call to as below needs the template keyword.
  auto rows = pool.Exec(ctx, sql, std::forward<Args>(args)...);
  if (!rows.has_value()) return;
  for (const auto& row : *rows) {
    if (!row[0].is_null()) keys->insert(row[0].template as<std::string>());
  }
}

// RFC 3339 in UTC to whole seconds: 2026-03-01T09:30:00Z.
std::string Instant(system_clock::time_point t) {
  // Flooring drops the fraction instead of rounding it, so 09:30:00.987 prints as 09:30:00Z.
  return timefmt::RFC3339Nano(std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace

restartContextData loadRestartContextData(const Context& ctx, db::Pool& pool,
                                          std::string_view workspace_id,
                                          system_clock::time_point now) {
  restartContextData data;
  data.restart_at = now;
  std::string id(workspace_id);
  // A failed query, an unknown id and a NULL heartbeat all end the same way, with prev_session_at
  // left unset.
  if (auto rows = pool.Exec(ctx, kLastHeartbeatSQL, id);
      rows.has_value() && !rows->empty() && !(*rows)[0][0].is_null()) {
    data.prev_session_at =
        system_clock::time_point(std::chrono::microseconds((*rows)[0][0].as<int64_t>()));
  }
  // The set merges the two scopes: a name that is both a global and a workspace secret is listed
  // once.
  std::set<std::string> keys;  // ordered by byte value
  CollectKeys(ctx, pool, &keys, kGlobalSecretKeysSQL);
  CollectKeys(ctx, pool, &keys, kWorkspaceSecretKeysSQL, id);
  data.env_keys.assign(keys.begin(), keys.end());
  return data;
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

std::string humanDuration(system_clock::duration d) {
  if (d <= system_clock::duration::zero()) return "0s";
  // Adding half a second before flooring rounds halves up: 59.5 s becomes 60 s and prints as
  // "1m0s", while 42.4 s stays "42s". Rounding comes before the split into units, so a "60s" part
  // cannot appear.
  auto secs = std::chrono::floor<std::chrono::seconds>(d + std::chrono::milliseconds(500)).count();
  int64_t h = secs / 3600;
  int64_t m = (secs % 3600) / 60;
  int64_t s = secs % 60;
  // Seconds are dropped from one hour on: 3725 s gives h=1, m=2, s=5 and prints "1h2m".
  if (h > 0) return fmt::format("{}h{}m", h, m);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

std::string buildRestartContextMessage(const restartContextData& data) {
  std::string out = "=== WORKSPACE RESTART CONTEXT ===\n";
  out += fmt::format("Restart at: {}\n", Instant(data.restart_at));
  if (data.prev_session_at.has_value()) {
    // The age comes from the unrounded times, so it can differ by a second from the two printed
    // instants: 5.1 s and 10.9 s print as 5 and 10, yet the age is "6s".
    out += fmt::format("Previous session ended: {} ({} ago)\n", Instant(*data.prev_session_at),
                       humanDuration(data.restart_at - *data.prev_session_at));
  } else {
    out += "Previous session ended: (no prior session on record)\n";
  }
  if (data.env_keys.empty()) {
    out += "Env vars now available: (none)\n";
  } else {
    out += fmt::format("Env vars now available: {}\n", joinStrings(data.env_keys, ", "));
  }
  out += "=== END RESTART CONTEXT ===\n";
  return out;
}

bool waitForWorkspaceOnline(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                            std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
  const auto deadline = Context::Clock::now() + timeout;
  std::string id(workspace_id);
  // A failed lookup or a missing row counts as not online yet and is tried again after the pause.
  // A time-out of zero or less returns false without any lookup.
  while (Context::Clock::now() < deadline) {
    auto ref = LookUpWorkspace(ctx, pool, id);
    if (ref.has_value() && ref->has_value() && (*ref)->status == "online") return true;
    // WaitFor returns true when the context has ended, which stops the loop without waiting for
    // the deadline.
    if (ctx.WaitFor(poll)) return false;
  }
  return false;
}

// The call to array() forces a list for "parts"; a bare brace list of string-keyed pairs would
// become an object instead. The request id and the message id are drawn separately and differ.
Result<std::string> buildRestartA2APayload(std::string_view text) {
  const std::string request_id = crypto::NewUUIDv4();
  const std::string message_id = crypto::NewUUIDv4();
  // nlohmann's objects keep their keys sorted, which is the order wanted.
  jsonx::Json body = {{"jsonrpc", "2.0"},
                      {"id", request_id},
                      {"method", "message/send"},
                      {"params",
                       {{"message",
                         {{"messageId", message_id},
                          {"role", "user"},
                          {"parts", jsonx::Json::array({{{"kind", "text"}, {"text", text}}})},
                          {"metadata",
                           {{"source", "platform"},
                            {"kind", "restart_context"},
                            {"layer", 1},
                            {"restart_context", true}}}}}}}};
  return jsonx::Dump(body);
}

void sendRestartContext(db::Pool& pool, const RestartContextSend& send,
                        const std::string& workspace_id, restartContextData data,
                        RestartContextTiming timing) {
  // Detached from any caller's context, so the end of the request that caused the restart does not
  // cancel the delivery. By default the wait may use 30 of the 60 seconds, which leaves the rest
  // for the send. The pool and send are held by reference and must outlive this call.
  Context ctx = Context::Detached(timing.deadline);
  if (!waitForWorkspaceOnline(ctx, pool, workspace_id, timing.online_timeout, timing.poll)) {
    logx::Printf(
        "restart-context: workspace {} did not come online within {} — dropping context message",
        workspace_id, humanDuration(timing.online_timeout));
    return;
  }
  // The text is built only after the workspace is online, but from the data captured earlier, so
  // the age it states is measured at the restart and not at delivery.
  auto body = buildRestartA2APayload(buildRestartContextMessage(data));
  if (!body.has_value()) {
    logx::Printf("restart-context: failed to marshal payload for {}: {}", workspace_id,
                 body.error().message());
    return;
  }
  auto status = send(ctx, workspace_id, *body);
  if (!status.has_value()) {
    // The proxy reports a failed delivery without an HTTP status.
    logx::Printf("restart-context: ProxyA2ARequest failed for {} (status={}): {}", workspace_id, 0,
                 status.error().message());
    return;
  }
  logx::Printf("restart-context: delivered to {} (status={}, keys={})", workspace_id, *status,
               data.env_keys.size());
}

}  // namespace tolvanix::registry
