#!/usr/bin/env bash
# The slow-agents benchmark, run by hand: N concurrent A2A relays through the
# server's POST /workspaces/:id/a2a to an agent that answers each request
# DELAY_MS after it arrived, while GET /health and POST /registry/heartbeat
# are sampled every 100 ms and the server's resident memory and threads are
# read from /proc. Everything on loopback, bounded by MAX_SECONDS.
#   bench/slow_agents/run.sh [relays] [delay_ms]
# BUILD_DIR picks the build tree (default build/release, configured like
# scripts/build release when missing); AGENT_THREADS (default 4), WAVE
# (connections opened at once, default 500), BASELINE_SECONDS (samples before
# the relays, default 2) and MAX_SECONDS (default 60) tune the run. Uses
# DATABASE_URL and REDIS_URL when set, else the local services
# (scripts/services); the server gets a database of its own, dropped at the
# end with everything else it started. Open files are capped per process, so
# relays stay below that cap (the server holds two sockets per relay).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
relays="${1:-8000}"
delay_ms="${2:-10000}"
BENCH_NAME=slow-agents
# shellcheck source=../common/server.sh
source "$ROOT/bench/common/server.sh"

limit="$(ulimit -n)"
if [ "$limit" != unlimited ] && [ $((relays * 2 + 500)) -gt "$limit" ]; then
  die "$relays relays need about $((relays * 2 + 500)) open files in the server; the limit is $limit"
fi

bench_build relay_fake_agent slow_agents_bench
bench_start_services
agent_pid=""
cleanup() {
  set +e
  stop_pid "$agent_pid" TERM
  bench_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

max_seconds="${MAX_SECONDS:-60}"
bench_start_agent --threads "${AGENT_THREADS:-4}" --delay-ms "$delay_ms" \
  --max-seconds $((max_seconds + 600))
bench_start_server
bench_create_workspaces "$agent_url"

echo "slow-agents benchmark: $relays relays, agent delay ${delay_ms} ms, $(nproc) cores," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg), build $(basename "$BUILD_DIR")"
SLOW_AGENTS_TARGET="$target_id" SLOW_AGENTS_CALLER="$caller_id" SLOW_AGENTS_TOKEN="$caller_token" \
  "$BUILD_DIR/bench/slow_agents/slow_agents_bench" --port "$server_port" --server-pid "$server_pid" \
  --relays "$relays" --wave "${WAVE:-500}" --baseline-seconds "${BASELINE_SECONDS:-2}" \
  --max-seconds "$max_seconds" || status=$?
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "${status:-0}"
