#include "delegation/delegation.h"

#include <exception>
#include <utility>

#include "activity/text.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "crypto/uuid.h"
#include "base/bind.h"
#include "models/models.h"
#include "registry/workspace.h"

namespace tolvanix::delegation {
namespace {

constexpr char kLookupByKeySQL[] =
    "SELECT request_body->>'delegation_id', status, target_id FROM activity_logs "
    "WHERE workspace_id = $1 AND idempotency_key = $2 LIMIT 1";

constexpr char kDeleteFailedByKeySQL[] =
    "DELETE FROM activity_logs WHERE workspace_id = $1 AND idempotency_key = $2 "
    "AND status = 'failed'";

// workspace_id (uuid) and source_id (text) are the same id, bound twice so
// that each parameter has one type.
constexpr char kInsertDelegationSQL[] =
    "INSERT INTO activity_logs (workspace_id, activity_type, source_id, target_id, method, "
    "summary, request_body, status, idempotency_key) "
    "VALUES ($1, 'delegation', $2, $3, 'delegate', $4, $5::jsonb, $6, $7)";

constexpr char kInsertResultSQL[] =
    "INSERT INTO activity_logs (workspace_id, activity_type, source_id, target_id, method, "
    "summary, response_body, status, error_detail) "
    "VALUES ($1, 'delegation', $2, $3, 'delegate_result', $4, $5::jsonb, $6, $7)";

// An empty error detail keeps the one already stored.
constexpr char kUpdateStatusSQL[] =
    "UPDATE activity_logs SET status = $3, error_detail = COALESCE(NULLIF($4, ''), error_detail) "
    "WHERE workspace_id = $1 AND method = 'delegate' AND request_body->>'delegation_id' = $2";

// created_at leaves the database as whole microseconds since the epoch.
constexpr char kListSQL[] =
    "SELECT id::text, activity_type, COALESCE(source_id, ''), COALESCE(target_id, ''), "
    "COALESCE(summary, ''), COALESCE(status, ''), COALESCE(error_detail, ''), "
    "COALESCE(response_body->>'text', response_body::text, ''), "
    "COALESCE(request_body->>'delegation_id', response_body->>'delegation_id', ''), "
    "(extract(epoch FROM created_at) * 1000000)::bigint "
    "FROM activity_logs WHERE workspace_id = $1 AND method IN ('delegate', 'delegate_result') "
    "ORDER BY created_at DESC LIMIT $2";

Answer Refuse(int status, std::string_view error) { return {status, {{"error", error}}}; }

Answer IdempotentHit(std::string_view delegation_id, std::string_view status,
                     std::string_view target_id) {
  return {200,
          {{"delegation_id", delegation_id},
           {"status", status},
           {"target_id", target_id},
           {"idempotent_hit", true}}};
}

Status RequireUUID(std::string_view id) {
  if (!registry::validateWorkspaceID(id).has_value()) {
    return InvalidArgument("target_id must be a valid UUID");
  }
  return Ok();
}

// Texts that go into rows and event payloads: what PostgreSQL refuses (NUL,
// invalid UTF-8) is replaced, so the row or event is not lost.
std::string Clean(std::string_view s) { return activity::CleanText(s); }

std::optional<std::string> NullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// Whole seconds as "8s", anything finer in milliseconds ("250ms").
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The message handed to the proxy, which adds the JSON-RPC envelope.
std::string A2AMessage(std::string_view task) {
  jsonx::Json part = {{"type", "text"}, {"text", task}};
  jsonx::Json message = {{"role", "user"}, {"parts", jsonx::Json::array({part})}};
  return jsonx::Dump({{"method", "message/send"}, {"params", {{"message", message}}}});
}

// A first attempt worth repeating: the agent could not be reached or read
// (502), or its dead container was found and is being restarted.
bool Retryable(const a2a::proxyA2AError& err) {
  if (err.status == 502) return true;
  if (err.status != 503) return false;
  auto restarting = err.response.find("restarting");
  return restarting != err.response.end() && *restarting == true;
}

std::string CompletedSummary(std::string_view text) {
  return "Delegation completed (" + CutText(text, kSummaryPreviewBytes) + ")";
}

jsonx::Json ListEntry(const pqxx::row& row) {
  timefmt::SysTime created{std::chrono::microseconds(row[9].as<int64_t>())};
  jsonx::Json out = {{"id", row[0].as<std::string>()},
                     {"type", row[1].as<std::string>()},
                     {"source_id", row[2].as<std::string>()},
                     {"target_id", row[3].as<std::string>()},
                     {"summary", row[4].as<std::string>()},
                     {"status", row[5].as<std::string>()},
                     {"created_at", timefmt::RFC3339Nano(created)}};
  if (auto id = row[8].as<std::string>(); !id.empty()) out["delegation_id"] = id;
  if (auto error = row[6].as<std::string>(); !error.empty()) out["error"] = error;
  if (auto text = row[7].as<std::string>(); !text.empty()) {
    out["response_preview"] = CutText(text, kListPreviewBytes);
  }
  return out;
}

}  // namespace

Result<delegateRequest> bindDelegateRequest(const jsonx::Json& body) {
  delegateRequest r;
  RETURN_IF_ERROR(jsonx::BindObject(body, jsonx::Required("target_id", &r.target_id),
                                    jsonx::Required("task", &r.task),
                                    jsonx::Optional("idempotency_key", &r.idempotency_key)));
  RETURN_IF_ERROR(RequireUUID(r.target_id));
  return r;
}

Result<RecordRequest> BindRecordRequest(const jsonx::Json& body) {
  RecordRequest r;
  RETURN_IF_ERROR(jsonx::BindObject(body, jsonx::Required("target_id", &r.target_id),
                                    jsonx::Required("task", &r.task),
                                    jsonx::Required("delegation_id", &r.delegation_id)));
  RETURN_IF_ERROR(RequireUUID(r.target_id));
  return r;
}

Result<UpdateRequest> BindUpdateRequest(const jsonx::Json& body) {
  UpdateRequest r;
  RETURN_IF_ERROR(jsonx::BindObject(body, jsonx::Required("status", &r.status),
                                    jsonx::Optional("error", &r.error),
                                    jsonx::Optional("response_preview", &r.response_preview)));
  if (r.status != kStatusCompleted && r.status != kStatusFailed) {
    return InvalidArgument("status must be 'completed' or 'failed'");
  }
  return r;
}

Delegations::Delegations(a2a::Proxy& proxy, events::EventRecorder& events, db::Pool& pool,
                         Options opts)
    : proxy_(proxy), events_(events), pool_(pool), opts_(opts) {}

// deliveries_, destroyed next, joins the deliveries; a retry wait ends at once.
Delegations::~Delegations() { lifetime_.Cancel(); }

Answer Delegations::Delegate(const Context& ctx, std::string_view source_id,
                             const delegateRequest& r) {
  if (r.target_id == source_id) return Refuse(400, "self-delegation not permitted");
  if (!r.idempotency_key.empty()) {
    if (auto hit = lookupIdempotentDelegation(ctx, source_id, r.idempotency_key)) return *hit;
  }
  std::string delegation_id = crypto::NewUUIDv4();
  Inserted inserted = insertDelegationRow(ctx, source_id, r, delegation_id);
  if (inserted.outcome == insertDelegationOutcome::insertHandledByIdempotent) {
    return inserted.answer;
  }

  bool queued = deliveries_.TryPost("delegation", [this, source = std::string(source_id),
                                                   target = r.target_id, delegation_id,
                                                   body = A2AMessage(r.task)] {
    executeDelegation(source, target, delegation_id, body);
  });
  AnnounceSent(ctx, source_id, delegation_id, r.target_id, r.task);
  if (!queued) {
    FailDelegation(Context::Detached(kOutcomeWriteTimeout), std::string(source_id), r.target_id,
                   delegation_id, kDeliveriesBusyError);
  }

  Answer answer{
      202, {{"delegation_id", delegation_id}, {"status", "delegated"}, {"target_id", r.target_id}}};
  if (inserted.outcome == insertDelegationOutcome::insertTrackingUnavailable) {
    answer.body["warning"] = "delegation dispatched but status tracking unavailable";
  }
  return answer;
}

std::optional<Delegations::KeyedRow> Delegations::ReadKeyedRow(const Context& ctx,
                                                               std::string_view source_id,
                                                               std::string_view key) const {
  auto rows = pool_.Exec(ctx, kLookupByKeySQL, source_id, key);
  if (!rows.has_value() || rows->empty()) return std::nullopt;
  const auto& row = (*rows)[0];
  auto text = [](const pqxx::field& f) { return f.is_null() ? "" : f.as<std::string>(); };
  KeyedRow out{text(row[0]), text(row[1]), text(row[2])};
  if (out.delegation_id.empty()) return std::nullopt;
  return out;
}

std::optional<Answer> Delegations::lookupIdempotentDelegation(const Context& ctx,
                                                              std::string_view source_id,
                                                              std::string_view key) {
  auto row = ReadKeyedRow(ctx, source_id, key);
  if (!row.has_value()) return std::nullopt;
  if (row->status == kStatusFailed) {
    // A failed delegation frees its key for a fresh attempt.
    // A row left behind is found again by the insert's key check and answered.
    (void)pool_.Exec(ctx, kDeleteFailedByKeySQL, source_id, key);
    return std::nullopt;
  }
  return IdempotentHit(row->delegation_id, row->status, row->target_id);
}

Delegations::Inserted Delegations::insertDelegationRow(const Context& ctx,
                                                       std::string_view source_id,
                                                       const delegateRequest& r,
                                                       std::string_view delegation_id) {
  Status stored = StoreDelegationRow(ctx, source_id, r.target_id, delegation_id, r.task,
                                     kStatusPending, NullIfEmpty(r.idempotency_key));
  if (stored.has_value()) return {insertDelegationOutcome::insertOK, {}};
  if (!r.idempotency_key.empty()) {
    // Most likely a concurrent request with the same key stored its row
    // first: answer with that one.
    if (auto winner = ReadKeyedRow(ctx, source_id, r.idempotency_key)) {
      return {insertDelegationOutcome::insertHandledByIdempotent,
              IdempotentHit(winner->delegation_id, winner->status, r.target_id)};
    }
  }
  logx::Printf("Delegation: failed to store: {}", stored.error().message());
  return {insertDelegationOutcome::insertTrackingUnavailable, {}};
}

Status Delegations::StoreDelegationRow(const Context& ctx, std::string_view source_id,
                                       std::string_view target_id, std::string_view delegation_id,
                                       std::string_view task, std::string_view status,
                                       std::optional<std::string> idempotency_key) {
  jsonx::Json request = {{"delegation_id", delegation_id}, {"task", task}};
  auto stored = pool_.Exec(ctx, kInsertDelegationSQL, source_id, source_id, target_id,
                           "Delegating to " + std::string(target_id),
                           activity::StorableJsonValue(request), status, idempotency_key);
  if (!stored.has_value()) return Fail(stored.error());
  return Ok();
}

void Delegations::executeDelegation(const std::string& source_id, const std::string& target_id,
                                    const std::string& delegation_id, const std::string& a2a_body) {
  if (lifetime_.Done()) return;  // shutting down: left "pending"
  Context ctx = lifetime_.WithTimeout(opts_.deadline);
  logx::Printf("Delegation {}: {} → {} (dispatched)", delegation_id, source_id, target_id);
  updateDelegationStatus(source_id, delegation_id, kStatusDispatched, "");
  Announce(
      ctx, models::kEventDelegationStatus, source_id,
      {{"delegation_id", delegation_id}, {"target_id", target_id}, {"status", kStatusDispatched}});

  auto deliver = [&] { return proxy_.ProxyA2ARequest(ctx, target_id, a2a_body, source_id, true); };
  a2a::ProxyResult result = deliver();
  if (!result.has_value() && Retryable(result.error())) {
    // The second attempt resolves the URL afresh: a restart of a dead
    // container has cleared the cached one.
    logx::Printf(
        "Delegation {}: first attempt failed ({}) — retrying in {} after reactive URL refresh",
        delegation_id, result.error().Text(), DurationText(opts_.retry_delay));
    if (!ctx.WaitFor(opts_.retry_delay)) result = deliver();
  }

  // The outcome's row and event must land even when ctx's deadline has passed.
  Context outcome = Context::Detached(kOutcomeWriteTimeout);
  if (!result.has_value()) {
    FailDelegation(outcome, source_id, target_id, delegation_id, result.error().Text());
    return;
  }

  std::string text = extractResponseText(result->body);
  logx::Printf("Delegation {}: completed (status={}, {} chars)", delegation_id, result->status,
               text.size());
  Status st = InsertResultRow(outcome, source_id, target_id, CompletedSummary(text),
                              jsonx::Json{{"delegation_id", delegation_id}, {"text", text}},
                              kStatusCompleted, std::nullopt);
  if (!st.has_value()) {
    logx::Printf("Delegation {}: failed to insert success log: {}", delegation_id,
                 st.error().message());
  }
  updateDelegationStatus(source_id, delegation_id, kStatusCompleted, "");
  Announce(outcome, models::kEventDelegationComplete, source_id,
           {{"delegation_id", delegation_id},
            {"target_id", target_id},
            {"response_preview", CutText(text, kEventPreviewBytes)}});
}

void Delegations::FailDelegation(const Context& ctx, const std::string& source_id,
                                 const std::string& target_id, const std::string& delegation_id,
                                 const std::string& error) {
  logx::Printf("Delegation {}: failed — {}", delegation_id, error);
  updateDelegationStatus(source_id, delegation_id, kStatusFailed, error);
  Status st = InsertResultRow(ctx, source_id, target_id, "Delegation failed", std::nullopt,
                              kStatusFailed, error);
  if (!st.has_value()) {
    logx::Printf("Delegation {}: failed to insert error log: {}", delegation_id,
                 st.error().message());
  }
  Announce(ctx, models::kEventDelegationFailed, source_id,
           {{"delegation_id", delegation_id}, {"target_id", target_id}, {"error", error}});
}

void Delegations::updateDelegationStatus(std::string_view workspace_id,
                                         std::string_view delegation_id, std::string_view status,
                                         std::string_view error_detail) {
  auto updated = pool_.Exec(Context::Detached(), kUpdateStatusSQL, workspace_id, delegation_id,
                            status, Clean(error_detail));
  if (!updated.has_value()) {
    logx::Printf("Delegation {}: status update failed: {}", delegation_id,
                 updated.error().message());
  }
}

Status Delegations::InsertResultRow(const Context& ctx, std::string_view source_id,
                                    std::optional<std::string> target_id, std::string_view summary,
                                    std::optional<jsonx::Json> response_body,
                                    std::string_view status,
                                    std::optional<std::string> error_detail) {
  std::optional<std::string> body;
  if (response_body.has_value()) body = activity::StorableJsonValue(*response_body);
  if (target_id.has_value()) target_id = Clean(*target_id);
  if (error_detail.has_value()) error_detail = Clean(*error_detail);
  auto inserted = pool_.Exec(ctx, kInsertResultSQL, source_id, source_id, target_id, Clean(summary),
                             body, status, error_detail);
  if (!inserted.has_value()) return Fail(inserted.error());
  return Ok();
}

void Delegations::Announce(const Context& ctx, std::string_view event, std::string_view source_id,
                           jsonx::Json payload) {
  for (auto& [key, value] : payload.items()) {
    if (value.is_string()) value = Clean(value.get_ref<const std::string&>());
  }
  (void)events_.RecordAndBroadcast(ctx, event, source_id, payload);
}

void Delegations::AnnounceSent(const Context& ctx, std::string_view source_id,
                               std::string_view delegation_id, std::string_view target_id,
                               std::string_view task) {
  Announce(ctx, models::kEventDelegationSent, source_id,
           {{"delegation_id", delegation_id},
            {"target_id", target_id},
            {"task_preview", CutText(task, kTaskPreviewBytes)}});
}

Answer Delegations::Record(const Context& ctx, std::string_view source_id, const RecordRequest& r) {
  Status stored = StoreDelegationRow(ctx, source_id, r.target_id, r.delegation_id, r.task,
                                     kStatusDispatched, std::nullopt);
  if (!stored.has_value()) {
    logx::Printf("Delegation Record: insert failed for {}: {}", r.delegation_id,
                 stored.error().message());
    return Refuse(500, "failed to record delegation");
  }
  AnnounceSent(ctx, source_id, r.delegation_id, r.target_id, r.task);
  return {202, {{"delegation_id", r.delegation_id}, {"status", "recorded"}}};
}

Answer Delegations::UpdateStatus(const Context& ctx, std::string_view source_id,
                                 std::string_view delegation_id, const UpdateRequest& r) {
  updateDelegationStatus(source_id, delegation_id, r.status, r.error);
  if (r.status == kStatusCompleted) {
    Status st =
        InsertResultRow(ctx, source_id, std::nullopt, CompletedSummary(r.response_preview),
                        jsonx::Json{{"delegation_id", delegation_id}, {"text", r.response_preview}},
                        kStatusCompleted, std::nullopt);
    if (!st.has_value()) {
      logx::Printf("Delegation UpdateStatus: result insert failed for {}: {}", delegation_id,
                   st.error().message());
    }
    Announce(ctx, models::kEventDelegationComplete, source_id,
             {{"delegation_id", delegation_id},
              {"response_preview", CutText(r.response_preview, kEventPreviewBytes)}});
  } else {
    Announce(ctx, models::kEventDelegationFailed, source_id,
             {{"delegation_id", delegation_id}, {"error", r.error}});
  }
  return {200, {{"status", r.status}, {"delegation_id", delegation_id}}};
}

Result<jsonx::Json> Delegations::ListDelegations(const Context& ctx,
                                                 std::string_view source_id) const {
  auto rows = pool_.Exec(ctx, kListSQL, source_id, kListLimit);
  if (!rows.has_value()) return Fail(rows.error());
  jsonx::Json out = jsonx::Json::array();
  for (const auto& row : *rows) {
    try {
      out.push_back(ListEntry(row));
    } catch (const std::exception& e) {
      logx::Printf("Delegation list: skipped a row: {}", e.what());
    }
  }
  return out;
}

}  // namespace tolvanix::delegation
