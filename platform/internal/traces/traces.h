// A workspace's newest traces, read from the tracing service's public API
// and relayed as they come.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpx/client.h"

namespace tolvanix::traces {

// LANGFUSE_HOST (base URL, scheme included, used unchanged), LANGFUSE_PUBLIC_KEY
// and LANGFUSE_SECRET_KEY, read once at start-up. The keys are secrets: they
// go only into the Authorization header, never into a log line or an answer.
struct Settings {
  std::string host = "";
  std::string public_key = "";
  std::string secret_key = "";
};

// The client the service is reached with: 10 seconds per exchange.
httpx::ClientOptions ClientOptions(std::string no_proxy);

// The most of the service's answer that is relayed; the rest is cut.
inline constexpr size_t kMaxAnswerBytes = 10 << 20;

struct Relay {
  int status = 200;
  std::string body = "[]";
  std::string content_type = "application/json";
};

class Service {
 public:
  Service(Settings settings, httpx::Client client)
      : settings_(std::move(settings)), client_(std::move(client)) {}

  // The 20 newest traces tagged with the workspace id: the service's status
  // and body as application/json. An empty array (200) when a setting is
  // missing (nothing is sent) or the service cannot be reached (logged);
  // kInternal "failed to create request" when the host makes no request.
  Result<Relay> List(const Context& ctx, const std::string& workspace_id);

 private:
  const Settings settings_;
  httpx::Client client_;
};

}  // namespace tolvanix::traces
