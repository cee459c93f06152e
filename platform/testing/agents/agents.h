// Test-only fakes for the proxy's tests (a2a and handlers): agents served on
// loopback that answer, stall, reset or cut their answers, workspace rows
// that point at them, and a recorder of the events the proxy pushes.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "db/keys.h"
#include "db/postgres.h"
#include "events/broadcaster.h"
#include "httpx/router.h"
#include "httpx/server.h"
#include "provisioner/provisioner.h"
#include "registry/workspaces.h"
#include "testing/stores.h"

namespace tolvanix::a2a::testing {

// The bound on every wait of these tests: a broken pipeline fails the test.
inline constexpr std::chrono::seconds kWait{20};

// What an agent received.
struct Received {
  std::string body;
  std::string content_type;
  std::string workspace_header;
  std::string authorization;
};

// An agent on an httpx server at 127.0.0.1:0. It answers with `reply`
// (default: 200 and {"result": {"echo": <request body>}}). Stall() makes it
// hold every request until the agent is destroyed or the caller goes away.
class FakeAgent {
 public:
  using Reply = std::function<void(const httpx::Request&, httpx::Response&)>;

  FakeAgent() : FakeAgent(nullptr) {}
  explicit FakeAgent(Reply reply) : reply_(std::move(reply)) {
    engine_.POST("/", [this](httpx::Request& req, httpx::Response& res) { Serve(req, res); });
    engine_.POST("/*rest", [this](httpx::Request& req, httpx::Response& res) { Serve(req, res); });
    server_ = std::make_unique<httpx::Server>(engine_);
    auto st = server_->Start("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  ~FakeAgent() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.reset();
  }

  // An agent that answers the given status and body.
  static std::unique_ptr<FakeAgent> Answering(int status, std::string body) {
    return std::make_unique<FakeAgent>([status, body](const httpx::Request&, httpx::Response& res) {
      res.Text(status, body, "text/plain");
    });
  }

  void Stall() { stall_ = true; }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Blocks until at least n requests have arrived.
  bool WaitForRequests(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return received_.size() >= n; });
  }

 private:
  void Serve(httpx::Request& req, httpx::Response& res) {
    {
      std::lock_guard lock(mu_);
      received_.push_back({req.body, req.headers.Get("Content-Type"),
                           req.headers.Get("X-Workspace-ID"), req.headers.Get("Authorization")});
    }
    cv_.notify_all();
    if (stall_) {
      // The wake-up takes mu_, and dropping its registration waits for a
      // wake-up under way: the registration lives outside the lock.
      auto wake = req.ctx.AfterFunc([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_ || req.ctx.Done(); });
      }
      res.Error(503, "released");
      return;
    }
    if (reply_) return reply_(req, res);
    jsonx::Json echo = jsonx::Json::parse(req.body, nullptr, false);
    res.Json(200, {{"result", {{"echo", echo}}}});
  }

  Reply reply_;
  std::atomic<bool> stall_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;  // guarded by mu_
  bool released_ = false;           // guarded by mu_
  httpx::Engine engine_;
  std::unique_ptr<httpx::Server> server_;  // last: stops before the rest goes
};

// A raw TCP peer on 127.0.0.1:0: for each connection it reads the request
// head, then writes `reply` (may be empty) and either closes or resets.
class RawPeer {
 public:
  enum class End { kClose, kReset };

  RawPeer(std::string reply, End end) : reply_(std::move(reply)), end_(end) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RawPeer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Loop() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (!reply_.empty()) ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      if (end_ == End::kReset) {
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      ::close(c);
    }
  }

  std::string reply_;
  End end_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The Docker provisioner's container check, answered by the test.
class FakeContainers : public provisioner::ContainerChecker {
 public:
  provisioner::RunningState IsRunning(const Context&, std::string_view) override {
    ++calls;
    return state;
  }
  provisioner::RunningState state;
  std::atomic<int> calls{0};
};

// Records the automatic restarts the proxy starts.
class RestartRecorder : public registry::Restarter {
 public:
  void RestartByID(const std::string& id, registry::RestartTrigger) override {
    std::lock_guard lock(mu_);
    ids_.push_back(id);
  }
  std::vector<std::string> Ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;  // guarded by mu_
};

