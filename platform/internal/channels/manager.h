// The channel manager: each chat message becomes an A2A message to the
// channel's workspace (with the chat's recent history) and the agent's reply
// goes back to the chat; pollers follow the enabled channels; workspaces
// post to their channels.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "a2a/proxy.h"
#include "base/context.h"
#include "base/error.h"
#include "channels/adapter.h"
#include "channels/typing.h"
#include "db/postgres.h"
#include "db/redis.h"
#include "events/broadcaster.h"
#include "supervised/supervised.h"

namespace tolvanix::channels {

inline constexpr std::chrono::seconds channelA2ATimeout{300};
inline constexpr std::chrono::hours historyTTL{24};
inline constexpr int maxHistoryEntries = 10;
inline constexpr std::chrono::seconds telegramTypingInterval{4};

struct ChannelRow {
  std::string ID{}, WorkspaceID{}, ChannelType{};
  jsonx::Json Config = jsonx::Json::object();
  bool Enabled = false;
  std::vector<std::string> AllowedUsers{};
};

struct ManagerDeps {
  a2a::Proxy* proxy = nullptr;
  events::EventRecorder* broadcaster = nullptr;  // null: no "CHANNEL_MESSAGE"
  db::Pool* pool = nullptr;                      // null: no counters, no pollers
  db::Redis* redis = nullptr;                    // null: no history
  Registry& registry;                            // its hooks are bound to the manager
};

// "channel:<type>:<chat id>:history".
std::string HistoryKey(std::string_view channel_type, std::string_view chat_id);
// The reply text of an agent's answer; "Error: agent returned HTTP %d" outside 2xx.
std::string extractReplyText(std::string_view body, int status);
// Whether allowed_users (empty: everyone) holds the sender or the chat;
// logs the refusal.
bool SenderAdmitted(const ChannelRow& channel, const std::string& user_id,
                    const std::string& chat_id);
// "a, ,b" -> {"a", "b"}.
std::vector<std::string> splitChatIDs(std::string_view raw);

class Manager {
 public:
  explicit Manager(ManagerDeps deps);
  // Cancels every poller and waits for the manager's tasks.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The first call makes ctx the parent of every poller; each call reloads.
  void Start(const Context& ctx);
  void Reload(const Context& ctx);
  // Stops the workspace's pollers on that bot token; the returned function
  // restarts them a second later.
  std::function<void()> PausePollersForToken(const std::string& workspace_id,
                                             const std::string& bot_token);
  Status SendOutbound(const Context& ctx, const std::string& channel_id, const std::string& text);
  void BroadcastToWorkspaceChannels(const Context& ctx, const std::string& workspace_id,
                                    std::string text);
  std::string FetchWorkspaceChannelContext(const Context& ctx, const std::string& workspace_id);

  // One chat message to the agent and its reply back, waiting for the agent
  // on the calling thread (the pollers' way).
  Status HandleInbound(const Context& ctx, const ChannelRow& channel, const InboundMessage& msg);
  // The same exchange for a webhook, which answers the platform at once: the
  // short steps run on a task of the manager's own, the wait for the agent
  // holds no thread, and the steps after the answer run on another task. It
  // ends with the manager's context (shutdown); its error only reaches the log.
  void StartInbound(ChannelRow channel, InboundMessage msg);
  Status onInboundMessage(const Context& ctx, const std::string& channel_id,
                          const InboundMessage& msg);
  Result<ChannelRow> loadChannel(const Context& ctx, const std::string& channel_id);
  // The enabled channels of one type, opened, oldest first, for the webhook
  // route; a row that cannot be read or opened is left out (and logged).
  Result<std::vector<ChannelRow>> EnabledChannels(const Context& ctx,
                                                  const std::string& channel_type);

  const Registry& registry() const { return deps_.registry; }
  // Entries of the poller table, running or ended.
  size_t PollerCount() const;
  bool HasPoller(const std::string& channel_id) const;
  // Tests: the webhook exchanges' steps running on threads of the manager now.
  size_t RunningInboundStepsForTest() const { return inbound_steps_.load(); }

 private:
  // A message that passed the sender gate, ready for the agent.
  struct Forward {
    std::string history_key;
    std::string body;  // the A2A request
    std::string caller;
  };
  // The platform's typing indicator in the chat until the handle ends; an
  // empty handle for a platform without one.
  TypingTicker::Handle startTyping(const Context& ctx, const ChannelRow& channel,
                                   const std::string& chat_id);
  // The sender gate, the history and the body; nullopt for a refused sender.
  std::optional<Forward> prepareInbound(const Context& ctx, const ChannelRow& channel,
                                        const InboundMessage& msg);
  // The steps after the agent's answer: the reply, the history, the count and the event.
  Status finishInbound(const Context& ctx, const ChannelRow& channel, const InboundMessage& msg,
                       const std::string& history_key, a2a::ProxyResult answer);
  // Runs one step of a webhook exchange on a task of the manager.
  void startInboundStep(std::function<void()> step);
  std::optional<jsonx::Json> loadHistory(const Context& ctx, const std::string& key);
  void appendHistory(const Context& ctx, const std::string& key, const std::string& username,
                     const std::string& message, const std::string& reply);
  void CountMessage(const Context& ctx, const std::string& channel_id);
  void disableChannelByChatID(const Context& ctx, const std::string& chat_id,
                              const std::string& bot_token);

  ManagerDeps deps_;
  std::once_flag start_once_;
  Context life_ = Context::Background().WithCancel();  // ends with the manager
  // The parent of pollers and inbound tasks: life_ until the first Start,
  // then a child of its context that the destructor cancels.
  Context bg_ctx_ = life_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Context> pollers_;  // guarded by mu_: channel id -> poller context
  // Webhook forwards waiting for their agent: the destructor waits until
  // each has handed its last step to tasks_.
  std::mutex forwards_mu_;
  std::condition_variable forwards_done_;
  size_t forwards_ = 0;  // guarded by forwards_mu_
  std::atomic<size_t> inbound_steps_{0};
  // Outlives tasks_: the exchanges on them hold its handles.
  TypingTicker typing_{telegramTypingInterval};
  supervised::TaskSet tasks_;  // pollers, inbound steps and resumes; destroyed first
};

}  // namespace tolvanix::channels
