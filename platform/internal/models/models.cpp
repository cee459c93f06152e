#include "models/models.h"

#include "base/json.h"

namespace tolvanix::models {

Result<std::string> Marshal(const WSMessage& msg) {
  std::string_view payload = msg.payload.empty() ? std::string_view("null") : msg.payload;
  if (!jsonx::Json::accept(payload)) return InvalidArgument("payload is not valid JSON");
  // Built by hand: the key order is part of the wire form and the payload
  // goes out byte for byte as given.
  std::string out = R"({"event":)";
  out += jsonx::Dump(msg.event);
  out += R"(,"workspace_id":)";
  out += jsonx::Dump(msg.workspace_id);
  out += R"(,"timestamp":")";
  out += timefmt::RFC3339Nano(msg.timestamp);
  out += R"(","payload":)";
  out += payload;
  out += '}';
  return out;
}

}  // namespace tolvanix::models
