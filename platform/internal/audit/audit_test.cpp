/*
 * Checks the audit package against events and HMACs produced by a separate writer, so that the
 * server and the writers stay in agreement byte for byte. The JSON vectors pass through EventsFrom
 * into Event values, which then go to CanonicalText, ComputeHMAC and VerifyChain; the failure
 * cases alter copies of them or use vectors with wrong links. The tests that need a key share the
 * one held by TestKeys. Filter parsing runs on plain strings, while the row scanning tests send
 * literal rows through the test database.
 */
#include "audit/audit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "audit/testdata/ledger_vectors.h"
#include "base/json.h"
#include "base/log.h"
#include "db/postgres.h"
#include "testing/stores.h"

namespace tolvanix::audit {
namespace {

using jsonx::Json;

// A JSON null becomes nullopt, not an empty string, so the signed text can tell the two apart.
std::optional<std::string> OptText(const Json& j, const char* key) {
  if (j.at(key).is_null()) return std::nullopt;
  return j.at(key).get<std::string>();
}

// The reference writer's events as the server reads them.
std::vector<Event> EventsFrom(std::string_view text) {
  std::vector<Event> out;
  for (const Json& j : jsonx::ParseOrThrow(text)) {
    // Parsing reduces an offset to an instant: e03's 12:00:02+02:00 becomes 10:00:02Z, which puts
    // it between e02 and e04.
    auto t = timefmt::ParseRFC3339(j.at("timestamp").get<std::string>());
    EXPECT_TRUE(t.has_value());
    // EXPECT does not leave the function, so value_or keeps a failed parse from reading an empty
    // optional. The vectors carry no workspace; a fixed one does no harm because the HMAC covers
    // neither workspace_id nor hmac.
    out.push_back({.id = j.at("id"),
                   .timestamp = t.value_or(timefmt::SysTime()),
                   .agent_id = j.at("agent_id"),
                   .session_id = j.at("session_id"),
                   .operation = j.at("operation"),
                   .input_hash = OptText(j, "input_hash"),
                   .output_hash = OptText(j, "output_hash"),
                   .model_used = OptText(j, "model_used"),
                   .human_oversight_flag = j.at("human_oversight_flag"),
                   .risk_flag = j.at("risk_flag"),
                   .prev_hmac = OptText(j, "prev_hmac"),
                   .hmac = j.at("hmac"),
                   .workspace_id = "ws"});
  }
  return out;
}

std::string Hex(const Key& k) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  // High four bits first, so the byte 0x5f gives "5f"; the unsigned type keeps both indexes within
  // 0..15.
  for (unsigned char c : k) {
    s += kDigits[c >> 4];
    s += kDigits[c & 0xF];
  }
  return s;
}

// One derivation for the whole binary: each costs 210000 iterations.
KeySource& TestKeys() {
  static KeySource keys{std::string(testdata::kSecret)};
  return keys;
}

TEST(AuditKeyTest, DerivedOnceFromTheSecretAndAbsentWithoutOne) {
  const auto& key = TestKeys().Get();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(Hex(*key), testdata::kKeyHex);
  // Compares addresses, not values: a second call must return the same stored optional.
  EXPECT_EQ(&TestKeys().Get(), &key);
  KeySource none("");
  EXPECT_FALSE(none.Get().has_value());
  // The chain itself is intact, but without a key the result is nullopt, which is distinct from
  // false for a broken chain.
  EXPECT_FALSE(VerifyChain(none, EventsFrom(testdata::kChain)).has_value());
}

// The reference writer's HMACs cover every escape, the +02:00 offset and the
// dropped fraction of a second.
TEST(AuditHMACTest, MatchesTheReferenceWriter) {
  for (const Event& e : EventsFrom(testdata::kChain)) {
    EXPECT_EQ(ComputeHMAC(*TestKeys().Get(), e), e.hmac) << e.id << " " << CanonicalText(e);
  }
}

// The writers sign UTC texts: a server running in another zone must not
// read every intact chain as tampered.
TEST(AuditHMACTest, TimestampIsUTCWhateverTheServersZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer from getenv. The pointer is still
  // compared with null later, to tell an unset TZ from an empty one.
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  // Parsing, canonical text and HMAC all run while the Tokyo zone is in force; local time would
  // turn e01's 10:00:00 into 19:00:00 and change the HMAC.
  Event e = EventsFrom(testdata::kChain)[0];
  std::string text = CanonicalText(e);
  std::string hmac = ComputeHMAC(*TestKeys().Get(), e);
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(hmac, e.hmac) << text;
}

TEST(AuditHMACTest, BytesOutsideUTF8BecomeReplacementEscapes) {
  Event e = EventsFrom(testdata::kChain)[0];
  // Five bytes, of which three are invalid: 0xff alone, then 0xe2 0x80, a sequence cut short by
  // "z". Each bad byte gets its own escape, hence three and not two.
  e.operation = "a\xff\xe2\x80z";
  EXPECT_NE(CanonicalText(e).find(R"("operation":"a\ufffd\ufffd\ufffdz")"), std::string::npos)
      << CanonicalText(e);
}

TEST(AuditChainTest, IntactChainsOfInterleavedAgentsVerify) {
  EXPECT_EQ(VerifyChain(TestKeys(), EventsFrom(testdata::kChain)), true);
  // An empty page has nothing to contradict, so it counts as valid rather than unchecked.
  EXPECT_EQ(VerifyChain(TestKeys(), {}), true);
}

TEST(AuditChainTest, FailuresStopTheCheckAndAreLogged) {
  std::vector<Event> chain = EventsFrom(testdata::kChain);
  std::vector<Event> flipped = chain;
  // Only the field changes; e03 keeps its stored HMAC, so the recomputed one no longer matches.
  flipped[2].risk_flag = !flipped[2].risk_flag;
  std::vector<Event> short_mac = chain;
  // A true prefix of e02's HMAC, so matching only the stored length would wrongly pass. The log
  // shows at most 12 digits, here all five.
  short_mac[1].hmac = "c2078";
  std::vector<Event> dropped = chain;
  dropped.erase(dropped.begin());  // e03's predecessor is gone
  std::vector<Event> reordered = chain;
  // Links run per agent: e04 points to e02 and e05 to e03, so their order relative to each other
  // does not matter.
  std::swap(reordered[3], reordered[4]);  // e05 then e04: same agents, still intact
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::optional<bool> want;
    std::string line;
  } cases[] = {
      {"changed field", flipped, false,
       "audit: HMAC mismatch at event e03 (agent=agent-a): stored=\"3c6b1981c23d\" computed=\"" +
           ComputeHMAC(*TestKeys().Get(), flipped[2]).substr(0, 12) + "\""},
      {"short stored hmac", short_mac, false,
       R"(audit: HMAC mismatch at event e02 (agent=agent-b): stored="c2078" computed="c207842eb105")"},
      {"first event linked", EventsFrom(testdata::kFirstLinked), false,
       "audit: chain break at event b01 (agent=agent-a)"},
      {"link skips one", EventsFrom(testdata::kSkippedLink), false,
       "audit: chain break at event c03 (agent=agent-a)"},
      {"predecessor removed", dropped, false, "audit: chain break at event e03 (agent=agent-a)"},
      {"other agents' order", reordered, true, ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps lines apart. Comparing the whole list also proves that a
    // failure logs exactly one line and an intact chain none.
    logx::Capture cap;
    EXPECT_EQ(VerifyChain(TestKeys(), c.events), c.want) << c.name;
    std::vector<std::string> want;
    if (!c.line.empty()) want.push_back(c.line);
    EXPECT_EQ(cap.Lines(), want) << c.name;
  }
}

// Too large a limit is cut to 500, but zero, negative or unreadable ones fall back to 100. Twenty
// nines do not fit in int64_t, so that value counts as unreadable and gives 100, not 500. A
// negative offset becomes 0.
TEST(AuditFilterTest, LimitOffsetAndTimes) {
  struct Case {
    QueryParams q;
    int64_t limit, offset;
  } cases[] = {
      {{}, 100, 0},
      {{.limit = "1000"}, 500, 0},
      {{.limit = "500", .offset = "7"}, 500, 7},
      {{.limit = "0"}, 100, 0},
      {{.limit = "-3"}, 100, 0},
      {{.limit = "abc"}, 100, 0},
      {{.limit = "+5", .offset = "+2"}, 5, 2},
      {{.limit = "5x"}, 100, 0},
      {{.limit = " 5"}, 100, 0},
      {{.limit = "1.5"}, 100, 0},
      {{.limit = "99999999999999999999"}, 100, 0},
      {{.offset = "-5"}, 100, 0},
      {{.offset = "x"}, 100, 0},
  };
  for (const auto& c : cases) {
    auto f = ParseFilter(c.q);
    ASSERT_TRUE(f.has_value()) << c.q.limit << " " << c.q.offset;
    EXPECT_EQ(f->limit, c.limit) << c.q.limit;
    EXPECT_EQ(f->offset, c.offset) << c.q.offset;
  }

  auto times = ParseFilter(
      {.agent_id = "a", .from = "2026-04-17T10:00:00.5+02:00", .to = "2026-04-17T23:59:59Z"});
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->agent_id, "a");
  EXPECT_FALSE(times->session_id.has_value());
  EXPECT_EQ(timefmt::RFC3339Nano(*times->from), "2026-04-17T08:00:00.5Z");
  EXPECT_EQ(timefmt::RFC3339Nano(*times->to), "2026-04-17T23:59:59Z");

