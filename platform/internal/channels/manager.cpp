/*
 * Routes chat messages between channel adapters and workspace agents. Inbound, a message passes
 * the allow-list, is wrapped with recent Redis history into an A2A request, and the agent's reply
 * goes back through the adapter before history, count and broadcast are updated. Outbound, a text
 * goes to the chat IDs in the channel's config. Rows come from the database and have their
 * sensitive fields decrypted before use. mu_ guards bg_ctx_ and pollers_, and forwards_mu_ guards
 * forwards_. Start sets the context that background work runs under; the destructor cancels it and
 * then waits.
 */
#include "channels/manager.h"

#include <time.h>

#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "channels/secret.h"
#include "channels/slack.h"

namespace tolvanix::channels {
namespace {

// ReadRow reads these columns by position, so the order here and the indexes there must change
// together. The trailing space lets callers append their WHERE clause.
constexpr char kChannelColumns[] =
    "SELECT id::text, workspace_id::text, channel_type, channel_config::text, enabled, "
    "allowed_users::text FROM workspace_channels ";
// The increment happens inside the database, so two messages counted at the same moment both
// register; reading the count and writing it back could lose one.
constexpr char kCountSQL[] =
    "UPDATE workspace_channels SET last_message_at = now(), message_count = message_count + 1, "
    "updated_at = now() WHERE id = $1";
constexpr char kPauseSQL[] =
    "SELECT id::text, channel_config::text FROM workspace_channels "
    "WHERE enabled = true AND workspace_id = $1";
constexpr char kBroadcastSQL[] =
    "SELECT id::text FROM workspace_channels WHERE workspace_id = $1 AND enabled = true";
constexpr char kSlackContextSQL[] =
    "SELECT channel_config::text FROM workspace_channels WHERE workspace_id = $1 "
    "AND channel_type = 'slack' AND enabled = true LIMIT 1";
constexpr char kDisableSealedSQL[] =
    "SELECT id::text, channel_config::text FROM workspace_channels "
    "WHERE channel_type = 'telegram' AND enabled = true AND channel_config->>'chat_id' = $1";
// The enabled test makes a repeat harmless: a row that is already disabled reports 0 affected
// rows, so disableChannelByChatID does not take it for a change.
constexpr char kDisableOneSQL[] =
    "UPDATE workspace_channels SET enabled = false, updated_at = now() "
    "WHERE id = $1 AND enabled = true";

// Shortens an ID for log lines. An ID under 12 characters comes back whole, since substr clamps
// the length.
std::string Short(std::string_view id) { return std::string(id.substr(0, 12)); }

// RFC 3339 with seconds and the server's local offset ("Z" for UTC).
std::string NowRFC3339() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is in seconds east of UTC. The sign is split off first so that division and
  // remainder work on a positive number: -12600 gives '-', then 12600 / 3600 = 3 and 1800 / 60 =
  // 30, hence "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

// A row of kChannelColumns; throws for a row that cannot be read.
ChannelRow ReadRow(const pqxx::row& row) {
  ChannelRow c;
  c.ID = row[0].as<std::string>();
  c.WorkspaceID = row[1].as<std::string>();
  c.ChannelType = row[2].as<std::string>();
  c.Enabled = row[4].as<bool>();
  // Config JSON that is null, malformed or not an object leaves Config at its default instead of
  // throwing. The values are still as stored, so callers run DecryptSensitiveFields before they
  // use them.
  if (!row[3].is_null()) {
    auto cfg = jsonx::Parse(row[3].as<std::string>());
    if (cfg.has_value() && cfg->is_object()) c.Config = *cfg;
  }
  if (!row[5].is_null()) {
    auto users = jsonx::Parse(row[5].as<std::string>());
    if (users.has_value() && users->is_array()) {
      for (const auto& u : *users) {
        if (u.is_string()) c.AllowedUsers.push_back(u.get<std::string>());
      }
    }
  }
  return c;
}

// Callers get an object whatever the column holds, so they can decrypt it and look up fields
// without testing its shape first.
jsonx::Json DecodeConfig(const pqxx::field& f) {
  if (f.is_null()) return jsonx::Json::object();
  auto cfg = jsonx::Parse(f.as<std::string>());
  return cfg.has_value() && cfg->is_object() ? *cfg : jsonx::Json::object();
}

}  // namespace

// An empty list admits everyone. Otherwise one exact match is enough, on either the user or the
// chat, so listing a group's chat ID admits whoever writes in that group.
bool SenderAdmitted(const ChannelRow& channel, const std::string& user_id,
                    const std::string& chat_id) {
  if (channel.AllowedUsers.empty()) return true;
  for (const auto& u : channel.AllowedUsers) {
    if (u == user_id || u == chat_id) return true;
  }
  logx::Printf("Channels: blocked message from unauthorized user {} (chat {})", user_id, chat_id);
  return false;
}

// Reading, writing and clearing a history go through this one format, so they agree on the key:
// telegram and 42 give channel:telegram:42:history.
std::string HistoryKey(std::string_view channel_type, std::string_view chat_id) {
  return fmt::format("channel:{}:{}:history", channel_type, chat_id);
}

// Parts are trimmed and blank ones dropped, so "1, ,2," gives 1 and 2. An empty string, or one
// made of commas and spaces, gives an empty list.
std::vector<std::string> splitChatIDs(std::string_view raw) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t comma = raw.find(',', start);
    std::string_view part =
        TrimSpace(raw.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Takes the first text it finds, looking in result.parts and then through the artifacts in order;
// later texts are not joined on. A status outside 200 to 299 yields an error line that
// finishInbound sends to the chat like a normal reply. A body without text yields "", for which
// nothing is sent.
std::string extractReplyText(std::string_view body, int status) {
  if (status < 200 || status > 299) return fmt::format("Error: agent returned HTTP {}", status);
  auto doc = jsonx::Parse(body);
  if (!doc.has_value() || !doc->is_object()) return "";
  auto result = doc->find("result");
  if (result == doc->end() || !result->is_object()) return "";
  auto first_text = [](const jsonx::Json& parts) -> std::optional<std::string> {
    if (!parts.is_array()) return std::nullopt;
    for (const auto& p : parts) {
      if (!p.is_object()) continue;
      auto t = p.find("text");
      if (t != p.end() && t->is_string()) return t->get<std::string>();
    }
    return std::nullopt;
  };
  if (auto parts = result->find("parts"); parts != result->end()) {
    if (auto t = first_text(*parts)) return *t;
  }
  if (auto arts = result->find("artifacts"); arts != result->end() && arts->is_array()) {
    for (const auto& a : *arts) {
      if (!a.is_object()) continue;
      if (auto parts = a.find("parts"); parts != a.end()) {
        if (auto t = first_text(*parts)) return *t;
      }
    }
  }
  return "";
}

// The hooks capture this, so they must not be called once the manager is gone.
Manager::Manager(ManagerDeps deps) : deps_(std::move(deps)) {
  Hooks& hooks = deps_.registry.hooks();
  hooks.clearChatHistory = [this](const Context& ctx, const std::string&,
                                  const std::string& chat_id) {
    if (deps_.redis == nullptr) return;
    (void)deps_.redis->Do(ctx, {"DEL", HistoryKey("telegram", chat_id)});  // best effort
  };
  hooks.disableChannelByChatID = [this](const Context& ctx, const std::string& chat_id,
                                        const std::string& bot_token) {
    disableChannelByChatID(ctx, chat_id, bot_token);
  };
  hooks.senderAllowed = [this](const Context& ctx, const std::string& channel_id,
                               const std::string& user_id, const std::string& chat_id) {
    // The row is read afresh on each check, so an edited allow-list applies at once.
    auto row = loadChannel(ctx, channel_id);
    if (!row.has_value()) {  // a channel that cannot be read admits no one
      logx::Printf("Channels: sender check for {} failed: {}", Short(channel_id),
                   row.error().message());
      return false;
    }
    return SenderAdmitted(*row, user_id, chat_id);
  };
}

Manager::~Manager() {
  // Wakes a pending resume task out of its one-second wait, so that it returns without calling
  // Reload.
  life_.Cancel();
  {
    std::unique_lock lock(mu_);
    bg_ctx_.Cancel();
    for (auto& [id, ctx] : pollers_) ctx.Cancel();
    pollers_.clear();
  }
  // Only a running inbound task starts a forward; the cancelled forwards then
  // end at once, each handing its last step to tasks_ before it counts down.
  tasks_.WaitIdle();
  std::unique_lock lock(forwards_mu_);
  forwards_done_.wait(lock, [this] { return forwards_ == 0; });
  // tasks_ joins the pollers and inbound steps as it goes.
}

// ---- Inbound ----

Result<ChannelRow> Manager::loadChannel(const Context& ctx, const std::string& channel_id) {
  if (deps_.pool == nullptr) return NotFound(fmt::format("channel {} not found: no database", channel_id));
  auto rows = deps_.pool->Exec(ctx, std::string(kChannelColumns) + "WHERE id = $1", channel_id);
  if (!rows.has_value()) {
    return WrapErr(fmt::format("channel {} not found", channel_id), rows.error());
  }
  if (rows->empty()) return NotFound(fmt::format("channel {} not found: no rows in result set", channel_id));
  ChannelRow row;
  try {
    row = ReadRow((*rows)[0]);
  } catch (const std::exception& e) {
    return NotFound(fmt::format("channel {} not found: {}", channel_id, e.what()));
  }
  // A failed decryption fails the load, so callers do not get a row whose fields are still sealed.
  RETURN_IF_ERROR(DecryptSensitiveFields(row.Config), fmt::format("decrypt channel {}", channel_id));
  return row;
}

// Rows that cannot be read or decrypted are left out, so one bad row does not block deliveries to
// the others. Without a database the list is empty rather than an error. Sorting by created_at and
// then id keeps the order stable for rows created at the same instant.
Result<std::vector<ChannelRow>> Manager::EnabledChannels(const Context& ctx,
                                                         const std::string& channel_type) {
  std::vector<ChannelRow> out;
  if (deps_.pool == nullptr) return out;
  auto rows = deps_.pool->Exec(
      ctx,
      std::string(kChannelColumns) + "WHERE channel_type = $1 AND enabled = true ORDER BY created_at, id",
      channel_type);
  if (!rows.has_value()) return WrapErr("query enabled channels", rows.error());
  for (const auto& r : *rows) {
    ChannelRow row;
    try {
      row = ReadRow(r);
    } catch (const std::exception&) {
      continue;  // an unreadable row takes no deliveries
    }
    if (auto st = DecryptSensitiveFields(row.Config); !st.has_value()) {
      logx::Printf("Channels: decrypt webhook row {}: {}", row.ID, st.error().message());
      continue;
    }
    out.push_back(std::move(row));
  }
  return out;
}

// The way in for pollers, which pass just a channel ID. The row is loaded again for each message,
// so a change to its allow-list takes effect on the next one without restarting the poller.
Status Manager::onInboundMessage(const Context& ctx, const std::string& channel_id,
                                 const InboundMessage& msg) {
  ASSIGN_OR_RETURN(ChannelRow row, loadChannel(ctx, channel_id), "load channel");
  return HandleInbound(ctx, row, msg);
}

// nullopt means the history could not be read, for want of Redis or because the command failed,
// and becomes null in the request; a chat without entries gives an empty array. Entries come
// newest first, because appendHistory pushes at the head.
std::optional<jsonx::Json> Manager::loadHistory(const Context& ctx, const std::string& key) {
  if (deps_.redis == nullptr) return std::nullopt;
  auto reply = deps_.redis->Do(ctx, {"LRANGE", key, "0", std::to_string(maxHistoryEntries - 1)});
  if (!reply.has_value()) return std::nullopt;
  jsonx::Json out = jsonx::Json::array();
  for (const auto& el : reply->elements) {
    auto entry = jsonx::Parse(el.str);
    if (!entry.has_value() || !entry->is_object()) continue;
    jsonx::Json texts = jsonx::Json::object();
    bool ok = true;
    // An entry is kept whole or not at all: a single value that is not a string drops it.
    for (const auto& [k, v] : entry->items()) {
      if (!v.is_string()) {
        ok = false;
        break;
      }
      texts[k] = v;
    }
    if (ok) out.push_back(std::move(texts));
  }
  return out;
}

// The push is at the head, so trimming to indexes 0 through maxHistoryEntries - 1 keeps the newest
// entries. The expiry is set again with each append, so an idle chat's history lapses historyTTL
// after its last recorded exchange.
void Manager::appendHistory(const Context& ctx, const std::string& key, const std::string& username,
                            const std::string& message, const std::string& reply) {
  if (deps_.redis == nullptr) return;
  std::string entry = jsonx::Dump(
      {{"user", username}, {"message", message}, {"reply", reply}, {"time", NowRFC3339()}});
  // Three commands, each best effort: a lost entry only shortens the history.
  (void)deps_.redis->Do(ctx, {"LPUSH", key, entry});
  (void)deps_.redis->Do(ctx, {"LTRIM", key, "0", std::to_string(maxHistoryEntries - 1)});
  (void)deps_.redis->Do(
      ctx, {"EXPIRE", key,
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(historyTTL).count())});
}

void Manager::CountMessage(const Context& ctx, const std::string& channel_id) {
  if (deps_.pool == nullptr) return;
  (void)deps_.pool->Exec(ctx, kCountSQL, channel_id);  // a lost count is not worth failing the send
}

TypingTicker::Handle Manager::startTyping(const Context& ctx, const ChannelRow& channel,
                                          const std::string& chat_id) {
  // dynamic_cast of a null pointer gives null, so an unknown channel type and an adapter without
  // typing support take the same path and get an empty handle.
  const auto* typer = dynamic_cast<const TypingSender*>(deps_.registry.GetAdapter(channel.ChannelType));
  if (typer == nullptr) return {};
  return typing_.Start(*typer, ctx, channel.Config, chat_id);
}

// Does the work that comes before the agent call, for both the blocking and the asynchronous path.
// nullopt means the sender was refused, which both callers treat as finished and not as an error.
std::optional<Manager::Forward> Manager::prepareInbound(const Context& ctx,
                                                        const ChannelRow& channel,
                                                        const InboundMessage& msg) {
  if (!SenderAdmitted(channel, msg.UserID, msg.ChatID)) return std::nullopt;
  std::string key = HistoryKey(channel.ChannelType, msg.ChatID);
  std::optional<jsonx::Json> history = loadHistory(ctx, key);

  // extra stays null when the message has no metadata and is an object otherwise, even for an
  // empty map, so the agent can tell the two apart.
  jsonx::Json extra = nullptr;
  if (msg.Metadata.has_value()) {
    extra = jsonx::Json::object();
    for (const auto& [k, v] : *msg.Metadata) extra[k] = v;
  }
  // messageId joins the channel type to the platform's own message ID, as in channel-telegram-7,
  // which keeps equal IDs from two platforms apart.
  jsonx::Json body = {
      {"method", "message/send"},
      {"params",
       {{"message",
         {{"role", "user"},
          {"messageId", fmt::format("channel-{}-{}", channel.ChannelType, msg.MessageID)},
          {"parts", jsonx::Json::array({{{"kind", "text"}, {"text", msg.Text}}})}}},
        {"metadata",
         {{"source", channel.ChannelType},
          {"channel_id", channel.ID},
          {"chat_id", msg.ChatID},
          {"user_id", msg.UserID},
          {"username", msg.Username},
          {"message_id", msg.MessageID},
          {"history", history.has_value() ? *history : jsonx::Json(nullptr)},
          {"extra", extra}}}}}};
  logx::Printf("Channels: {} message from @{} → workspace {}", channel.ChannelType, msg.Username,
               Short(channel.WorkspaceID));
  return Forward{std::move(key), jsonx::Dump(body), "channel:" + channel.ChannelType};
}

// The reply goes out before anything is recorded, so a failed send leaves history and count
// untouched. An empty reply skips the send but is still recorded and counted. Failures in the
// history, count or broadcast steps do not change the returned status.
Status Manager::finishInbound(const Context& ctx, const ChannelRow& channel,
                              const InboundMessage& msg, const std::string& history_key,
                              a2a::ProxyResult answer) {
  if (!answer.has_value()) {
    std::string text = answer.error().Text();
    logx::Printf("Channels: A2A error for {}: {}", Short(channel.WorkspaceID), text);
    return Unavailable("a2a proxy: " + text);
  }
  std::string reply = extractReplyText(answer->body, answer->status);
  const ChannelAdapter* adapter = deps_.registry.GetAdapter(channel.ChannelType);
  if (adapter == nullptr) return NotFound("no adapter for " + channel.ChannelType);
  if (!reply.empty()) {
    if (auto st = adapter->SendMessage(ctx, channel.Config, msg.ChatID, reply); !st.has_value()) {
      logx::Printf("Channels: send reply error: {}", st.error().message());
      return WrapErr("send reply", st.error());
    }
  }
  appendHistory(ctx, history_key, msg.Username, msg.Text, reply);
  CountMessage(ctx, channel.ID);
  if (deps_.broadcaster != nullptr) {
    (void)deps_.broadcaster->RecordAndBroadcast(  // the exchange is done either way
        ctx, "CHANNEL_MESSAGE", channel.WorkspaceID,
        {{"channel_id", channel.ID},
         {"channel_type", channel.ChannelType},
         {"username", msg.Username},
         {"direction", "inbound"}});
  }
  return Ok();
}

Status Manager::HandleInbound(const Context& ctx, const ChannelRow& channel,
                              const InboundMessage& msg) {
  auto forward = prepareInbound(ctx, channel, msg);
  if (!forward.has_value()) return Ok();
  // The timeout bounds the agent call and the typing signal. finishInbound gets the caller's ctx
  // instead, so an answer that arrives just before the deadline can still be delivered.
  Context fire_ctx = ctx.WithTimeout(channelA2ATimeout);
  // Typing stops before the deadline context goes, on every way out.
  struct EndFire {
    Context& fire_ctx;
    ~EndFire() { fire_ctx.Cancel(); }
  } end_fire{fire_ctx};
  TypingTicker::Handle typing = startTyping(fire_ctx, channel, msg.ChatID);
  auto answer = deps_.proxy->ProxyA2ARequest(fire_ctx, channel.WorkspaceID, forward->body,
                                             forward->caller, /*log_activity=*/true);
  return finishInbound(ctx, channel, msg, forward->history_key, std::move(answer));
}

// The count goes up before the task is started, so inbound_steps_ includes steps that are still
// waiting to run. Done lowers it in its destructor, which also covers a step that leaves early.
void Manager::startInboundStep(std::function<void()> step) {
  ++inbound_steps_;
  tasks_.Start("channel-inbound", [this, step = std::move(step)] {
    struct Done {
      std::atomic<size_t>& n;
      ~Done() { --n; }
    } done{inbound_steps_};
    step();
  });
}

// The counterpart of HandleInbound for callers that must not wait: one task prepares the request
// and hands it to the proxy, and a second one, started when the answer comes, does the last steps.
// Channel and message are taken by value because the caller may have returned by then.
void Manager::StartInbound(ChannelRow channel, InboundMessage msg) {
  Context ctx;
  {
    // bg_ctx_ is copied under the lock because Start may be replacing it. The exchange then runs
    // under this context and not under that of whoever delivered the message.
    std::shared_lock lock(mu_);
    ctx = bg_ctx_;
  }
  startInboundStep([this, ctx, channel = std::move(channel), msg = std::move(msg)]() mutable {
    auto forward = prepareInbound(ctx, channel, msg);
    if (!forward.has_value()) return;
    // What the last step needs, kept while the agent thinks.
    struct Exchange {
      ChannelRow channel;
      InboundMessage msg;
      std::string history_key;
      Context fire_ctx;
      TypingTicker::Handle typing;
    };
    // Shared ownership keeps the row, the message and the typing handle alive after this task
    // returns, until the callback passes them to the last step.
    auto ex = std::make_shared<Exchange>();
    ex->channel = std::move(channel);
    ex->msg = std::move(msg);
    ex->history_key = std::move(forward->history_key);
    ex->fire_ctx = ctx.WithTimeout(channelA2ATimeout);
    ex->typing = startTyping(ex->fire_ctx, ex->channel, ex->msg.ChatID);
    {
      // Counted before the request is started, because the callback lowers the count and may run
      // at once; in the reverse order forwards_ could drop below zero.
      std::lock_guard lock(forwards_mu_);
      ++forwards_;
    }
    auto run = [this](std::function<void()> fn) { startInboundStep(std::move(fn)); };
    deps_.proxy->ProxyA2ARequestAsync(
        ex->fire_ctx, ex->channel.WorkspaceID, forward->body, forward->caller,
        /*log_activity=*/true, std::nullopt, run,
        [this, ctx, ex, run](a2a::ProxyResult answer) mutable {
          // Runs once, maybe on the client's I/O thread: the last steps block,
          // so they go to a task; the destructor waits for this hand-over.
          struct Release {
            Manager* m;
            // This runs after run() has handed the last step to tasks_, so once the destructor
            // sees forwards_ at 0 that step is already there to be joined. Notifying under the
            // lock keeps the waiting destructor from going on, and destroying the condition
            // variable, before notify_all has returned.
            ~Release() {
              std::lock_guard lock(m->forwards_mu_);
              if (--m->forwards_ == 0) m->forwards_done_.notify_all();
            }
          } release{this};
          run([this, ctx, ex = std::move(ex), answer = std::move(answer)]() mutable {
            // Ends on every way out of this step, while the manager lives.
            TypingTicker::Handle typing = std::move(ex->typing);
            auto st = finishInbound(ctx, ex->channel, ex->msg, ex->history_key, std::move(answer));
            // Typing ends before its context is cancelled, the same order as in HandleInbound.
            typing.Stop();
            ex->fire_ctx.Cancel();
            if (!st.has_value()) {
              logx::Printf("Channels: async HandleInbound error for workspace {}: {}",
                           Short(ex->channel.WorkspaceID), st.error().message());
            }
          });
        });
  });
}

// ---- Pollers ----

void Manager::Start(const Context& ctx) {
  // The first call fixes the parent of bg_ctx_. Later calls just reload, and their ctx serves that
  // reload alone.
  std::call_once(start_once_, [&] {
    {
      std::unique_lock lock(mu_);
      bg_ctx_ = ctx.WithCancel();
    }
    logx::Line("Channels: manager started");
  });
  Reload(ctx);
}

// Makes pollers_ match the enabled rows: entries without a wanted row are cancelled and erased,
// missing ones are started, and the rest keep running with the row they began with. A failed query
// returns early, so a database outage does not stop running pollers. A row that cannot be read or
// decrypted is not wanted, which stops its poller.
void Manager::Reload(const Context& ctx) {
  if (deps_.pool == nullptr) return;
  auto rows = deps_.pool->Exec(ctx, std::string(kChannelColumns) + "WHERE enabled = true");
  if (!rows.has_value()) {
    logx::Printf("Channels: reload query error: {}", rows.error().message());
    return;
  }
  std::map<std::string, ChannelRow> wanted;
  for (const auto& r : *rows) {
    ChannelRow row;
    try {
      row = ReadRow(r);
    } catch (const std::exception& e) {
      logx::Printf("Channels: reload scan error: {}", e.what());
      continue;
    }
    if (auto st = DecryptSensitiveFields(row.Config); !st.has_value()) {
      logx::Printf("Channels: reload decrypt error for {}: {}", row.ID, st.error().message());
      continue;
    }
    std::string id = row.ID;
    wanted.emplace(std::move(id), std::move(row));
  }

  // Taken after the query and the decryption, so PollerCount and HasPoller do not wait on the
  // database. Callers must not hold mu_ themselves.
  std::unique_lock lock(mu_);
  for (auto it = pollers_.begin(); it != pollers_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    it->second.Cancel();
    logx::Printf("Channels: stopped poller for {}", Short(it->first));
    it = pollers_.erase(it);
  }
  for (auto& [id, row] : wanted) {
    if (pollers_.contains(id)) continue;
    const ChannelAdapter* adapter = deps_.registry.GetAdapter(row.ChannelType);
    if (adapter == nullptr) {
      logx::Printf("Channels: unknown adapter type {} for channel {}", logx::Quote(row.ChannelType),
                   Short(id));
      continue;
    }
    // Being a child of bg_ctx_, this context can be cancelled alone to stop one poller and still
    // ends together with bg_ctx_.
    Context poller_ctx = bg_ctx_.WithCancel();
    pollers_.emplace(id, poller_ctx);
    // StartPolling has no parameter for the channel ID, so the ID travels inside the config, where
    // the adapter can find it for its calls to the handler.
    row.Config["_channel_id"] = id;
    // Logged before the row moves into the task.
    logx::Printf("Channels: started poller for {}/{} (workspace {})", row.ChannelType, Short(id),
                 Short(row.WorkspaceID));
    tasks_.Start("channel-poller", [this, adapter, poller_ctx, row = std::move(row)] {
      auto handler = [this](const Context& c, const std::string& channel_id,
                            const InboundMessage& m) { return onInboundMessage(c, channel_id, m); };
      if (auto st = adapter->StartPolling(poller_ctx, row.Config, handler); !st.has_value()) {
        logx::Printf("Channels: polling error for {}/{}: {}", row.ChannelType, Short(row.ID),
                     st.error().message());
      }
    });
  }
  logx::Printf("Channels: reload complete — {} active pollers", pollers_.size());
}

size_t Manager::PollerCount() const {
  std::shared_lock lock(mu_);
  return pollers_.size();
}

bool Manager::HasPoller(const std::string& channel_id) const {
  std::shared_lock lock(mu_);
  return pollers_.contains(channel_id);
}

// Stops the workspace's pollers that use one bot token and returns the function that brings them
// back, which the caller has to run. The rows stay enabled in the database, so any Reload restarts
// the pollers, including one that comes before the caller is done. When nothing was paused, the
// returned function does nothing.
std::function<void()> Manager::PausePollersForToken(const std::string& workspace_id,
                                                    const std::string& bot_token) {
  auto nothing = [] {};
  if (workspace_id.empty() || bot_token.empty() || deps_.pool == nullptr) return nothing;
  auto rows = deps_.pool->Exec(Context::Background(), kPauseSQL, workspace_id);
  if (!rows.has_value()) return nothing;
  int paused = 0;
  {
    std::unique_lock lock(mu_);
    for (const auto& r : *rows) {
      std::string id;
      jsonx::Json cfg;
      try {
        id = r[0].as<std::string>();
        auto parsed = jsonx::Parse(r[1].is_null() ? "" : r[1].as<std::string>());
        if (!parsed.has_value() || !parsed->is_object()) continue;
        cfg = *parsed;
      } catch (const std::exception&) {
        continue;
      }
      if (auto st = DecryptSensitiveFields(cfg); !st.has_value()) {
        logx::Printf("Channels: pause-pollers decrypt error for {}: {}", Short(id),
                     st.error().message());
        continue;
      }
      auto it = pollers_.find(id);
      // The tokens are compared after decryption, since the stored form may be sealed. A matching
      // channel without a running poller is passed over, so paused counts pollers that were really
      // stopped.
      if (ConfigString(cfg, "bot_token") != bot_token || it == pollers_.end()) continue;
      it->second.Cancel();
      pollers_.erase(it);
      ++paused;
      logx::Printf("Channels: paused poller {} for discovery", Short(id));
    }
  }
  if (paused == 0) return nothing;
  return [this, paused] {
    // The wait happens in a task, so the caller of the resume function is not held up. WaitFor
    // returns true when the manager is being destroyed, and then nothing is restarted.
    tasks_.Start("channel-resume", [this, paused] {
      // The paused readers' last long polls wind down before the restart.
      if (life_.WaitFor(std::chrono::seconds(1))) return;
      Reload(Context::Background());
      logx::Printf("Channels: resumed {} poller(s) after discovery", paused);
    });
  };
}

void Manager::disableChannelByChatID(const Context& ctx, const std::string& chat_id,
                                     const std::string& bot_token) {
  if (deps_.pool == nullptr) return;
  // Only the channels on the bot that was removed: their tokens may be
  // sealed, so each candidate is opened and compared.
  auto rows = deps_.pool->Exec(ctx, kDisableSealedSQL, chat_id);
  if (!rows.has_value()) {
    logx::Printf("Channels: failed to disable telegram chat_id={}: {}", chat_id,
                 rows.error().message());
    return;
  }
  int changed = 0;
  for (const auto& r : *rows) {
    jsonx::Json cfg = DecodeConfig(r[1]);
    if (!DecryptSensitiveFields(cfg).has_value()) continue;
    if (ConfigString(cfg, "bot_token") != bot_token) continue;
    auto res = deps_.pool->Exec(ctx, kDisableOneSQL, r[0].as<std::string>());
    if (!res.has_value()) {
      logx::Printf("Channels: failed to disable telegram chat_id={}: {}", chat_id,
                   res.error().message());
      return;
    }
    changed += static_cast<int>(res->affected_rows());
  }
  // With no row changed there is no poller to stop and the reload is skipped. Otherwise Reload no
  // longer finds the disabled rows among the enabled ones and cancels their pollers.
  if (changed == 0) return;
  logx::Printf("Channels: disabled {} telegram channel(s) for chat_id={} (bot removed)", changed,
               chat_id);
  Reload(ctx);
}

// ---- Outbound ----

Status Manager::SendOutbound(const Context& ctx, const std::string& channel_id,
                             const std::string& text) {
  ASSIGN_OR_RETURN(ChannelRow row, loadChannel(ctx, channel_id));
  const ChannelAdapter* adapter = deps_.registry.GetAdapter(row.ChannelType);
  if (adapter == nullptr) return NotFound("no adapter for " + row.ChannelType);
  std::string chat_ids = ConfigString(row.Config, "chat_id");
  if (chat_ids.empty()) {
    return FailedPrecondition("no chat_id configured for channel " + channel_id);
  }
  std::vector<std::string> ids = splitChatIDs(chat_ids);
  std::optional<Error> last_error;
  size_t delivered = 0;
  for (const auto& id : ids) {
    if (auto st = adapter->SendMessage(ctx, row.Config, id, text); !st.has_value()) {
      logx::Printf("Channels: outbound send to {} failed: {}", id, st.error().message());
      last_error = st.error();
    } else {
      ++delivered;
    }
  }
  // One successful send makes the call succeed: with three IDs and one failure, delivered is 2 and
  // the failure shows just in the log. When nothing got through, the error carries the message of
  // the last failure.
  if (delivered == 0 && last_error.has_value()) {
    return Unavailable("all sends failed: " + last_error->message());
  }
  // The text counts as one message however many chats received it.
  CountMessage(ctx, channel_id);
  if (deps_.broadcaster != nullptr) {
    (void)deps_.broadcaster->RecordAndBroadcast(  // the texts went out either way
        ctx, "CHANNEL_MESSAGE", row.WorkspaceID,
        {{"channel_id", channel_id}, {"channel_type", row.ChannelType}, {"direction", "outbound"}});
  }
  return Ok();
}

// Best effort: the caller gets no status, and a channel that fails does not keep the next ones
// from being tried.
void Manager::BroadcastToWorkspaceChannels(const Context& ctx, const std::string& workspace_id,
                                           std::string text) {
  if (text.empty() || deps_.pool == nullptr) return;
  // 500 code points at most: 497 and "...".
  size_t count = 0, cut = 0;
  // count runs over code points and i over bytes. cut keeps the byte offset at which 497 code
  // points have passed, so the text is not split inside a character. 501 code points become 497
  // plus three dots, while 500 pass unchanged.
  for (size_t i = 0; i < text.size(); ++count) {
    if (count == 497) cut = i;
    i += utf8::Decode(text, i).len;
  }
  if (count > 500) text = text.substr(0, cut) + "...";
  auto rows = deps_.pool->Exec(ctx, kBroadcastSQL, workspace_id);
  if (!rows.has_value()) return;
  for (const auto& r : *rows) {
    std::string id;
    try {
      id = r[0].as<std::string>();
    } catch (const std::exception&) {
      continue;
    }
    if (auto st = SendOutbound(ctx, id, text); !st.has_value()) {
      logx::Printf("Channels: broadcast to {} failed: {}", Short(id), st.error().message());
    }
  }
}

// Obstacles such as a missing database, an incomplete config or a failed Slack call give "", so a
// caller can add the result to a prompt or text without handling errors. The context comes from a
// single enabled Slack channel, even if the workspace has several.
std::string Manager::FetchWorkspaceChannelContext(const Context& ctx,
                                                  const std::string& workspace_id) {
  if (deps_.pool == nullptr) return "";
  const auto* slack = dynamic_cast<const SlackAdapter*>(deps_.registry.GetAdapter("slack"));
  if (slack == nullptr) return "";
  auto rows = deps_.pool->Exec(ctx, kSlackContextSQL, workspace_id);
  if (!rows.has_value() || rows->empty()) return "";
  jsonx::Json cfg = DecodeConfig((*rows)[0][0]);
  if (!DecryptSensitiveFields(cfg).has_value()) return "";
  std::string token = ConfigString(cfg, "bot_token");
  std::string channel = ConfigString(cfg, "channel_id");
  if (token.empty() || channel.empty()) return "";
  auto messages = slack->FetchChannelHistory(ctx, token, channel, 10);
  if (!messages.has_value() || messages->empty()) return "";
  std::string out = "[Slack channel context — recent team messages]\n";
  for (const auto& m : *messages) {
    std::string t = m.Text;
    // This limit counts bytes, unlike the code points of the broadcast limit. 197 is passed as the
    // cut so that the three dots fit within 200.
    if (t.size() > 200) t = t.substr(0, utf8::CutPoint(t, 197)) + "...";
    out += fmt::format("- {}: {}\n", m.Username.empty() ? m.User : m.Username, t);
  }
  return out;
}

}  // namespace tolvanix::channels
