#!/usr/bin/env bash
# The A2A relay benchmark, run by hand: a fast fake agent measured directly,
# behind nginx (the reference reverse proxy, upstream keep-alive) and through
# the server's POST /workspaces/:id/a2a with a caller token and the access rule
# in force, all on loopback with wrk at fixed concurrency.
#   bench/relay/run.sh [seconds] [connections]
# BUILD_DIR picks the build tree (default build/release, configured like
# scripts/build release when missing); WRK_THREADS (default 4), WARMUP_SECONDS
# (default 1), AGENT_THREADS (default 4) and NGINX_WORKERS (default 4) tune
# the run. Uses DATABASE_URL and REDIS_URL when set, else the local services
# (scripts/services); the server gets a database of its own, dropped at the
# end with everything else it started.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
HERE="$ROOT/bench/relay"
secs="${1:-10}"
conns="${2:-64}"
wrk_threads="${WRK_THREADS:-4}"
warmup="${WARMUP_SECONDS:-1}"
[ "$wrk_threads" -gt "$conns" ] && wrk_threads="$conns"
BENCH_NAME=relay
# shellcheck source=../common/server.sh
source "$ROOT/bench/common/server.sh"

NGINX="$(command -v nginx || true)"
[ -z "$NGINX" ] && [ -x /usr/sbin/nginx ] && NGINX=/usr/sbin/nginx
[ -n "$NGINX" ] || die "nginx not found (Debian's nginx-light; scripts/setup installs it)"
command -v wrk >/dev/null || die "wrk not found (scripts/setup installs it)"

bench_build relay_fake_agent
bench_start_services
agent_pid="" nginx_pid=""
cleanup() {
  set +e
  stop_pid "$nginx_pid" QUIT
  stop_pid "$agent_pid" TERM
  bench_cleanup
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 1. The fake agent.
bench_start_agent --threads "${AGENT_THREADS:-4}" --max-seconds $((secs * 6 + 600))
agent_port="${agent_url#http://127.0.0.1:}"
agent_port="${agent_port%/}"

# 2. nginx in the foreground under this script, config and temp files in $work.
nginx_port="$(free_port)"
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes ${NGINX_WORKERS:-4};
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  upstream agent {
    server 127.0.0.1:$agent_port;
    keepalive 256;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://agent;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
EOF
"$NGINX" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
wait_http "http://127.0.0.1:$nginx_port/" "$nginx_pid" "nginx" "$work/nginx/error.log"

# 3. The server on a database of its own, and the two workspaces.
bench_start_server
bench_create_workspaces "$agent_url"
relay_url="http://127.0.0.1:$server_port/workspaces/$target_id/a2a"

# One row: warm-up, then the measured run; prints "rps p50_us p99_us".
measure() {
  local url="$1" name="$2" line
  wrk -t"$wrk_threads" -c"$conns" -d"${warmup}s" -s "$HERE/post.lua" "$url" >/dev/null 2>&1 || true
  line="$(wrk -t"$wrk_threads" -c"$conns" -d"${secs}s" -s "$HERE/post.lua" "$url" 2>&1 | grep '^RESULT ' || true)"
  [ -n "$line" ] || die "wrk gave no result for $name"
  local non2xx errors
  non2xx="$(sed -n 's/.* non2xx=\([0-9]*\).*/\1/p' <<<"$line")"
  errors="$(sed -n 's/.* socket_errors=\([0-9]*\).*/\1/p' <<<"$line")"
  if [ "$non2xx" != 0 ] || [ "$errors" != 0 ]; then
    echo "warning: $name: $non2xx answers outside 2xx/3xx, $errors socket errors" >&2
  fi
  sed -n 's/^RESULT rps=\([0-9.]*\) p50_us=\([0-9]*\) p99_us=\([0-9]*\).*/\1 \2 \3/p' <<<"$line"
}

# The relay row is measured only when one request goes through.
probe_status="$(curl -s -o "$work/probe.body" -w '%{http_code}' -X POST \
  -H "Content-Type: application/json" -H "X-Workspace-ID: $caller_id" \
  -H "Authorization: Bearer $caller_token" \
  --data '{"jsonrpc":"2.0","id":"1","method":"message/send","params":{"message":{"role":"user","parts":[{"kind":"text","text":"ping"}]}}}' \
  "$relay_url")"

echo "relay benchmark: ${secs}s per row (after ${warmup}s warm-up), $conns connections," \
  "wrk -t$wrk_threads, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
direct="$(measure "$agent_url" "agent direct")"
nginx="$(RELAY_CALLER_ID="" RELAY_TOKEN="" measure "http://127.0.0.1:$nginx_port/" "nginx")"
relay=""
relay_note=""
if [ "$probe_status" = 200 ]; then
  relay="$(RELAY_CALLER_ID="$caller_id" RELAY_TOKEN="$caller_token" measure "$relay_url" "relay")"
elif [ "$probe_status" = 501 ]; then
  relay_note="not measured: POST /workspaces/:id/a2a answers 501 (the route is not built yet)"
else
  relay_note="not measured: POST /workspaces/:id/a2a answered $probe_status: $(head -c 300 "$work/probe.body")"
fi

read -r nginx_rps _ nginx_p99 <<<"$nginx"
row() {  # name "rps p50 p99"
  read -r rps p50 p99 <<<"$2"
  awk -v n="$1" -v r="$rps" -v a="$p50" -v b="$p99" -v nr="$nginx_rps" -v nb="$nginx_p99" \
    'BEGIN { printf "%-14s %12.0f %10.2f %10.2f %12.2f %12.2f\n", n, r, a / 1000, b / 1000, r / nr, b / nb }'
}
printf "%-14s %12s %10s %10s %12s %12s\n" "row" "requests/s" "p50 ms" "p99 ms" "rps/nginx" "p99/nginx"
row "agent direct" "$direct"
row "nginx" "$nginx"
if [ -n "$relay" ]; then
  row "relay" "$relay"
else
  printf "%-14s %s\n" "relay" "$relay_note"
fi
