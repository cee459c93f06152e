// Test-only: the proxy, broadcaster and channel manager over the test stores,
// for the tests of the manager, its adapters and what posts through it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "a2a/proxy.h"
#include "base/log.h"
#include "channels/adapter.h"
#include "channels/manager.h"
#include "channels/outbound.h"
#include "registry/access.h"
#include "testing/agents/agents.h"
#include "testing/events.h"
#include "testing/stores.h"

namespace tolvanix::testing {

// A fixture adds its adapters to registry_ in SetUp and then calls
// BuildManager(): the manager binds the registry's hooks as it is made.
// TearDown stops the manager while the fixture's own fakes still run, then
// checks that no log line carried one of secrets_.
class ChatStackTest : public BroadcasterTest {
 protected:
  void SetUp() override {
    BroadcasterTest::SetUp();
    if (HasFatalFailure()) return;
    proxy_.emplace(a2a::ProxyDeps{.broadcaster = &*broadcaster_,
                                  .pool = TestPool(),
                                  .redis = TestRedis(),
                                  .access = access_,
                                  .in_docker = false});
  }
  void BuildManager() {
    manager_.emplace(channels::ManagerDeps{.proxy = &*proxy_,
                                           .broadcaster = &*broadcaster_,
                                           .pool = &TestPool(),
                                           .redis = &TestRedis(),
                                           .registry = registry_});
  }
  void TearDown() override {
    manager_.reset();
    proxy_.reset();
    hub_.Close();
    for (const auto& l : log_.Lines()) {
      for (const auto& s : secrets_) EXPECT_EQ(l.find(s), std::string::npos) << l;
    }
  }

  // For what the manager's tasks change: true once cond holds (30 s at most).
  static bool WaitUntil(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
  }
  // Captured log lines that start with prefix.
  size_t Lines(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& l : log_.Lines()) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // An agent that answers every message with a text part.
  static std::unique_ptr<a2a::testing::FakeAgent> Replying(std::string text) {
    return std::make_unique<a2a::testing::FakeAgent>(
        [text](const httpx::Request&, httpx::Response& res) {
          res.Json(200, {{"result",
                          {{"parts", jsonx::Json::array({{{"kind", "text"}, {"text", text}}})}}}});
        });
  }

  logx::Capture log_;
  std::vector<std::string> secrets_;  // texts no log line may hold
  registry::AccessRule access_{TestPool()};
  std::optional<a2a::Proxy> proxy_;
  channels::Outbound outbound_;
  channels::Registry registry_;
  std::optional<channels::Manager> manager_;
};

}  // namespace tolvanix::testing
