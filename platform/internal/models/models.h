// Records shared by the handlers, the event broadcaster and the WebSocket hub:
// the event envelope and the event type names.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace tolvanix::models {

// The one event envelope. Only the broadcaster builds it.
struct WSMessage {
  std::string event;             // event type, e.g. "WORKSPACE_ONLINE"
  std::string workspace_id;      // "" for an event about no workspace
  timefmt::SysTime timestamp{};  // moment of broadcasting
  std::string payload;           // raw JSON text, inserted verbatim; "" counts as null
};

// {"event":...,"workspace_id":...,"timestamp":...,"payload":...} in that key
// order; the timestamp in UTC as RFC 3339 with up to nine fractional digits.
// Fails when the payload is not one valid JSON value.
Result<std::string> Marshal(const WSMessage& msg);

// Event types. Stored ones go through RecordAndBroadcast, the frequent ones
// that nobody reads back through BroadcastOnly.
inline constexpr char kEventWorkspaceProvisioning[] = "WORKSPACE_PROVISIONING";
inline constexpr char kEventWorkspaceProvisionFailed[] = "WORKSPACE_PROVISION_FAILED";
inline constexpr char kEventWorkspaceOnline[] = "WORKSPACE_ONLINE";
inline constexpr char kEventWorkspaceOffline[] = "WORKSPACE_OFFLINE";
inline constexpr char kEventWorkspaceDegraded[] = "WORKSPACE_DEGRADED";
inline constexpr char kEventWorkspacePaused[] = "WORKSPACE_PAUSED";
inline constexpr char kEventWorkspaceHibernated[] = "WORKSPACE_HIBERNATED";
inline constexpr char kEventWorkspaceRemoved[] = "WORKSPACE_REMOVED";
inline constexpr char kEventWorkspaceExpanded[] = "WORKSPACE_EXPANDED";
inline constexpr char kEventWorkspaceCollapsed[] = "WORKSPACE_COLLAPSED";
inline constexpr char kEventAgentAssigned[] = "AGENT_ASSIGNED";
inline constexpr char kEventAgentReplaced[] = "AGENT_REPLACED";
inline constexpr char kEventAgentRemoved[] = "AGENT_REMOVED";
inline constexpr char kEventAgentMoved[] = "AGENT_MOVED";
inline constexpr char kEventAgentCardUpdated[] = "AGENT_CARD_UPDATED";
inline constexpr char kEventDelegationSent[] = "DELEGATION_SENT";
inline constexpr char kEventDelegationStatus[] = "DELEGATION_STATUS";
inline constexpr char kEventDelegationComplete[] = "DELEGATION_COMPLETE";
inline constexpr char kEventDelegationFailed[] = "DELEGATION_FAILED";
inline constexpr char kEventApprovalRequested[] = "APPROVAL_REQUESTED";
inline constexpr char kEventApprovalEscalated[] = "APPROVAL_ESCALATED";
inline constexpr char kEventApprovalApproved[] = "APPROVAL_APPROVED";
inline constexpr char kEventApprovalDenied[] = "APPROVAL_DENIED";
inline constexpr char kEventCronExecuted[] = "CRON_EXECUTED";
inline constexpr char kEventCronSkipped[] = "CRON_SKIPPED";
inline constexpr char kEventChannelMessage[] = "CHANNEL_MESSAGE";

inline constexpr char kEventAgentMessage[] = "AGENT_MESSAGE";
inline constexpr char kEventTaskUpdated[] = "TASK_UPDATED";
inline constexpr char kEventA2AResponse[] = "A2A_RESPONSE";
inline constexpr char kEventActivityLogged[] = "ACTIVITY_LOGGED";

}  // namespace tolvanix::models
