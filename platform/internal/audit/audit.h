// The audit ledger: agents' audited operations in audit_events, written by
// tools outside the server. Each event carries an HMAC over its own fields and
// the HMAC of the same agent's previous event; this package pages through a
// workspace's events and checks that chain.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace pqxx {
class result;
}
namespace tolvanix::db {
class Pool;
}

namespace tolvanix::audit {

// Shared with the ledger's writers: changing any of them breaks every chain.
inline constexpr std::string_view kPBKDF2Salt = "tolvanix-audit-ledger-v1";
inline constexpr int kPBKDF2Iterations = 210000;
inline constexpr size_t kPBKDF2KeyLen = 32;

using Key = std::array<unsigned char, kPBKDF2KeyLen>;

// The HMAC key, derived from the AUDIT_LEDGER_SALT secret at the first chain
// check and kept for the life of the object.
// Concurrent first callers wait for the one derivation. Neither the secret
// nor the key is ever logged or returned.
class KeySource {
 public:
  // An empty secret: no key, chains are not checked.
  explicit KeySource(std::string secret) : secret_(std::move(secret)) {}
  KeySource(const KeySource&) = delete;
  KeySource& operator=(const KeySource&) = delete;

  // The key, or nullopt without a secret.
  const std::optional<Key>& Get();

 private:
  std::once_flag once_;
  std::string secret_;       // cleared once the key is derived
  std::optional<Key> key_;   // written once under once_, read-only after
};

// One row of audit_events.
struct Event {
  std::string id;
  timefmt::SysTime timestamp;
  std::string agent_id;
  std::string session_id;
  std::string operation;
  std::optional<std::string> input_hash;
  std::optional<std::string> output_hash;
  std::optional<std::string> model_used;
  bool human_oversight_flag = false;
  bool risk_flag = false;
  std::optional<std::string> prev_hmac;  // nullopt on the agent's first event
  std::string hmac;
  std::string workspace_id;
};

// The bytes the HMAC covers: the eleven chained members in key order, compact,
// with the ledger's string escaping and the timestamp in whole UTC seconds.
std::string CanonicalText(const Event& e);
// HMAC-SHA256 of CanonicalText as 64 lower-case hex digits.
std::string ComputeHMAC(const Key& key, const Event& e);

// Checks every HMAC and, per agent, every link of the page in order; stops at
// the first failure and logs it. nullopt when the source has no key.
std::optional<bool> VerifyChain(KeySource& keys, const std::vector<Event>& events);

// The query parameters as they came (absent ones empty).
struct QueryParams {
  std::string agent_id = "", session_id = "", from = "", to = "", limit = "", offset = "";
};

struct Filter {
  std::optional<std::string> agent_id = std::nullopt;
  std::optional<std::string> session_id = std::nullopt;
  std::optional<timefmt::SysTime> from = std::nullopt;  // at or after
  std::optional<timefmt::SysTime> to = std::nullopt;    // strictly before
  int64_t limit = 100;                   // 1..500
  int64_t offset = 0;
};

// kInvalidArgument with the answer's text for an unparsable "from" or "to";
// a "limit" or "offset" that is not a whole decimal integer counts as absent.
Result<Filter> ParseFilter(const QueryParams& q);

// The rows of the page statement; the first row that cannot be read (a NULL
// in a not-null column) is the error.
Result<std::vector<Event>> ScanRows(const pqxx::result& rows);

struct Page {
  std::vector<Event> events;
  int64_t total = 0;
  std::optional<bool> chain_valid;  // nullopt: not checked
};

// The answer's JSON: {"events": [...] or null, "total", "chain_valid"}, each
// event's members in the ledger's column order.
std::string PageJSON(const Page& page);

class Ledger {
 public:
  // secret: AUDIT_LEDGER_SALT as start-up read it ("" when unset).
  Ledger(db::Pool& pool, std::string secret) : pool_(pool), keys_(std::move(secret)) {}

  // One page of the workspace's events by (timestamp, id), the count of all
  // that match, and the chain check when the page must begin at every agent's
  // first event (offset 0, no session or "from" filter). Errors are
  // kInternal "query failed" or "scan failed", the detail logged.
  Result<Page> Query(const Context& ctx, const std::string& workspace_id, const Filter& f);

 private:
  db::Pool& pool_;
  KeySource keys_;
};

}  // namespace tolvanix::audit
