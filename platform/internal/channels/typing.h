// The typing indicator of every waiting chat exchange, shown by one sender
// thread: an exchange waiting on its agent costs an entry in a table, not a
// thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/context.h"
#include "channels/adapter.h"

namespace tolvanix::channels {

class TypingTicker {
 public:
  // Each chat gets its typing at once and then every interval after its
  // last send ended.
  explicit TypingTicker(std::chrono::milliseconds interval);
  // Stop().
  ~TypingTicker();
  TypingTicker(const TypingTicker&) = delete;
  TypingTicker& operator=(const TypingTicker&) = delete;

  // Ends one chat's typing when it is stopped or destroyed; no send for the
  // chat starts after that, and one under way has ended.
  class Handle {
   public:
    Handle() = default;
    Handle(Handle&& o) noexcept { *this = std::move(o); }
    Handle& operator=(Handle&& o) noexcept;
    ~Handle() { Stop(); }
    void Stop();

   private:
    friend class TypingTicker;
    Handle(TypingTicker* ticker, uint64_t id) : ticker_(ticker), id_(id) {}
    TypingTicker* ticker_ = nullptr;
    uint64_t id_ = 0;
  };

  // Shows typing in chat_id until the handle ends or ctx ends. Never blocks
  // on a send: the sender thread (started by the first call) does them.
  // typer must outlive the handle.
  [[nodiscard]] Handle Start(const TypingSender& typer, const Context& ctx, Config config,
                             std::string chat_id);
  // Ends the sender thread after the send under way; later Starts send nothing.
  void Stop();

  // Tests: the chats shown as typing now.
  size_t ActiveForTest() const;

 private:
  struct Entry {
    const TypingSender* typer;
    Context ctx;
    Config config;
    std::string chat_id;
    std::chrono::steady_clock::time_point due;
  };
  void Run(std::stop_token stop);
  void Remove(uint64_t id);

  const std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;  // entries_ or sending_ changed
  std::map<uint64_t, Entry> entries_;    // guarded by mu_
  uint64_t next_id_ = 1;                 // guarded by mu_
  uint64_t sending_ = 0;                 // guarded by mu_: the entry being sent, 0 for none
  uint64_t version_ = 0;                 // guarded by mu_: bumped by every Start and Remove
  bool stopped_ = false;                 // guarded by mu_
  std::optional<std::jthread> sender_;   // guarded by mu_
};

}  // namespace tolvanix::channels
