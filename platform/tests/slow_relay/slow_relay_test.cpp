// The real server binary relays messages to an agent that answers only when
// the test lets it: waiting relays hold no worker, so /health answers while
// they wait; a caller that hangs up ends its forward; and a shutdown with
// relays still waiting exits cleanly within its limit.
#include <gtest/gtest.h>

#include <csignal>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "httpx/client.h"
#include "httpx/router.h"
#include "httpx/server.h"
#include "testing/process/process.h"
#include "testing/stores.h"

namespace tolvanix::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 60s;
// Fewer workers than waiting relays: were each waiting relay to hold one,
// only that many would ever reach the agent.
constexpr int kWorkers = 4;
constexpr int kRelays = 48;

// An agent that keeps every message waiting until Release; it records when a
// caller's connection goes away.
class SlowAgent {
 public:
  SlowAgent() {
    engine_.POST("/", [this](httpx::Request&, httpx::Response& res) {
      httpx::Deferred d = res.Defer();
      d.OnClose([this] {
        std::lock_guard lock(mu_);
        ++closed_;
        cv_.notify_all();
      });
      std::lock_guard lock(mu_);
      waiting_.push_back(std::move(d));
      cv_.notify_all();
    });
    server_ = std::make_unique<httpx::Server>(engine_);
    EXPECT_TRUE(server_->Start("127.0.0.1:0").has_value());
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/"; }

  bool WaitFor(size_t waiting, size_t closed) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait,
                        [&] { return waiting_.size() >= waiting && closed_ >= closed; });
  }
  void Release() {
    std::vector<httpx::Deferred> all;
    {
      std::lock_guard lock(mu_);
      all.swap(waiting_);
    }
    for (auto& d : all) d.Json(200, {{"result", {{"ok", true}}}});
  }

 private:
  httpx::Engine engine_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<httpx::Deferred> waiting_;  // guarded by mu_
  size_t closed_ = 0;                     // guarded by mu_
  std::unique_ptr<httpx::Server> server_;
};

class SlowRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RequireStores());
    Process::Env env = ServerEnv(Stores()->database_url, Stores()->redis_url);
    std::string port = env["PORT"];
    base_url_ = "http://127.0.0.1:" + port;
    admin_token_ = "admin-" + UniqueId();
    env["ADMIN_TOKEN"] = admin_token_;
    env["TOLVANIX_HTTP_MAX_WORKERS"] = std::to_string(kWorkers);
    env["TOLVANIX_SHUTDOWN_TIMEOUT"] = "2s";
    auto server = Process::Start(TOLVANIX_SERVER_BIN, env, TOLVANIX_SOURCE_DIR);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->WaitForLine("Platform starting on :" + port, kWait));
    for (int i = 0; i < 400; ++i) {
      auto h = client_.Do(Context().WithTimeout(2s), {.url = base_url_ + "/health"});
      if (h.has_value() && h->status == 200) break;
      std::this_thread::sleep_for(25ms);
    }
    target_ = Admin("POST", "/workspaces",
                    {{"name", "slow-" + UniqueId().substr(0, 8)}, {"external", true}, {"url", agent_.URL()}});
    ASSERT_FALSE(target_.empty());
  }

  std::string Admin(const std::string& method, const std::string& path, const jsonx::Json& body) {
    auto r = client_.Do(Context().WithTimeout(kWait),
                        {.method = method,
                         .url = base_url_ + path,
                         .headers = {{"Content-Type", "application/json"},
                                     {"Authorization", "Bearer " + admin_token_}},
                         .body = jsonx::Dump(body)});
    EXPECT_TRUE(r.has_value() && r->status < 300) << path;
    if (!r.has_value()) return "";
    return jsonx::GetString(jsonx::Parse(r->body).value_or(jsonx::Json()), "id");
  }

  // Starts a relay from the canvas (no caller id); done gets its status.
  void Relay(const Context& ctx, std::function<void(Status, int)> done) {
    callers_.Do(ctx,
                {.method = "POST",
                 .url = base_url_ + "/workspaces/" + target_ + "/a2a",
                 .headers = {{"Content-Type", "application/json"}},
                 .body = R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{}})"},
                [done = std::move(done)](Status st, httpx::ClientResponse r) {
                  done(std::move(st), r.status);
                });
  }

  int Health() {
    auto h = client_.Do(Context().WithTimeout(kWait), {.url = base_url_ + "/health"});
    return h.has_value() ? h->status : 0;
  }

  SlowAgent agent_;
  httpx::Client client_;
  httpx::AsyncClient callers_{{}, 2};
  std::unique_ptr<Process> server_;
  std::string base_url_, admin_token_, target_;
};

TEST_F(SlowRelayTest, WaitingRelaysLeaveTheServerAnsweringAndEndWithTheirCaller) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> statuses;  // guarded by mu
  for (int i = 0; i < kRelays; ++i) {
    Relay(Context(), [&](Status st, int status) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      std::lock_guard lock(mu);
      statuses.push_back(status);
      cv.notify_all();
    });
  }
  ASSERT_TRUE(agent_.WaitFor(kRelays, 0));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Health(), 200);

  // A caller that hangs up mid-wait: the agent sees its forward go.
  Context gone = Context().WithCancel();
  std::promise<void> canceled;
  Relay(gone, [&](Status, int) { canceled.set_value(); });
  ASSERT_TRUE(agent_.WaitFor(kRelays + 1, 0));
  gone.Cancel();
  canceled.get_future().wait();
  EXPECT_TRUE(agent_.WaitFor(kRelays + 1, 1));

  agent_.Release();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return statuses.size() == kRelays; }));
  for (int s : statuses) EXPECT_EQ(s, 200);
}

TEST_F(SlowRelayTest, ShutdownWithRelaysWaitingExitsZeroWithinTheLimit) {
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) Relay(Context(), [&](Status, int) { ++ended; });
  ASSERT_TRUE(agent_.WaitFor(8, 0));
  auto start = std::chrono::steady_clock::now();
  server_->Signal(SIGTERM);
  auto code = server_->Wait(kWait);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // The limit is 2 s; the rest of the exit takes far less than the margin.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(agent_.WaitFor(8, 8));  // every forward was ended
}

}  // namespace
}  // namespace tolvanix::testing
