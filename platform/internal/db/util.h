// Small helpers of the package: secrets out of error texts, and the
// process-wide handles.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvanix::db::internal {

// The password of "scheme://user:password@host..." in its written (possibly
// percent-encoded) form; empty when there is none.
std::string_view UrlPassword(std::string_view url);

// msg with every occurrence of secret replaced by "xxxxx" (nothing to do for
// an empty secret).
std::string Redact(std::string msg, std::string_view secret);

// Publishes obj in slot for the rest of the process. A replaced object stays
// alive as well, since callers may still hold a reference to it. Start-up
// only: not meant to race with itself.
template <typename T>
void PublishForever(std::atomic<T*>& slot, std::unique_ptr<T> obj) {
  static auto* retired = new std::vector<T*>();
  T* old = slot.exchange(obj.release(), std::memory_order_acq_rel);
  if (old != nullptr) retired->push_back(old);
}

}  // namespace tolvanix::db::internal
