// Delegation: one workspace hands a task to another workspace's agent
// without waiting for the answer. The task goes out in the background as an
// A2A "message/send" through the proxy (access rule, budget, URL resolution,
// failure classification and the proxy's own rows all apply), and its
// progress lives only in activity_logs rows of type "delegation":
//
//   method "delegate"         one per delegation; request_body holds the
//                             delegation id; status pending → dispatched →
//                             completed | failed
//   method "delegate_result"  one per reported outcome
//
// Agents that delegate on their own record and update delegations through
// the same rows, so one listing shows every delegation of a workspace. The
// routes are answered by handlers/delegation.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "a2a/proxy.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"
#include "events/broadcaster.h"
#include "supervised/supervised.h"

namespace tolvanix::delegation {

inline constexpr char kStatusPending[] = "pending";
inline constexpr char kStatusDispatched[] = "dispatched";
inline constexpr char kStatusCompleted[] = "completed";
inline constexpr char kStatusFailed[] = "failed";

// The wait before the one retry of a delivery.
inline constexpr std::chrono::seconds delegationRetryDelay{8};
// Bounds the whole background delivery (both attempts and the wait).
inline constexpr std::chrono::minutes kDeliveryDeadline{30};
// The outcome's result row and event get a fresh context of their own, so
// that a delivery that used up its deadline still leaves its trace.
inline constexpr std::chrono::seconds kOutcomeWriteTimeout{30};
inline constexpr int64_t kListLimit = 50;
// Deliveries run at once on at most this many workers, however slow the
// agents; more wait in a queue of at most kDeliveryQueueLimit.
inline constexpr size_t kDeliveryWorkers = 64;
inline constexpr size_t kDeliveryQueueLimit = 1024;
// A delegation the full queue cannot take fails at once with the proxy's busy
// text, so its caller backs off and retries as it would for a busy agent.
inline constexpr char kDeliveriesBusyError[] = "workspace agent busy — retry after a short backoff";

// Cut lengths, in bytes.
inline constexpr size_t kTaskPreviewBytes = 100;
inline constexpr size_t kSummaryPreviewBytes = 80;
inline constexpr size_t kEventPreviewBytes = 200;
inline constexpr size_t kListPreviewBytes = 300;

// s when it has at most n bytes, else its first n bytes (fewer when byte n
// falls inside a UTF-8 character, so no character is split) and "...".
std::string CutText(std::string_view s, size_t n);

// The text of an agent's answer: in "result"."parts", else in the parts of
// "result"."artifacts", the first object with "kind" "text" and a text
// "text"; else the whole body as it came (also when it is not JSON).
std::string extractResponseText(std::string_view body);

// Request bodies. The bind functions take the body as a JSON object and
// fail with InvalidArgument, whose text is the 400 answer's "error".
struct delegateRequest {
  std::string target_id = "";        // required; a UUID
  std::string task = "";             // required
  std::string idempotency_key = "";  // "" for none
};
struct RecordRequest {
  std::string target_id = "";      // required; a UUID
  std::string task = "";           // required
  std::string delegation_id = "";  // required; chosen by the agent
};
struct UpdateRequest {
  std::string status = "";  // "completed" or "failed"
  std::string error = "";
  std::string response_preview = "";
};
Result<delegateRequest> bindDelegateRequest(const jsonx::Json& body);
Result<RecordRequest> BindRecordRequest(const jsonx::Json& body);
Result<UpdateRequest> BindUpdateRequest(const jsonx::Json& body);

// How storing a new delegation row went.
enum class insertDelegationOutcome {
  insertOutcomeUnknown = 0,       // the zero value; never produced
  insertOK = 1,                   // stored
  insertHandledByIdempotent = 2,  // a concurrent request with the key won; answered
  insertTrackingUnavailable = 3,  // not stored; the task goes out all the same
};

// A route's answer: status and JSON body.
struct Answer {
  int status = 0;
  jsonx::Json body;
};

struct Options {
  std::chrono::milliseconds retry_delay = delegationRetryDelay;
  std::chrono::milliseconds deadline = kDeliveryDeadline;
  size_t workers = kDeliveryWorkers;
  size_t queue_limit = kDeliveryQueueLimit;
};

// The delegations of all workspaces. Holds no delegation state in memory;
// it owns the background deliveries and waits for those running when
// destroyed (after cutting short a retry wait; those still queued are not
// started). The proxy, recorder and pool must outlive it.
class Delegations {
 public:
  Delegations(a2a::Proxy& proxy, events::EventRecorder& events, db::Pool& pool, Options opts = {});
  ~Delegations();
  Delegations(const Delegations&) = delete;
  Delegations& operator=(const Delegations&) = delete;

