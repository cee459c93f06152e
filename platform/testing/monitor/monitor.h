// Test helpers for the monitor tests: workspace rows with chosen ages,
// a recording callback, a monitor running on its own thread, and waits on
// conditions.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/postgres.h"
#include "db/redis.h"
#include "monitor/monitor.h"
#include "testing/stores.h"

namespace tolvanix::monitor::testing {

// The monitors' stores: the test stores.
inline Stores TestStores() {
  return {tolvanix::testing::TestPool(), tolvanix::testing::TestRedis()};
}

struct Row {
  std::string status = "online";
  std::optional<std::string> runtime = "langgraph";
  // Seconds since the last heartbeat; nullopt: never sent one (NULL).
  std::optional<double> heartbeat_age = 0;
  double updated_age = 0;  // seconds since updated_at
  int active_tasks = 0;
  std::optional<int> idle_minutes = std::nullopt;
  std::string id = "";  // "": a fresh UUID
};

// Inserts a workspace row; its id.
inline std::string Insert(const Row& row = {}) {
  std::string id = row.id.empty() ? tolvanix::testing::UniqueId() : row.id;
  auto r = tolvanix::testing::TestPool().Exec(
      Context(),
      "INSERT INTO workspaces (id, name, status, runtime, last_heartbeat_at, updated_at, "
      "active_tasks, hibernation_idle_minutes) VALUES ($1, $2, $3, $4, "
      "now() - make_interval(secs => $5::float8), now() - make_interval(secs => $6::float8), "
      "$7, $8)",
      id, "ws-" + id.substr(0, 8), row.status, row.runtime, row.heartbeat_age, row.updated_age,
      row.active_tasks, row.idle_minutes);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return id;
}

inline std::string StatusOf(const std::string& id) {
  auto r = tolvanix::testing::TestPool().Exec(Context(),
                                              "SELECT status FROM workspaces WHERE id = $1", id);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.has_value() && !r->empty() ? (*r)[0][0].as<std::string>() : "<no row>";
}

inline void SetStatus(const std::string& id, const std::string& status) {
  auto r = tolvanix::testing::TestPool().Exec(
      Context(), "UPDATE workspaces SET status = $2 WHERE id = $1", id, status);
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

// Polls cond until it holds or the time is up; the last answer.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    Context::Background().WaitFor(std::chrono::milliseconds(5));
  }
  return true;
}

// Records the ids a monitor hands to its callback.
class Recorder {
 public:
  std::function<void(const Context&, const std::string&)> Handler() {
    return [this](const Context&, const std::string& id) {
      std::lock_guard lock(mu_);
      calls_.push_back(id);
      cv_.notify_all();
    };
  }
  int Count(const std::string& id) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), id));
  }
  std::set<std::string> Ids() const {
    std::lock_guard lock(mu_);
    return {calls_.begin(), calls_.end()};
  }
  // Waits until id was reported at least once.
  bool WaitFor(const std::string& id, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, timeout, [&] { return std::find(calls_.begin(), calls_.end(), id) != calls_.end(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// Runs fn on its own thread with a context that the destructor cancels
// before joining.
class Background {
 public:
  explicit Background(std::function<void(const Context&)> fn)
      : ctx_(Context::Background().WithCancel()),
        thread_([this, fn = std::move(fn)] { fn(ctx_); }) {}
  ~Background() {
    ctx_.Cancel();
    thread_.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  Context ctx_;
  std::thread thread_;
};

// Counts the liveness monitor's (re)subscriptions.
class SubscribeCounter {
 public:
  std::function<void()> Hook() {
    return [this] {
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  bool WaitFor(int n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

inline db::RedisReply Redis(db::Redis& r, const std::vector<std::string>& args) {
  auto reply = r.Do(Context::Background().WithTimeout(std::chrono::seconds(10)), args);
  EXPECT_TRUE(reply.has_value()) << args[0] << ": " << reply.error().message();
  return reply.has_value() ? *reply : db::RedisReply{};
}

inline bool KeyExists(db::Redis& r, const std::string& key) {
  return Redis(r, {"EXISTS", key}).integer == 1;
}

// Shortens the key's life to 100 ms and waits until it has expired; reading
// it makes Redis expire it (and publish the expiry) at once. A TTL of 1 ms
// can already have passed when Redis checks it while setting it, and such a
// key is deleted with no "expired" event at all. Expired also counts when the
// key is back with a longer life: a liveness monitor re-arms the key of a
// workspace it has not yet marked offline.
inline void ExpireKey(db::Redis& r, const std::string& key) {
  constexpr long long kTTLms = 100;
  Redis(r, {"PEXPIRE", key, std::to_string(kTTLms)});
  EXPECT_TRUE(WaitUntil([&] {
    long long left = Redis(r, {"PTTL", key}).integer;  // -2: gone
    return left == -2 || left > kTTLms;
  })) << key
      << " never expired";
}

}  // namespace tolvanix::monitor::testing
