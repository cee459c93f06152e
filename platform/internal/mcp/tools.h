// The eight tools an agent reaches through the MCP bridge, each run for the
// workspace of the bridge's path (the caller). They work on the database and
// on the agents directly: the delegation tools post to the target's URL
// followed by "/a2a" themselves, without the A2A proxy's budget check,
// wake-up, activity rows or delegation rows, and only they consult the access
// rule.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"
#include "db/redis.h"
#include "events/broadcaster.h"
#include "httpx/client.h"
#include "registry/access.h"
#include "supervised/supervised.h"

namespace tolvanix::mcp {

// The wait of "delegate_task" for the target's answer.
inline constexpr std::chrono::seconds kCallTimeout{30};
// The whole background delivery of "delegate_task_async".
inline constexpr std::chrono::seconds kAsyncCallTimeout{8};
// Where "delegate_task" cuts the target's answer.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

// The text of an agent's A2A answer: "[error] " + a JSON-RPC error's message,
// the first text part of the first artifact, else of the message, else the
// result's compact JSON; the answer itself when it is none of these.
std::string ExtractA2AText(std::string_view answer);

class Tools {
 public:
  // The result of a tool that waits on an agent: calling it with done starts
  // the post, which holds no thread while the agent works; done runs once
  // with the result, on the client's thread (so it must not block) or before
  // the call returns.
  using Done = std::function<void(Result<std::string>)>;
  using Later = std::function<void(Done)>;
  // A tool's result text, or the wait that will produce it.
  using Outcome = std::variant<std::string, Later>;

  struct Options {
    bool in_docker = false;  // whether this server runs inside a container
  };
  // The objects are the process's and outlive the tools. Background URL
  // look-ups still queued when the tools go are run first (each is bounded
  // by kAsyncCallTimeout from its call); the posts in flight on the forwards
  // client hold nothing of the tools.
  // The pool is the access rule's; forwards carries both delegation tools.
  Tools(registry::AccessRule& access, db::Redis& redis, events::Broadcaster& broadcaster,
        httpx::AsyncClient& forwards, Options opts);
  ~Tools();

  // Runs the named tool for the caller: the result text (or, for
  // "delegate_task", the wait for it), or the error whose text the bridge
  // answers; "unknown tool: <name>" for a name it lacks.
  Result<Outcome> Dispatch(const Context& ctx, std::string_view caller, std::string_view name,
                           const jsonx::Json& args);

  Result<std::string> ListPeers(const Context& ctx, std::string_view caller);
  Result<std::string> GetWorkspaceInfo(const Context& ctx, std::string_view caller);
  // The checks and the target's URL now; the post, bounded by timeout and
  // ended when ctx is cancelled, once the result is started.
  Result<Later> DelegateTask(const Context& ctx, std::string_view caller, const jsonx::Json& args,
                             std::chrono::milliseconds timeout);
  Result<std::string> DelegateTaskAsync(const Context& ctx, std::string_view caller,
                                        const jsonx::Json& args);
  Result<std::string> CheckTaskStatus(const Context& ctx, std::string_view caller,
                                      const jsonx::Json& args);
  Result<std::string> SendMessageToUser(const Context& ctx, std::string_view caller,
                                        const jsonx::Json& args);
  Result<std::string> CommitMemory(const Context& ctx, std::string_view caller,
                                   const jsonx::Json& args);
  Result<std::string> RecallMemory(const Context& ctx, std::string_view caller,
                                   const jsonx::Json& args);

  // The URL of the target's agent: the cached container-network URL (inside a
  // container), the cached URL, else the stored one; a loopback URL is
  // rewritten to the container-network one when this server runs in a
  // container.
  Result<std::string> ResolveURL(const Context& ctx, std::string_view target);

  // Blocks until no background URL look-up is queued or running (tests).
  void WaitIdle();

 private:
  Result<std::pair<std::string, std::string>> CheckedTarget(const Context& ctx,
                                                            std::string_view caller,
                                                            const jsonx::Json& args);
  std::string LoopbackRule(std::string_view target, std::string url) const;

  registry::AccessRule& access_;
  db::Pool& pool_;
  db::Redis& redis_;
  events::Broadcaster& broadcaster_;
  const Options opts_;
  // Carries both delegation tools' posts; no time-out of its own: the
  // context's deadline bounds each one.
  httpx::AsyncClient& forwards_;
  supervised::WorkQueue background_;  // the async deliveries' URL look-ups; destroyed first
};

}  // namespace tolvanix::mcp
