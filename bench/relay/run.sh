#!/usr/bin/env bash
# The A2A relay benchmark, run by hand: a fast fake agent measured directly,
# behind nginx (the reference reverse proxy, upstream keep-alive) and through
# the server's POST /workspaces/:id/a2a with a caller token and the access rule
# in force, all on loopback with wrk at fixed concurrency.
#   bench/relay/run.sh [seconds] [connections]
# BUILD_DIR picks the build tree (default build/release, configured like
# scripts/build release when missing); WRK_THREADS (default 4), WARMUP_SECONDS
# (default 1), AGENT_THREADS (default 4) and NGINX_WORKERS (default 4) tune
# the run. Uses the local services (scripts/services); the server gets a
# database of its own, dropped at the end with everything else it started.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
HERE="$ROOT/bench/relay"
secs="${1:-10}"
conns="${2:-64}"
wrk_threads="${WRK_THREADS:-4}"
warmup="${WARMUP_SECONDS:-1}"
[ "$wrk_threads" -gt "$conns" ] && wrk_threads="$conns"
PG_BIN=/usr/lib/postgresql/15/bin

die() { echo "relay bench: $*" >&2; exit 1; }

NGINX="$(command -v nginx || true)"
[ -z "$NGINX" ] && [ -x /usr/sbin/nginx ] && NGINX=/usr/sbin/nginx
[ -n "$NGINX" ] || die "nginx not found (Debian's nginx-light; scripts/setup installs it)"
command -v wrk >/dev/null || die "wrk not found (scripts/setup installs it)"

# Build the two programs the run needs.
if [ -z "${BUILD_DIR:-}" ]; then
  BUILD_DIR="$ROOT/build/release"
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DTOLVANIX_SANITIZE=OFF >/dev/null
  fi
fi
targets="$(ninja -C "$BUILD_DIR" -t targets all 2>/dev/null || true)"
if ! grep -q '^relay_fake_agent:' <<<"$targets"; then
  die "no relay_fake_agent target in $BUILD_DIR: bench/CMakeLists.txt needs add_subdirectory(relay)"
fi
ninja -C "$BUILD_DIR" tolvanix-server relay_fake_agent >/dev/null
SERVER_BIN="$BUILD_DIR/platform/cmd/server/tolvanix-server"
AGENT_BIN="$BUILD_DIR/bench/relay/relay_fake_agent"

work="$(mktemp -d /tmp/tolvanix-relay-bench.XXXXXX)"
if ! "$ROOT/scripts/services" start >"$work/services.log" 2>&1; then
  cat "$work/services.log" >&2
  rm -rf "$work"
  die "scripts/services start failed"
fi
# shellcheck disable=SC1091
source "$ROOT/.local/env"
agent_pid="" nginx_pid="" server_pid="" db_name="" admin_token="" ids=()
server_port="" bench_db_url=""

psql_admin() { "$PG_BIN/psql" "$DATABASE_URL" -v ON_ERROR_STOP=1 -qtA "$@"; }

stop_pid() {  # pid, signal: signal one process we started and wait for it (10 s at most)
  local pid="$1" sig="$2"
  [ -n "$pid" ] || return 0
  kill -"$sig" "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  set +e
  # The workspaces go through the API, so their Redis keys go with them.
  for id in "${ids[@]}"; do
    curl -fs -o /dev/null -X DELETE -H "Authorization: Bearer $admin_token" \
      "http://127.0.0.1:$server_port/workspaces/$id?confirm=true"
  done
  stop_pid "$server_pid" TERM
  stop_pid "$nginx_pid" QUIT
  stop_pid "$agent_pid" TERM
  [ -n "$db_name" ] && psql_admin -c "DROP DATABASE IF EXISTS \"$db_name\" WITH (FORCE)" >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A loopback port nothing listens on right now.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  die "no free loopback port found"
}

# Waits until `url` answers (any HTTP status) while process `pid` lives;
# shows the end of `log` when it does not.
wait_http() {
  local url="$1" pid="$2" what="$3" log="$4"
  for _ in $(seq 1 300); do
    if ! kill -0 "$pid" 2>/dev/null; then
      tail -20 "$log" >&2
      die "$what exited during start-up"
    fi
    curl -s -o /dev/null -m 1 "$url" && return 0
    sleep 0.1
  done
  tail -20 "$log" >&2
  die "$what did not answer at $url"
}

json_field() {  # key: the first "key":"value" of compact JSON on stdin
  sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" | head -1
}

# 1. The fake agent.
"$AGENT_BIN" --threads "${AGENT_THREADS:-4}" --max-seconds $((secs * 6 + 600)) >"$work/agent.out" 2>&1 &
agent_pid=$!
for _ in $(seq 1 100); do grep -q '^listening on ' "$work/agent.out" && break; sleep 0.05; done
agent_port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/agent.out")"
[ -n "$agent_port" ] || die "fake agent did not start: $(cat "$work/agent.out")"
agent_url="http://127.0.0.1:$agent_port/"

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

# 3. The server on a database of its own.
db_name="tolvanix_relay_bench_$$"
psql_admin -c "CREATE DATABASE \"$db_name\"" >/dev/null
base="${DATABASE_URL%%\?*}"
query=""
[[ "$DATABASE_URL" == *\?* ]] && query="?${DATABASE_URL#*\?}"
bench_db_url="${base%/*}/$db_name$query"
server_port="$(free_port)"
admin_token="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
(
  cd "$ROOT"
  exec env DATABASE_URL="$bench_db_url" REDIS_URL="$REDIS_URL" PORT="$server_port" \
    ADMIN_TOKEN="$admin_token" RATE_LIMIT=1000000000 TOLVANIX_IN_DOCKER=false \
    "$SERVER_BIN" >/dev/null 2>"$work/server.log"
) &
server_pid=$!
wait_http "http://127.0.0.1:$server_port/health" "$server_pid" "server" "$work/server.log"

api() {  # method path [body]: the answer body; fails on a status of 400 or more
  curl -fsS -X "$1" -H "Authorization: Bearer $admin_token" -H "Content-Type: application/json" \
    ${3:+--data "$3"} "http://127.0.0.1:$server_port$2"
}
# Two root workspaces (siblings, so the access rule lets the caller through):
# the agent's, external with its URL, and the caller's.
target_id="$(api POST /workspaces "{\"name\":\"relay-bench-agent\",\"external\":true,\"url\":\"$agent_url\"}" | json_field id)"
[ -n "$target_id" ] || die "could not create the agent's workspace"
ids+=("$target_id")
caller_id="$(api POST /workspaces '{"name":"relay-bench-caller","external":true}' | json_field id)"
[ -n "$caller_id" ] || die "could not create the caller's workspace"
ids+=("$caller_id")
caller_token="$(api GET "/admin/workspaces/$caller_id/test-token" | json_field auth_token)"
[ -n "$caller_token" ] || die "could not get the caller's token"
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
