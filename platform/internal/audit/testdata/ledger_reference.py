#!/usr/bin/env python3
"""Reference writer of audit ledger chains, kept apart from the server's code.

Written from the ledger's description alone (key derivation, the eleven-member
object, its escaping, the per-agent links), so that the server's check is
tested against an encoder it does not share. Prints the events of the test
ledger, hmac and prev_hmac filled in, as one JSON array; the C++ tests paste
its output. Run: python3 ledger_reference.py
"""
import datetime
import hashlib
import hmac
import json

SALT = b"tolvanix-audit-ledger-v1"  # the fixed 24-byte salt
ITERATIONS = 210000
SECRET = "ledger-test-secret"  # AUDIT_LEDGER_SALT in the tests


def key(secret):
    return hashlib.pbkdf2_hmac("sha256", secret.encode(), SALT, ITERATIONS, 32)


def esc(s):
    out = ['"']
    short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n",
             "\r": "\\r", "\t": "\\t", "<": "\\u003c", ">": "\\u003e",
             "&": "\\u0026", "\u2028": "\\u2028", "\u2029": "\\u2029"}
    for ch in s:
        if ch in short:
            out.append(short[ch])
        elif ord(ch) < 0x20:
            out.append("\\u00%02x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def value(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    return esc(v)


def hmac_of(k, e):
    t = datetime.datetime.fromisoformat(e["timestamp"].replace("Z", "+00:00"))
    t = t.astimezone(datetime.timezone.utc)
    members = {
        "agent_id": e["agent_id"],
        "human_oversight_flag": e["human_oversight_flag"],
        "id": e["id"],
        "input_hash": e["input_hash"],
        "model_used": e["model_used"],
        "operation": e["operation"],
        "output_hash": e["output_hash"],
        "prev_hmac": e["prev_hmac"],
        "risk_flag": e["risk_flag"],
        "session_id": e["session_id"],
        "timestamp": t.strftime("%Y-%m-%dT%H:%M:%SZ"),
    }
    text = "{" + ",".join(esc(n) + ":" + value(members[n])
                          for n in sorted(members, key=lambda n: n.encode())) + "}"
    return hmac.new(k, text.encode("utf-8"), hashlib.sha256).hexdigest()


def event(id, ts, agent, session, op, **kw):
    return {"id": id, "timestamp": ts, "agent_id": agent, "session_id": session,
         "operation": op, "input_hash": kw.get("input_hash"),
         "output_hash": kw.get("output_hash"), "model_used": kw.get("model_used"),
         "human_oversight_flag": kw.get("oversight", False),
         "risk_flag": kw.get("risk", False)}


# Two agents interleaved in time; a fraction of a second and a non-UTC offset;
# two events at one instant ordered by id; texts that need every escape.
EVENTS = [
    event("e01", "2026-04-17T10:00:00Z", "agent-a", "s1", "tool_call",
          input_hash="in-1", output_hash="out-1", model_used="model-x"),
    event("e02", "2026-04-17T10:00:01.987654Z", "agent-b", "s2", "llm_call",
          model_used="model-y", oversight=True),
    event("e03", "2026-04-17T12:00:02+02:00", "agent-a", "s1",
          "quote\" back\\ <tag> & \u2028\u2029 \b\f\n\r\t \x01\x1f caf\u00e9 \u4e2d", risk=True),
    event("e04", "2026-04-17T10:00:03Z", "agent-b", "s3", "same-instant-1",
          input_hash="h\u00e9"),
    event("e05", "2026-04-17T10:00:03Z", "agent-a", "s3", "same-instant-2",
          output_hash="o"),
]


def chain(events, k):
    prev = {}
    for e in events:
        e["prev_hmac"] = prev.get(e["agent_id"])
        e["hmac"] = hmac_of(k, e)
        prev[e["agent_id"]] = e["hmac"]
    return events


def signed(e, prev, k):
    e = dict(e, prev_hmac=prev)
    e["hmac"] = hmac_of(k, e)
    return e


if __name__ == "__main__":
    k = key(SECRET)
    print("key", k.hex())
    print("chain")
    for e in chain(EVENTS, k):
        print(json.dumps(e) + ",")
    # Links that are signed correctly but point at the wrong event: an agent's
    # first event with a prev_hmac, and a later one skipping its predecessor.
    print("first event linked")
    print(json.dumps(signed(event("b01", "2026-04-17T10:00:00Z", "agent-a", "s1", "op"),
                            "00" * 32, k)))
    print("link skips one")
    first = signed(event("c01", "2026-04-17T10:00:00Z", "agent-a", "s1", "op1"), None, k)
    second = signed(event("c02", "2026-04-17T10:00:01Z", "agent-a", "s1", "op2"), first["hmac"], k)
    third = signed(event("c03", "2026-04-17T10:00:02Z", "agent-a", "s1", "op3"), first["hmac"], k)
    for e in (first, second, third):
        print(json.dumps(e) + ",")
