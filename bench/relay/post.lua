-- wrk script for the relay benchmark: POSTs one A2A "message/send" request
-- and prints one machine-readable result line at the end.
-- RELAY_CALLER_ID and RELAY_TOKEN, when set, name the calling workspace and
-- carry its bearer token (the token is never printed).
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":"1","method":"message/send","params":{"message":'
  .. '{"role":"user","messageId":"bench-msg","parts":[{"kind":"text","text":"ping"}]}}}'
wrk.headers["Content-Type"] = "application/json"

local caller = os.getenv("RELAY_CALLER_ID")
if caller ~= nil and caller ~= "" then
  wrk.headers["X-Workspace-ID"] = caller
end
local token = os.getenv("RELAY_TOKEN")
if token ~= nil and token ~= "" then
  wrk.headers["Authorization"] = "Bearer " .. token
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT rps=%.1f p50_us=%d p99_us=%d requests=%d non2xx=%d socket_errors=%d\n",
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), summary.requests,
    e.status, e.connect + e.read + e.write + e.timeout))
end
