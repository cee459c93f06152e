// The MCP bridge: JSON-RPC 2.0 requests posted to a workspace's "/mcp" route
// answered in the HTTP response, with the catalogue of tools and the dispatch
// to them, and the keep-alive of the endpoint streams. The bridge keeps no
// per-client state: "initialize" changes nothing and every request stands
// alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "httpx/http.h"
#include "mcp/tools.h"

namespace tolvanix::mcp {

inline constexpr char kProtocolVersion[] = "2024-11-05";
inline constexpr std::chrono::seconds kPingPeriod{30};

// The catalogue "tools/list" answers, in its fixed order; "send_message_to_user"
// only while TOLVANIX_MCP_ALLOW_SEND_MESSAGE is exactly "true" (read now).
jsonx::Json ToolList();

struct RPCAnswer {
  int http_status = 200;
  jsonx::Json body;
};

// The answer of a call whose tool waits on an agent: calling it with done
// starts the wait, and done runs once with the answer, on the client's thread
// (so it must not block) or before the call returns.
using LaterAnswer = std::function<void(std::function<void(RPCAnswer)>)>;

// One posted body: 400 with -32700 when it is not a JSON object of the
// request's shape (a batch array included), else 200 with the response
// object, its error inside when the method or the tool failed; a
// "delegate_task" that passed its checks answers later.
std::variant<RPCAnswer, LaterAnswer> Call(const Context& ctx, Tools& tools,
                                          std::string_view workspace_id, std::string_view body);

// Writes ": ping" to every open endpoint stream once per period, from one
// thread for all of them, so an open stream holds no thread of its own.
class Pinger {
 public:
  explicit Pinger(std::chrono::milliseconds period = kPingPeriod);
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Keeps the stream alive until it closes.
  void Add(httpx::Deferred stream);

 private:
  void Loop(std::stop_token stop);

  const std::chrono::milliseconds period_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<httpx::Deferred> streams_;  // guarded by mu_
  std::jthread thread_;                   // last: stopped and joined first
};

}  // namespace tolvanix::mcp
