// TTLCache keeps answers for a fixed time after each was stored, at most
// max_entries of them. It knows nothing of the source: whoever changes what
// an answer was read from forgets it (db::RowCache does that for database
// rows, from the database's own announcements).
//
// A reader takes Generation() before it asks the source and hands it to Put:
// a Forget or Clear in between makes that Put a no-op, so an answer read
// before a change cannot be stored after it.
#pragma once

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

  uint64_t Generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }

  std::optional<V> Get(std::string_view key) const {
    if (ttl_ <= Clock::duration::zero()) return std::nullopt;
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }

  void Put(std::string_view key, V value, uint64_t generation) {
    if (ttl_ <= Clock::duration::zero()) return;
    auto now = Clock::now();
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
    if (entries_.size() >= max_entries_ && entries_.find(key) == entries_.end()) {
      std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
      if (entries_.size() >= max_entries_) entries_.clear();  // full of live entries: start over
    }
    entries_.insert_or_assign(std::string(key), Entry{std::move(value), now + ttl_});
  }

  // Forgets one entry; reads under way for any key are not stored afterwards.
  void Forget(std::string_view key) {
    std::lock_guard lock(mu_);
    ++generation_;
    if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
  }

  void Clear() {
    std::lock_guard lock(mu_);
    ++generation_;
    entries_.clear();
  }

 private:
  struct Entry {
    V value;
    Clock::time_point expires;
  };
  const Clock::duration ttl_;
  const size_t max_entries_;
  mutable std::mutex mu_;
  uint64_t generation_ = 0;                                                     // guarded by mu_
  std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> entries_;  // guarded by mu_
};

}  // namespace tolvanix