struct Workspace {
  std::string url = "";
  std::string status = "online";
  std::optional<std::string> runtime = "external";
  std::optional<std::string> parent = std::nullopt;
  std::optional<int64_t> budget_limit = std::nullopt;
  std::optional<int64_t> monthly_spend = std::nullopt;
  std::string name = "";  // "" for "agent-" and the id's first 8 characters
};

// A workspace row pointing at an agent (no Redis entry: the proxy caches
// the URL itself); its id.
inline std::string AddWorkspace(const Workspace& w) {
  std::string id = tolvanix::testing::UniqueId();
  std::optional<std::string> url;
  if (!w.url.empty()) url = w.url;
  auto r = tolvanix::testing::TestPool().Exec(
      Context(),
      "INSERT INTO workspaces (id, name, status, runtime, parent_id, url, budget_limit, "
      "monthly_spend) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      id, w.name.empty() ? "agent-" + id.substr(0, 8) : w.name, w.status, w.runtime, w.parent, url,
      w.budget_limit, w.monthly_spend);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  db::ClearWorkspaceKeys(tolvanix::testing::TestRedis(), Context(), id);
  return id;
}

inline std::string StatusOf(const std::string& id) {
  auto r = tolvanix::testing::TestPool().Exec(Context(),
                                              "SELECT status FROM workspaces WHERE id = $1", id);
  EXPECT_TRUE(r.has_value() && r->size() == 1);
  return r.has_value() && r->size() == 1 ? (*r)[0][0].as<std::string>() : "";
}

// One stored activity row, as the columns read back.
struct Row {
  std::optional<std::string> source_id, target_id, method, summary, request_body, response_body,
      error_detail;
  std::string activity_type, status;
  std::optional<int64_t> duration_ms;
};

inline std::vector<Row> ActivityRows(const std::string& workspace_id) {
  auto r = tolvanix::testing::TestPool().Exec(
      Context(),
      "SELECT activity_type, source_id, target_id, method, summary, request_body::text, "
      "response_body::text, duration_ms, status, error_detail FROM activity_logs "
      "WHERE workspace_id = $1 ORDER BY created_at",
      workspace_id);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  std::vector<Row> rows;
  if (!r.has_value()) return rows;
  auto opt = [](const pqxx::field& f) {
    return f.is_null() ? std::nullopt : std::optional<std::string>(f.as<std::string>());
  };
  for (const auto& row : *r) {
    Row out;
    out.activity_type = row[0].as<std::string>();
    out.source_id = opt(row[1]);
    out.target_id = opt(row[2]);
    out.method = opt(row[3]);
    out.summary = opt(row[4]);
    out.request_body = opt(row[5]);
    out.response_body = opt(row[6]);
    if (!row[7].is_null()) out.duration_ms = row[7].as<int64_t>();
    out.status = row[8].is_null() ? "" : row[8].as<std::string>();
    out.error_detail = opt(row[9]);
    rows.push_back(std::move(out));
  }
  return rows;
}

// The events pushed for one workspace, through its server-sent event queue.
class EventLog {
 public:
  EventLog(events::Broadcaster& b, const std::string& workspace_id)
      : sub_(b.SubscribeSSE(workspace_id)) {}
  ~EventLog() { sub_.cancel(); }

  // The next event of that type (others are kept for later calls), or nullopt
  // when none arrives in time.
  std::optional<models::WSMessage> Next(const std::string& type) {
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (it->event == type) {
        auto m = *it;
        seen_.erase(it);
        return m;
      }
    }
    Context ctx = Context().WithTimeout(kWait);
    while (auto m = sub_.queue->Next(ctx)) {
      if (m->event == type) return m;
      seen_.push_back(*m);
    }
    return std::nullopt;
  }
  // Every event that has arrived so far, of that type.
  size_t Count(const std::string& type) {
    while (sub_.queue->size() > 0) seen_.push_back(*sub_.queue->Next(Context()));
    size_t n = 0;
    for (const auto& m : seen_) n += m.event == type ? 1 : 0;
    return n;
  }

 private:
  events::SSESubscription sub_;
  std::vector<models::WSMessage> seen_;
};

}  // namespace tolvanix::a2a::testing
