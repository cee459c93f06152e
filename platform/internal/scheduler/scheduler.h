// The cron scheduler: every tick it reads the enabled schedules that are due
// and prompts each one's workspace through the A2A proxy (a busy workspace is
// skipped), records the outcome on the schedule row and as a "cron_run"
// activity row, announces it, and posts the agent's reply text to the
// workspace's chat channels. An agent that keeps answering nothing is marked
// "stale". The table workspace_schedules belongs to this package; the
// schedules API and the organisation importer compute fire times with
// cron::ComputeNextRun.
//
// Nothing claims a row while it fires: a tick ends only after its fires have
// written their next fire time, and ticks never overlap, so one process never
// fires a schedule twice at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "a2a/proxy.h"
#include "base/context.h"
#include "db/postgres.h"
#include "events/broadcaster.h"
#include "supervised/supervised.h"

namespace tolvanix::channels {
class Manager;
}

namespace tolvanix::scheduler {

inline constexpr std::chrono::seconds pollInterval{30};
inline constexpr int batchLimit = 50;     // due schedules read per tick
inline constexpr int maxConcurrent = 10;  // fires in flight at once within a tick
inline constexpr std::chrono::seconds fireTimeout{300};
inline constexpr std::chrono::seconds pulseInterval{10};
inline constexpr std::chrono::seconds replyPostTimeout{30};
inline constexpr int emptyReplyLimit = 3;  // empty "ok" replies in a row that make "stale"
inline constexpr size_t promptCut = 200;   // longer prompts are cut in the activity row

// What the scheduler uses of the channel manager.
class ChannelBroadcaster {
 public:
  virtual ~ChannelBroadcaster() = default;
  virtual void BroadcastToWorkspaceChannels(const Context& ctx, const std::string& workspace_id,
                                            std::string text) = 0;
  // A preamble of recent chat messages, or "".
  virtual std::string FetchWorkspaceChannelContext(const Context& ctx,
                                                   const std::string& workspace_id) = 0;
};

// The channel manager seen through ChannelBroadcaster; the manager must
// outlive it.
class ManagerChannels : public ChannelBroadcaster {
 public:
  explicit ManagerChannels(channels::Manager& manager) : manager_(manager) {}
  void BroadcastToWorkspaceChannels(const Context& ctx, const std::string& workspace_id,
                                    std::string text) override;
  std::string FetchWorkspaceChannelContext(const Context& ctx,
                                           const std::string& workspace_id) override;

 private:
  channels::Manager& manager_;
};

// A reply body that says nothing: zero bytes, or one holding the "(no
// response generated)" marker or an empty "text" member (raw substring test).
bool isEmptyResponse(std::string_view body);
// The first non-empty "text" of result.parts, or "".
std::string extractResponseSummary(std::string_view body);
// s itself up to promptCut bytes, else its first 197 bytes (fewer, to end on
// a whole UTF-8 character) followed by "...".
std::string truncate(std::string_view s);

struct SchedulerDeps {
  a2a::Proxy& proxy;
  db::Pool& pool;
  events::EventRecorder* broadcaster = nullptr;  // null: no events
  // The time the scheduler takes as now (due query, fire times, run columns).
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
  std::chrono::milliseconds tick_interval = pollInterval;
};

class Scheduler {
 public:
  explicit Scheduler(SchedulerDeps deps);
  // Waits for reply posts still running (each bounded by replyPostTimeout).
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Before Start; read without a lock afterwards. Null: no channel context
  // and no reply posts.
  void SetChannels(ChannelBroadcaster* channels) { channels_ = channels; }

  // The body of the supervised task "scheduler": repairs, then ticks every
  // tick interval (the first one interval after the start) until ctx ends.
  void Start(const Context& ctx);

  // Gives every enabled schedule without a next fire time its next one.
  void repairNullNextRunAt(const Context& ctx);
  // One tick as Start runs it, in the caller; returns once its fires ended.
  void RunOnceForTest(const Context& ctx) { periodic_.RunOnceForTest(ctx); }
  // Tests: blocks until the reply posts started so far have ended.
  void WaitForRepliesForTest() { posts_.WaitIdle(); }

 private:
  struct scheduleRow {
    std::string ID, WorkspaceID, Name, CronExpr, Timezone, Prompt;
  };

  void GuardedTick(const Context& ctx);
  void tick(const Context& ctx);
  void fireSchedule(const Context& ctx, const scheduleRow& s);
  void fire(const Context& ctx, const scheduleRow& s);
  void recordSkipped(const Context& ctx, const scheduleRow& s, int active_tasks);
  // The next fire time after now as text for the database, or nullopt (the
  // row keeps its value) when the expression or zone no longer computes;
  // `where` names the caller in the log line.
  std::optional<std::string> NextRunText(const scheduleRow& s, std::string_view where);

  SchedulerDeps deps_;
  ChannelBroadcaster* channels_ = nullptr;
  supervised::Periodic periodic_;
  supervised::TaskSet posts_;  // reply posts, on contexts of their own
};

}  // namespace tolvanix::scheduler
