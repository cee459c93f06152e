// The restart-context message: after a restart the workspace's new agent is
// told, in one plain-text A2A "message/send", when the restart happened, when
// the previous session ended and which environment variables it now has.
//
// The data is captured by the restart itself, before provisioning begins, so
// the last heartbeat read still belongs to the previous session. Delivery is
// a background task that waits for the workspace to report "online" and then
// sends through the A2A proxy as "system:restart-context" without an activity
// row. It is best effort: every failure ends in one log line, nothing is
// retried, and secret values never leave the database (only their names).
//
// The registry cannot depend on the proxy (the proxy depends on the
// registry), so the send step is handed in as a RestartContextSend.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/postgres.h"

namespace tolvanix::registry {

// The caller id the message is sent under; the proxy skips the access rule
// for it.
inline constexpr char kRestartContextCaller[] = "system:restart-context";

inline constexpr std::chrono::milliseconds kRestartContextOnlinePollInterval{500};
inline constexpr std::chrono::seconds kRestartContextOnlineTimeout{30};
// The whole delivery, the wait for "online" included.
inline constexpr std::chrono::seconds kRestartContextDeadline{60};

// What the restart captured; passed by value.
struct restartContextData {
  std::chrono::system_clock::time_point restart_at;
  // The workspace's last_heartbeat_at at capture; unset when NULL or unreadable.
  std::optional<std::chrono::system_clock::time_point> prev_session_at;
  // Global and workspace secret names, each once, sorted by byte value.
  std::vector<std::string> env_keys;
};

// Never fails: a failed read only leaves its part out. now is the restart
// time (tests pass a fixed one).
restartContextData loadRestartContextData(
    const Context& ctx, db::Pool& pool, std::string_view workspace_id,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The five-line message text, each line ending in "\n".
std::string buildRestartContextMessage(const restartContextData& data);

// "0s" for zero or less; else rounded to the second (halves up) as "1h2m",
// "2m5s" or "42s".
std::string humanDuration(std::chrono::system_clock::duration d);

// The names joined with the separator.
std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep);

// Whether the workspace was seen exactly "online" (not "degraded") before
// the time-out; reads the status every poll interval and gives up at once
// when ctx ends.
bool waitForWorkspaceOnline(const Context& ctx, db::Pool& pool, std::string_view workspace_id,
                            std::chrono::milliseconds timeout,
                            std::chrono::milliseconds poll = kRestartContextOnlinePollInterval);

// The JSON-RPC "message/send" body carrying the text, keys in ascending
// order, with new random ids; an error only when no random id can be made.
Result<std::string> buildRestartA2APayload(std::string_view text);

// One delivery: the agent's HTTP status (any status counts as delivered), or
// why the message did not reach it.
using RestartContextSend = std::function<Result<int>(
    const Context& ctx, const std::string& workspace_id, const std::string& body)>;

// The waits of one delivery (tests shorten them).
struct RestartContextTiming {
  std::chrono::milliseconds poll = kRestartContextOnlinePollInterval;
  std::chrono::milliseconds online_timeout = kRestartContextOnlineTimeout;
  std::chrono::milliseconds deadline = kRestartContextDeadline;
};

// sendRestartContext: waits for "online", then sends the message through
// send on a fresh context bounded by timing.deadline. Blocks for up to that
// deadline, so restarts run it as a background task. Only logs.
void sendRestartContext(db::Pool& pool, const RestartContextSend& send,
                        const std::string& workspace_id, restartContextData data,
                        RestartContextTiming timing = {});

}  // namespace tolvanix::registry
