// Background writing of LogActivity rows for callers that must not wait for
// them (the A2A proxy). Rows queue up and one thread stores them: all the
// rows waiting at that moment go into one INSERT, so a busy server writes a
// few large statements instead of one statement and one commit per message.
// Each stored row is announced ("ACTIVITY_LOGGED") as LogActivity does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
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
  // Every row must be stored within `timeout` of its hand-over; a row still
  // waiting then is logged as failed like an insert past its deadline. The
  // pool and the broadcaster (null: no events) must outlive the writer.
  Writer(db::Pool& pool, events::Broadcaster* broadcaster, std::chrono::milliseconds timeout);
  // Stores what is still queued, then stops.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues the row. Failures are logged as LogActivity logs them
  // ("LogActivity insert error: ...") and never reach the caller.
  void Log(const ActivityParams& p);
  // Blocks until every row queued so far was written (or failed).
  void WaitIdle();

 private:
  struct Queued {
    internal::StoredRow row;
    Context::Clock::time_point deadline;
  };
  void Loop();
  // Stores a batch: one statement for all rows; when that fails, row by row,
  // so that one bad row costs only itself.
  void Write(std::vector<Queued>& batch);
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
  std::jthread thread_;       // last: starts once the members above exist
};

}  // namespace tolvanix::activity
