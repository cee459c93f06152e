/*
 * Holds the channel adapters by type, sets default hooks, and offers two lenient readers of JSON
 * values that other channel code shares.
 */
#include "channels/adapter.h"

namespace tolvanix::channels {

// Gives each of these hooks a callable default: the first two do nothing and senderAllowed accepts
// every sender until it is replaced.
Registry::Registry() {
  hooks_.clearChatHistory = [](const Context&, const std::string&, const std::string&) {};
  hooks_.disableChannelByChatID = [](const Context&, const std::string&, const std::string&) {};
  hooks_.senderAllowed = [](const Context&, const std::string&, const std::string&,
                            const std::string&) { return true; };
}

// The type is read before the move empties adapter. A second adapter of the same type replaces the
// first, which ends any pointer GetAdapter gave out for it.
void Registry::Add(std::unique_ptr<ChannelAdapter> adapter) {
  std::string type = adapter->Type();
  adapters_[type] = std::move(adapter);
}

const ChannelAdapter* Registry::GetAdapter(std::string_view channel_type) const {
  auto it = adapters_.find(channel_type);
  return it == adapters_.end() ? nullptr : it->second.get();
}

jsonx::Json Registry::ListAdapters() const {
  jsonx::Json out = jsonx::Json::array();
  for (const auto& [type, a] : adapters_) {
    out.push_back({{"type", a->Type()}, {"display_name", a->DisplayName()}});
  }
  return out;
}

// A missing key, a value that is not a string and an empty string all give "", so callers can't
// tell them apart.
std::string ConfigString(const Config& config, std::string_view key) {
  if (!config.is_object()) return "";
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : "";
}

// The result refers into obj or to one shared null, so obj must outlive it.
const jsonx::Json& JsonMember(const jsonx::Json& obj, std::string_view key) {
  static const jsonx::Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

}  // namespace tolvanix::channels
