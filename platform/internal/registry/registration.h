// Agent registration and card updates, and the URL check of registration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/postgres.h"
#include "db/redis.h"
#include "events/broadcaster.h"

namespace tolvanix::registry {

// An http(s) URL whose host, when it is an IP literal, is
// outside the blocked ranges (link-local, loopback, private, ULA; an IPv4
// address embedded as ::ffff:a.b.c.d counts as that address). Host names
// are not resolved. The error (kInvalidArgument) text is shown to callers.
Status ValidateAgentURL(std::string_view raw);

struct RegisterPayload {
  std::string id;
  std::string url;
  jsonx::Json agent_card;  // kept verbatim; JSON null allowed
};

struct RegisterOutcome {
  std::string url;                        // the URL cached and announced
  std::optional<std::string> auth_token;  // the workspace's first token, when issued now
};

struct UpdateCardPayload {
  std::string workspace_id;
  jsonx::Json agent_card;
};

// The agent-facing writes of the registry. Every call uses the caller's
// context for its statements and Redis commands.
class AgentRegistry {
 public:
  AgentRegistry(events::Broadcaster& broadcaster, db::Pool& pool, db::Redis& redis);

  // Upserts the workspace as "online" (a new id becomes a row named after
  // itself; a stored Docker host-port URL "http://127.0.0.1..." is kept),
  // sets the liveness key and URL caches, announces "WORKSPACE_ONLINE" and
  // issues the first token when the workspace holds none. Errors: kNotFound
  // for a removed workspace (nothing else is touched); kInternal when the
  // upsert fails (logged "Registry register error: %v (id=%s)"). Later
  // best-effort steps are logged and do not fail the call. The card is moved
  // into the event.
  Result<RegisterOutcome> Register(const Context& ctx, RegisterPayload p) const;

  // Replaces the card of the workspace in any status and announces
  // "AGENT_CARD_UPDATED". Errors: kNotFound for an id without a row (nothing
  // announced); kInternal when the update fails (logged "UpdateCard error: %v").
  Status UpdateCard(const Context& ctx, UpdateCardPayload p) const;

  events::Broadcaster& broadcaster() const { return broadcaster_; }
  db::Pool& pool() const { return pool_; }
  db::Redis& redis() const { return redis_; }

 private:
  events::Broadcaster& broadcaster_;
  db::Pool& pool_;
  db::Redis& redis_;
};

}  // namespace tolvanix::registry
