// Test support: an in-memory httpx::WebSocket that records what is written to
// it. Writes can be held to play a client that reads nothing. Unheld sends
// complete at once, inside Send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "httpx/websocket.h"

namespace tolvanix::ws::testing {

class FakeConn : public httpx::WebSocket {
 public:
  // Generous upper bound for waits, so a broken test fails instead of hanging.
  static constexpr std::chrono::seconds kWaitLimit{20};

  Result<httpx::Message> Read(const Context& ctx) override {
    auto reg = ctx.AfterFunc([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !inbox_.empty() || closed_ || ctx.Done(); });
    if (!inbox_.empty()) {
      httpx::Message m = std::move(inbox_.front());
      inbox_.pop_front();
      return m;
    }
    if (closed_) return Unavailable("websocket: closed");
    return Fail(ctx.Err().error());
  }

  Status Write(httpx::Message msg) override {
    std::unique_lock lock(mu_);
    ++writes_started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_ || closed_; });
    if (closed_) return Unavailable("websocket: closed");
    written_.push_back(std::move(msg.data));
    cv_.notify_all();
    return Ok();
  }

  void Receive(std::function<void(httpx::Message)> on_message) override {
    std::deque<httpx::Message> held;
    {
      std::lock_guard lock(mu_);
      held.swap(inbox_);
      receiver_ = on_message;
    }
    for (auto& m : held) on_message(std::move(m));
  }

  void Send(std::vector<httpx::Message> msgs, std::function<void(Status)> done) override {
    bool written = false;
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        written = true;
        ++writes_started_;
        cv_.notify_all();
        if (hold_) {
          held_.push_back({std::move(msgs), std::move(done)});
          return;
        }
        for (auto& m : msgs) written_.push_back(std::move(m.data));
      }
    }
    if (done) done(written ? Ok() : Status(Unavailable("websocket: closed")));
  }

  // The peer answers a close frame at once: the connection ends here.
  void Close(int code = 1000, std::string_view = "") override { End(code); }
  void CloseNow() override { End(0); }  // no close frame
  bool Closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void OnClose(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        on_close_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  std::string CloseReason() const override { return Closed() ? "closed" : ""; }

  // What the peer would send.
  void Inject(std::string text) {
    std::function<void(httpx::Message)> receiver;
    {
      std::lock_guard lock(mu_);
      if (!receiver_) {
        inbox_.push_back(httpx::Message::Text(std::move(text)));
        cv_.notify_all();
        return;
      }
      receiver = receiver_;
    }
    receiver(httpx::Message::Text(std::move(text)));
  }
  // Releasing completes the held sends in order.
  void Hold(bool hold) {
    std::deque<HeldSend> release;
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
      if (!hold) {
        release.swap(held_);
        for (auto& h : release) {
          for (auto& m : h.msgs) written_.push_back(std::move(m.data));
        }
      }
      cv_.notify_all();
    }
    for (auto& h : release) {
      if (h.done) h.done(Ok());
    }
  }
  // Waits until n writes have begun (true) or the wait limit passed.
  bool WaitWritesStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return writes_started_ >= n; });
  }
  // Waits until n messages were written, then returns all written so far.
  std::vector<std::string> WaitWritten(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWaitLimit, [&] { return written_.size() >= n; });
    return written_;
  }
  bool WaitClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return closed_; });
  }
  std::vector<std::string> Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  // 0 when dropped without a close frame; -1 while open.
  int CloseCode() const {
    std::lock_guard lock(mu_);
    return close_code_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<httpx::Message> inbox_;  // guarded by mu_
  std::vector<std::string> written_;  // guarded by mu_
  size_t writes_started_ = 0;         // guarded by mu_
  bool hold_ = false;                 // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  int close_code_ = -1;               // guarded by mu_
  std::vector<std::function<void()>> on_close_;  // guarded by mu_
  struct HeldSend {
    std::vector<httpx::Message> msgs;
    std::function<void(Status)> done;
  };
  std::deque<HeldSend> held_;                        // guarded by mu_
  std::function<void(httpx::Message)> receiver_;     // guarded by mu_

  void End(int code) {
    std::vector<std::function<void()>> callbacks;
    std::deque<HeldSend> failed;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      close_code_ = code;
      closed_ = true;
      callbacks.swap(on_close_);
      failed.swap(held_);
      receiver_ = nullptr;
      cv_.notify_all();
    }
    for (auto& h : failed) {
      if (h.done) h.done(Unavailable("websocket: closed"));
    }
    for (auto& fn : callbacks) fn();
  }
};

}  // namespace tolvanix::ws::testing
