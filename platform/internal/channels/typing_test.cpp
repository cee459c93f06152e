#include "channels/typing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace tolvanix::channels {
namespace {

// Counts each chat's sends; a held chat's send blocks until it is let go.
class FakeTyper : public TypingSender {
 public:
  void SendTyping(const Config&, const std::string& chat_id) const override {
    std::unique_lock lock(mu_);
    ++sends_[chat_id];
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_.contains(chat_id); });
  }
  void Hold(const std::string& chat) {
    std::lock_guard lock(mu_);
    held_.insert(chat);
  }
  void Let(const std::string& chat) {
    std::lock_guard lock(mu_);
    held_.erase(chat);
    cv_.notify_all();
  }
  int Sends(const std::string& chat) const {
    std::lock_guard lock(mu_);
    auto it = sends_.find(chat);
    return it == sends_.end() ? 0 : it->second;
  }
  // Blocks until chat has had at least n sends (20 s at most).
  bool WaitForSends(const std::string& chat, int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sends_[chat] >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::map<std::string, int> sends_;  // guarded by mu_
  std::set<std::string> held_;                // guarded by mu_
};

TEST(TypingTicker, FirstSendComesAtOnce) {
  FakeTyper typer;
  TypingTicker ticker(std::chrono::hours(1));
  auto h = ticker.Start(typer, Context::Background(), Config::object(), "a");
  ASSERT_TRUE(typer.WaitForSends("a", 1));
}

TEST(TypingTicker, RepeatsEachChatUntilItsHandleOrContextEnds) {
  FakeTyper typer;
  TypingTicker ticker(std::chrono::milliseconds(1));
  auto a = ticker.Start(typer, Context::Background(), Config::object(), "a");
  auto b = ticker.Start(typer, Context::Background(), Config::object(), "b");
  Context ctx = Context::Background().WithCancel();
  auto c = ticker.Start(typer, ctx, Config::object(), "c");
  ASSERT_TRUE(typer.WaitForSends("a", 3));
  ASSERT_TRUE(typer.WaitForSends("b", 3));
  ASSERT_TRUE(typer.WaitForSends("c", 3));

  a.Stop();
  ctx.Cancel();
  int after_a = typer.Sends("a");
  int after_c = typer.Sends("c");  // a send under way now is the last one
  // b keeps its cadence; a and c get no send once b had a few more.
  ASSERT_TRUE(typer.WaitForSends("b", typer.Sends("b") + 3));
  EXPECT_EQ(typer.Sends("a"), after_a);
  EXPECT_LE(typer.Sends("c"), after_c + 1);
  int settled_c = typer.Sends("c");
  ASSERT_TRUE(typer.WaitForSends("b", typer.Sends("b") + 3));
  EXPECT_EQ(typer.Sends("c"), settled_c);
  EXPECT_EQ(ticker.ActiveForTest(), 1u);

  // After shutdown nothing starts.
  ticker.Stop();
  auto d = ticker.Start(typer, Context::Background(), Config::object(), "d");
  EXPECT_EQ(ticker.ActiveForTest(), 1u);
  EXPECT_EQ(typer.Sends("d"), 0);
}

TEST(TypingTicker, ASlowSendHoldsUpNoStartOrStopOfAnotherChat) {
  FakeTyper typer;
  TypingTicker ticker(std::chrono::milliseconds(1));
  typer.Hold("slow");
  auto slow = ticker.Start(typer, Context::Background(), Config::object(), "slow");
  ASSERT_TRUE(typer.WaitForSends("slow", 1));  // the sender is stuck in it now
  {
    auto fast = ticker.Start(typer, Context::Background(), Config::object(), "fast");
    EXPECT_EQ(ticker.ActiveForTest(), 2u);
  }  // stopping it did not wait for the slow send
  EXPECT_EQ(ticker.ActiveForTest(), 1u);
  EXPECT_EQ(typer.Sends("fast"), 0);
  typer.Let("slow");
  ASSERT_TRUE(typer.WaitForSends("slow", 2));
}

}  // namespace
}  // namespace tolvanix::channels
