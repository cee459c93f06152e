#include "channels/typing.h"

#include <algorithm>
#include <utility>

namespace tolvanix::channels {

TypingTicker::TypingTicker(std::chrono::milliseconds interval) : interval_(interval) {}

TypingTicker::~TypingTicker() { Stop(); }

TypingTicker::Handle& TypingTicker::Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    Stop();
    ticker_ = std::exchange(o.ticker_, nullptr);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void TypingTicker::Handle::Stop() {
  if (ticker_ != nullptr) std::exchange(ticker_, nullptr)->Remove(id_);
}

TypingTicker::Handle TypingTicker::Start(const TypingSender& typer, const Context& ctx,
                                         Config config, std::string chat_id) {
  std::lock_guard lock(mu_);
  if (stopped_) return Handle();
  uint64_t id = next_id_++;
  entries_.emplace(id, Entry{&typer, ctx, std::move(config), std::move(chat_id),
                             std::chrono::steady_clock::now()});
  ++version_;
  if (!sender_.has_value()) sender_.emplace([this](std::stop_token stop) { Run(stop); });
  changed_.notify_all();
  return Handle(this, id);
}

void TypingTicker::Remove(uint64_t id) {
  std::unique_lock lock(mu_);
  // A send under way for this chat ends first, so none is seen after the
  // exchange; sends for other chats are not waited for.
  changed_.wait(lock, [&] { return sending_ != id; });
  if (entries_.erase(id) > 0) {
    ++version_;
    changed_.notify_all();
  }
}

void TypingTicker::Stop() {
  std::optional<std::jthread> sender;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    sender = std::move(sender_);
    sender_.reset();
  }
  if (sender.has_value()) {
    sender->request_stop();
    sender->join();
  }
}

size_t TypingTicker::ActiveForTest() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void TypingTicker::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto next = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.due < b.second.due;
    });
    uint64_t seen = version_;
    auto changed = [&] { return version_ != seen; };
    if (next == entries_.end()) {
      changed_.wait(lock, stop, changed);
      continue;
    }
    if (auto due = next->second.due; due > std::chrono::steady_clock::now()) {
      // A copy: the entry may go while this waits.
      changed_.wait_until(lock, stop, due, changed);
      continue;
    }
    if (next->second.ctx.Done()) {
      entries_.erase(next);
      ++version_;
      continue;
    }
    // The entry stays while it is sent: Remove waits for sending_ to move on.
    Entry& entry = next->second;
    sending_ = next->first;
    lock.unlock();
    // Bounded by the adapter's own call time-outs; a slow chat delays only
    // this round of the others.
    entry.typer->SendTyping(entry.config, entry.chat_id);
    lock.lock();
    sending_ = 0;
    entry.due = std::chrono::steady_clock::now() + interval_;
    changed_.notify_all();
  }
}

}  // namespace tolvanix::channels
