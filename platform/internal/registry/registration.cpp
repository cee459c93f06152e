/*
 * Checks the URL an agent reports, records the agent as online and hands out its first token.
 * Register writes the row first, since the database decides whether the workspace may register at
 * all, then refreshes Redis, broadcasts the event and issues the token; failures after the row is
 * written are logged and do not undo the registration. ValidateAgentURL is a separate step that
 * Register does not call itself, so callers have to run it beforehand. UpdateCard replaces only
 * the agent card of an existing row.
 */
#include "registry/registration.h"

#include <arpa/inet.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "db/keys.h"
#include "models/models.h"
#include "wsauth/tokens.h"

namespace tolvanix::registry {
namespace {

// The Docker provisioner stores the agent's host-port URL under this
// prefix; it is the one to keep when the agent reports its network URL.
constexpr std::string_view kHostPortURLPrefix = "http://127.0.0.1";

// A removed row is left alone, so the upsert then returns nothing.
constexpr const char* kRegisterUpsertSQL =
    "INSERT INTO workspaces (id, name, url, agent_card, status, last_heartbeat_at) "
    "VALUES ($1::text::uuid, $1::text, $2, $3::jsonb, 'online', now()) "
    "ON CONFLICT (id) DO UPDATE SET "
    "url = CASE WHEN starts_with(workspaces.url, 'http://127.0.0.1') THEN workspaces.url "
    "ELSE EXCLUDED.url END, "
    "agent_card = EXCLUDED.agent_card, status = 'online', last_heartbeat_at = now(), "
    "updated_at = now() "
    "WHERE workspaces.status <> 'removed' "
    "RETURNING url";

constexpr const char* kUpdateCardSQL =
    "UPDATE workspaces SET agent_card = $2::jsonb, updated_at = now() WHERE id = $1";

// A network given as a textual prefix and the number of leading bits that must match. The label
// ends up in the error returned to the caller.
struct BlockedRange {
  int family;  // AF_INET or AF_INET6
  const char* prefix;
  int bits;
  const char* label;
};

// Tested in order; the first range holding the address names it.
constexpr std::array<BlockedRange, 8> kBlockedRanges{{
    {AF_INET, "169.254.0.0", 16, "link-local address (cloud metadata endpoint)"},
    {AF_INET, "127.0.0.0", 8, "loopback address"},
    {AF_INET, "10.0.0.0", 8, "RFC-1918 private address"},
    {AF_INET, "172.16.0.0", 12, "RFC-1918 private address"},
    {AF_INET, "192.168.0.0", 16, "RFC-1918 private address"},
    {AF_INET6, "fe80::", 10, "IPv6 link-local address (cloud metadata analogue)"},
    {AF_INET6, "::1", 128, "IPv6 loopback address"},
    {AF_INET6, "fc00::", 7, "IPv6 ULA address (RFC-4193 private)"},
}};

// An IP literal as its family and network-order bytes.
struct Address {
  int family = 0;
  // An IPv4 address occupies the first 4 bytes only; what follows them has no meaning and is not
  // compared.
  std::array<unsigned char, 16> bytes{};
};

std::optional<Address> ParseIP(const std::string& host) {
  Address a;
  if (inet_pton(AF_INET, host.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, host.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.family = AF_INET6;
  // ::ffff:a.b.c.d is that IPv4 address.
  constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    a.family = AF_INET;
  }
  return a;
}

bool InRange(const Address& a, const BlockedRange& r) {
  if (a.family != r.family) return false;
  std::array<unsigned char, 16> net{};
  inet_pton(r.family, r.prefix, net.data());
  int full = r.bits / 8;
  if (std::memcmp(a.bytes.data(), net.data(), static_cast<size_t>(full)) != 0) return false;
  int rest = r.bits % 8;
  // Also guards the array: for ::1/128 all 16 bytes are compared and full is 16, so reading
  // bytes[full] would run past the end.
  if (rest == 0) return true;
  unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (a.bytes[full] & mask) == (net[full] & mask);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Issues the workspace's first token. At most one caller wins when
// registrations race: the issue itself is limited to one live token.
std::optional<std::string> IssueFirstToken(const Context& ctx, db::Pool& pool,
                                           const std::string& id) {
  auto live = wsauth::HasAnyLiveToken(ctx, pool, id);
  if (!live.has_value()) {
    logx::Printf("Registry: token existence check failed for {}: {}", id, live.error().message());
    return std::nullopt;
  }
  // Spares a repeat registration the attempt to issue. It does not settle a race, because another
  // caller may issue a token between this check and the next call.
  if (*live) return std::nullopt;
  auto token = wsauth::IssueTokenWithinLimit(ctx, pool, id, 1);
  if (token.has_value()) return std::move(*token);
  // Reaching the limit means that another registration got there first, which is an expected
  // outcome and not worth a log line.
  if (!token.error().Is(wsauth::kErrTokenLimit)) {
    logx::Printf("Registry: failed to issue auth token for {}: {}", id, token.error().message());
  }
  return std::nullopt;
}

}  // namespace

Status ValidateAgentURL(std::string_view raw) {
  if (raw.empty()) return InvalidArgument("url is required");
  // This parser also accepts relative references such as "/path", which have no scheme; the scheme
  // test below turns them down.
  auto parsed = boost::urls::parse_uri_reference(raw);
  if (!parsed.has_value()) return InvalidArgument("url is not valid: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  std::string_view scheme(u.scheme().data(), u.scheme().size());
  if (!EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https")) {
    return InvalidArgument("url scheme must be http or https, got " + logx::Quote(scheme));
  }
  // Decoded, so a percent-encoded literal is tested as the address it spells.
  std::optional<Address> ip = ParseIP(u.host_address());
  if (!ip.has_value()) return Ok();
  for (const BlockedRange& r : kBlockedRanges) {
    if (InRange(*ip, r))
      return InvalidArgument(std::string("url targets a blocked address: ") + r.label);
  }
  return Ok();
}

AgentRegistry::AgentRegistry(events::Broadcaster& broadcaster, db::Pool& pool, db::Redis& redis)
    : broadcaster_(broadcaster), pool_(pool), redis_(redis) {}

Result<RegisterOutcome> AgentRegistry::Register(const Context& ctx,
                                                const RegisterPayload& p) const {
  auto rows = pool().Exec(ctx, kRegisterUpsertSQL, p.id, p.url, jsonx::Dump(p.agent_card));
  if (!rows.has_value()) {
    logx::Printf("Registry register error: {} (id={})", rows.error().message(), p.id);
    return Internal("registration failed");
  }
  // The upsert returns a row for an insert and for an update, so an empty result means the
  // workspace was removed. It is reported as not found and nothing is cached or announced.
  if (rows->empty()) return NotFound("workspace not found");

  RegisterOutcome out;
  const pqxx::field stored = (*rows)[0][0];
  bool keep_stored = !stored.is_null() && stored.as<std::string>().starts_with(kHostPortURLPrefix);
  out.url = keep_stored ? stored.as<std::string>() : p.url;

  if (auto st = db::SetOnline(redis(), ctx, p.id); !st.has_value()) {
    logx::Printf("Registry redis error: {}", st.error().message());
  }
  if (auto st = db::CacheURL(redis(), ctx, p.id, out.url); !st.has_value()) {
    logx::Printf("Registry cache url error: {}", st.error().message());
  }
  // The reported URL is cached here even when the stored one was kept, so the internal address
  // follows what the agent says.
  if (auto st = db::CacheInternalURL(redis(), ctx, p.id, p.url); !st.has_value()) {
    logx::Printf("Registry cache internal url error: {}", st.error().message());
  }
  auto st = broadcaster_.RecordAndBroadcast(ctx, models::kEventWorkspaceOnline, p.id,
                                            {{"url", out.url}, {"agent_card", p.agent_card}});
  if (!st.has_value()) logx::Printf("Registry broadcast error: {}", st.error().message());

  // Empty when the workspace already has a live token or the issue failed; the registration still
  // counts as successful.
  out.auth_token = IssueFirstToken(ctx, pool(), p.id);
  return out;
}

Status AgentRegistry::UpdateCard(const Context& ctx, const UpdateCardPayload& p) const {
  auto r = pool().Exec(ctx, kUpdateCardSQL, p.workspace_id, jsonx::Dump(p.agent_card));
  if (!r.has_value()) {
    logx::Printf("UpdateCard error: {}", r.error().message());
    return Internal("failed to update card");
  }
  // An update that matches no row is not an error to the database, so the row count is what
  // reveals an unknown id.
  if (r->affected_rows() == 0) return NotFound("workspace not found");
  (void)broadcaster_.RecordAndBroadcast(ctx, models::kEventAgentCardUpdated, p.workspace_id,
                                        {{"agent_card", p.agent_card}});
  return Ok();
}

}  // namespace tolvanix::registry
