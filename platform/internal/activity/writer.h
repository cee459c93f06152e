// Background writing of LogActivity rows for callers that must not wait for
// them (the A2A proxy). Rows queue up and one thread stores them: all the
// rows waiting at that moment go into one INSERT, so a busy server writes a
// few large statements instead of one statement and one commit per message.
// Each stored row is announced ("ACTIVITY_LOGGED") as LogActivity does.
// Rows that could not be stored because the database was out of reach are
// kept and tried again with back-off, so a restart of PostgreSQL loses none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity/activity.h"
#include "activity/row.h"
#include "base/context.h"
#include "db/postgres.h"
#include "events/broadcaster.h"

namespace tolvanix::activity {

class Writer {
 public:
  // Every row must be stored within `timeout` of its hand-over: that is the
  // bound of its retries, and a row still not stored then is dropped with a
  // log line. The pool and the broadcaster (null: no events) must outlive
  // the writer.
  Writer(db::Pool& pool, events::Broadcaster* broadcaster, std::chrono::milliseconds timeout);
  // Flush(), then stops.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues the row; it is cleaned and encoded for storage on the writer's
  // thread, not the caller's. Failures are logged as LogActivity logs them
  // ("LogActivity insert error: ...") and never reach the caller.
  void Log(ActivityParams p);
  // Blocks until every row queued so far was stored or dropped, retries
  // included.
  void WaitIdle();
  // For shutdown: every row queued so far is tried once more at once,
  // without waiting out a back-off, and is stored or dropped (logged).
  void Flush();

  // The pause after the first failed attempt; it doubles up to kMaxBackoff.
  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kMaxBackoff{5000};

 private:
  struct Queued {
    std::optional<ActivityParams> params;  // until the writer made the row of it
    internal::StoredRow row;
    Context::Clock::time_point deadline;
    int64_t logged_us;  // when it was handed over: the row's created_at
  };
  void Loop();
  // Stores a batch: one statement for all rows; when that fails for a
  // reason other than the database being out of reach, row by row, so that
  // one bad row costs only itself. Returns the rows to try again: those that
  // failed because the database was out of reach, unless `last_try`.
  std::vector<Queued> Write(std::vector<Queued>& batch, bool last_try);
  Status InsertAll(const Context& ctx, const std::vector<Queued>& batch);

  db::Pool& pool_;
  events::Broadcaster* const broadcaster_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<Queued> queue_;  // guarded by mu_
  bool writing_ = false;      // guarded by mu_
  bool waiting_ = false;      // the thread sleeps for rows; guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  int flushes_ = 0;           // Flush() calls under way; guarded by mu_
  // After a failed attempt, the next one waits until retry_at_; failures_
  // counts the failed attempts in a row. Guarded by mu_.
  Context::Clock::time_point retry_at_{};
  int failures_ = 0;
  std::string last_error_;  // of the last failed insert; writer thread only
  std::jthread thread_;     // last: starts once the members above exist
};

}  // namespace tolvanix::activity
