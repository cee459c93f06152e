#include "audit/audit.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "db/postgres.h"

namespace tolvanix::audit {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 500;

// The ledger's string form: short escapes for the usual five control bytes,
// \u00XX for the other controls, "<", ">" and "&" as \u003c..., U+2028/9
// escaped, and each byte outside valid UTF-8 as \ufffd.
void AppendString(std::string_view s, std::string& out) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (auto esc = ShortEscape(c, "\"\\\b\f\n\r\t"); !esc.empty()) {
        out += esc;
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    utf8::Rune r = utf8::Decode(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  out += '"';
}

void AppendMember(std::string& out, std::string_view name, const std::optional<std::string>& v) {
  if (out.size() > 1) out += ',';
  AppendString(name, out);
  out += ':';
  if (v.has_value()) {
    AppendString(*v, out);
  } else {
    out += "null";
  }
}

void AppendMember(std::string& out, std::string_view name, bool v) {
  if (out.size() > 1) out += ',';
  AppendString(name, out);
  out += ':';
  out += v ? "true" : "false";
}

// "2026-04-17T10:00:01Z": UTC whatever the server's zone, the fraction of a
// second dropped.
std::string WholeSecondsUTC(timefmt::SysTime t) {
  return timefmt::RFC3339Nano(std::chrono::floor<std::chrono::seconds>(t));
}

// Equal length and bytes, in time independent of where they differ.
bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string First12(std::string_view s) { return std::string(s.substr(0, 12)); }

// A whole decimal integer (optional sign, digits only), else nullopt.
std::optional<int64_t> ParseWholeInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (v > kMax + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> TimeParam(const std::optional<timefmt::SysTime>& t) {
  if (!t.has_value()) return std::nullopt;
  return timefmt::RFC3339Nano(*t);
}

// The filter, numbered as both statements bind it; a NULL parameter leaves
// its condition out.
#define AUDIT_FILTER                                                   \
  " FROM audit_events WHERE workspace_id = $1"                         \
  " AND ($2::text IS NULL OR agent_id = $2::text)"                     \
  " AND ($3::text IS NULL OR session_id = $3::text)"                   \
  " AND ($4::timestamptz IS NULL OR \"timestamp\" >= $4::timestamptz)" \
  " AND ($5::timestamptz IS NULL OR \"timestamp\" < $5::timestamptz)"

constexpr const char* kCountSQL = "SELECT count(*)" AUDIT_FILTER;

// The timestamp as whole microseconds since the epoch (what the column keeps).
constexpr const char* kPageSQL =
    "SELECT id::text, (extract(epoch FROM \"timestamp\") * 1000000)::bigint, agent_id, "
    "session_id, operation, input_hash, output_hash, model_used, human_oversight_flag, "
    "risk_flag, prev_hmac, hmac, workspace_id" AUDIT_FILTER
    " ORDER BY \"timestamp\", id LIMIT $6 OFFSET $7";
#undef AUDIT_FILTER

// The columns of kPageSQL in order, with whether NULL is allowed.
struct Column {
  const char* name;
  bool nullable;
};
constexpr Column kColumns[] = {
    {"id", false},          {"timestamp", false}, {"agent_id", false},
    {"session_id", false},  {"operation", false}, {"input_hash", true},
    {"output_hash", true},  {"model_used", true}, {"human_oversight_flag", false},
    {"risk_flag", false},   {"prev_hmac", true},  {"hmac", false},
    {"workspace_id", false}};

Result<Event> ScanRow(const pqxx::row& row) {
  if (row.size() != std::size(kColumns)) return Internal("unexpected column count");
  for (size_t i = 0; i < std::size(kColumns); ++i) {
    if (!kColumns[i].nullable && row[static_cast<int>(i)].is_null()) {
      return Internal(fmt::format("column {}: NULL in a not-null column", kColumns[i].name));
    }
  }
  auto text = [&](int i) { return std::string(row[i].c_str(), row[i].size()); };
  auto optional_text = [&](int i) -> std::optional<std::string> {
    if (row[i].is_null()) return std::nullopt;
    return text(i);
  };
  try {
    Event e;
    e.id = text(0);
    // The column reaches years past what the nanosecond clock holds
    // (about 1678-2262); converting such a time would overflow.
    const auto micros = row[1].as<int64_t>();
    constexpr int64_t kMaxMicros = std::numeric_limits<int64_t>::max() / 1000;
    if (micros > kMaxMicros || micros < -kMaxMicros) {
      return Internal("column timestamp: outside the range the server's clock holds");
    }
    e.timestamp = timefmt::SysTime(std::chrono::microseconds(micros));
    e.agent_id = text(2);
    e.session_id = text(3);
    e.operation = text(4);
    e.input_hash = optional_text(5);
    e.output_hash = optional_text(6);
    e.model_used = optional_text(7);
    e.human_oversight_flag = row[8].as<bool>();
    e.risk_flag = row[9].as<bool>();
    e.prev_hmac = optional_text(10);
    e.hmac = text(11);
    e.workspace_id = text(12);
    return e;
  } catch (const std::exception& ex) {
    return Internal(ex.what());
  }
}

nlohmann::ordered_json OrNull(const std::optional<std::string>& v) {
  if (!v.has_value()) return nullptr;
  return *v;
}

}  // namespace

const std::optional<Key>& KeySource::Get() {
  std::call_once(once_, [this] {
    if (secret_.empty()) return;
    Key key{};
    int ok = PKCS5_PBKDF2_HMAC(secret_.data(), static_cast<int>(secret_.size()),
                               reinterpret_cast<const unsigned char*>(kPBKDF2Salt.data()),
                               static_cast<int>(kPBKDF2Salt.size()), kPBKDF2Iterations,
                               EVP_sha256(), static_cast<int>(key.size()), key.data());
    OPENSSL_cleanse(secret_.data(), secret_.size());
    secret_.clear();
    // Only an allocation failure makes the derivation fail; no key then
    // means "not checked", never a false verdict.
    if (ok == 1) key_ = key;
    OPENSSL_cleanse(key.data(), key.size());
  });
  return key_;
}

std::string CanonicalText(const Event& e) {
  std::string out = "{";
  AppendMember(out, "agent_id", std::optional<std::string>(e.agent_id));
  AppendMember(out, "human_oversight_flag", e.human_oversight_flag);
  AppendMember(out, "id", std::optional<std::string>(e.id));
  AppendMember(out, "input_hash", e.input_hash);
  AppendMember(out, "model_used", e.model_used);
  AppendMember(out, "operation", std::optional<std::string>(e.operation));
  AppendMember(out, "output_hash", e.output_hash);
  AppendMember(out, "prev_hmac", e.prev_hmac);
  AppendMember(out, "risk_flag", e.risk_flag);
  AppendMember(out, "session_id", std::optional<std::string>(e.session_id));
  AppendMember(out, "timestamp", std::optional<std::string>(WholeSecondsUTC(e.timestamp)));
  out += '}';
  return out;
}

std::string ComputeHMAC(const Key& key, const Event& e) {
  std::string text = CanonicalText(e);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 0xF];
  }
  return hex;
}