  // Delegate: source hands r.task to r.target_id. 202 {"delegation_id",
  // "status": "delegated", "target_id"} (+ "warning" when the row could not
  // be stored); 200 {..., "idempotent_hit": true} when the key is already
  // used by a delegation that has not failed; 400 for self-delegation.
  Answer Delegate(const Context& ctx, std::string_view source_id, const delegateRequest& r);
  // Record: an agent's own delegation. 202 {"delegation_id", "status":
  // "recorded"}; 500 "failed to record delegation".
  Answer Record(const Context& ctx, std::string_view source_id, const RecordRequest& r);
  // UpdateStatus: the outcome of an agent's own delegation. Always 200
  // {"status", "delegation_id"}, whether or not a row matched.
  Answer UpdateStatus(const Context& ctx, std::string_view source_id,
                      std::string_view delegation_id, const UpdateRequest& r);
  // ListDelegations: the newest 50 delegation and result rows as list
  // entries; the query's error as it came.
  Result<jsonx::Json> ListDelegations(const Context& ctx, std::string_view source_id) const;

  // Tests: blocks until every background delivery started so far has ended.
  void WaitIdleForTest() { deliveries_.WaitIdle(); }

 private:
  // The delegation row that holds an idempotency key (its delegation id is
  // not empty).
  struct KeyedRow {
    std::string delegation_id;
    std::string status;
    std::string target_id;
  };
  struct Inserted {
    insertDelegationOutcome outcome = insertDelegationOutcome::insertOutcomeUnknown;
    Answer answer;  // for insertHandledByIdempotent
  };

  std::optional<KeyedRow> ReadKeyedRow(const Context& ctx, std::string_view source_id,
                                       std::string_view key) const;
  // An earlier delegation with the key that has not failed, answered; a
  // failed one is removed and nullopt comes back, as when none is found.
  std::optional<Answer> lookupIdempotentDelegation(const Context& ctx, std::string_view source_id,
                                                   std::string_view key);
  Inserted insertDelegationRow(const Context& ctx, std::string_view source_id,
                               const delegateRequest& r, std::string_view delegation_id);
  Status StoreDelegationRow(const Context& ctx, std::string_view source_id,
                            std::string_view target_id, std::string_view delegation_id,
                            std::string_view task, std::string_view status,
                            std::optional<std::string> idempotency_key);
  // The background delivery.
  void executeDelegation(const std::string& source_id, const std::string& target_id,
                         const std::string& delegation_id, const std::string& a2a_body);
  // The final failure: status, result row (on ctx) and event.
  void FailDelegation(const Context& ctx, const std::string& source_id,
                      const std::string& target_id, const std::string& delegation_id,
                      const std::string& error);
  // Sets the status (and a non-empty error detail) of the workspace's
  // delegation row(s) with that id; no deadline; failures are logged.
  void updateDelegationStatus(std::string_view workspace_id, std::string_view delegation_id,
                              std::string_view status, std::string_view error_detail);
  Status InsertResultRow(const Context& ctx, std::string_view source_id,
                         std::optional<std::string> target_id, std::string_view summary,
                         std::optional<jsonx::Json> response_body, std::string_view status,
                         std::optional<std::string> error_detail);
  // RecordAndBroadcast under the delegating workspace; a failure is ignored.
  void Announce(const Context& ctx, std::string_view event, std::string_view source_id,
                jsonx::Json payload);
  void AnnounceSent(const Context& ctx, std::string_view source_id, std::string_view delegation_id,
                    std::string_view target_id, std::string_view task);

  a2a::Proxy& proxy_;
  events::EventRecorder& events_;
  db::Pool& pool_;
  const Options opts_;
  // Cancelled at destruction: ends the retry waits of deliveries still running.
  const Context lifetime_ = Context::Detached();
  supervised::WorkQueue deliveries_{opts_.workers, opts_.queue_limit};  // last: joined first
};

}  // namespace tolvanix::delegation
