#include "activity/writer.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace tolvanix::activity {
namespace {

using Clock = Context::Clock;

// One statement for a whole batch: each column travels as one array.
constexpr char kInsertManySQL[] =
    "INSERT INTO activity_logs (workspace_id, activity_type, source_id, target_id, method, "
    "summary, request_body, response_body, duration_ms, status, error_detail, created_at) "
    "SELECT w, t, s, g, m, y, q, a, d, st, e, "
    "COALESCE('epoch'::timestamptz + u * interval '1 microsecond', now()) "
    "FROM unnest($1::uuid[], $2::text[], $3::text[], $4::text[], $5::text[], "
    "$6::text[], $7::jsonb[], $8::jsonb[], $9::integer[], $10::text[], $11::text[], "
    "$12::bigint[]) AS r(w, t, s, g, m, y, q, a, d, st, e, u)";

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

void LogInsertError(const Error& e) { logx::Printf("LogActivity insert error: {}", e.message()); }

void LogDropped(size_t rows, std::string_view last_error) {
  logx::Printf("LogActivity: retry bound reached, {} row(s) dropped: {}", rows,
               last_error.empty() ? std::string_view(kContextDeadlineExceeded) : last_error);
}

// The database could not be reached (refused, dropped, shutting down or
// starting up): the rows are fine and worth another try. Other failures are
// the rows' own.
bool OutOfReach(const Error& e) { return IsUnavailable(e); }

Clock::duration Backoff(int failures) {
  auto pause = Writer::kFirstBackoff;
  for (int i = 1; i < failures && pause < Writer::kMaxBackoff; ++i) pause *= 2;
  return std::min(pause, Writer::kMaxBackoff);
}

}  // namespace

Writer::Writer(db::Pool& pool, events::Broadcaster* broadcaster, std::chrono::milliseconds timeout)
    : pool_(pool), broadcaster_(broadcaster), timeout_(timeout), thread_([this] { Loop(); }) {}

Writer::~Writer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;  // what is queued gets its last try
  }
  ready_.notify_all();
  thread_.join();
}

void Writer::Log(ActivityParams p) {
  auto logged = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  Queued q{std::move(p), {}, Clock::now() + timeout_, logged.count()};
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

void Writer::Flush() {
  std::unique_lock lock(mu_);
  ++flushes_;
  ready_.notify_all();  // a back-off under way ends now
  idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
  --flushes_;
}

void Writer::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    waiting_ = true;
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) return;  // everything is stored or dropped
        ready_.wait(lock);
      } else if (stopping_ || flushes_ > 0 || Clock::now() >= retry_at_) {
        break;
      } else {
        ready_.wait_until(lock, retry_at_);
      }
    }
    waiting_ = false;
    // Whatever gathered while the last batch was written goes in this one;
    // the rows are made outside the lock, and what is over the byte bound
    // goes back to the front.
    std::vector<Queued> batch;
    while (!queue_.empty() && batch.size() < kMaxBatchRows) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    const bool last_try = stopping_ || flushes_ > 0;
    writing_ = true;
    lock.unlock();
    size_t bytes = 0, fit = 0;
    for (; fit < batch.size(); ++fit) {
      Queued& q = batch[fit];
      if (q.params.has_value()) {
        q.row = internal::Storable(*q.params);
        q.row.created_us = q.logged_us;
        q.params.reset();
      }
      size_t next = RowBytes(q.row);
      if (fit > 0 && bytes + next > kMaxBatchBytes) break;
      bytes += next;
    }
    if (fit < batch.size()) {
      std::lock_guard relock(mu_);
      queue_.insert(queue_.begin(),
                    std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(fit)),
                    std::make_move_iterator(batch.end()));
      batch.erase(batch.begin() + static_cast<ptrdiff_t>(fit), batch.end());
    }
    std::vector<Queued> again = Write(batch, last_try);
    batch.clear();
    lock.lock();
    writing_ = false;
    if (again.empty()) {
      failures_ = 0;
    } else {
      // Back to the front, in their order, ahead of the rows queued meanwhile.
      queue_.insert(queue_.begin(), std::make_move_iterator(again.begin()),
                    std::make_move_iterator(again.end()));
      ++failures_;
      retry_at_ = Clock::now() + Backoff(failures_);
    }
    if (queue_.empty()) idle_.notify_all();
  }
}

std::vector<Writer::Queued> Writer::Write(std::vector<Queued>& batch, bool last_try) {
  std::vector<Queued> again;
  // A row whose time ran out while it waited or was retried has reached the
  // bound.
  auto now = Clock::now();
  if (size_t expired = std::erase_if(batch, [&](const Queued& q) { return q.deadline <= now; })) {
    LogDropped(expired, last_error_);
  }
  if (batch.empty()) return again;
  if (batch.size() > 1) {
    auto first_deadline = std::min_element(batch.begin(), batch.end(), [](auto& a, auto& b) {
                            return a.deadline < b.deadline;
                          })->deadline;
    Status st = InsertAll(Context::Detached(first_deadline - now), batch);
    if (st.has_value()) {
      for (const auto& q : batch) internal::Announce(broadcaster_, q.row);
      last_error_.clear();
      return again;
    }
    if (OutOfReach(st.error())) {
      LogInsertError(st.error());
      last_error_ = st.error().message();
      if (!last_try) return std::move(batch);
      LogDropped(batch.size(), last_error_);
      return again;
    }
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    const Queued& q = batch[i];
    Status st = internal::Insert(Context::Detached(q.deadline - Clock::now()), pool_, q.row);
    if (st.has_value()) {
      internal::Announce(broadcaster_, q.row);
      last_error_.clear();
      continue;
    }
    LogInsertError(st.error());
    if (!OutOfReach(st.error())) continue;  // the row's own fault: it alone is lost
    // The database went away: this row and the rest wait for it together.
    last_error_ = st.error().message();
    if (last_try) {
      LogDropped(batch.size() - i, last_error_);
    } else {
      again.assign(std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(i)),
                   std::make_move_iterator(batch.end()));
    }
    break;
  }
  return again;
}

Status Writer::InsertAll(const Context& ctx, const std::vector<Queued>& batch) {
  ArrayText workspace, type, source, target, method, summary, request, response, duration, status,
      error, created;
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
    created.Add(r.created_us);
  }
  RETURN_IF_ERROR(pool_.Exec(ctx, kInsertManySQL, workspace.Done(), type.Done(), source.Done(),
                             target.Done(), method.Done(), summary.Done(), request.Done(),
                             response.Done(), duration.Done(), status.Done(), error.Done(),
                             created.Done()));
  return Ok();
}

}  // namespace tolvanix::activity