  // Both times are bad, and the error names "from", so it is reported ahead of "to".
  auto bad_from = ParseFilter({.from = "2026-04-17", .to = "also bad"});
  ASSERT_FALSE(bad_from.has_value());
  EXPECT_EQ(bad_from.error().message(), "from must be RFC 3339 (e.g. 2026-04-17T00:00:00Z)");
  auto bad_to = ParseFilter({.to = "yesterday"});
  ASSERT_FALSE(bad_to.has_value());
  EXPECT_EQ(bad_to.error().message(), "to must be RFC 3339 (e.g. 2026-04-17T23:59:59Z)");
}

// The table itself refuses NULLs, so the unreadable row comes from a
// statement of the page's shape.
TEST(AuditScanTest, NullInANotNullColumnStopsTheScan) {
  ASSERT_NO_FATAL_FAILURE(testing::RequireStores());
  // The first row is readable and the second has no agent_id; the scan must fail as a whole
  // instead of returning the first row. PostgreSQL names these columns column1 onwards, so the
  // agent_id in the error comes from ScanRows, not from the result.
  auto rows = testing::TestPool().Exec(
      Context(),
      "SELECT v.* FROM (VALUES ('e1', 0::bigint, 'a'::text, 's', 'op', NULL::text, NULL::text, "
      "NULL::text, false, false, NULL::text, 'h', 'ws'), "
      "('e2', 1::bigint, NULL::text, 's', 'op', NULL, NULL, NULL, false, false, NULL, 'h', 'ws')) "
      "v");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  auto one = ScanRows(pqxx::result(*rows));
  ASSERT_FALSE(one.has_value());
  EXPECT_NE(one.error().message().find("agent_id"), std::string::npos) << one.error().message();
}

// The column reaches years the server's clock type does not: such a row is
// unreadable, not a time that wrapped around.
TEST(AuditScanTest, TimestampBeyondTheClocksRangeStopsTheScan) {
  ASSERT_NO_FATAL_FAILURE(testing::RequireStores());
  // The first value is the start of the year 3000; in nanoseconds it is about 3.25e19, above the
  // 9.22e18 that int64_t holds. The second is one above the int64_t minimum, so scaling it up
  // would overflow on the negative side.
  for (const char* micros : {"32503680000000000", "-9223372036854775807"}) {
    SCOPED_TRACE(micros);
    auto rows = testing::TestPool().Exec(
        Context(), std::string("SELECT 'e1', ") + micros +
                       "::bigint, 'a', 's', 'op', NULL::text, NULL::text, NULL::text, false, "
                       "false, NULL::text, 'h', 'ws'");
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    auto scanned = ScanRows(pqxx::result(*rows));
    ASSERT_FALSE(scanned.has_value());
    EXPECT_NE(scanned.error().message().find("timestamp"), std::string::npos)
        << scanned.error().message();
  }
}

}  // namespace
}  // namespace tolvanix::audit