std::optional<bool> VerifyChain(KeySource& keys, const std::vector<Event>& events) {
  const std::optional<Key>& key = keys.Get();
  if (!key.has_value()) return std::nullopt;
  // The agent's last hmac seen in this page; absent before its first event.
  std::unordered_map<std::string, std::string> prev;
  for (const Event& e : events) {
    std::string computed = ComputeHMAC(*key, e);
    if (!SameBytes(e.hmac, computed)) {
      logx::Printf("audit: HMAC mismatch at event {} (agent={}): stored={} computed={}", e.id,
                   e.agent_id, logx::Quote(First12(e.hmac)), logx::Quote(First12(computed)));
      return false;
    }
    auto it = prev.find(e.agent_id);
    bool linked = it == prev.end() ? !e.prev_hmac.has_value()
                                   : e.prev_hmac.has_value() && SameBytes(*e.prev_hmac, it->second);
    if (!linked) {
      logx::Printf("audit: chain break at event {} (agent={})", e.id, e.agent_id);
      return false;
    }
    prev[e.agent_id] = e.hmac;
  }
  return true;
}

Result<Filter> ParseFilter(const QueryParams& q) {
  Filter f;
  f.agent_id = NonEmpty(q.agent_id);
  f.session_id = NonEmpty(q.session_id);
  if (!q.from.empty()) {
    auto t = timefmt::ParseRFC3339(q.from);
    if (!t.has_value()) return InvalidArgument("from must be RFC 3339 (e.g. 2026-04-17T00:00:00Z)");
    f.from = *t;
  }
  if (!q.to.empty()) {
    auto t = timefmt::ParseRFC3339(q.to);
    if (!t.has_value()) return InvalidArgument("to must be RFC 3339 (e.g. 2026-04-17T23:59:59Z)");
    f.to = *t;
  }
  if (auto n = ParseWholeInt(q.limit); n.has_value() && *n >= 1) {
    f.limit = std::min(*n, kMaxLimit);
  } else {
    f.limit = kDefaultLimit;
  }
  if (auto n = ParseWholeInt(q.offset); n.has_value() && *n >= 0) f.offset = *n;
  return f;
}

