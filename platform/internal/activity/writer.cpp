#include "activity/writer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"

namespace tolvanix::activity {
namespace {

using Clock = Context::Clock;

// One statement for a whole batch: each column travels as one array.
constexpr char kInsertManySQL[] =
    "INSERT INTO activity_logs (workspace_id, activity_type, source_id, target_id, method, "
    "summary, request_body, response_body, duration_ms, status, error_detail) "
    "SELECT * FROM unnest($1::uuid[], $2::text[], $3::text[], $4::text[], $5::text[], "
    "$6::text[], $7::jsonb[], $8::jsonb[], $9::integer[], $10::text[], $11::text[])";

// Bounds on one statement; a single row larger than the byte bound goes alone.
constexpr size_t kMaxBatchRows = 500;
constexpr size_t kMaxBatchBytes = 8 << 20;

// The text form of a PostgreSQL array: every element quoted (backslash before
// '"' and '\'), NULL for an absent one. It is bound as a parameter.
class ArrayText {
 public:
  void Add(const std::optional<std::string>& v) {
    text_ += text_.size() == 1 ? "" : ",";
    if (!v.has_value()) {
      text_ += "NULL";
      return;
    }
    text_ += '"';
    for (char c : *v) {
      if (c == '"' || c == '\\') text_ += '\\';
      text_ += c;
    }
    text_ += '"';
  }
  void Add(const std::optional<int64_t>& v) {
    Add(v.has_value() ? std::optional<std::string>(std::to_string(*v)) : std::nullopt);
  }
  std::string Done() { return std::move(text_) + "}"; }

 private:
  std::string text_ = "{";
};

size_t RowBytes(const internal::StoredRow& row) {
  return row.request_body.value_or("").size() + row.response_body.value_or("").size() +
         row.summary.value_or("").size() + row.error_detail.value_or("").size();
}

void LogInsertError(const Error& e) {
  logx::Printf("LogActivity insert error: {}", e.message());
}

}  // namespace

Writer::Writer(db::Pool& pool, events::Broadcaster* broadcaster, std::chrono::milliseconds timeout)
    : pool_(pool), broadcaster_(broadcaster), timeout_(timeout), thread_([this] { Loop(); }) {}

Writer::~Writer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  thread_.join();
}

void Writer::Log(const ActivityParams& p) {
  Queued q{internal::Storable(p), Clock::now() + timeout_};
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(q));
    wake = waiting_;  // a busy writer looks at the queue again before it waits
  }
  if (wake) ready_.notify_one();
}

void Writer::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void Writer::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    waiting_ = true;
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    waiting_ = false;
    if (queue_.empty()) return;  // stopping, and everything is written
    // Whatever gathered while the last batch was written goes in this one.
    std::vector<Queued> batch;
    size_t bytes = 0;
    while (!queue_.empty() && batch.size() < kMaxBatchRows) {
      size_t next = RowBytes(queue_.front().row);
      if (!batch.empty() && bytes + next > kMaxBatchBytes) break;
      bytes += next;
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    writing_ = true;
    lock.unlock();
    Write(batch);
    batch.clear();
    lock.lock();
    writing_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

void Writer::Write(std::vector<Queued>& batch) {
  // A row whose time ran out while it waited fails like an insert past its
  // deadline.
  auto now = Clock::now();
  std::erase_if(batch, [&](const Queued& q) {
    if (q.deadline > now) return false;
    LogInsertError(Error(Code::kDeadlineExceeded, kContextDeadlineExceeded));
    return true;
  });
  if (batch.empty()) return;
  if (batch.size() > 1) {
    auto first_deadline = std::min_element(batch.begin(), batch.end(), [](auto& a, auto& b) {
                            return a.deadline < b.deadline;
                          })->deadline;
    if (InsertAll(Context::Detached(first_deadline - now), batch).has_value()) {
      for (const auto& q : batch) internal::Announce(broadcaster_, q.row);
      return;
    }
  }
  for (const auto& q : batch) {
    Status st = internal::Insert(Context::Detached(q.deadline - Clock::now()), pool_, q.row);
    if (!st.has_value()) {
      LogInsertError(st.error());
      continue;
    }
    internal::Announce(broadcaster_, q.row);
  }
}

Status Writer::InsertAll(const Context& ctx, const std::vector<Queued>& batch) {
  ArrayText workspace, type, source, target, method, summary, request, response, duration, status,
      error;
  for (const auto& q : batch) {
    const internal::StoredRow& r = q.row;
    workspace.Add(r.workspace_id);
    type.Add(r.activity_type);
    source.Add(r.source_id);
    target.Add(r.target_id);
    method.Add(r.method);
    summary.Add(r.summary);
    request.Add(r.request_body);
    response.Add(r.response_body);
    duration.Add(r.duration_ms);
    status.Add(r.status);
    error.Add(r.error_detail);
  }
  RETURN_IF_ERROR(pool_.Exec(ctx, kInsertManySQL, workspace.Done(), type.Done(), source.Done(),
                             target.Done(), method.Done(), summary.Done(), request.Done(),
                             response.Done(), duration.Done(), status.Done(), error.Done()));
  return Ok();
}

}  // namespace tolvanix::activity
