// Ledger events signed by ledger_reference.py (beside this file), a writer
// made from the ledger's description alone, with the secret below; its output
// is pasted here. Regenerate with: python3 ledger_reference.py
#pragma once

#include <string_view>

namespace tolvanix::audit::testdata {

inline constexpr std::string_view kSecret = "ledger-test-secret";
// PBKDF2-HMAC-SHA256(kSecret, the fixed salt, 210000 iterations, 32 bytes).
inline constexpr std::string_view kKeyHex =
    "5f7ce942712d8c086e21ee3662a635a34a8f4c6a5ddc8408bb66809cc8976bcc";

// An intact ledger in (timestamp, id) order: two agents interleaved, a
// fraction of a second (e02), a +02:00 offset (e03), every escape (e03) and
// two events at one instant ordered by id (e04, e05).
inline constexpr std::string_view kChain = R"json([
{"id": "e01", "timestamp": "2026-04-17T10:00:00Z", "agent_id": "agent-a", "session_id": "s1", "operation": "tool_call", "input_hash": "in-1", "output_hash": "out-1", "model_used": "model-x", "human_oversight_flag": false, "risk_flag": false, "prev_hmac": null, "hmac": "e8afa79864d1165f17dce238595a46582d85e0a48bba5e010ca8cce90141462d"},
{"id": "e02", "timestamp": "2026-04-17T10:00:01.987654Z", "agent_id": "agent-b", "session_id": "s2", "operation": "llm_call", "input_hash": null, "output_hash": null, "model_used": "model-y", "human_oversight_flag": true, "risk_flag": false, "prev_hmac": null, "hmac": "c207842eb1054121362877856b27b3aff1e82e954e98179ef39c6ea07bf607a8"},
{"id": "e03", "timestamp": "2026-04-17T12:00:02+02:00", "agent_id": "agent-a", "session_id": "s1", "operation": "quote\" back\\ <tag> & \u2028\u2029 \b\f\n\r\t \u0001\u001f caf\u00e9 \u4e2d", "input_hash": null, "output_hash": null, "model_used": null, "human_oversight_flag": false, "risk_flag": true, "prev_hmac": "e8afa79864d1165f17dce238595a46582d85e0a48bba5e010ca8cce90141462d", "hmac": "3c6b1981c23db542347486a5050e833f9dcabb18fc08dac59379609f79ea0171"},
{"id": "e04", "timestamp": "2026-04-17T10:00:03Z", "agent_id": "agent-b", "session_id": "s3", "operation": "same-instant-1", "input_hash": "h\u00e9", "output_hash": null, "model_used": null, "human_oversight_flag": false, "risk_flag": false, "prev_hmac": "c207842eb1054121362877856b27b3aff1e82e954e98179ef39c6ea07bf607a8", "hmac": "d5c6df3ad2cd2cedfe10f1c4a37f555d9cd55a0a4296778b2af8b74c7007b255"},
{"id": "e05", "timestamp": "2026-04-17T10:00:03Z", "agent_id": "agent-a", "session_id": "s3", "operation": "same-instant-2", "input_hash": null, "output_hash": "o", "model_used": null, "human_oversight_flag": false, "risk_flag": false, "prev_hmac": "3c6b1981c23db542347486a5050e833f9dcabb18fc08dac59379609f79ea0171", "hmac": "36c8a025d781324db323dafd4ffb2bb44c71c0a70c82bad19174dad202801bb6"}
])json";

// Signed correctly, linked wrongly: an agent's first event with a prev_hmac.
inline constexpr std::string_view kFirstLinked = R"json([{"id": "b01", "timestamp": "2026-04-17T10:00:00Z", "agent_id": "agent-a", "session_id": "s1", "operation": "op", "input_hash": null, "output_hash": null, "model_used": null, "human_oversight_flag": false, "risk_flag": false, "prev_hmac": "0000000000000000000000000000000000000000000000000000000000000000", "hmac": "2f48fcbc0983f21b74365794db62e8920e9f2548bf3524ba29accde87f569c57"}])json";

// Signed correctly, linked wrongly: c03 points at c01, skipping c02.
inline constexpr std::string_view kSkippedLink = R"json([
{"id": "c01", "timestamp": "2026-04-17T10:00:00Z", "agent_id": "agent-a", "session_id": "s1", "operation": "op1", "input_hash": null, "output_hash": null, "model_used": null, "human_oversight_flag": false, "risk_flag": false, "prev_hmac": null, "hmac": "cb9ade85870ef1dfe1ca92ff6625fbca677909650cc38ab7ac172152bf67bf80"},
{"id": "c02", "timestamp": "2026-04-17T10:00:01Z", "agent_id": "agent-a", "session_id": "s1", "operation": "op2", "input_hash": null, "output_hash": null, "model_used": null, "human_oversight_flag": false, "risk_flag": false, "prev_hmac": "cb9ade85870ef1dfe1ca92ff6625fbca677909650cc38ab7ac172152bf67bf80", "hmac": "28387fbf8f3bc4852d2cbbb644512fa05e3fadbf02657032137d0e3181fa9698"},
{"id": "c03", "timestamp": "2026-04-17T10:00:02Z", "agent_id": "agent-a", "session_id": "s1", "operation": "op3", "input_hash": null, "output_hash": null, "model_used": null, "human_oversight_flag": false, "risk_flag": false, "prev_hmac": "cb9ade85870ef1dfe1ca92ff6625fbca677909650cc38ab7ac172152bf67bf80", "hmac": "b5e44071e4074848c207d9a17b5283abe80bb62020f3324be879065e4e658269"}
])json";

}  // namespace tolvanix::audit::testdata
