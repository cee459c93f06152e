// TTLCache keeps answers for a fixed time after each was stored, at most
// max_entries of them. It knows nothing of the source: whoever changes what
// an answer was read from forgets it (db::RowCache does that for database
// rows, from the database's own announcements).
//
// A reader takes TicketFor(key) before it asks the source and hands it to
// Put: a Forget of that key (or of another key sharing its stripe) or a
// Clear in between makes that Put a no-op, so an answer read before a change
// cannot be stored after it. Forgetting one key leaves readers of most other
// keys undisturbed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tolvanix {

// Lets string-keyed maps be searched with a string_view without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename V>
class TTLCache {
 public:
  using Clock = std::chrono::steady_clock;

  TTLCache(Clock::duration ttl, size_t max_entries) : ttl_(ttl), max_entries_(max_entries) {}

  struct Ticket {
    uint64_t epoch = 0;   // Clears so far
    uint64_t stripe = 0;  // Forgets of the key's stripe so far
  };
  Ticket TicketFor(std::string_view key) const {
    std::lock_guard lock(mu_);
    return {epoch_, stripes_[StripeOf(key)]};
  }

  std::optional<V> Get(std::string_view key) const {
    if (ttl_ <= Clock::duration::zero()) return std::nullopt;
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }

  void Put(std::string_view key, V value, Ticket ticket) {
    if (ttl_ <= Clock::duration::zero()) return;
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (ticket.epoch != epoch_ || ticket.stripe != stripes_[StripeOf(key)]) return;
    if (entries_.size() >= max_entries_ && entries_.find(key) == entries_.end()) {
      std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
      if (entries_.size() >= max_entries_) entries_.clear();  // full of live entries: start over
    }
    entries_.insert_or_assign(std::string(key), Entry{std::move(value), now + ttl_});
  }

  // Forgets one entry; reads under way for it (and for the other keys of
  // its stripe) are not stored afterwards.
  void Forget(std::string_view key) {
    std::lock_guard lock(mu_);
    ++stripes_[StripeOf(key)];
    if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
  }

  // Forgets everything; no read under way is stored afterwards.
  void Clear() {
    std::lock_guard lock(mu_);
    ++epoch_;
    entries_.clear();
  }

 private:
  struct Entry {
    V value;
    Clock::time_point expires;
  };
  static constexpr size_t kStripes = 64;
  static size_t StripeOf(std::string_view key) { return StringHash{}(key) % kStripes; }

  const Clock::duration ttl_;
  const size_t max_entries_;
  mutable std::mutex mu_;
  uint64_t epoch_ = 0;                                                           // guarded by mu_
  std::array<uint64_t, kStripes> stripes_{};                                     // guarded by mu_
  std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> entries_;  // guarded by mu_
};

}  // namespace tolvanix
