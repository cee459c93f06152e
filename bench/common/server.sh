# Shell helpers of the benchmarks that run the real server (sourced by
# bench/relay/run.sh and bench/slow_agents/run.sh): the local services, the
# server on a database of its own, admin calls, workspaces created through the
# API, and a cleanup that takes all of it away again (never the services).
# The sourcing script sets BENCH_NAME and ROOT and calls bench_cleanup from
# its EXIT trap.
PG_BIN=/usr/lib/postgresql/15/bin

die() { echo "$BENCH_NAME bench: $*" >&2; exit 1; }

# The build tree (BUILD_DIR, default build/release, configured like
# scripts/build release when missing) with the named targets built.
bench_build() {
  if [ -z "${BUILD_DIR:-}" ]; then
    BUILD_DIR="$ROOT/build/release"
    if [ ! -f "$BUILD_DIR/build.ninja" ]; then
      cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTOLVANIX_SANITIZE=OFF >/dev/null
    fi
  fi
  local targets t
  targets="$(ninja -C "$BUILD_DIR" -t targets all 2>/dev/null || true)"
  for t in "$@"; do
    grep -q "^$t:" <<<"$targets" || die "no $t target in $BUILD_DIR: bench/CMakeLists.txt misses its directory"
  done
  ninja -C "$BUILD_DIR" tolvanix-server "$@" >/dev/null
  SERVER_BIN="$BUILD_DIR/platform/cmd/server/tolvanix-server"
}

# A work directory and the stores: DATABASE_URL and REDIS_URL when both are
# set (services already running elsewhere), else the local services, started
# when they are not up.
bench_start_services() {
  work="$(mktemp -d "/tmp/tolvanix-$BENCH_NAME-bench.XXXXXX")"
  [ -n "${DATABASE_URL:-}" ] && [ -n "${REDIS_URL:-}" ] && return 0
  if ! "$ROOT/scripts/services" start >"$work/services.log" 2>&1; then
    cat "$work/services.log" >&2
    rm -rf "$work"
    work=""
    die "scripts/services start failed"
  fi
  # shellcheck disable=SC1091
  source "$ROOT/.local/env"
}

server_pid="" db_name="" admin_token="" server_port="" work="" ids=()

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

# The workspaces (through the API, so their Redis keys go with them), the
# server, its database and the work directory.
bench_cleanup() {
  set +e
  for id in "${ids[@]}"; do
    curl -fs -o /dev/null -X DELETE -H "Authorization: Bearer $admin_token" \
      "http://127.0.0.1:$server_port/workspaces/$id?confirm=true"
  done
  stop_pid "$server_pid" TERM
  [ -n "$db_name" ] && psql_admin -c "DROP DATABASE IF EXISTS \"$db_name\" WITH (FORCE)" >/dev/null
  [ -n "$work" ] && rm -rf "$work"
}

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

# The server on a database of its own, with an admin token and no rate limit;
# extra NAME=VALUE settings may follow.
bench_start_server() {
  db_name="tolvanix_${BENCH_NAME//-/_}_bench_$$"
  psql_admin -c "CREATE DATABASE \"$db_name\"" >/dev/null
  local base="${DATABASE_URL%%\?*}" query=""
  [[ "$DATABASE_URL" == *\?* ]] && query="?${DATABASE_URL#*\?}"
  local bench_db_url="${base%/*}/$db_name$query"
  server_port="$(free_port)"
  admin_token="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  (
    cd "$ROOT"
    exec env DATABASE_URL="$bench_db_url" REDIS_URL="$REDIS_URL" PORT="$server_port" \
      ADMIN_TOKEN="$admin_token" RATE_LIMIT=1000000000 TOLVANIX_IN_DOCKER=false "$@" \
      "$SERVER_BIN" >/dev/null 2>"$work/server.log"
  ) &
  server_pid=$!
  wait_http "http://127.0.0.1:$server_port/health" "$server_pid" "server" "$work/server.log"
}

api() {  # method path [body]: the answer body; fails on a status of 400 or more
  curl -fsS -X "$1" -H "Authorization: Bearer $admin_token" -H "Content-Type: application/json" \
    ${3:+--data "$3"} "http://127.0.0.1:$server_port$2"
}

# Two root workspaces (siblings, so the access rule lets the caller through):
# the agent's, external with the agent's URL, and the caller's with a token.
# Sets target_id, caller_id and caller_token.
bench_create_workspaces() {
  local agent_url="$1"
  target_id="$(api POST /workspaces "{\"name\":\"$BENCH_NAME-bench-agent\",\"external\":true,\"url\":\"$agent_url\"}" | json_field id)"
  [ -n "$target_id" ] || die "could not create the agent's workspace"
  ids+=("$target_id")
  caller_id="$(api POST /workspaces "{\"name\":\"$BENCH_NAME-bench-caller\",\"external\":true}" | json_field id)"
  [ -n "$caller_id" ] || die "could not create the caller's workspace"
  ids+=("$caller_id")
  caller_token="$(api GET "/admin/workspaces/$caller_id/test-token" | json_field auth_token)"
  [ -n "$caller_token" ] || die "could not get the caller's token"
}

# Starts the fake agent with the given flags; sets agent_pid and agent_url.
bench_start_agent() {
  "$BUILD_DIR/bench/relay/relay_fake_agent" "$@" >"$work/agent.out" 2>&1 &
  agent_pid=$!
  for _ in $(seq 1 100); do grep -q '^listening on ' "$work/agent.out" && break; sleep 0.05; done
  local port
  port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/agent.out")"
  [ -n "$port" ] || die "fake agent did not start: $(cat "$work/agent.out")"
  agent_url="http://127.0.0.1:$port/"
}
