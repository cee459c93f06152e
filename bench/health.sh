#!/usr/bin/env bash
# Load on GET /health over loopback with wrk, bounded in time.
#   bench/health.sh [seconds] [connections]
# Uses the release build and the local services (scripts/services start).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-10}"
conns="${2:-64}"
"$ROOT/scripts/build" release >/dev/null
"$ROOT/scripts/services" start >/dev/null
# shellcheck disable=SC1091
source "$ROOT/.local/env"
port="${BENCH_PORT:-18080}"
log="$(mktemp)"
cd "$ROOT"
PORT="$port" RATE_LIMIT=1000000000 "$ROOT/build/release/platform/cmd/server/tolvanix-server" >/dev/null 2>"$log" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 1 100); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
echo "cores: $(nproc)"
wrk -t4 -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$port/health"