Result<std::vector<Event>> ScanRows(const pqxx::result& rows) {
  std::vector<Event> events;
  events.reserve(rows.size());
  for (const auto& row : rows) {
    ASSIGN_OR_RETURN(Event e, ScanRow(row));
    events.push_back(std::move(e));
  }
  return events;
}

std::string PageJSON(const Page& page) {
  nlohmann::ordered_json events = nullptr;
  for (const Event& e : page.events) {
    nlohmann::ordered_json row;
    row["id"] = e.id;
    row["timestamp"] = timefmt::RFC3339Nano(e.timestamp);
    row["agent_id"] = e.agent_id;
    row["session_id"] = e.session_id;
    row["operation"] = e.operation;
    row["input_hash"] = OrNull(e.input_hash);
    row["output_hash"] = OrNull(e.output_hash);
    row["model_used"] = OrNull(e.model_used);
    row["human_oversight_flag"] = e.human_oversight_flag;
    row["risk_flag"] = e.risk_flag;
    row["prev_hmac"] = OrNull(e.prev_hmac);
    row["hmac"] = e.hmac;
    row["workspace_id"] = e.workspace_id;
    events.push_back(std::move(row));
  }
  nlohmann::ordered_json out;
  out["events"] = std::move(events);
  out["total"] = page.total;
  if (page.chain_valid.has_value()) {
    out["chain_valid"] = *page.chain_valid;
  } else {
    out["chain_valid"] = nullptr;
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Page> Ledger::Query(const Context& ctx, const std::string& workspace_id, const Filter& f) {
  auto agent = f.agent_id, session = f.session_id;
  auto from = TimeParam(f.from), to = TimeParam(f.to);
  auto counted = pool_.Exec(ctx, kCountSQL, workspace_id, agent, session, from, to);
  if (!counted.has_value()) {
    logx::Printf("audit: count query failed for workspace {}: {}", workspace_id,
                 counted.error().message());
    return Internal("query failed");
  }
  Page page;
  page.total = (*counted)[0][0].as<int64_t>(0);
  auto rows = pool_.Exec(ctx, kPageSQL, workspace_id, agent, session, from, to, f.limit, f.offset);
  if (!rows.has_value()) {
    logx::Printf("audit: query failed for workspace {}: {}", workspace_id, rows.error().message());
    return Internal("query failed");
  }
  auto events = ScanRows(*rows);
  if (!events.has_value()) {
    logx::Printf("audit: scan failed for workspace {}: {}", workspace_id, events.error().message());
    return Internal("scan failed");
  }
  page.events = std::move(*events);
  // The check sees only the page, so it runs only when the page must begin
  // at each agent's first event: a later start would read as tampering.
  if (f.offset == 0 && !f.session_id.has_value() && !f.from.has_value()) {
    page.chain_valid = VerifyChain(keys_, page.events);
  }
  return page;
}

}  // namespace tolvanix::audit
